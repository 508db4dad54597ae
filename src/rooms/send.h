// Sending a message: what the user composed (text, up to eight images, a sticker, a quote, mentions) becomes
// an own message of the room, recorded in its outbox with the delivery state "sending" and, without images,
// queued on the wire outbox for every member. Called by the front-end bridge with the `LocalRecords` lock
// held.
#pragma once
#include <cstdint>
#include <string_view>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kTextTooLong = "消息超过20000字符";
inline constexpr std::string_view kTooManyImages = "每次最多8张图片";
inline constexpr std::string_view kImageOver12Mb = "图片超过12 MB";
inline constexpr std::string_view kImageEncodingInvalid = "图片编码无效";
inline constexpr std::string_view kImageBytesInvalid = "图片字节无效";
inline constexpr std::string_view kImageInvalid = "图片无效";
inline constexpr std::string_view kImagesOver30Mb = "图片总量超过30 MB";
inline constexpr std::string_view kMessageEmpty = "消息不能为空";
inline constexpr std::string_view kNoMembersYet = "邀请成员加入后即可聊天";
inline constexpr std::string_view kRoomMessagesFull = "房间消息已达上限";
inline constexpr std::string_view kOutboxFull = "待发送消息过多";
inline constexpr std::string_view kMembersLackImages = "部分成员版本不支持图片，请双方更新";
inline constexpr std::string_view kMembersLackStickers = "部分成员版本不支持表情，请双方更新";

// The name of an image sent without one, and the longest name kept.
inline constexpr std::string_view kDefaultImageName = "图片";
inline constexpr std::size_t kMaxImageNameChars = 180;
// Limits of one message.
inline constexpr std::uint64_t kMaxTextUnits = 20'000;
inline constexpr std::size_t kMaxImagesPerMessage = 8;
inline constexpr std::size_t kMaxImageBase64Bytes = 16'777'216;
inline constexpr std::uint64_t kMaxImagesTotalBytes = 31'457'280;
inline constexpr std::uint64_t kMaxRoomMessages = 4096;
inline constexpr std::size_t kMaxOutboxEntries = 100;
// A mention of everyone in the room.
inline constexpr std::string_view kAllMembers = "__all_members__";

// The length of a UTF-8 text in UTF-16 code units, counted from its bytes (a lead byte of a four-byte
// sequence counts 2, continuation bytes 0).
std::uint64_t utf16_length(std::string_view text);

// Whether a member record holds the integer 1 under `flag` ("images", "stickers", "messageActions").
bool member_supports(const Json& member, std::string_view flag);

// The row id under which the store keeps a message: its author, ":" and its message id.
std::string message_row_id(std::string_view author, std::string_view message_id);

// Sends `payload` ({text, attachments, sticker, quote, mentions}, every key optional) as an own message of
// the room and answers the stored message record, images included. Without images one "message" item per
// member is queued; with images none (the transport sends them) and `queuedMedia` is true. All or nothing:
// on any failure the stored room is unchanged. Errors, checked in this order: those of find_room,
// kTextTooLong, kTooManyImages, kImageOver12Mb, kImageEncodingInvalid, kImageBytesInvalid, kImageInvalid,
// kImagesOver30Mb, the check_image texts, the parse_sticker_record texts, kMessageEmpty, kNoMembersYet, the
// count_messages text, kRoomMessagesFull, kOutboxFull, kMembersLackImages, kMembersLackStickers, the
// register_message_id texts, the queue_wire_message texts, the persist_room texts. Caller holds the lock.
Result<Json> send_message(LocalRecords& records, std::string_view room, const Json& payload,
                          const Clock& clock = system_clock());

}  // namespace morvel
