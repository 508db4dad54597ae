// libFuzzer target: device records and room avatar updates from other members, and device public keys
// (requests of "device-record-verify", "avatar-verify", "device-fingerprint" and "device-public-key").
#include "command_target.h"

MORVEL_FUZZ_COMMANDS("device-record-verify", "avatar-verify", "device-fingerprint", "device-public-key")
