// Commands over room codes, the relay join request and the relay endpoints.
#include <limits>

#include "command.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/relay.h"

namespace morvel::tool {
namespace {

// A test tool: the two secret values are shown (base64url) so the oracle can check them.
Json invite_json(const RoomInvite& invite) {
  // Everything is copied out of the invite here, so the answer no longer depends on it and the
  // caller may wipe it afterwards.
  Json out = Json::object();
  out["version"] = invite.version;
  out["roomDate"] = invite.room_date;
  out["mode"] = invite.mode;
  out["binding"] = invite.binding;
  out["relayUrl"] = invite.relay_url;
  out["retention"] = invite.retention;
  out["ownerPublicKey"] = invite.owner_public_key;
  out["expiresAt"] = invite.expires_at;
  out["discoveryTag"] = invite.discovery_tag;
  out["relayRoomId"] = invite.relay_room_id;
  // The explicit std::string makes a copy of the viewed characters; a bare view would point into
  // storage that the caller wipes.
  out["relayToken"] = std::string(invite.relay_token.view());
  out["roomAuthKey"] = encode_base64url(view(invite.room_auth_key));
  return out;
}

// "now": absent or null, or any unsigned 64-bit integer.
std::optional<std::uint64_t> now_of(const Json& request) {
  // An empty result goes on to decode_room_code as "no time given", which is not the same as a
  // time of 0.
  if (!has(request, "now")) return std::nullopt;
  const Json& now = member(request, "now");
  // The check comes before the conversion so that a value such as -1 is refused as a bad request
  // and not turned into some other number.
  if (!is_unsigned_integer(now)) throw BadRequest("\"now\" must be null or an unsigned integer");
  return now.get<std::uint64_t>();
}

// A code that does not decode is an ordinary error answer carrying the decoder's text, while a
// malformed "now" throws BadRequest. The JSON must be filled before the wipe.
Result<Json> run_invite_decode(const Json& request) {
  auto invite = decode_room_code(text(request, "text"), now_of(request));
  if (!invite) return std::unexpected(invite.error());
  Json out = invite_json(*invite);
  wipe_room_invite(*invite);
  return out;
}

// The order matters: the join request is built from the invite before the invite is wiped, and its
// text is made before the join object is wiped. The answer is a JSON string holding that text, not
// a nested object, so the exact characters can be compared.
Result<Json> run_relay_join(const Json& request) {
  auto invite = decode_room_code(text(request, "text"), std::nullopt);
  if (!invite) return std::unexpected(invite.error());
  RelayJoin join = relay_join_request(*invite, text(request, "peer"));
  wipe_room_invite(*invite);
  std::string line = compact(join);
  wipe_json(join);
  return Json(std::move(line));
}

Result<Json> run_relay_endpoints(const Json& request) {
  return Json(relay_endpoints_for(text(request, "url")));
}

}  // namespace

MORVEL_TOOL_COMMANDS(
    Command{
        "invite-decode", R"({"text", "now": int|null})",
        R"({"version", "roomDate", "mode", "binding", "relayUrl", "retention", "ownerPublicKey", "expiresAt", )"
        R"("discoveryTag", "relayRoomId", "relayToken", "roomAuthKey"})",
        run_invite_decode},
    Command{"relay-join", R"({"text", "peer"})", "the join request's compact JSON text", run_relay_join},
    Command{"relay-endpoints", R"({"url"})", "list of relay addresses", run_relay_endpoints});

}  // namespace morvel::tool
