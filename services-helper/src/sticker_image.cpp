/*
 * Turns an encoded picture into a small PNG by decoding, shrinking and re-encoding until the
 * result fits a byte limit. The format is recognised by its leading bytes, and each decoder checks
 * the size from the header before it allocates pixels. Everything then passes as tightly packed
 * 8-bit RGBA rows: scaling averages areas in two passes, and the result is written as RGBA or,
 * when that is too big, with a palette. normalize_sticker drives this loop, and an empty string
 * from a writer means that libpng failed. No state outlives a call.
 */
#include "sticker_image.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <utility>

namespace morvel::services::sticker {
namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// The 64-bit parameters matter: two 32-bit sides multiply without overflow. Zero sides are refused
// too.
bool within_pixels(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height <= card::kPicturePixelLimit;
}

// Call it after within_pixels, which bounds the product.
std::size_t pixel_bytes(std::uint64_t width, std::uint64_t height) {
  return static_cast<std::size_t>(width * height * 4);
}

std::optional<Pixels> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The header alone decides: nothing is allocated for a picture out of bounds.
  if (!within_pixels(image.width, image.height)) {
    // After a successful begin the image owns decoder state, so leaving before finish_read has to
    // free it.
    png_image_free(&image);
    return std::nullopt;
  }
  // Asking for RGBA makes libpng convert palette, gray and 16-bit pictures to four 8-bit channels.
  image.format = PNG_FORMAT_RGBA;
  Pixels pixels{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  pixels.rgba.resize(pixel_bytes(image.width, image.height));
  if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pixels;
}

// manager has to stay the first member: error_exit receives a pointer to it and casts that back to
// the whole struct to reach jump.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Only plain C values live in this frame, so leaving it by longjmp skips no destructor; `out` belongs to the
// caller.
bool decode_jpeg_into(const unsigned char* data, std::size_t size, Pixels* out) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  // libjpeg's default error_exit ends the process, and a replacement must not return, hence the
  // jump.
  errors.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1);
  };
  errors.manager.output_message = [](j_common_ptr) {};
  // Set before the first libjpeg call that can fail. It returns 0 now and 1 when error_exit jumps
  // back here.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      !within_pixels(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Has to come after jpeg_read_header, which sets a default, and before jpeg_start_decompress.
  // This libjpeg-turbo colour space fills alpha with 255.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->rgba.resize(pixel_bytes(info.output_width, info.output_height));
  // libjpeg advances output_scanline itself, so each call writes the next row straight into its
  // place in the buffer.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->rgba.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::optional<Pixels> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(data, bytes.size(), &width, &height) || !within_pixels(width, height)) return std::nullopt;
  Pixels pixels{width, height, std::vector<std::uint8_t>(pixel_bytes(width, height))};
  // The buffer size and the stride of width * 4 bytes keep libwebp inside the allocation.
  if (WebPDecodeRGBAInto(data, bytes.size(), pixels.rgba.data(), pixels.rgba.size(), width * 4) == nullptr)
    return std::nullopt;
  return pixels;
}

// Which source cells one output cell covers along an axis, and by how much.
struct Cover {
  int first = 0;
  std::vector<double> weights;
};

// Splits `source` cells evenly over `target` outputs, for target at most source. With 5 cells to 2
// outputs the step is 2.5: the first output takes cells 0, 1, 2 with weights 0.4, 0.4, 0.2 and the
// second takes cells 2, 3, 4 with 0.2, 0.4, 0.4. Each output's weights add up to 1 apart from
// rounding.
std::vector<Cover> covers(int source, int target) {
  std::vector<Cover> out(static_cast<std::size_t>(target));
  const double step = static_cast<double>(source) / target;
  for (int i = 0; i < target; ++i) {
    const double start = i * step;
    // The last cell ends exactly at the source edge, whatever rounding the multiplication would
    // bring.
    const double end = i + 1 == target ? source : (i + 1) * step;
    Cover& cover = out[static_cast<std::size_t>(i)];
    cover.first = static_cast<int>(std::floor(start));
    for (int j = cover.first; j < source && j < end; ++j) {
      cover.weights.push_back((std::min<double>(end, j + 1) - std::max<double>(start, j)) / (end - start));
    }
  }
  return out;
}

std::uint8_t to_byte(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

std::optional<Pixels> decode_sticker_picture(std::string_view bytes) {
  if (bytes.size() > card::kPictureByteLimit) return std::nullopt;
  std::optional<Pixels> pixels;
  if (bytes.starts_with(kPngSignature)) {
    pixels = decode_png(bytes);
  } else if (bytes.starts_with("\xff\xd8\xff")) {
    Pixels decoded;
    if (decode_jpeg_into(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &decoded))
      pixels = std::move(decoded);
  } else if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    pixels = decode_webp(bytes);
  }
  return pixels;
}

Pixels scale_to_fit(const Pixels& pixels, int longer_side) {
  const int longer = std::max(pixels.width, pixels.height);
  if (longer <= longer_side) return pixels;
  // Rounds the shorter side but keeps at least one pixel: 1000 x 300 at 512 becomes 512 x 154, and
  // 3000 x 2 becomes 512 x 1.
  const auto fit = [&](int side) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(side) * longer_side / longer)));
  };
  const int width = pixels.width >= pixels.height ? longer_side : fit(pixels.width);
  const int height = pixels.height > pixels.width ? longer_side : fit(pixels.height);
  const std::vector<Cover> across = covers(pixels.width, width);
  const std::vector<Cover> down = covers(pixels.height, height);
  // Colours are averaged weighted by their alpha, so a transparent pixel's colour never bleeds in.
  std::vector<double> rows(static_cast<std::size_t>(width) * pixels.height * 4, 0.0);
  // First pass: shrinks each source row across and leaves the height alone. Colours are held
  // multiplied by alpha and unrounded, so rounding happens once, after the second pass.
  for (int y = 0; y < pixels.height; ++y) {
    const std::uint8_t* in = &pixels.rgba[static_cast<std::size_t>(y) * pixels.width * 4];
    double* out = &rows[static_cast<std::size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x, out += 4) {
      const Cover& cover = across[static_cast<std::size_t>(x)];
      for (std::size_t k = 0; k < cover.weights.size(); ++k) {
        const std::uint8_t* p = in + (static_cast<std::size_t>(cover.first) + k) * 4;
        // Half opaque red and half transparent white gives alpha 127.5 and no green or blue;
        // dividing by alpha later restores (255, 0, 0) with alpha 128.
        const double a = p[3] * cover.weights[k];
        out[0] += p[0] * a;
        out[1] += p[1] * a;
        out[2] += p[2] * a;
        out[3] += a;
      }
    }
  }
  Pixels scaled{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  std::vector<double> sum(static_cast<std::size_t>(width) * 4);
  // Second pass: blends the shrunken rows down each column, one output row at a time.
  for (int y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0);
    const Cover& cover = down[static_cast<std::size_t>(y)];
    for (std::size_t k = 0; k < cover.weights.size(); ++k) {
      const double* row = &rows[(static_cast<std::size_t>(cover.first) + k) * width * 4];
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += row[i] * cover.weights[k];
    }
    std::uint8_t* out = &scaled.rgba[static_cast<std::size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x, out += 4) {
      const double* s = &sum[static_cast<std::size_t>(x) * 4];
      out[3] = to_byte(s[3]);
      // Also keeps a zero alpha sum from becoming the divisor below.
      if (out[3] == 0) continue;  // stays 0, 0, 0, 0
      for (int c = 0; c < 3; ++c) out[c] = to_byte(s[c] / s[3]);
    }
  }
  return scaled;
}

std::string write_rgba_png(const Pixels& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixels.width);
  image.height = static_cast<png_uint_32>(pixels.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Measures the PNG by encoding it without a destination, so the picture is encoded twice. The
  // row stride of 0 means tightly packed rows.
  if (!png_image_write_get_memory_size(image, size, 0, pixels.rgba.data(), 0, nullptr)) return {};
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.rgba.data(), 0, nullptr)) return {};
  png.resize(size);
  return png;
}

std::string write_palette_png(const Pixels& pixels) {
  const std::size_t count = pixels.rgba.size() / 4;
  // Visible pixels fall into buckets of nearby colours (5 bits of red, green and blue, 6 of alpha), in the
  // order first seen; a bucket keeps its pixels' count and channel sums. Median cut then works on buckets,
  // which keeps it fast on photos of many colours; every fully transparent pixel is one entry of its own.
  constexpr std::int32_t kNone = -1;
  // The 5 + 5 + 5 + 6 key bits make 2^21 slots, an 8 MiB table for the length of the call.
  std::vector<std::int32_t> bucket_of_key(std::size_t{1} << 21, kNone);
  struct Bucket {
    std::array<std::uint64_t, 4> sums{};
    std::uint64_t count = 0;
    std::array<std::uint8_t, 4> colour{};  // the mean, once counted
  };
  std::vector<Bucket> buckets;
  std::vector<std::int32_t> bucket_of_pixel(count, kNone);
  bool transparent = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &pixels.rgba[i * 4];
    if (p[3] == 0) {
      transparent = true;
      continue;
    }
    // Pixel (200, 100, 50, 255) gives the parts 25, 12, 6 and 63; (207, 103, 55, 252) gives the
    // same parts and shares its bucket.
    const std::uint32_t key = std::uint32_t(p[0] >> 3) << 16 | std::uint32_t(p[1] >> 3) << 11 |
                              std::uint32_t(p[2] >> 3) << 6 | std::uint32_t(p[3] >> 2);
    std::int32_t& bucket = bucket_of_key[key];
    if (bucket == kNone) {
      bucket = static_cast<std::int32_t>(buckets.size());
      buckets.emplace_back();
    }
    Bucket& b = buckets[static_cast<std::size_t>(bucket)];
    for (int c = 0; c < 4; ++c) b.sums[c] += p[c];
    ++b.count;
    bucket_of_pixel[i] = bucket;
  }
  for (Bucket& b : buckets) {
    // Adding half the count rounds to nearest: a sum of 401 over 2 pixels gives 201. A bucket is
    // created together with its first pixel, so count is at least 1.
    for (int c = 0; c < 4; ++c) b.colour[c] = static_cast<std::uint8_t>((b.sums[c] + b.count / 2) / b.count);
  }

  // Median cut: split the box of widest channel range at its count-weighted median until the palette is full.
  std::vector<std::uint32_t> order(buckets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  struct Box {
    std::size_t begin;
    std::size_t end;
    int channel = 0;  // the channel of widest range
    int range = 0;    // that range; 0 when the box cannot be split
  };
  auto measured = [&](std::size_t begin, std::size_t end) {
    Box box{begin, end};
    if (end - begin < 2) return box;
    std::array<int, 4> low{255, 255, 255, 255};
    std::array<int, 4> high{0, 0, 0, 0};
    for (std::size_t i = begin; i < end; ++i) {
      const auto& colour = buckets[order[i]].colour;
      for (int c = 0; c < 4; ++c) {
        low[c] = std::min<int>(low[c], colour[c]);
        high[c] = std::max<int>(high[c], colour[c]);
      }
    }
    for (int c = 0; c < 4; ++c) {
      // The strict comparison settles ties by channel order: red, green, blue, then alpha.
      if (high[c] - low[c] > box.range) {
        box.channel = c;
        box.range = high[c] - low[c];
      }
    }
    return box;
  };
  // The transparent entry takes one of the 256 places, which also keeps every index within a byte.
  const std::size_t budget = static_cast<std::size_t>(kPaletteColours) - (transparent ? 1 : 0);
  std::vector<Box> boxes;
  if (!buckets.empty()) boxes.push_back(measured(0, order.size()));
  while (!boxes.empty() && boxes.size() < budget) {
    std::size_t chosen = 0;
    for (std::size_t b = 1; b < boxes.size(); ++b) {
      if (boxes[b].range > boxes[chosen].range) chosen = b;
    }
    // The widest box has no range left, so no box can be split and the palette stays smaller than
    // the budget.
    if (boxes[chosen].range == 0) break;
    const Box box = boxes[chosen];
    const int channel = box.channel;
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(box.begin),
              order.begin() + static_cast<std::ptrdiff_t>(box.end), [&](std::uint32_t a, std::uint32_t b) {
                const auto& x = buckets[a].colour;
                const auto& y = buckets[b].colour;
                if (x[channel] != y[channel]) return x[channel] < y[channel];
                // std::sort is not stable; the bucket number breaks ties so that the same picture
                // gives the same palette.
                return a < b;
              });
    std::uint64_t total = 0;
    for (std::size_t i = box.begin; i < box.end; ++i) total += buckets[order[i]].count;
    std::uint64_t running = 0;
    std::size_t middle = box.begin + 1;
    // Stopping before the last bucket leaves both halves non-empty. Pixel counts 8, 1, 1 split
    // after the first bucket, since 8 * 2 >= 10; counts 1, 1, 8 split after the second.
    for (std::size_t i = box.begin; i + 1 < box.end; ++i) {
      running += buckets[order[i]].count;
      middle = i + 1;
      if (running * 2 >= total) break;
    }
    boxes[chosen] = measured(box.begin, middle);
    boxes.push_back(measured(middle, box.end));
  }

  // Index 0 is the transparent entry when there is one; each box gives the mean of its pixels.
  std::vector<std::uint8_t> colormap;
  std::vector<std::uint8_t> index_of_bucket(buckets.size(), 0);
  if (transparent) colormap.insert(colormap.end(), {0, 0, 0, 0});
  for (const Box& box : boxes) {
    std::array<std::uint64_t, 4> sums{};
    std::uint64_t total = 0;
    const auto index = static_cast<std::uint8_t>(colormap.size() / 4);
    for (std::size_t i = box.begin; i < box.end; ++i) {
      const Bucket& b = buckets[order[i]];
      for (int c = 0; c < 4; ++c) sums[c] += b.sums[c];
      total += b.count;
      index_of_bucket[order[i]] = index;
    }
    // Uses the pixel sums rather than the rounded bucket means, so a bucket weighs as much as it
    // has pixels.
    for (int c = 0; c < 4; ++c) colormap.push_back(static_cast<std::uint8_t>((sums[c] + total / 2) / total));
    // A visible colour never rounds to invisible.
    if (colormap.back() == 0) colormap.back() = 1;
  }
  // Reached just for a picture without pixels; any pixel has already added an entry.
  if (colormap.empty()) colormap.insert(colormap.end(), {0, 0, 0, 0});
  std::vector<std::uint8_t> indexes(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    // Pixels without a bucket are the fully transparent ones, and they keep index 0, the entry
    // inserted first for them.
    if (bucket_of_pixel[i] != kNone)
      indexes[i] = index_of_bucket[static_cast<std::size_t>(bucket_of_pixel[i])];
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixels.width);
  image.height = static_cast<png_uint_32>(pixels.height);
  image.format = PNG_FORMAT_RGBA_COLORMAP;
  image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, indexes.data(), 0, colormap.data())) return {};
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, indexes.data(), 0, colormap.data())) return {};
  png.resize(size);
  return png;
}

Result<NormalizedSticker> normalize_sticker(std::string_view bytes) {
  const std::optional<Pixels> picture = decode_sticker_picture(bytes);
  if (!picture) return std::unexpected(std::string(kPictureInvalid));
  // Small pictures start at their own size, as scaling does not enlarge.
  int longer = std::min(kStickerSide, std::max(picture->width, picture->height));
  for (;;) {
    // Each try scales the decoded picture again, not the previous try, so losses do not add up.
    const Pixels scaled = scale_to_fit(*picture, longer);
    std::string png = write_rgba_png(scaled);
    // Full colour is preferred; the palette version is tried at the same size before any
    // shrinking.
    if (png.empty() || png.size() > kStickerByteLimit) png = write_palette_png(scaled);
    if (!png.empty() && png.size() <= kStickerByteLimit)
      return NormalizedSticker{std::move(png), scaled.width, scaled.height};
    // The smallest size has been tried by now. A picture that starts at 32 pixels or less gets
    // this single size.
    if (longer <= kSmallestLongerSide) return std::unexpected(std::string(kStickerTooLarge));
    // From 512 the tries run 435, 369, 313 and so on to 43, 36, then 32 instead of 30. The integer
    // division rounds down, so the side keeps falling and the loop ends.
    longer = std::max(kSmallestLongerSide, longer * kShrinkPercent / 100);
  }
}

}  // namespace morvel::services::sticker
