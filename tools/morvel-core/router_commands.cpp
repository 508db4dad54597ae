// The channel router's classification: which dispatch group takes a front-end channel, whether the privacy
// lock refuses it, which service gate it passes on the record path, and what follows it when it succeeds.
#include "bridge/router.h"
#include "command.h"

namespace morvel::tool {
namespace {

Result<Json> run_legacy_channel(const Json& request) {
  const std::string channel = text(request, "channel");
  const Json argument = request.contains("argument") ? request["argument"] : Json();
  return describe_legacy_channel(legacy_channels(), channel, argument);
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"legacy-channel", R"({"channel", "argument"?})",
                             R"({"group", "privacy", "serviceGate": "version"|"usable"|null, "afterStep"})",
                             run_legacy_channel});

}  // namespace morvel::tool
