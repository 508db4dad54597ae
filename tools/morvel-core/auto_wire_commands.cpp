// Commands over the automatic-channel frame.
#include "command.h"
#include "morvel/auto_wire.h"

namespace morvel::tool {
namespace {

// A valid frame answers true and an invalid one the parser's own error, so the command never
// answers false.
Result<Json> run_auto_frame_parse(const Json& request) {
  Result<void> valid = parse_auto_frame(member(request, "frame"));
  if (!valid) return std::unexpected(valid.error());
  return Json(true);
}

// Only the key is decoded to bytes; the other two strings pass as text, and a refusal by
// wrap_auto_frame is returned unchanged.
Result<Json> run_auto_frame_wrap(const Json& request) {
  Bytes key = bytes(request, "key");
  return wrap_auto_frame(key, text(request, "first"), text(request, "second"), member(request, "frame"));
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"auto-frame-parse", R"({"frame"})", "true", run_auto_frame_parse},
                     Command{"auto-frame-wrap", R"({"key", "first", "second", "frame"})",
                             R"({"t": "enc", "auto", "mac"})", run_auto_frame_wrap});

}  // namespace morvel::tool
