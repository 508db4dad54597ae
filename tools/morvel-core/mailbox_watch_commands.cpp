// The mailbox watch request a device sends its relay after a welcome, from stored offline keys.
#include "channel/mailbox_watch.h"
#include "command.h"
#include "morvel/invite.h"

namespace morvel::tool {
namespace {

// Two forms: the room's code with the welcome's `connectionId` and `capabilities` (the relay's room id is
// derived from the code, as the program does), or the relay's room id and the whole welcome.
Result<Json> run_watch_request(const Json& request) {
  auto keys = import_offline_keys(member(request, "keys"));
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (has(request, "code")) {
    Result<RoomInvite> invite = decode_room_code(text(request, "code"), std::nullopt);
    if (!invite) return std::unexpected(std::move(invite.error()));
    const std::string relay_room_id = invite->relay_room_id;
    wipe_room_invite(*invite);
    Json welcome = Json::object();
    welcome["connectionId"] = member(request, "connectionId");
    welcome["capabilities"] = member(request, "capabilities");
    const auto connection = mailbox_watch_connection(welcome);
    if (!connection) return Json(nullptr);
    return mailbox_watch_request(*keys, relay_room_id, text(request, "peer"), *connection);
  }
  const auto connection = mailbox_watch_connection(member(request, "welcome"));
  if (!connection) return Json(nullptr);
  return mailbox_watch_request(*keys, text(request, "relayRoomId"), text(request, "peerId"), *connection);
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"mailbox-watch-request",
                             R"({"code", "keys": stored, "peer", "connectionId", "capabilities"} or )"
                             R"({"keys": stored, "relayRoomId", "peerId", "welcome"})",
                             "the request object, or null when the welcome offers no watch",
                             run_watch_request});

}  // namespace morvel::tool
