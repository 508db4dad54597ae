#include "morvel/content.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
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

// ---- PNG image data ----
// A frame's image data (the default image's IDAT chunks, or a further frame's fdAT chunks) is checked as
// libpng checks it: its zlib stream must inflate to at least the frame's rows (interlace passes included),
// each row opening with a known filter type, and must end with a valid checksum; input after the end of the
// stream is ignored. Output past the last row is ignored too, up to an allowance shared by all frames that
// equals the file's size: no honest encoder writes any, and without a bound a 12 MiB file could make the
// check inflate 12 GB. One inflater and one buffer serve every frame, so the whole check is one pass over the
// file plus the inflated rows, which the memory limit and the pixel budget bound.

struct PngChunk {
  std::string_view type;
  ByteView data;
};

// The chunk at `pos`, advancing past it; nullopt when it runs past the end or its checksum is wrong.
std::optional<PngChunk> next_png_chunk(ByteView b, std::size_t& pos) {
  if (b.size() - pos < 12) return std::nullopt;
  const std::size_t length = be32(b, pos);
  if (length > b.size() - pos - 12) return std::nullopt;
  PngChunk chunk{as_text(b.subspan(pos + 4, 4)), b.subspan(pos + 8, length)};
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  const ByteView checked = b.subspan(pos + 4, length + 4);
  if (crc32(0, checked.data(), static_cast<uInt>(checked.size())) != be32(b, pos + 8 + length)) {
    return std::nullopt;
  }
#endif
  pos += length + 12;
  return chunk;
}

// The rows of one frame's image data in order: `rows` rows of `row_bytes` bytes after their filter byte.
struct PngPass {
  std::uint64_t rows = 0;
  std::uint64_t row_bytes = 0;
};

// The passes that carry data for a `width` × `height` frame; an interlaced image's empty passes carry none.
std::vector<PngPass> png_passes(std::uint64_t width, std::uint64_t height, std::uint64_t bits_per_pixel,
                                bool interlaced) {
  auto row_bytes = [&](std::uint64_t pixels) { return (pixels * bits_per_pixel + 7) / 8; };
  if (!interlaced) return {{height, row_bytes(width)}};
  static constexpr std::uint64_t kStart[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
  static constexpr std::uint64_t kStep[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
  std::vector<PngPass> passes;
  for (int pass = 0; pass < 7; ++pass) {
    const std::uint64_t columns =
        width > kStart[pass][0] ? (width - kStart[pass][0] - 1) / kStep[pass][0] + 1 : 0;
    const std::uint64_t rows =
        height > kStart[pass][1] ? (height - kStart[pass][1] - 1) / kStep[pass][1] + 1 : 0;
    if (columns != 0 && rows != 0) passes.push_back({rows, row_bytes(columns)});
  }
  return passes;
}

// Checks the image data of one frame after another with a single inflater.
class PngFrameChecker {
 public:
  // `spare` is the output past the last row that all frames together may still inflate.
  explicit PngFrameChecker(std::uint64_t& spare) : spare_(spare) {}
  PngFrameChecker(const PngFrameChecker&) = delete;
  PngFrameChecker& operator=(const PngFrameChecker&) = delete;
  ~PngFrameChecker() {
    if (initialised_) inflateEnd(&stream_);
    cleanse(buffer_.data(), buffer_.size());
  }

  // Begins a frame whose data holds `passes`; false when the inflater cannot be prepared.
  bool begin(std::vector<PngPass> passes) {
    // Window bits 0: the stream's own header sets the window, as in the decoder of the default image.
    const int status = initialised_ ? inflateReset2(&stream_, 0) : inflateInit2(&stream_, 0);
    if (status != Z_OK) return false;
    initialised_ = true;
    passes_ = std::move(passes);
    pass_ = 0;
    row_ = 0;
    left_in_row_ = 0;
    ended_ = false;
    return true;
  }

  // Feeds the next piece of the frame's zlib stream; false on broken data or a stream that ends before the
  // last row.
  bool feed(ByteView data) {
    if (ended_) return true;  // what follows the end of the stream is ignored
    stream_.next_in = const_cast<Bytef*>(data.data());
    stream_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      stream_.next_out = buffer_.data();
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return false;
      if (!take_rows(ByteView(buffer_.data(), buffer_.size() - stream_.avail_out))) return false;
      if (status == Z_STREAM_END) {
        ended_ = true;
        return pass_ == passes_.size();
      }
      // With its input used up and room left in the buffer, inflate holds nothing more until the next piece.
      if (status == Z_BUF_ERROR || (stream_.avail_in == 0 && stream_.avail_out != 0)) return true;
    }
  }

  // True when the frame's stream has ended after all its rows.
  bool complete() const { return ended_ && pass_ == passes_.size(); }

 private:
  // Walks the inflated bytes row by row; false on an unknown filter type or output past the allowance.
  bool take_rows(ByteView out) {
    std::size_t at = 0;
    while (at < out.size() && pass_ < passes_.size()) {
      if (left_in_row_ == 0) {
        if (out[at++] > 4) return false;
        left_in_row_ = passes_[pass_].row_bytes;  // at least one byte: a pass holds at least one pixel
        continue;
      }
      const std::uint64_t taken = std::min<std::uint64_t>(left_in_row_, out.size() - at);
      at += taken;
      left_in_row_ -= taken;
      if (left_in_row_ == 0) finish_row();
    }
    if (out.size() - at > spare_) return false;
    spare_ -= out.size() - at;
    return true;
  }

  void finish_row() {
    if (++row_ == passes_[pass_].rows) {
      ++pass_;
      row_ = 0;
    }
  }

  std::uint64_t& spare_;
  z_stream stream_{};
  bool initialised_ = false;
  std::array<std::uint8_t, 32768> buffer_{};
  std::vector<PngPass> passes_;
  std::size_t pass_ = 0;
  std::uint64_t row_ = 0;
  std::uint64_t left_in_row_ = 0;
  bool ended_ = false;
};

// Checks the default image's data: the IDAT chunks from the first one on. `bits_per_pixel` and `interlaced`
// as in the header, which the decoder has read.
bool check_default_image_data(ByteView b, std::uint64_t width, std::uint64_t height,
                              std::uint64_t bits_per_pixel, bool interlaced, std::uint64_t& spare) {
  std::size_t pos = kPngSignature.size();
  std::optional<PngChunk> chunk = next_png_chunk(b, pos);
  while (chunk && chunk->type != "IDAT") chunk = next_png_chunk(b, pos);
  PngFrameChecker image(spare);
  if (!image.begin(png_passes(width, height, bits_per_pixel, interlaced))) return false;
  for (; chunk && chunk->type == "IDAT" && !image.complete(); chunk = next_png_chunk(b, pos)) {
    if (!image.feed(chunk->data)) return false;
  }
  return image.complete();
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

// Decodes the default image; `spare` as for PngFrameChecker.
PngStatus decode_png(const std::uint8_t* data, std::size_t size, bool strict, std::uint64_t& spare) {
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
  // The image data is checked before libpng inflates it, which bounds what libpng inflates past the rows.
  if (early == kPngOk &&
      !check_default_image_data(ByteView(data, size), width, height,
                                std::uint64_t{png_get_channels(png, info)} * static_cast<unsigned>(bit_depth),
                                interlace != PNG_INTERLACE_NONE, spare)) {
    early = kPngContent;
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
// libpng decodes only the default image. Each further frame (an fcTL chunk and the fdAT chunks after it) is
// checked in the same single pass over the file, with the same rules as the default image's data.

// True when the file is no animated PNG, or when every further frame's data is sound and the whole
// animation's area (default image included) stays within `pixel_budget`. Called after the default image has
// decoded, so the header and the chunks before the image data are known to be well formed.
bool decode_png_animation(ByteView b, std::uint64_t pixel_budget, std::uint64_t& spare) {
  std::size_t pos = kPngSignature.size();
  std::optional<PngChunk> chunk = next_png_chunk(b, pos);
  if (!chunk || chunk->type != "IHDR" || chunk->data.size() != 13) return false;
  const ByteView header = chunk->data;
  const std::uint64_t canvas_width = be32(header, 0), canvas_height = be32(header, 4);
  static constexpr std::uint64_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
  const std::uint64_t bits_per_pixel = header[8] * (header[9] < 7 ? kChannels[header[9]] : 0);
  const bool interlaced = header[12] != 0;
  bool animated = false;
  for (chunk = next_png_chunk(b, pos); chunk && chunk->type != "IDAT"; chunk = next_png_chunk(b, pos)) {
    if (chunk->type == "acTL") animated = true;
  }
  if (!chunk) return false;
  if (!animated) return true;
  std::uint64_t area = canvas_width * canvas_height;
  if (area > pixel_budget) return false;
  while (chunk && chunk->type == "IDAT") chunk = next_png_chunk(b, pos);
  PngFrameChecker frame(spare);
  bool in_frame = false;
  for (; chunk && chunk->type != "IEND"; chunk = next_png_chunk(b, pos)) {
    if (chunk->type == "fcTL") {
      if (in_frame && !frame.complete()) return false;
      const ByteView control = chunk->data;
      if (control.size() != 26) return false;
      const std::uint64_t width = be32(control, 4), height = be32(control, 8);
      const std::uint64_t left = be32(control, 12), top = be32(control, 16);
      if (width == 0 || height == 0 || left + width > canvas_width || top + height > canvas_height)
        return false;
      // Frames lie inside the picture (at most 8,192 × 8,192), so the sum cannot overflow before it is
      // checked.
      area += width * height;
      if (area > pixel_budget) return false;
      if (!frame.begin(png_passes(width, height, bits_per_pixel, interlaced))) return false;
      in_frame = true;
    } else if (chunk->type == "fdAT") {
      if (!in_frame || chunk->data.size() < 4 || !frame.feed(chunk->data.subspan(4))) return false;
    }
  }
  if (!chunk) return false;
  return !in_frame || frame.complete();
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
  std::uint64_t spare = bytes.size();
  switch (decode_png(bytes.data(), bytes.size(), strict, spare)) {
    case kPngOk:
      if (!decode_png_animation(bytes, pixel_budget, spare)) return err_text(kPngInvalidContent);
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
