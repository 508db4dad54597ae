// The relay join request and the relay endpoints a room's relay route and mailbox client try. The relay sees
// only values derived from the room secret, never the secret, the room keys or the code. Pure functions; any
// thread may call them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "morvel/invite.h"
#include "morvel/json.h"

namespace morvel {

// The first message of a relay session: {"type": "join", "v": 1, "roomId", "peerId", "token", "expiresAt"},
// in that order, sent as its compact JSON text. It carries the room's relay token: wipe it (wipe_json) once
// sent.
using RelayJoin = Json;

// The join request for a decoded room and this device's member id in it. Never fails: the invite has passed
// every check of decode_room_code.
RelayJoin relay_join_request(const RoomInvite& invite, std::string_view peer_id);

// The relay addresses to try for a room's relay address: all built-in endpoints, in their fixed order, when
// the address is byte for byte one of them; otherwise that address alone; nothing for the empty address (the
// modes "lan" and "offline" and version-1 codes).
std::vector<std::string> relay_endpoints_for(std::string_view relay_url);

}  // namespace morvel
