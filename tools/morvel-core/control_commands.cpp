// Service-control commands: the verification of a received control document, as the program runs it.
#include "command.h"
#include "control/control_document.h"
#include "control/policy.h"

namespace morvel::tool {
namespace {

Result<Json> run_control_verify(const Json& request) {
  const std::string text_document = text(request, "document");
  std::optional<Json> document = parse_json(text_document);
  // The program reads a received text first; one that is not JSON is refused before any check.
  if (!document) return err_text(kPolicyRecordCorrupt);
  Result<Json> payload = verify_control_document(*document, unsigned_number(request, "now"), text(request, "key"));
  if (!payload) return std::unexpected(payload.error());
  Json answer = Json::object();
  answer["payload"] = *payload;
  answer["binding"] = control_document_binding(*payload);
  return answer;
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"control-verify", R"({"document": received text, "key", "now"})",
                            R"({"payload", "binding"})", run_control_verify});

}  // namespace morvel::tool
