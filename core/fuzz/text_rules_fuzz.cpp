// libFuzzer target: the text rules: clean text, quotes, mentions and sticker records (requests of
// "clean-text", "quote", "mentions" and "sticker").
#include "command_target.h"

MORVEL_FUZZ_COMMANDS("clean-text", "quote", "mentions", "sticker")
