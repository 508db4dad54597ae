// Content rules: what user-written text, quotes, mentions, images, avatars and stickers may look like once
// they enter a record or leave for another member. Used by the room domain, the import of older data, the
// front-end bridge and the online content services. Pure functions over bytes and JSON values; any thread may
// call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/bytes.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

// ---- text, quotes and mentions (never fail: what breaks a rule is removed or replaced) ----

// Drops control characters (U+0000..U+001F, U+007F..U+009F), keeps at most `limit` characters (Unicode scalar
// values, counted before trimming), then trims Unicode white space at both ends. For short names and labels,
// not message text. A byte that is not part of valid UTF-8 counts as one character and comes back as U+FFFD.
std::string clean_text(std::string_view text, std::size_t limit);

// A validated reference to a quoted message.
struct QuoteRef {
  std::string message_id;        // 12..64 identifier characters
  std::string from;              // 8..64 identifier characters: the quoted author's member id
  std::string alias;             // at most 80 characters, possibly empty
  std::string text;              // at most 180 characters, possibly empty
  std::string kind;              // "image" or "text"
  std::int64_t media_index = 0;  // -1..7
  bool withdrawn = false;
};

// The quote of a payload (its `quote` member, or null): a `QuoteRef`, or nullopt when the value is not an
// object or its `messageId`/`from` break the identifier rules. Every other key is dropped; other members are
// defaulted.
std::optional<QuoteRef> normalize_quote(const Json& value);
// The stored and transmitted form: keys messageId, from, alias, text, kind, mediaIndex, withdrawn in this
// order.
Json to_json(const QuoteRef& quote);

inline constexpr std::size_t kMaxMentions = 32;

// One mention in a message text; positions in UTF-16 code units of that text. The span begins with "@".
struct Mention {
  std::string peer_id;  // 8..64 identifier characters
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // 2..96
};

// The valid mentions among the first 32 entries of `value` (the payload's `mentions` member, or null), in
// ascending `start` order without overlaps (of two candidates at one position the earlier in the input wins).
// `text` is the message text exactly as stored and sent.
std::vector<Mention> normalize_mentions(std::string_view text, const Json& value);
// The stored and transmitted form: an array of {peerId, start, length}.
Json to_json(std::span<const Mention> mentions);

// ---- images, avatars and stickers ----

inline constexpr std::string_view kImageTruncated = "图片截断";
inline constexpr std::string_view kJpegTruncated = "JPG 截断";
inline constexpr std::string_view kJpegInvalid = "JPG 格式无效";
inline constexpr std::string_view kWebpInvalid = "WebP 格式无效";
inline constexpr std::string_view kImageUnsupported = "仅支持 PNG、JPG、WebP 或 GIF";
inline constexpr std::string_view kImageTooLarge = "图片尺寸过大";
inline constexpr std::string_view kImageByteSize = "单张图片需为 1 字节–12 MB";
inline constexpr std::string_view kImageTypeMismatch = "图片内容与格式不匹配";
inline constexpr std::string_view kGifTruncated = "GIF 截断";
inline constexpr std::string_view kGifInvalid = "GIF 内容无效";
inline constexpr std::string_view kGifTooLarge = "GIF 动图过大或帧数过多";
inline constexpr std::string_view kPngInvalidFormat = "PNG 格式无效";
inline constexpr std::string_view kPngInvalidContent = "PNG 内容无效";
inline constexpr std::string_view kImageExpandsTooLarge = "图片展开过大";
inline constexpr std::string_view kAvatarNotRgb = "头像需为非交错 RGB/RGBA PNG";
inline constexpr std::string_view kAvatarInvalid = "头像无效";
inline constexpr std::string_view kAvatarNotPng = "头像必须是 PNG";
inline constexpr std::string_view kAvatarTooLong = "头像超过 64 KB";
inline constexpr std::string_view kAvatarEncoding = "头像编码无效";
inline constexpr std::string_view kAvatarTooLarge = "头像尺寸不能超过256";
inline constexpr std::string_view kAvatarTruncated = "头像截断";
inline constexpr std::string_view kAvatarUnsupported = "头像包含不支持的数据";
inline constexpr std::string_view kAvatarIncomplete = "头像不完整";
inline constexpr std::string_view kStickerVersion = "表情版本无效";
inline constexpr std::string_view kStickerInvalid = "表情无效";
inline constexpr std::string_view kStickerTooLong = "表情超过48 KB";
inline constexpr std::string_view kStickerEncoding = "表情编码无效";
inline constexpr std::string_view kStickerSize = "表情尺寸无效";

inline constexpr std::string_view kMimePng = "image/png";
inline constexpr std::string_view kMimeJpeg = "image/jpeg";
inline constexpr std::string_view kMimeWebp = "image/webp";
inline constexpr std::string_view kMimeGif = "image/gif";

inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImageArea = 20'971'520;
inline constexpr std::size_t kMaxImageBytes = 12'582'912;
// Pixel budgets of the whole animation: attachments and emoji images, and images inside stickers.
inline constexpr std::uint64_t kAttachmentPixelBudget = 104'857'600;
inline constexpr std::uint64_t kStickerPixelBudget = 16'777'216;
inline constexpr std::uint32_t kMaxGifFrames = 300;
// What decoding one PNG may allocate, its pixel rows included.
inline constexpr std::size_t kPngMemoryLimit = 88'080'384;
inline constexpr std::string_view kAvatarPrefix = "data:image/png;base64,";

// A recognised image: its type text (one of the kMime* texts) and its size in pixels.
struct ImageType {
  std::string_view mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Recognises PNG, GIF, JPEG or WebP from the bytes and reads the pixel size from the header (each
// side 1..8,192, area at most 20,971,520). Errors: kImageTruncated, kJpegTruncated, kJpegInvalid,
// kWebpInvalid, kImageUnsupported, kImageTooLarge.
Result<ImageType> sniff_image_type(ByteView bytes);

enum class FrameLimit { off, on };

// Admits an image attachment, emoji image (frame limit on, kAttachmentPixelBudget) or sticker image (off,
// kStickerPixelBudget): 1 byte to 12 MiB, the sniffed type equal to `declared_type`, a full decode of PNG
// (every frame of an animated PNG), a structural walk of GIF that never
// decompresses. JPEG and WebP are admitted on their header. Errors: kImageByteSize, kImageTypeMismatch, the
// sniffing texts, the decode_avatar_png texts, kGifTruncated, kGifInvalid, kGifTooLarge.
Result<ImageType> check_image(ByteView bytes, std::string_view declared_type, FrameLimit frame_limit,
                              std::uint64_t pixel_budget);

// Fully decodes a PNG within kPngMemoryLimit, refusing from the header alone (before inflating anything) an
// image whose rows would exceed that limit. Strict mode (avatars) also demands a non-interlaced 8-bit RGB or
// RGBA image. Every further frame of an animated PNG (fcTL and fdAT chunks) is decoded too, each within the
// canvas, and the whole animation's area (frames summed, as for GIF) must stay within `pixel_budget`, checked
// before each frame is inflated. Image data that inflates past its rows by more than the file's size in all
// (the default image and every frame together) is refused. The work is one pass over the file plus the
// inflated rows. Errors: kPngInvalidFormat (header, chunk information), kAvatarNotRgb (strict only),
// kImageExpandsTooLarge, kPngInvalidContent (image data, a broken or missing animation frame, an animation
// over the budget).
Result<void> decode_avatar_png(ByteView bytes, bool strict,
                               std::uint64_t pixel_budget = kAttachmentPixelBudget);

// Admits a profile or room avatar: null or "" (no avatar) gives "", otherwise a "data:image/png;base64," URL
// of a canonical standard-base64 PNG of at most 65,536 bytes and 256 x 256 pixels, holding only IHDR, cHRM,
// gAMA, sBIT, sRGB, IDAT and IEND in that order; returns the text unchanged. Errors: kAvatarInvalid,
// kAvatarNotPng, kAvatarTooLong, kAvatarEncoding, the sniffing texts, kAvatarTooLarge, kImageTruncated,
// kAvatarTruncated, kAvatarUnsupported, kAvatarIncomplete, the strict decode_avatar_png texts.
Result<std::string> check_avatar(const Json& value);

// A sticker as stored and shown.
struct StickerImage {
  std::string name;          // clean_text of the record's name (or "表情"), at most 60 characters
  std::string_view mime;     // kMimePng or kMimeGif
  std::uint32_t width = 0;   // 1..512
  std::uint32_t height = 0;  // 1..512
  std::string data;          // standard base64 of the image, at most 65,536 characters
};

// Admits a sticker record {v: 1, name, mime, width, height, data}. Errors: kStickerVersion, kStickerInvalid,
// kStickerTooLong, kStickerEncoding, the check_image texts (sticker budget, no frame limit), kStickerSize.
Result<StickerImage> parse_sticker_record(const Json& value);
// The stored form: keys v, name, mime, width, height, data in this order.
Json to_json(const StickerImage& sticker);

}  // namespace morvel
