// Image attachments: an own message's images leave as an announcement and chunks of at most 98,304 bytes
// (`build_image_payload`, for the transports), and a member's images are reassembled in the inbound image map
// of `LocalRecords` until every chunk is there and every image passes the image check (`receive_image_chunk`,
// reached from the receiving of room payloads). Received bytes are held as secrets and wiped when a reception
// ends. Every operation runs with the `LocalRecords` lock held by the caller and never waits.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvel/bytes.h"
#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"
#include "rooms/domain.h"
#include "rooms/send.h"

namespace morvel {

inline constexpr std::string_view kImageCountInvalid = "图片数量无效";
inline constexpr std::string_view kImageSizeInvalid = "图片尺寸无效";
inline constexpr std::string_view kImageChunkCountInvalid = "图片分片数无效";
inline constexpr std::string_view kImageFileIdInvalid = "图片标识无效";
inline constexpr std::string_view kImageFileIdRepeated = "图片标识重复";
inline constexpr std::string_view kImageTypeInvalid = "图片格式无效";
inline constexpr std::string_view kImagesTooLarge = "图片总量过大";
inline constexpr std::string_view kTooManyPendingImages = "等待中的图片过多";
inline constexpr std::string_view kChunkMessageIdInvalid = "图片消息标识无效";
inline constexpr std::string_view kChunkSenderMismatch = "图片发送方不匹配";
inline constexpr std::string_view kImageReceptionTimedOut = "图片接收超时";
inline constexpr std::string_view kChunkFileIdMismatch = "图片标识不匹配";
inline constexpr std::string_view kChunkIndexInvalid = "图片分片位置无效";
inline constexpr std::string_view kChunkCountMismatch = "图片分片数不匹配";
inline constexpr std::string_view kChunkTooLarge = "图片分片过大";
inline constexpr std::string_view kChunkEncodingInvalid = "图片分片编码无效";
inline constexpr std::string_view kChunkSizeInvalid = "图片分片大小无效";
inline constexpr std::string_view kImageCacheFull = "图片缓存已达上限";
inline constexpr std::string_view kChunkMissing = "图片分片缺失";
inline constexpr std::string_view kOwnImageMessageUnavailable = "本机图片记录不可用";
inline constexpr std::string_view kImageRecordUnavailable = "图片记录不可用";
inline constexpr std::string_view kImageRecordInvalid = "图片记录无效";
// (An own stored image that is not standard base64 answers kImageEncodingInvalid, an image given as numbers
// with an element that is not a byte kImageBytesInvalid, an announcement whose messageId is not a text
// kMessageIdInvalid: the texts of sending and of the records model.)

// Bytes of one chunk; the last chunk of an image holds the rest.
inline constexpr std::uint64_t kImageChunkBytes = 98'304;
inline constexpr std::size_t kMaxAnnouncedImages = 8;
inline constexpr std::uint64_t kMaxAnnouncedImageBytes = 12'582'912;
inline constexpr std::uint64_t kMaxAnnouncedTotalBytes = 31'457'280;
// A new announcement is accepted only while fewer receptions than this are in progress (all rooms).
inline constexpr std::size_t kMaxImageReceptions = 64;
// Chunk bytes held over all receptions in progress.
inline constexpr std::uint64_t kMaxImageCacheBytes = 67'108'864;
// How long a reception may take from its announcement.
inline constexpr std::chrono::milliseconds kImageReceptionTime{180'000};
inline constexpr std::size_t kMaxChunkTextChars = 131'076;
// The fileId of an image: base64url of the first bytes of its HMAC (16 characters).
inline constexpr std::size_t kFileIdMacBytes = 12;

// The announcement of an own message with images followed by every chunk, the images in order, each one's
// chunks in order; an empty list for a message without images. The image data is in the clear: the caller
// wipes the payloads (wipe_json) once sent. Errors: those of find_room and decode_room_code (local), the
// store's texts (local), kOwnImageMessageUnavailable, kImageRecordUnavailable, kImageRecordInvalid,
// kImageEncodingInvalid (local), the check_image texts (local: this device's own image). Caller holds
// the lock.
RoomResult<std::vector<Json>> build_image_payload(LocalRecords& records, std::string_view room,
                                                  std::string_view message_id,
                                                  const Clock& clock = system_clock());

// The fileId of image `index` of `message_id`, keyed with the room's authentication key: the same message and
// image always give the same id, another room another one.
std::string image_file_id(ByteView room_auth_key, std::string_view message_id, std::uint64_t index);

// The chunk payloads of one image, in order: pieces of kImageChunkBytes, the last one shorter, each
// {t: "chunk", messageId, fileId, i, n, data} with `data` in URL-safe base64 without padding. The data is in
// the clear: the caller wipes the payloads once sent.
std::vector<Json> image_chunks(std::string_view message_id, std::string_view file_id, ByteView bytes);

// Checks the `files` of an announcement from `sender` and starts its reception (replacing, wiped, the
// sender's own one already under the same message id). Errors (peer faults): kImageCountInvalid,
// kImageSizeInvalid, kImageChunkCountInvalid, kImageFileIdInvalid, kImageFileIdRepeated, kImageTypeInvalid,
// kImagesTooLarge, kMessageIdInvalid, kMessageIdAuthorConflict (another member's reception holds the id),
// kTooManyPendingImages. Caller holds the lock.
RoomResult<void> validate_image_descriptors(LocalRecords& records, std::string_view room,
                                            std::string_view sender, const Json& payload,
                                            const Clock& clock = system_clock());

// Takes one chunk from `sender`: an empty list until its message is complete; then the message is stored
// (unless withdrawn meanwhile, or already stored) together with its "delivered" reply, in one write, and the
// list holds that reply. When the reply cannot be queued the message is stored all the same and the
// queuing's error answered.
// A chunk for no reception in progress, or one already held, is ignored. Errors (peer faults unless said):
// kChunkMessageIdInvalid, kChunkSenderMismatch, kImageReceptionTimedOut, kChunkFileIdMismatch,
// kChunkIndexInvalid, kChunkCountMismatch, kChunkTooLarge, kChunkEncodingInvalid, kChunkSizeInvalid,
// kImageCacheFull, kChunkMissing, the check_image and parse_sticker_record texts, those of
// register_message_id and queue_wire_message; local: the store's and persist_room's texts. Caller holds the
// lock.
RoomResult<std::vector<Json>> receive_image_chunk(LocalRecords& records, std::string_view room,
                                                  std::string_view sender, const Json& payload,
                                                  const Clock& clock = system_clock());

// For a "message" or "chunk" payload whose `messageId` is a text: that id, and whether the payload is small
// (a "message" with a text of 1 to 1,024 bytes, no files and no sticker). None otherwise. The transports
// classify their send queue with it.
std::optional<std::pair<std::string, bool>> message_preview(const Json& payload);

// For a member whose session is set up anew or gone: drops, wiped, every reception in progress of `room`
// announced by `peer`, and the transports' pending mark of that member. Caller holds the lock.
void clear_peer_pending(LocalRecords& records, std::string_view room, std::string_view peer);

// Whether a reception of `message_id` in `room` announced by a member other than `sender` is in progress.
bool image_reception_of_other(const LocalRecords& records, std::string_view room, std::string_view message_id,
                              std::string_view sender);

// Drops, wiped, the reception of `message_id` in `room`, if any. Caller holds the lock.
void drop_image_reception(LocalRecords& records, std::string_view room, std::string_view message_id);

// Drops, wiped, every reception whose announcement is 180 s old or more at the clock's monotonic now,
// however recently its last chunk came. Caller holds the lock.
void drop_stalled_image_receptions(LocalRecords& records, const Clock& clock = system_clock());

// The bytes held by the chunks of `files`.
std::uint64_t image_cache_total(const std::vector<InboundImageFile>& files);

// The bytes of an image given as a JSON array of numbers. Errors: kImageBytesInvalid for the first element
// that is not an unsigned integer below 256 (or a value that is not an array).
Result<Bytes> json_numbers_to_bytes(const Json& values);

}  // namespace morvel
