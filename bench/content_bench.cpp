// check_image on the animated PNGs that cost it most, beside a plain decode of the same bytes (libpng reading
// the file from its signature to IEND as a still image: the default image's rows and every chunk's checksum).
// The check must stay within a small multiple of that reference at every size up to the 12 MiB limit.
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "morvel/content.h"

namespace morvel {
namespace {

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& out, std::string_view type, const Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out,
           static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// `count` rows of `row_bytes` zero bytes, each after filter type 0, as one zlib stream.
Bytes deflate_zero_rows(std::uint64_t row_bytes, std::uint64_t count) {
  z_stream z{};
  deflateInit(&z, 9);
  const Bytes row(1 + row_bytes, 0);
  Bytes out;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (std::uint64_t i = 0; i <= count; ++i) {
    const bool last = i == count;
    z.next_in = last ? nullptr : const_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int status = Z_OK;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

Bytes header(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour) {
  Bytes data;
  put_be32(data, width);
  put_be32(data, height);
  data.insert(data.end(), {depth, colour, 0, 0, 0});
  return data;
}

Bytes frame_control(std::uint32_t sequence, std::uint32_t width, std::uint32_t height) {
  Bytes data;
  for (std::uint32_t v : {sequence, width, height, 0u, 0u}) put_be32(data, v);
  data.insert(data.end(), {0, 1, 0, 10, 0, 0});
  return data;
}

// The reported attack: a 1 x 1 grey animation whose text chunk fills half the file before the image data, and
// as many 1 x 1 frames as fit in the rest, `size` bytes in all.
Bytes text_and_tiny_frames(std::size_t size) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  put_chunk(out, "IHDR", header(1, 1, 8, 0));
  Bytes actl;
  put_be32(actl, 0);  // frame count: patched below
  put_be32(actl, 0);
  const std::size_t actl_at = out.size() + 8;
  put_chunk(out, "acTL", actl);
  Bytes text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  text.resize(size / 2, 'x');
  put_chunk(out, "tEXt", text);
  const Bytes pixels = deflate_zero_rows(1, 1);
  put_chunk(out, "IDAT", pixels);
  std::uint32_t sequence = 0, frames = 1;
  const std::size_t per_frame = 12 + 26 + 12 + 4 + pixels.size();
  while (out.size() + per_frame + 12 <= size) {
    put_chunk(out, "fcTL", frame_control(sequence++, 1, 1));
    Bytes fdat;
    put_be32(fdat, sequence++);
    fdat.insert(fdat.end(), pixels.begin(), pixels.end());
    put_chunk(out, "fdAT", fdat);
    ++frames;
  }
  put_chunk(out, "IEND", {});
  for (int i = 0; i < 4; ++i) out[actl_at + i] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, out.data() + actl_at - 4, 12));
  for (int i = 0; i < 4; ++i) out[actl_at + 8 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return out;
}

// The most pixels an attachment may hold: an 8,192 x 2,560 RGBA default image (the largest the memory limit
// lets through) and further frames of that size up to the pixel budget, all of zeros.
Bytes budget_frames() {
  constexpr std::uint32_t kWidth = 8192, kHeight = 2560;
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  put_chunk(out, "IHDR", header(kWidth, kHeight, 8, 6));
  const std::uint32_t frames = static_cast<std::uint32_t>(kAttachmentPixelBudget / (kWidth * kHeight));
  Bytes actl;
  put_be32(actl, frames);
  put_be32(actl, 0);
  put_chunk(out, "acTL", actl);
  const Bytes pixels = deflate_zero_rows(4 * kWidth, kHeight);
  put_chunk(out, "IDAT", pixels);
  std::uint32_t sequence = 0;
  for (std::uint32_t i = 1; i < frames; ++i) {
    put_chunk(out, "fcTL", frame_control(sequence++, kWidth, kHeight));
    Bytes fdat;
    put_be32(fdat, sequence++);
    fdat.insert(fdat.end(), pixels.begin(), pixels.end());
    put_chunk(out, "fdAT", fdat);
  }
  put_chunk(out, "IEND", {});
  return out;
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

// The reference: libpng's plain decode of the whole file, rows and the chunks after them.
bool plain_decode(const Bytes& bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  Source source{&bytes, 0};
  png_set_read_fn(png, &source, read_source);
  png_set_chunk_malloc_max(png, bytes.size());
  png_read_info(png, info);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row.resize(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) png_read_row(png, row.data(), nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

const Bytes& worst_file(std::int64_t mebibytes) {
  static std::vector<std::pair<std::int64_t, Bytes>> made;
  for (const auto& [size, bytes] : made)
    if (size == mebibytes) return bytes;
  const std::size_t size = mebibytes == 12 ? kMaxImageBytes : static_cast<std::size_t>(mebibytes) << 20;
  made.emplace_back(mebibytes, text_and_tiny_frames(size));
  return made.back().second;
}

void BM_CheckImageTextAndTinyFrames(benchmark::State& state) {
  const Bytes& bytes = worst_file(state.range(0));
  for (auto _ : state) {
    Result<ImageType> checked = check_image(bytes, kMimePng, FrameLimit::on, kAttachmentPixelBudget);
    if (!checked) state.SkipWithError(checked.error().c_str());
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CheckImageTextAndTinyFrames)->Arg(1)->Arg(3)->Arg(6)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_PlainDecodeTextAndTinyFrames(benchmark::State& state) {
  const Bytes& bytes = worst_file(state.range(0));
  for (auto _ : state) {
    if (!plain_decode(bytes)) state.SkipWithError("plain decode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainDecodeTextAndTinyFrames)->Arg(1)->Arg(3)->Arg(6)->Arg(12)->Unit(benchmark::kMillisecond);

const Bytes& budget_file() {
  static const Bytes bytes = budget_frames();
  return bytes;
}

void BM_CheckImageBudgetFrames(benchmark::State& state) {
  const Bytes& bytes = budget_file();
  for (auto _ : state) {
    Result<ImageType> checked = check_image(bytes, kMimePng, FrameLimit::on, kAttachmentPixelBudget);
    if (!checked) state.SkipWithError(checked.error().c_str());
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_CheckImageBudgetFrames)->Unit(benchmark::kMillisecond);

void BM_PlainDecodeBudgetFrames(benchmark::State& state) {
  const Bytes& bytes = budget_file();
  for (auto _ : state) {
    if (!plain_decode(bytes)) state.SkipWithError("plain decode failed");
  }
}
BENCHMARK(BM_PlainDecodeBudgetFrames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
