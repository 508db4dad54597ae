// The front end's saved-room and invitation channels: the list of rooms saved on this device and their
// unread counts, a saved room's code, deleting a saved room, retrying a room that could not be opened, the
// invitation and notification that arrived before the page was ready, reading invitations from a text or
// the clipboard, turning a code into a link or a QR picture, and creating and discarding new room codes.
// Each is one operation of the channel router's table; the router supplies the privacy gate and the locks.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/router.h"
#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kRoomIdInvalid = "房间标识无效";
inline constexpr std::string_view kLocalRoomMissing = "本机房间不存在";
inline constexpr std::string_view kRoomModeInvalid = "房间模式无效";
inline constexpr std::string_view kClearingRuleInvalid = "消息清除方式无效";
inline constexpr std::string_view kCreatedOwnersInvalid = "待建房间记录无效";
// Every invitation link that leaves the bridge: this prefix and the bare code (whose alphabet needs no
// escapes).
inline constexpr std::string_view kInvitationLinkPrefix = "morvel://join/#";
// At most this many codes made here wait to be opened; a new one pushes out the oldest.
inline constexpr std::size_t kMaxCreatedOwners = 32;

// The first instant (milliseconds since the epoch) of the local calendar day after the one `now_ms` falls
// on, in the process's time zone as TZ names it now; of two such instants the earlier. "本机日期无效" when
// that date cannot be formed or the local clock skips its midnight.
Result<std::int64_t> next_local_midnight(std::int64_t now_ms);

// The bare room code of an invitation text (a link or a code), checked to be valid at `now_ms`. Errors:
// those of strip_invite_link and decode_room_code.
Result<std::string> checked_room_code(std::string_view text, std::uint64_t now_ms);
// The invitation link of a bare code.
std::string invitation_link(std::string_view code);

// A new room code with the room it names.
struct GeneratedRoomCode {
  std::string code;
  std::string room;  // the decoded room id
  std::int64_t expires_at = 0;
};
// Builds the version-5 code that `argument` ({mode, retention?, relayUrl?}) asks for at `now_ms`, with the
// room secret `secret` and the owner seed `owner_seed` (both base64url of 32 random bytes; the caller wipes
// them), and decodes it back at `now_ms`. The decoded seed and every copy of the secret made here are wiped.
// Errors: "房间模式无效", "消息清除方式无效", "本机日期无效", "房主身份无效", those of decode_room_code.
Result<GeneratedRoomCode> build_room_code(const Json& argument, std::uint64_t now_ms, std::string_view secret,
                                          std::string_view owner_seed);

// Record operations (both locks held by the router).
Result<Json> saved_rooms(const RecordCall& call);
Result<Json> saved_room_last(const RecordCall& call);
Result<Json> saved_room_code(const RecordCall& call);
Result<Json> saved_room_delete(const RecordCall& call);
Result<Json> saved_room_unlock_retry(const RecordCall& call);
Result<Json> unread_state(const RecordCall& call);
// Before the service gate: its own gate by the mode asked for.
Result<Json> room_generate_code(const RecordCall& call);
Result<Json> room_discard_code(const RecordCall& call);

// The pending-slot channels over a way to take the slot's content ("invitation-pending" and
// "notification-pending" take the process-wide slots of the bridge).
LockFreeOperation take_invitation_operation(std::function<Result<std::optional<std::string>>()> take);
LockFreeOperation take_activation_operation(std::function<Result<std::optional<Json>>()> take);

// Lock-free operations; the handle is copied into the request.
boost::asio::awaitable<Result<Json>> invitation_decode(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> invitation_create(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> invitation_qr(BridgeApp app, Json argument);

// Puts the operations above into `table` in place of their placeholders.
void connect_saved_room_channels(ChannelTable& table);

}  // namespace morvel
