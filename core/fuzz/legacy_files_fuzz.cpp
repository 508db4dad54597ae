// libFuzzer target: the older installation's files: protection settings, sealed records and the device
// identity (requests of "legacy-protection", "legacy-record-open" and "legacy-identity").
#include "command_target.h"

MORVEL_FUZZ_COMMANDS("legacy-protection", "legacy-record-open", "legacy-identity")
