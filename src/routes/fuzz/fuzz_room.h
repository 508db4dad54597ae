// The room every routes fuzz target plays in: a fixed lasting room and this device's member id, so saved
// inputs made for them stay meaningful. Fuzz targets only.
#pragma once
#include <string_view>

#include "morvel/invite.h"

namespace morvel::fuzz {

inline constexpr std::string_view kOwnMember = "own-member-0001";
inline constexpr std::string_view kPeerMember = "peer-member-0002";

// The lasting "lan" room of the link vectors, so that their inputs serve as saved inputs too.
inline constexpr std::string_view kFuzzRoomCode =
    "HM3-"
    "eyJ2IjozLCJtb2RlIjoibGFuIiwicmV0ZW50aW9uIjoicm9vbSIsImV4cGlyZXNBdCI6MCwicmVsYXlVcmwiOiIiLCJzZWNyZXQiOiJQ"
    "TkZWVVlMQXNpeVA2OURlMjB5cWFGclFPaTFMQ29FRFhzQV9QLWdiRGZrIn0";

inline const RoomInvite& fuzz_invite() {
  static const RoomInvite invite = decode_room_code(kFuzzRoomCode, std::nullopt).value();
  return invite;
}

}  // namespace morvel::fuzz
