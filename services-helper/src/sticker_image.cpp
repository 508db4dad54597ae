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
#include <unordered_map>
#include <utility>

namespace morvel::services::sticker {
namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

bool within_pixels(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height <= card::kPicturePixelLimit;
}

std::size_t pixel_bytes(std::uint64_t width, std::uint64_t height) {
  return static_cast<std::size_t>(width * height * 4);
}

std::optional<Pixels> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The header alone decides: nothing is allocated for a picture out of bounds.
  if (!within_pixels(image.width, image.height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  Pixels pixels{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  pixels.rgba.resize(pixel_bytes(image.width, image.height));
  if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pixels;
}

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
  errors.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1);
  };
  errors.manager.output_message = [](j_common_ptr) {};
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
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->rgba.resize(pixel_bytes(info.output_width, info.output_height));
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
  if (WebPDecodeRGBAInto(data, bytes.size(), pixels.rgba.data(), pixels.rgba.size(), width * 4) == nullptr)
    return std::nullopt;
  return pixels;
}

// Which source cells one output cell covers along an axis, and by how much.
struct Cover {
  int first = 0;
  std::vector<double> weights;
};

std::vector<Cover> covers(int source, int target) {
  std::vector<Cover> out(static_cast<std::size_t>(target));
  const double step = static_cast<double>(source) / target;
  for (int i = 0; i < target; ++i) {
    const double start = i * step;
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
  const auto fit = [&](int side) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(side) * longer_side / longer)));
  };
  const int width = pixels.width >= pixels.height ? longer_side : fit(pixels.width);
  const int height = pixels.height > pixels.width ? longer_side : fit(pixels.height);
  const std::vector<Cover> across = covers(pixels.width, width);
  const std::vector<Cover> down = covers(pixels.height, height);
  // Colours are averaged weighted by their alpha, so a transparent pixel's colour never bleeds in.
  std::vector<double> rows(static_cast<std::size_t>(width) * pixels.height * 4, 0.0);
  for (int y = 0; y < pixels.height; ++y) {
    const std::uint8_t* in = &pixels.rgba[static_cast<std::size_t>(y) * pixels.width * 4];
    double* out = &rows[static_cast<std::size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x, out += 4) {
      const Cover& cover = across[static_cast<std::size_t>(x)];
      for (std::size_t k = 0; k < cover.weights.size(); ++k) {
        const std::uint8_t* p = in + (static_cast<std::size_t>(cover.first) + k) * 4;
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
  if (!png_image_write_get_memory_size(image, size, 0, pixels.rgba.data(), 0, nullptr)) return {};
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.rgba.data(), 0, nullptr)) return {};
  png.resize(size);
  return png;
}

std::string write_palette_png(const Pixels& pixels) {
  const std::size_t count = pixels.rgba.size() / 4;
  auto colour_at = [&](std::size_t i) {
    const std::uint8_t* p = &pixels.rgba[i * 4];
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  auto key_of = [](const std::array<std::uint8_t, 4>& c) {
    return std::uint32_t(c[0]) << 24 | std::uint32_t(c[1]) << 16 | std::uint32_t(c[2]) << 8 | c[3];
  };
  // The distinct visible colours with their counts, in colour order; every transparent pixel is one entry.
  bool transparent = false;
  std::unordered_map<std::uint32_t, std::uint32_t> counted;
  for (std::size_t i = 0; i < count; ++i) {
    const auto colour = colour_at(i);
    if (colour[3] == 0) {
      transparent = true;
      continue;
    }
    ++counted[key_of(colour)];
  }
  struct Entry {
    std::array<std::uint8_t, 4> colour;
    std::uint32_t count;
  };
  std::vector<Entry> entries;
  entries.reserve(counted.size());
  for (const auto& [key, n] : counted) {
    entries.push_back(
        {{std::uint8_t(key >> 24), std::uint8_t(key >> 16), std::uint8_t(key >> 8), std::uint8_t(key)}, n});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.colour < b.colour; });

  // Median cut: split the box of widest channel range at its count-weighted median until the palette is full.
  struct Box {
    std::size_t begin;
    std::size_t end;
  };
  const std::size_t budget = static_cast<std::size_t>(kPaletteColours) - (transparent ? 1 : 0);
  std::vector<Box> boxes;
  if (!entries.empty()) boxes.push_back({0, entries.size()});
  auto widest = [&](const Box& box) {
    std::array<int, 4> low{255, 255, 255, 255};
    std::array<int, 4> high{0, 0, 0, 0};
    for (std::size_t i = box.begin; i < box.end; ++i) {
      for (int c = 0; c < 4; ++c) {
        low[c] = std::min<int>(low[c], entries[i].colour[c]);
        high[c] = std::max<int>(high[c], entries[i].colour[c]);
      }
    }
    int channel = 0;
    for (int c = 1; c < 4; ++c) {
      if (high[c] - low[c] > high[channel] - low[channel]) channel = c;
    }
    return std::pair{channel, high[channel] - low[channel]};
  };
  while (boxes.size() < budget) {
    std::size_t chosen = boxes.size();
    std::pair<int, int> split{0, 0};
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (boxes[b].end - boxes[b].begin < 2) continue;
      const auto candidate = widest(boxes[b]);
      if (chosen == boxes.size() || candidate.second > split.second) {
        chosen = b;
        split = candidate;
      }
    }
    if (chosen == boxes.size() || split.second == 0) break;
    const Box box = boxes[chosen];
    const int channel = split.first;
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(box.begin),
              entries.begin() + static_cast<std::ptrdiff_t>(box.end),
              [channel](const Entry& a, const Entry& b) {
                if (a.colour[channel] != b.colour[channel]) return a.colour[channel] < b.colour[channel];
                return a.colour < b.colour;
              });
    std::uint64_t total = 0;
    for (std::size_t i = box.begin; i < box.end; ++i) total += entries[i].count;
    std::uint64_t running = 0;
    std::size_t middle = box.begin + 1;
    for (std::size_t i = box.begin; i + 1 < box.end; ++i) {
      running += entries[i].count;
      middle = i + 1;
      if (running * 2 >= total) break;
    }
    boxes[chosen] = {box.begin, middle};
    boxes.push_back({middle, box.end});
  }

  // Index 0 is the transparent entry when there is one; each box gives the weighted mean of its colours.
  std::vector<std::uint8_t> colormap;
  std::unordered_map<std::uint32_t, std::uint8_t> index_of;
  if (transparent) colormap.insert(colormap.end(), {0, 0, 0, 0});
  for (const Box& box : boxes) {
    std::array<std::uint64_t, 4> sums{};
    std::uint64_t total = 0;
    for (std::size_t i = box.begin; i < box.end; ++i) {
      for (int c = 0; c < 4; ++c) sums[c] += std::uint64_t(entries[i].colour[c]) * entries[i].count;
      total += entries[i].count;
    }
    const auto index = static_cast<std::uint8_t>(colormap.size() / 4);
    for (int c = 0; c < 4; ++c) colormap.push_back(static_cast<std::uint8_t>((sums[c] + total / 2) / total));
    // A visible colour never rounds to invisible.
    if (colormap.back() == 0) colormap.back() = 1;
    for (std::size_t i = box.begin; i < box.end; ++i) index_of[key_of(entries[i].colour)] = index;
  }
  if (colormap.empty()) colormap.insert(colormap.end(), {0, 0, 0, 0});
  std::vector<std::uint8_t> indexes(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const auto colour = colour_at(i);
    if (colour[3] != 0) indexes[i] = index_of[key_of(colour)];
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
  int longer = std::min(kStickerSide, std::max(picture->width, picture->height));
  for (;;) {
    const Pixels scaled = scale_to_fit(*picture, longer);
    std::string png = write_rgba_png(scaled);
    if (png.empty() || png.size() > kStickerByteLimit) png = write_palette_png(scaled);
    if (!png.empty() && png.size() <= kStickerByteLimit)
      return NormalizedSticker{std::move(png), scaled.width, scaled.height};
    if (longer <= kSmallestLongerSide) return std::unexpected(std::string(kStickerTooLarge));
    longer = std::max(kSmallestLongerSide, longer * kShrinkPercent / 100);
  }
}

}  // namespace morvel::services::sticker
