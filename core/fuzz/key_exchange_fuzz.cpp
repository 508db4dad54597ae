// libFuzzer target: key-exchange messages from another member, accepted against a pending state
// (requests of "kex-accept" and "kex-message").
#include "command_target.h"

MORVEL_FUZZ_COMMANDS("kex-accept", "kex-message")
