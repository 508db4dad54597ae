// Commands over the session key exchange. A room is given by its code text, decoded without a time; the
// X25519 secret of this side is given, so both sides of an exchange can be replayed.
#include "command.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/session.h"

namespace morvel::tool {
namespace {

struct Side {
  RoomInvite room;
  KexState state;
};

// The room and this side's pending state, or the message that refused the code or the ids.
Result<Side> side_of(const Json& request) {
  Bytes secret = bytes(request, "secret");
  if (secret.size() != 32) throw BadRequest("\"secret\" must be 32 bytes");
  auto room = decode_room_code(text(request, "code"), std::nullopt);
  if (!room) return std::unexpected(std::move(room.error()));
  auto state = new_kex_state(text(request, "self"), text(request, "peer"));
  if (!state) {
    wipe_room_invite(*room);
    return std::unexpected(std::move(state.error()));
  }
  state->secret = secret_bytes(secret);
  cleanse(secret.data(), secret.size());
  return Side{std::move(*room), std::move(*state)};
}

Result<Json> run_kex_message(const Json& request) {
  auto side = side_of(request);
  if (!side) return std::unexpected(std::move(side.error()));
  KexMessage message = kex_message(side->state, side->room);
  wipe_room_invite(side->room);
  return message;
}

Result<Json> run_kex_accept(const Json& request) {
  const Json& message = member(request, "message");
  auto side = side_of(request);
  if (!side) return std::unexpected(std::move(side.error()));
  auto keys = accept_key_exchange(std::move(side->state), side->room, message);
  wipe_room_invite(side->room);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // A test tool: the chain keys are shown so the oracle can check them.
  Json out = Json::object();
  out["send"] = encode_base64url(view(keys->sending.chain_key));
  out["receive"] = encode_base64url(view(keys->receiving.chain_key));
  return out;
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"kex-message", R"({"code", "self", "peer", "secret": X25519 secret})",
                             "the KexMessage this side sends", run_kex_message},
                     Command{
                         "kex-accept",
                         R"({"code", "self", "peer", "secret", "message": the other side's KexMessage})",
                         R"({"send": chain key this side sends with, "receive": chain key it receives with})",
                         run_kex_accept});

}  // namespace morvel::tool
