// libFuzzer target: offline envelopes and capabilities from other members, opened with given keys
// (requests of "offline-open" and "offline-capability").
#include "command_target.h"

MORVEL_FUZZ_COMMANDS("offline-open", "offline-capability")
