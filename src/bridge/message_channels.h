// The front end's message channels: everything the chat screen does with messages in the open room — sending
// text, images and stickers, retrying and withdrawing own messages, read receipts, destruction
// acknowledgements, history and image reads — and the room-wide edits that travel as messages (room name, own
// profile, room avatar). Each is a session operation of the channel router's table: the router checked the
// session, holds `Bridge` and `LocalRecords` and runs the after-step once the operation succeeded. A refusal
// changes nothing in `Bridge`.
#pragma once
#include <optional>
#include <string_view>

#include "bridge/router.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kMessagePayloadInvalid = "消息内容无效";
inline constexpr std::string_view kQuotedMessageGone = "引用消息已不可用";
inline constexpr std::string_view kQuotedMessageWithdrawn = "引用消息已撤回";
inline constexpr std::string_view kChatConcealed = "聊天内容已遮挡";
inline constexpr std::string_view kChatLocked = "聊天已锁定";
inline constexpr std::string_view kImageUnavailable = "图片已不可用";
inline constexpr std::string_view kImageIndexInvalid = "图片位置无效";
inline constexpr std::string_view kRoomNameNotText = "房间名称无效";
inline constexpr std::string_view kNicknameNotText = "昵称无效";
inline constexpr std::string_view kOwnerPrivateKeyInvalid = "房主密钥无效";
inline constexpr std::string_view kAvatarCounterInvalid = "头像版本无效";

// Pages of the read walk and of the whole history.
inline constexpr std::uint64_t kReadWalkPageSize = 32;
inline constexpr std::uint64_t kHistoryWalkPageSize = 100;
// The wire item of a room avatar change.
inline constexpr std::string_view kRoomAvatarKind = "room-avatar";

// The quote of the stored message `quoted` that a reply to `reply_to` carries: {messageId, from, alias (its
// profile's, or null), kind ("image" with a non-empty `attachments` or a sticker, else "text"), mediaIndex
// (-1 with a sticker, else 0), text (or null)}. Never fails.
Json quote_of(std::string_view reply_to, const Json& quoted);

// The payload the front end composed with its `quote` set, the message its `replyTo` names already looked up
// (`quoted`: its stored record, nullopt when none is stored). Errors: "消息内容无效" (not an object),
// "引用消息已不可用" (a text `replyTo` naming no message), "引用消息已撤回". Any other `replyTo` leaves
// `quote` null.
Result<Json> outgoing_with_quote(const Json& payload, const std::optional<Json>& quoted);

// outgoing_with_quote with the message a text `replyTo` names read from the room's stored messages. Errors:
// those of outgoing_with_quote and of find_message_by_logical_id. Caller holds the lock.
Result<Json> validate_outgoing_message(LocalRecords& records, std::string_view room, const Json& payload);

// The channels' operations, on the session's room `call.room`.
Result<Json> room_send(const RecordCall& call);
Result<Json> room_send_sticker(const RecordCall& call);
Result<Json> room_retry_send(const RecordCall& call);
Result<Json> room_withdraw(const RecordCall& call);
Result<Json> room_mark_read(const RecordCall& call);
Result<Json> room_mark_all_read(const RecordCall& call);
Result<Json> room_ack_destroy(const RecordCall& call);
Result<Json> room_check_draft(const RecordCall& call);
Result<Json> room_history(const RecordCall& call);
Result<Json> room_history_page(const RecordCall& call);
Result<Json> room_history_media(const RecordCall& call);
Result<Json> room_rename(const RecordCall& call);
Result<Json> room_update_profile(const RecordCall& call);
Result<Json> room_avatar_set(const RecordCall& call);

// Puts the operations above into `table` in place of their placeholders.
void connect_message_channels(ChannelTable& table);

}  // namespace morvel
