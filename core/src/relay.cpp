/*
 * Builds the JSON message that joins an invite's relay room, and expands a relay URL into a list
 * of endpoints.
 */
#include "morvel/relay.h"

#include <algorithm>

#include "morvel/deployment.h"

namespace morvel {

RelayJoin relay_join_request(const RoomInvite& invite, std::string_view peer_id) {
  RelayJoin join = Json::object();
  join["type"] = "join";
  join["v"] = 1;
  join["roomId"] = invite.relay_room_id;
  join["peerId"] = std::string(peer_id);
  join["token"] = std::string(invite.relay_token.view());
  join["expiresAt"] = invite.expires_at;
  return join;
}

std::vector<std::string> relay_endpoints_for(std::string_view relay_url) {
  const std::vector<std::string>& built_in = relay_endpoints();
  // A built-in URL yields the whole built-in list, in its order; another non-empty URL yields only
  // itself, and an empty one no endpoints.
  if (std::ranges::find(built_in, relay_url) != built_in.end()) return built_in;
  if (relay_url.empty()) return {};
  return {std::string(relay_url)};
}

}  // namespace morvel
