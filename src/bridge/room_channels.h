// The front end's room session channels: opening a front-end session on a room from its code ("room-start"),
// ending it, leaving the room for good, the room's status and members, restarting discovery, covering and
// uncovering the chat, the notification permission, the room's text display mode and the connection modes.
// Each is one operation of the channel router's table; the router supplies the gates and the locks.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "bridge/router.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kSessionIdInvalid = "会话标识无效";
inline constexpr std::string_view kRoomCodeInvalid = "邀请码无效";
inline constexpr std::string_view kUnlockFirst = "请先通过系统身份验证解锁";
inline constexpr std::string_view kTextDisplayInvalid = "显示方式无效";
// The nickname of a member who gave none.
inline constexpr std::string_view kDefaultAlias = "成员";
// The vault items read and written here.
inline constexpr std::string_view kLastRoomItem = "last-room";
inline constexpr std::string_view kCreatedOwnersItem = "created-owners";

// Record operations (both locks held by the router).
// "room-start": joins or reopens the room of `roomCode` and makes it the open room of the session
// `sessionId`; leaves the start of the room's tasks to `after_unlock`, also when "last-room" cannot be
// written.
Result<Json> room_start(const RecordCall& call);
// "room-stop": ends the session named by `sessionId` (another token changes nothing); null.
Result<Json> room_stop(const RecordCall& call);
// Session operations on `call.room`.
Result<Json> room_leave(const RecordCall& call);
Result<Json> room_state(const RecordCall& call);
Result<Json> room_profiles(const RecordCall& call);
Result<Json> room_retry_discovery(const RecordCall& call);
Result<Json> text_display_get(const RecordCall& call);
Result<Json> text_display_set(const RecordCall& call);
// "room-set-concealed" with anything but `concealed` true: "请先通过系统身份验证解锁" while concealed or
// locked, else true.
Result<Json> room_keep_concealed(const RecordCall& call);

// Operations that take their own locks; the handle is copied into the request.
boost::asio::awaitable<Result<Json>> room_unlock(BridgeApp app, Json argument);
// "room-set-concealed" with `concealed` true.
boost::asio::awaitable<Result<Json>> room_conceal(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> room_notification_status(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> room_modes(BridgeApp app, Json argument);

// Puts the operations above into `table` in place of their placeholders.
void connect_room_channels(ChannelTable& table);

}  // namespace morvel
