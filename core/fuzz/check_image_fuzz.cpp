// libFuzzer target: check_image over arbitrary bytes. The first byte chooses the declared type (the sniffed
// one, so the decoders are reached, or a fixed one), the frame limit and the pixel budget.
// Every further frame of an animated PNG that the check admits must also decode with libpng on its own (the
// frame's data as the image data of a still PNG at the frame's size, with the file's palette and
// transparency), so the check's own reading of frame data is never more lenient than the decoder's.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "morvel/content.h"

namespace {

using morvel::Bytes;
using morvel::ByteView;

std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

void put_chunk(Bytes& out, std::string_view type, ByteView data) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const auto crc =
      static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start)));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
}

struct Source {
  const Bytes* bytes;
  std::size_t pos;
};

void read_source(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->bytes->size() - source->pos) png_error(png, "end of data");
  std::memcpy(out, source->bytes->data() + source->pos, length);
  source->pos += length;
}

void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quiet_warning(png_structp, png_const_charp) {}

// libpng's verdict on every row of a still PNG.
bool libpng_decodes(const Bytes& file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  png_infop info = png_create_info_struct(png);
  png_bytep volatile row = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  Source source{&file, 0};
  png_set_read_fn(png, &source, read_source);
  png_read_info(png, info);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) png_read_row(png, row, nullptr);
  }
  png_free(png, row);
  row = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Each further frame of an admitted animated PNG as a still PNG of its own.
std::vector<Bytes> frames_as_stills(ByteView b) {
  std::vector<Bytes> stills;
  std::optional<ByteView> header;
  Bytes setup;
  std::optional<Bytes> frame;
  bool after_image = false;
  bool animated = false;
  auto finish = [&] {
    if (!frame) return;
    put_chunk(*frame, "IEND", {});
    stills.push_back(std::move(*frame));
    frame.reset();
  };
  for (std::size_t pos = 8; b.size() - pos >= 12;) {
    const std::size_t length = be32(b, pos);
    if (length > b.size() - pos - 12) break;
    const std::string_view type(reinterpret_cast<const char*>(b.data() + pos + 4), 4);
    const ByteView data = b.subspan(pos + 8, length);
    pos += 12 + length;
    if (type == "IHDR" && !header) {
      header = data;
    } else if (type == "acTL" && !after_image) {
      animated = true;
    } else if ((type == "PLTE" || type == "tRNS") && !after_image) {
      put_chunk(setup, type, data);
    } else if (type == "IDAT") {
      after_image = true;
    } else if (type == "fcTL" && after_image && header && header->size() == 13 && data.size() == 26) {
      finish();
      Bytes frame_header(header->begin(), header->end());
      std::memcpy(frame_header.data(), data.data() + 4, 8);  // the frame's width and height
      frame = Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
      put_chunk(*frame, "IHDR", frame_header);
      frame->insert(frame->end(), setup.begin(), setup.end());
    } else if (type == "fdAT" && frame && data.size() >= 4) {
      put_chunk(*frame, "IDAT", data.subspan(4));
    } else if (type == "IEND") {
      break;
    }
  }
  finish();
  if (!animated) stills.clear();
  return stills;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const ByteView image(data + 1, size - 1);
  std::string_view declared = kMimePng;
  if ((options & 1) != 0) {
    if (Result<ImageType> sniffed = sniff_image_type(image)) declared = sniffed->mime;
  }
  const FrameLimit limit = (options & 2) != 0 ? FrameLimit::on : FrameLimit::off;
  const std::uint64_t budget = (options & 4) != 0 ? kAttachmentPixelBudget : kStickerPixelBudget;
  Result<ImageType> checked = check_image(image, declared, limit, budget);
  if (checked && (checked->width == 0 || checked->height == 0 || checked->mime != declared)) __builtin_trap();
  if (checked && checked->mime == kMimePng) {
    for (const Bytes& still : frames_as_stills(image)) {
      if (!libpng_decodes(still)) __builtin_trap();
    }
  }
  return 0;
}
