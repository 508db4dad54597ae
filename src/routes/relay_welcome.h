// The three checks a relay connection rests on: whether the relay's first answer is the welcome this device's
// join asked for, the admission of one member the relay reports (from the welcome or a later `peer-up`) into
// the connection's relay peer table with its LinkUp, and the connection's relay peer table itself. Used by
// the relay connection step and the relay session; the rules are pure, any thread may call them.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "channel/route_event.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kRelayMemberInvalid = "成员无效";
inline constexpr std::string_view kRelayConnectionInvalid = "连接无效";
inline constexpr std::string_view kRelayTooManyMembers = "成员过多";
inline constexpr std::string_view kRelayRoomEnded = "房间已结束";

inline constexpr std::string_view kWelcomeType = "welcome";
inline constexpr std::size_t kRelayPeerLimit = 63;
inline constexpr std::size_t kRelayIdMinBytes = 8;
inline constexpr std::size_t kRelayIdMaxBytes = 128;

// One joined connection's members: member id -> the relay's connection id of that member. At most 63.
using RelayPeerTable = std::map<std::string, std::string, std::less<>>;

// True when `text` is 8 to 128 bytes of ASCII letters, digits, '-' and '_': the rule of relay member and
// connection ids.
bool relay_id_is_valid(std::string_view text);

// True when `message` is the welcome of this device's join: `type` "welcome", `v` the integer 1, `peerId` the
// own member id, `expiresAt` the join's expiry (a non-negative integer), `peers` an array of at most 63
// member objects, each with a valid `peerId` other than the own id and a valid `connectionId`. Other keys are
// ignored; an empty `peers` passes.
bool welcome_is_valid(const Json& message, std::uint64_t expected_expiry, std::string_view own_member_id);

// Checks one member object ({peerId, connectionId}) and records it in `table`, replacing the connection id of
// a member already there. Answers the member id and connection id recorded. Errors: "成员无效" (peerId not a
// valid id or the own id), "连接无效" (connectionId not a valid id), "成员过多" (63 members recorded and this
// one is new); the table is unchanged on error.
Result<std::pair<std::string, std::string>> admit_relay_peer(const Json& member,
                                                             std::string_view own_member_id,
                                                             RelayPeerTable& table);

// Posts `event` into the room's route-event queue, waiting while it is full (checked every 10 ms). False once
// the queue is closed.
boost::asio::awaitable<bool> post_relay_event(const RouteEventSender& events, RouteEvent event);

// admit_relay_peer, then a LinkUp {member, "internet", connection id, `link`, preferred} posted with waiting.
// Errors: those of admit_relay_peer, and "房间已结束" when the queue is closed (the member stays recorded).
boost::asio::awaitable<Result<void>> check_relay_peer(const Json& member, std::string_view own_member_id,
                                                      RelayPeerTable& table, const LinkHandle& link,
                                                      const RouteEventSender& events);

}  // namespace morvel
