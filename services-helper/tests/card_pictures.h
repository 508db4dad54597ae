// Pictures the card tests make themselves: a patterned art of any size (never white, so the code's square
// stands out), PNG chunks put together by hand, a tiny PNG whose header declares a huge picture, and the
// re-encodings a card meets on its way (chunk dropped, scaled, saved as JPEG). Test code only.
#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

#include "card_codec.h"
#include "morvel/bytes.h"
#include "morvel/encoding.h"

namespace morvel::services::fakes {

inline card::Pixels patterned(int width, int height) {
  card::Pixels pixels{width, height, {}};
  pixels.rgba.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.rgba.push_back(static_cast<std::uint8_t>(40 + (x * 7 + y) % 120));
      pixels.rgba.push_back(static_cast<std::uint8_t>(60 + (y / 3) % 90));
      pixels.rgba.push_back(static_cast<std::uint8_t>(150 + (x / 5) % 80));
      pixels.rgba.push_back(255);
    }
  }
  return pixels;
}

inline std::string base64_of(std::string_view bytes) { return encode_base64(as_bytes(bytes)); }

inline std::string art_base64(int width, int height) {
  return base64_of(card::write_png(patterned(width, height)));
}

// One PNG chunk with its length and CRC.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>((length >> shift) & 0xff));
  std::string body = std::string(type) + std::string(data);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  chunk += body;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>((crc >> shift) & 0xff));
  return chunk;
}

// A PNG of about a hundred bytes whose header declares `width` x `height` RGBA pixels; `text` adds the
// invitation chunk.
inline std::string declared_png(std::uint32_t width, std::uint32_t height, std::string_view text = {}) {
  std::string header;
  for (const std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((value >> shift) & 0xff));
  }
  header += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", header);
  if (!text.empty()) {
    png +=
        png_chunk("iTXt", std::string(card::kInvitationKeyword) + std::string(5, '\0') + std::string(text));
  }
  const std::string zeros(4096, '\0');
  uLongf size = compressBound(static_cast<uLong>(zeros.size()));
  std::string compressed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(zeros.data()),
            static_cast<uLong>(zeros.size()), 9);
  compressed.resize(size);
  return png + png_chunk("IDAT", compressed) + png_chunk("IEND", "");
}

using Pixbuf = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

inline Pixbuf pixbuf_of(const card::Pixels& pixels) {
  auto* copy = new std::vector<std::uint8_t>(pixels.rgba);
  return {gdk_pixbuf_new_from_data(
              copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, pixels.width, pixels.height, pixels.width * 4,
              [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, copy),
          g_object_unref};
}

// The picture at `percent` of its size, saved as JPEG at `quality`.
inline std::string scaled_jpeg(const card::Pixels& pixels, int percent, int quality) {
  Pixbuf source = pixbuf_of(pixels);
  Pixbuf scaled(gdk_pixbuf_scale_simple(source.get(), pixels.width * percent / 100,
                                        pixels.height * percent / 100, GDK_INTERP_BILINEAR),
                g_object_unref);
  gchar* buffer = nullptr;
  gsize size = 0;
  const std::string level = std::to_string(quality);
  if (!gdk_pixbuf_save_to_buffer(scaled.get(), &buffer, &size, "jpeg", nullptr, "quality", level.c_str(),
                                 nullptr)) {
    throw std::runtime_error("JPEG encoding failed");
  }
  std::string jpeg(buffer, size);
  g_free(buffer);
  return jpeg;
}

}  // namespace morvel::services::fakes
