// Commands over image attachments as they travel: the fileId of an image of a message in a room, and the
// chunk payloads one image is cut into.
#include "command.h"
#include "morvel/invite.h"
#include "morvel/secret.h"
#include "rooms/images.h"

namespace morvel::tool {
namespace {

Result<Json> run_image_file_id(const Json& request) {
  Result<RoomInvite> invite = decode_room_code(text(request, "code"), std::nullopt);
  if (!invite) return std::unexpected(invite.error());
  const std::string id = image_file_id(view(invite->room_auth_key), text(request, "messageId"),
                                       unsigned_number(request, "index"));
  wipe_room_invite(*invite);
  return Json(id);
}

Result<Json> run_image_chunks(const Json& request) {
  const Bytes data = bytes(request, "data");
  return Json(image_chunks(text(request, "messageId"), text(request, "fileId"), data));
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"image-file-id", R"({"code": room code, "messageId", "index": image index})",
                             R"(the fileId)", run_image_file_id},
                     Command{"image-chunks", R"({"messageId", "fileId", "data": the image bytes})",
                             R"([the chunk payloads in order])", run_image_chunks});

}  // namespace morvel::tool
