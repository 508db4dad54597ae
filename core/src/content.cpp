#include "morvel/content.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "morvel/encoding.h"
#include "morvel/secret.h"
#include "morvel/text.h"

namespace morvel {
namespace {

// The first `limit` characters of a text, nothing else changed.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count)
    append_utf8(out, next_scalar(text, pos));
  return out;
}

bool is_identifier(const Json* value, std::size_t min, std::size_t max) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return text.size() >= min && text.size() <= max && !has_invalid_id_char(text);
}

}  // namespace

// ---- text, quotes and mentions ----

std::string clean_text(std::string_view text, std::size_t limit) {
  std::vector<char32_t> kept;
  for (std::size_t pos = 0; pos < text.size() && kept.size() < limit;) {
    char32_t c = next_scalar(text, pos);
    if (!is_control(c)) kept.push_back(c);
  }
  return encode_utf8(trim_white_space(kept));
}

std::optional<QuoteRef> normalize_quote(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* message_id = get_member(value, "messageId");
  const Json* from = get_member(value, "from");
  if (!is_identifier(message_id, 12, 64) || !is_identifier(from, 8, 64)) return std::nullopt;
  QuoteRef quote;
  quote.message_id = message_id->get<std::string>();
  quote.from = from->get<std::string>();
  quote.alias = first_chars(get_string(value, "alias").value_or(""), 80);
  quote.text = first_chars(get_string(value, "text").value_or(""), 180);
  quote.kind = get_string(value, "kind") == "image" ? "image" : "text";
  const Json* media_index = get_member(value, "mediaIndex");
  std::optional<std::int64_t> index = media_index ? safe_integer(*media_index) : std::nullopt;
  quote.media_index = index && *index >= -1 && *index <= 7 ? *index : 0;
  quote.withdrawn = get_bool(value, "withdrawn") == true;
  return quote;
}

Json to_json(const QuoteRef& quote) {
  Json out = Json::object();
  out["messageId"] = quote.message_id;
  out["from"] = quote.from;
  out["alias"] = quote.alias;
  out["text"] = quote.text;
  out["kind"] = quote.kind;
  out["mediaIndex"] = quote.media_index;
  out["withdrawn"] = quote.withdrawn;
  return out;
}

std::vector<Mention> normalize_mentions(std::string_view text, const Json& value) {
  std::vector<char16_t> units = utf16_units(text);
  const std::uint64_t n = units.size();
  std::vector<Mention> candidates;
  if (!value.is_array()) return candidates;
  std::size_t examined = 0;
  for (const Json& entry : value) {
    if (examined++ == kMaxMentions) break;
    if (!entry.is_object() || !is_identifier(get_member(entry, "peerId"), 8, 64)) continue;
    const Json* start_value = get_member(entry, "start");
    const Json* length_value = get_member(entry, "length");
    if (start_value == nullptr || length_value == nullptr || !is_unsigned_integer(*start_value) ||
        !is_unsigned_integer(*length_value)) {
      continue;
    }
    const std::uint64_t start = start_value->get<std::uint64_t>();
    const std::uint64_t length = length_value->get<std::uint64_t>();
    if (start > n || length < 2 || length > 96 || length > n - start) continue;
    if (units[start] != u'@') continue;
    if (std::any_of(units.begin() + static_cast<std::ptrdiff_t>(start),
                    units.begin() + static_cast<std::ptrdiff_t>(start + length),
                    [](char16_t u) { return u < 0x20; })) {
      continue;
    }
    candidates.push_back({get_member(entry, "peerId")->get<std::string>(), start, length});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Mention& a, const Mention& b) { return a.start < b.start; });
  std::vector<Mention> accepted;
  std::uint64_t end = 0;
  for (Mention& candidate : candidates) {
    if (candidate.start < end) continue;
    end = candidate.start + candidate.length;
    accepted.push_back(std::move(candidate));
  }
  return accepted;
}

Json to_json(std::span<const Mention> mentions) {
  Json out = Json::array();
  for (const Mention& mention : mentions) {
    Json entry = Json::object();
    entry["peerId"] = mention.peer_id;
    entry["start"] = mention.start;
    entry["length"] = mention.length;
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- images ----

namespace {

std::uint32_t be16(ByteView b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
std::uint32_t le16(ByteView b, std::size_t at) { return b[at] | (std::uint32_t{b[at + 1]} << 8); }
std::uint32_t le24(ByteView b, std::size_t at) { return le16(b, at) | (std::uint32_t{b[at + 2]} << 16); }
std::uint32_t le32(ByteView b, std::size_t at) { return le24(b, at) | (std::uint32_t{b[at + 3]} << 24); }

bool starts_with(ByteView bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

Result<ImageType> sniff_jpeg(ByteView b) {
  if (b.size() < 6) return err_text(kJpegInvalid);
  std::size_t pos = 2;
  while (b.size() - pos >= 4) {
    if (b[pos] != 0xFF) return err_text(kJpegInvalid);
    while (pos < b.size() && b[pos] == 0xFF) ++pos;
    if (pos == b.size()) break;
    const std::size_t marker_at = pos;
    const std::uint8_t marker = b[pos++];
    if (marker == 0xDA || marker == 0xD9) return err_text(kJpegInvalid);
    if (marker >= 0xD0 && marker <= 0xD7) continue;
    if (b.size() - pos < 2) return err_text(kJpegTruncated);
    const std::size_t length = be16(b, pos);
    if (length < 2 || length > b.size() - pos) return err_text(kJpegInvalid);
    if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && length > 7) {
      return ImageType{kMimeJpeg, be16(b, marker_at + 6), be16(b, marker_at + 4)};
    }
    pos += length;
  }
  return err_text(kJpegInvalid);
}

Result<ImageType> sniff_webp(ByteView b) {
  switch (b[15]) {
    case 'X':
      return ImageType{kMimeWebp, 1 + le24(b, 24), 1 + le24(b, 27)};
    case 'L': {
      if (b[20] != 0x2F) return err_text(kWebpInvalid);
      std::uint32_t bits = le32(b, 21);
      return ImageType{kMimeWebp, 1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF)};
    }
    case ' ':
      if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return err_text(kWebpInvalid);
      return ImageType{kMimeWebp, le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    default:
      return err_text(kWebpInvalid);
  }
}

Result<ImageType> sniff_header(ByteView b) {
  if (b.size() >= 16 && starts_with(b, 0, kPngSignature) && starts_with(b, 12, "IHDR")) {
    if (b.size() < 24) return err_text(kImageTruncated);
    return ImageType{kMimePng, be32(b, 16), be32(b, 20)};
  }
  if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) {
    if (b.size() < 10) return err_text(kImageTruncated);
    return ImageType{kMimeGif, le16(b, 6), le16(b, 8)};
  }
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return sniff_jpeg(b);
  if (b.size() >= 30 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP") && starts_with(b, 12, "VP8")) {
    return sniff_webp(b);
  }
  return err_text(kImageUnsupported);
}

// Skips a chain of GIF data sub-blocks starting at `pos`; false when it reaches the end before its
// terminator.
bool skip_sub_blocks(ByteView b, std::size_t& pos) {
  while (pos < b.size()) {
    std::size_t length = b[pos++];
    if (length == 0) return true;
    pos += length;
  }
  return false;
}

std::size_t colour_table_size(std::uint8_t flags) {
  return (flags & 0x80) ? 3 * (std::size_t{2} << (flags & 0x07)) : 0;
}

// Walks the blocks of a GIF without decompressing anything, bounding the frames and their total area.
Result<void> walk_gif(ByteView b, const ImageType& screen, FrameLimit frame_limit,
                      std::uint64_t pixel_budget) {
  if (b.size() < 14) return err_text(kGifTruncated);
  std::size_t pos = 13 + colour_table_size(b[10]);
  if (pos >= b.size()) return err_text(kGifInvalid);
  std::uint64_t frames = 0;
  std::uint64_t area = 0;
  while (pos < b.size()) {
    switch (b[pos]) {
      case 0x21:
        pos += 2;
        if (!skip_sub_blocks(b, pos)) return err_text(kGifTruncated);
        break;
      case 0x2C: {
        if (b.size() - pos < 10) return err_text(kGifInvalid);
        const std::uint64_t left = le16(b, pos + 1), top = le16(b, pos + 3);
        const std::uint64_t width = le16(b, pos + 5), height = le16(b, pos + 7);
        ++frames;
        area += width * height;
        if (left + width > screen.width || top + height > screen.height || width == 0 || height == 0 ||
            (frame_limit == FrameLimit::on && frames > kMaxGifFrames) || area > pixel_budget) {
          return err_text(kGifTooLarge);
        }
        pos += 10 + colour_table_size(b[pos + 9]);
        if (pos >= b.size() || b[pos] < 2 || b[pos] > 8) return err_text(kGifInvalid);
        ++pos;
        if (!skip_sub_blocks(b, pos)) return err_text(kGifTruncated);
        break;
      }
      case 0x3B:
        if (frames > 0 && pos + 1 == b.size()) return {};
        return err_text(kGifInvalid);
      default:
        return err_text(kGifInvalid);
    }
  }
  return err_text(kGifInvalid);
}

// ---- PNG decoding through libpng ----
// libpng reports errors by longjmp, so the decoding frame holds no object with a destructor and every local
// that changes after setjmp is volatile.

enum PngStatus { kPngOk, kPngFormat, kPngNotRgb, kPngExpands, kPngContent };

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

// Every allocation libpng makes is counted against the memory limit; a refused one fails the decode.
struct PngMemory {
  std::size_t used;
  std::size_t limit;
};

constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp png_counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  if (size > memory->limit - memory->used) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  memory->used += size;
  return block + kBlockHeader;
}

void png_counted_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  auto* block = static_cast<std::uint8_t*>(pointer) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  memory->used -= size;
  std::free(block);
}

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->size - source->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, source->data + source->pos, length);
  source->pos += length;
}

void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet_warning(png_structp, png_const_charp) {}

PngStatus decode_png(const std::uint8_t* data, std::size_t size, bool strict) {
  PngSource source{data, size, 0};
  PngMemory memory{0, kPngMemoryLimit};
  png_structp png =
      png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning, &memory,
                               png_counted_malloc, png_counted_free);
  if (png == nullptr) return kPngFormat;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return kPngFormat;
  }
  volatile PngStatus failure = kPngFormat;
  png_bytep volatile row = nullptr;
  volatile std::size_t row_size = 0;
  if (setjmp(png_jmpbuf(png))) {
    if (row != nullptr) {
      cleanse(row, row_size);
      png_free(png, row);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return failure;
  }
  png_set_read_fn(png, &source, png_read_from_memory);
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  // No chunk can hold more than the whole file, so a declared chunk length never buys a larger allocation.
  png_set_chunk_malloc_max(png, std::clamp<std::size_t>(size, 1, kPngMemoryLimit));
  png_set_chunk_cache_max(png, 128);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Let mutated inputs reach the decoder instead of stopping at their checksums.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#else
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
#endif
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &colour_type, &interlace, nullptr, nullptr);
  PngStatus early = kPngOk;
  if (strict && (interlace != PNG_INTERLACE_NONE || bit_depth != 8 ||
                 (colour_type != PNG_COLOR_TYPE_RGB && colour_type != PNG_COLOR_TYPE_RGB_ALPHA))) {
    early = kPngNotRgb;
  } else {
    // The whole decoded image as rows of the file's own sample format, decided before anything is inflated.
    const std::uint64_t row_bits = std::uint64_t{width} * png_get_channels(png, info) * bit_depth;
    const std::uint64_t row_bytes = (row_bits + 7) / 8;
    if (height != 0 && row_bytes > kPngMemoryLimit / height) early = kPngExpands;
  }
  if (early != kPngOk) {
    png_destroy_read_struct(&png, &info, nullptr);
    return early;
  }

  failure = kPngContent;
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row_size = png_get_rowbytes(png, info);
  row = static_cast<png_bytep>(png_malloc(png, row_size));
  // One row buffer serves every row and pass: only the success of the decode matters, not the pixels.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  }
  cleanse(row, row_size);
  png_free(png, row);
  row = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  return kPngOk;
}

// ---- further frames of an animated PNG ----
// libpng decodes only the default image. Each further frame (an fcTL chunk and its fdAT chunks after the
// image data) is decoded here as a PNG of its own: the file's header at the frame's size, the file's other
// chunks before the image data (palette, transparency), the frame data as IDAT, and IEND.

struct PngChunk {
  std::string_view type;
  ByteView data;
  ByteView whole;  // length, type, data and checksum
};

// The chunk at `pos`, advancing past it; nullopt when it runs past the end or its checksum is wrong.
std::optional<PngChunk> next_png_chunk(ByteView b, std::size_t& pos) {
  if (b.size() - pos < 12) return std::nullopt;
  const std::size_t length = be32(b, pos);
  if (length > b.size() - pos - 12) return std::nullopt;
  PngChunk chunk{as_text(b.subspan(pos + 4, 4)), b.subspan(pos + 8, length), b.subspan(pos, length + 12)};
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  const ByteView checked = b.subspan(pos + 4, length + 4);
  if (crc32(0, checked.data(), static_cast<uInt>(checked.size())) != be32(b, pos + 8 + length)) {
    return std::nullopt;
  }
#endif
  pos += length + 12;
  return chunk;
}

void append_png_chunk(Bytes& out, std::string_view type, ByteView data) {
  const std::size_t start = out.size();
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, out.data() + start + 4, static_cast<uInt>(out.size() - start - 4)));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// Decodes one further frame: `control` is its fcTL data, `image_data` its IDAT chunks already written. The
// frame's area is added to `area` and must keep it within `pixel_budget` before anything is inflated.
bool decode_png_frame(ByteView header, ByteView setup, ByteView control, ByteView image_data,
                      std::uint64_t& area, std::uint64_t pixel_budget) {
  if (control.size() != 26 || image_data.empty()) return false;
  const std::uint64_t width = be32(control, 4), height = be32(control, 8);
  const std::uint64_t left = be32(control, 12), top = be32(control, 16);
  if (width == 0 || height == 0 || left + width > be32(header, 0) || top + height > be32(header, 4))
    return false;
  // Frames lie inside the picture (at most 8,192 × 8,192), so the sum cannot overflow before it is checked.
  area += width * height;
  if (area > pixel_budget) return false;
  Bytes frame(kPngSignature.begin(), kPngSignature.end());
  Bytes frame_header(header.begin(), header.end());
  for (int i = 0; i < 4; ++i) {
    frame_header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    frame_header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  append_png_chunk(frame, "IHDR", frame_header);
  frame.insert(frame.end(), setup.begin(), setup.end());
  frame.insert(frame.end(), image_data.begin(), image_data.end());
  append_png_chunk(frame, "IEND", {});
  return decode_png(frame.data(), frame.size(), false) == kPngOk;
}

// True when the file is no animated PNG, or when every further frame decodes and the whole animation's area
// (default image included) stays within `pixel_budget`. Called after the default image has decoded, so the
// chunks before the image data are known to be well formed.
bool decode_png_animation(ByteView b, std::uint64_t pixel_budget) {
  std::size_t pos = kPngSignature.size();
  std::optional<PngChunk> chunk = next_png_chunk(b, pos);
  if (!chunk || chunk->type != "IHDR" || chunk->data.size() != 13) return false;
  const ByteView header = chunk->data;
  Bytes setup;
  bool animated = false;
  for (chunk = next_png_chunk(b, pos); chunk && chunk->type != "IDAT"; chunk = next_png_chunk(b, pos)) {
    if (chunk->type == "acTL") {
      animated = true;
    } else if (chunk->type != "fcTL") {
      setup.insert(setup.end(), chunk->whole.begin(), chunk->whole.end());
    }
  }
  if (!chunk) return false;
  if (!animated) return true;
  std::uint64_t area = std::uint64_t{be32(header, 0)} * be32(header, 4);
  if (area > pixel_budget) return false;
  while (chunk && chunk->type == "IDAT") chunk = next_png_chunk(b, pos);
  std::optional<ByteView> control;
  Bytes image_data;
  for (; chunk && chunk->type != "IEND"; chunk = next_png_chunk(b, pos)) {
    if (chunk->type == "fcTL") {
      if (control && !decode_png_frame(header, setup, *control, image_data, area, pixel_budget)) return false;
      control = chunk->data;
      image_data.clear();
    } else if (chunk->type == "fdAT") {
      if (!control || chunk->data.size() < 4) return false;
      append_png_chunk(image_data, "IDAT", chunk->data.subspan(4));
    }
  }
  if (!chunk) return false;
  return !control || decode_png_frame(header, setup, *control, image_data, area, pixel_budget);
}

}  // namespace

Result<ImageType> sniff_image_type(ByteView bytes) {
  Result<ImageType> type = sniff_header(bytes);
  if (!type) return type;
  if (type->width < 1 || type->width > kMaxImageSide || type->height < 1 || type->height > kMaxImageSide ||
      std::uint64_t{type->width} * type->height > kMaxImageArea) {
    return err_text(kImageTooLarge);
  }
  return type;
}

Result<ImageType> check_image(ByteView bytes, std::string_view declared_type, FrameLimit frame_limit,
                              std::uint64_t pixel_budget) {
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return err_text(kImageByteSize);
  Result<ImageType> type = sniff_image_type(bytes);
  if (!type) return type;
  if (type->mime != declared_type) return err_text(kImageTypeMismatch);
  if (type->mime == kMimePng) {
    if (Result<void> decoded = decode_avatar_png(bytes, false, pixel_budget); !decoded)
      return std::unexpected(decoded.error());
  } else if (type->mime == kMimeGif) {
    if (Result<void> walked = walk_gif(bytes, *type, frame_limit, pixel_budget); !walked) {
      return std::unexpected(walked.error());
    }
  }
  return type;
}

Result<void> decode_avatar_png(ByteView bytes, bool strict, std::uint64_t pixel_budget) {
  switch (decode_png(bytes.data(), bytes.size(), strict)) {
    case kPngOk:
      if (!decode_png_animation(bytes, pixel_budget)) return err_text(kPngInvalidContent);
      return {};
    case kPngFormat:
      return err_text(kPngInvalidFormat);
    case kPngNotRgb:
      return err_text(kAvatarNotRgb);
    case kPngExpands:
      return err_text(kImageExpandsTooLarge);
    case kPngContent:
      break;
  }
  return err_text(kPngInvalidContent);
}

namespace {

// The chunk layout an avatar may have: IHDR first, a few colour chunks before the image data, IDAT, IEND
// last.
Result<void> walk_avatar_chunks(ByteView b) {
  enum class Stage { start, header, data, end } stage = Stage::start;
  std::size_t pos = kPngSignature.size();
  while (pos < b.size()) {
    if (b.size() - pos < 4) return err_text(kImageTruncated);
    const std::uint64_t length = be32(b, pos);
    if (b.size() - pos < 12 || length > b.size() - pos - 12) return err_text(kAvatarTruncated);
    const std::string_view type = as_text(b.subspan(pos + 4, 4));
    bool allowed = false;
    if (stage == Stage::start) {
      allowed = type == "IHDR" && length == 13;
      stage = Stage::header;
    } else if (stage == Stage::header || stage == Stage::data) {
      if (type == "IDAT") {
        allowed = true;
        stage = Stage::data;
      } else if (type == "IEND") {
        allowed = stage == Stage::data && length == 0;
        stage = Stage::end;
      } else if (stage == Stage::header) {
        allowed = (type == "cHRM" && length == 32) || (type == "gAMA" && length == 4) ||
                  (type == "sBIT" && (length == 3 || length == 4)) || (type == "sRGB" && length == 1);
      }
    }
    if (!allowed) return err_text(kAvatarUnsupported);
    pos += 12 + length;
  }
  if (stage != Stage::end) return err_text(kAvatarIncomplete);
  return {};
}

}  // namespace

Result<std::string> check_avatar(const Json& value) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return err_text(kAvatarInvalid);
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::string();
  if (!text.starts_with(kAvatarPrefix)) return err_text(kAvatarNotPng);
  const std::string_view encoded = std::string_view(text).substr(kAvatarPrefix.size());
  if (encoded.size() > 87'384) return err_text(kAvatarTooLong);
  std::optional<Bytes> png = decode_base64_canonical(encoded);
  if (!png || png->size() > 65'536) return err_text(kAvatarEncoding);
  Result<ImageType> type = sniff_image_type(*png);
  if (!type) return std::unexpected(type.error());
  if (type->mime != kMimePng || type->width > 256 || type->height > 256) return err_text(kAvatarTooLarge);
  if (Result<void> walked = walk_avatar_chunks(*png); !walked) return std::unexpected(walked.error());
  if (Result<void> decoded = decode_avatar_png(*png, true); !decoded) return std::unexpected(decoded.error());
  return text;
}

Result<StickerImage> parse_sticker_record(const Json& value) {
  const Json* version = value.is_object() ? get_member(value, "v") : nullptr;
  if (version == nullptr || safe_unsigned(*version) != 1u) return err_text(kStickerVersion);
  std::optional<std::string_view> data = get_string(value, "data");
  if (!data) return err_text(kStickerInvalid);
  if (data->size() > 65'536) return err_text(kStickerTooLong);
  std::optional<Bytes> image = decode_base64_canonical(*data);
  if (!image) return err_text(kStickerEncoding);
  Result<ImageType> type =
      check_image(*image, get_string(value, "mime").value_or(""), FrameLimit::off, kStickerPixelBudget);
  if (!type) return std::unexpected(type.error());
  auto matches = [&](std::string_view key, std::uint32_t measured) {
    const Json* given = get_member(value, key);
    return given != nullptr && safe_unsigned(*given) == std::uint64_t{measured};
  };
  if ((type->mime != kMimePng && type->mime != kMimeGif) || type->width > 512 || type->height > 512 ||
      !matches("width", type->width) || !matches("height", type->height)) {
    return err_text(kStickerSize);
  }
  StickerImage sticker;
  sticker.name = clean_text(get_string(value, "name").value_or("表情"), 60);
  sticker.mime = type->mime;
  sticker.width = type->width;
  sticker.height = type->height;
  sticker.data = std::string(*data);
  return sticker;
}

Json to_json(const StickerImage& sticker) {
  Json out = Json::object();
  out["v"] = 1;
  out["name"] = sticker.name;
  out["mime"] = sticker.mime;
  out["width"] = sticker.width;
  out["height"] = sticker.height;
  out["data"] = sticker.data;
  return out;
}

}  // namespace morvel
