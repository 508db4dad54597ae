// The mailbox watch request a device sends its relay after a welcome, from stored offline keys.
#include "channel/mailbox_watch.h"
#include "command.h"

namespace morvel::tool {
namespace {

Result<Json> run_watch_request(const Json& request) {
  auto keys = import_offline_keys(member(request, "keys"));
  if (!keys) return std::unexpected(std::move(keys.error()));
  const auto connection = mailbox_watch_connection(member(request, "welcome"));
  if (!connection) return Json(nullptr);
  return mailbox_watch_request(*keys, text(request, "relayRoomId"), text(request, "peerId"), *connection);
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"mailbox-watch-request", R"({"keys": stored, "relayRoomId", "peerId", "welcome"})",
                            "the request object, or null when the welcome offers no watch", run_watch_request});

}  // namespace morvel::tool
