// The mailbox command body the program sends, built by the same code: the path and the exact body text.
#include "channel/mailbox_command.h"
#include "command.h"
#include "morvel/invite.h"
#include "morvel/offline.h"
#include "morvel/random.h"
#include "morvel/secret.h"

namespace morvel::tool {
namespace {

// "nonce" may be given so that a vector is reproducible; without it the nonce is fresh, as the program's.
Result<Json> run_mailbox_command(const Json& request) {
  const std::string action = text(request, "action");
  if (action != kMailboxPut && action != kMailboxList && action != kMailboxAck) {
    return err_text(kMailboxActionInvalid);
  }
  const std::uint64_t now = unsigned_number(request, "now");
  Result<RoomInvite> invite = decode_room_code(text(request, "code"), now);
  if (!invite) return std::unexpected(std::move(invite.error()));
  auto keys = import_offline_keys(member(request, "keys"));
  if (!keys) {
    wipe_room_invite(*invite);
    return std::unexpected(std::move(keys.error()));
  }
  Json fields = Json::object();
  if (action == kMailboxPut && has(request, "envelope")) fields["envelope"] = member(request, "envelope");
  if (action == kMailboxAck && has(request, "ids")) fields["ids"] = member(request, "ids");
  const std::string nonce = has(request, "nonce") ? text(request, "nonce") : random_token(kMailboxNonceBytes);
  const std::string address = text(request, "address");
  // The same check as the sender's: nothing in the address may change what the path names.
  Result<std::string> path = mailbox_command_path(invite->relay_room_id, address);
  if (!path) {
    wipe_room_invite(*invite);
    return std::unexpected(std::move(path.error()));
  }
  MailboxCommandBody body = build_mailbox_command(*invite, *keys, action, address, fields, now, nonce);
  Json answer = Json::object();
  answer["path"] = std::move(*path);
  answer["body"] = body.text;
  wipe_json(body.object);
  wipe_string(body.text);
  wipe_room_invite(*invite);
  return answer;
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{
    "mailbox-command",
    R"({"code", "keys": stored offline keys, "action": "put"|"list"|"ack", "address", "now", "envelope"?, "ids"?, "nonce"?})",
    R"({"path", "body": the exact body text})", run_mailbox_command});

}  // namespace morvel::tool
