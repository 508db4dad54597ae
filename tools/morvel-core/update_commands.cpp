// morvel-core commands of the updater: the archive check the program runs before it stages or installs.
#include "command.h"
#include "control/update_verify.h"
#include "morvel/encoding.h"

namespace morvel::tool {
namespace {

Result<Json> update_verify(const Json& request) {
  const auto archive = decode_base64_canonical(text(request, "archive"));
  if (!archive) throw BadRequest("\"archive\" must be standard base64");
  auto verified = verify_update_signature(*archive, text(request, "signature"), text(request, "key"),
                                          text(request, "version"));
  if (!verified) return std::unexpected(verified.error());
  return Json(true);
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{
    "update-verify",
    "{archive: standard base64, signature: signature text as the manifest carries it, key: "
    "public key text as configured, version}",
    "true", update_verify});

}  // namespace morvel::tool
