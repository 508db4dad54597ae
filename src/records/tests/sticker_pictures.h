// Pictures the sticker tests draw for themselves: RGBA PNGs of a pattern or of given pixels, and GIFs (one or
// several frames) with a real LZW stream. Test code only.
#pragma once
#include <png.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "morvel/encoding.h"

namespace morvel::fakes {

// 8-bit RGBA pixels, rows top to bottom.
struct TestPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// A pattern that differs with `seed`, opaque.
inline TestPixels pattern_pixels(int width, int height, unsigned seed) {
  TestPixels pixels{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels.rgba[(std::size_t(y) * width + x) * 4];
      p[0] = std::uint8_t(x * 7 + seed * 13);
      p[1] = std::uint8_t(y * 5 + seed * 29);
      p[2] = std::uint8_t((x ^ y) + seed);
      p[3] = 255;
    }
  }
  return pixels;
}

inline std::string png_of(const TestPixels& pixels) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, pixels.width, pixels.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < pixels.height; ++y) {
    png_write_row(png, pixels.rgba.data() + std::size_t(y) * pixels.width * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::string png_base64(int width, int height, unsigned seed) {
  return encode_base64(as_bytes(png_of(pattern_pixels(width, height, seed))));
}

// A sticker record of a small PNG: different seeds give different data and so different ids.
inline Json sticker_record(unsigned seed, std::string name = "表情") {
  return Json{{"v", 1},      {"name", std::move(name)},       {"mime", "image/png"}, {"width", 4},
              {"height", 3}, {"data", png_base64(4, 3, seed)}};
}

// LZW with a 2-colour table (minimum code size 2), codes packed low bit first into 255-byte sub-blocks.
inline std::string gif_lzw(const std::vector<std::uint8_t>& indexes) {
  constexpr int kMinCode = 2;
  const int clear = 1 << kMinCode;
  std::string packed;
  std::uint32_t bits = 0;
  int count = 0;
  int width = kMinCode + 1;
  auto emit = [&](int code) {
    bits |= std::uint32_t(code) << count;
    count += width;
    while (count >= 8) {
      packed.push_back(char(bits & 0xff));
      bits >>= 8;
      count -= 8;
    }
  };
  std::map<std::pair<int, int>, int> table;
  int next = clear + 2;
  emit(clear);
  int prefix = indexes.empty() ? -1 : indexes[0];
  for (std::size_t i = 1; i < indexes.size(); ++i) {
    const int c = indexes[i];
    if (auto found = table.find({prefix, c}); found != table.end()) {
      prefix = found->second;
      continue;
    }
    emit(prefix);
    if (next == 4096) {
      emit(clear);
      table.clear();
      next = clear + 2;
      width = kMinCode + 1;
    } else {
      table[{prefix, c}] = next++;
      if (next > (1 << width) && width < 12) ++width;
    }
    prefix = c;
  }
  if (prefix >= 0) emit(prefix);
  emit(clear + 1);
  if (count > 0) packed.push_back(char(bits & 0xff));
  std::string blocks;
  for (std::size_t at = 0; at < packed.size(); at += 255) {
    const std::string part = packed.substr(at, 255);
    blocks.push_back(char(part.size()));
    blocks += part;
  }
  blocks.push_back('\0');
  return blocks;
}

// A GIF89a of `frames` frames of stripes, each frame shifted, looping.
inline std::string gif_of(int width, int height, int frames) {
  auto le16 = [](int v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; };
  std::string out = "GIF89a" + le16(width) + le16(height);
  out += std::string{char(0x80), 0, 0};  // global table of 2 colours
  out += std::string{0, 0, 0, char(255), char(255), char(255)};
  out += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (int f = 0; f < frames; ++f) {
    out += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
    out += "\x2c" + le16(0) + le16(0) + le16(width) + le16(height) + std::string(1, '\0');
    std::vector<std::uint8_t> indexes(std::size_t(width) * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) indexes[std::size_t(y) * width + x] = ((x + f * 4) / 16) % 2;
    }
    out.push_back(char(2));
    out += gif_lzw(indexes);
  }
  out.push_back(';');
  return out;
}

}  // namespace morvel::fakes
