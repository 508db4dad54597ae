/*
 * Converts between invitations, QR codes and card pictures. Drawing runs from libqrencode's module
 * matrix through an unpadded pixel buffer to libpng's simplified writer; reading runs from encoded
 * bytes through a GdkPixbuf loader to an RGBA buffer, then as gray samples to zbar. The
 * invitation's text chunk bypasses the image libraries: it is spliced into the finished PNG and
 * found again by walking the chunks. The functions keep no state between calls, and failures come
 * back as empty optionals, empty strings or error texts.
 */
#include "card_codec.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>
#include <qrencode.h>
#include <zbar.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "line_protocol.h"
#include "morvel/encoding.h"
#include "morvel/text.h"

namespace morvel::services::card {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kJpegSignature = "\xff\xd8\xff";
// read_pixels feeds the loader in pieces of this size, so that it can stop between two of them
// once the header has shown a refused size.
constexpr std::size_t kLoaderChunk = 65'536;

bool is_png(std::string_view bytes) { return bytes.starts_with(kPngSignature); }
bool is_jpeg(std::string_view bytes) { return bytes.starts_with(kJpegSignature); }

// Needs four readable bytes from `at`; callers check the length first. The casts to an unsigned
// byte matter because char may be signed, and 0xa0 would then fill the higher bits with ones. For
// example 00 00 05 a0 gives 5 * 256 + 160 = 1440.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(bytes[at + 3])};
}

void append_big_endian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// PNG's checksum covers a chunk's type and data but not its length, so callers pass those two as
// one contiguous piece.
std::uint32_t chunk_crc(std::string_view type_and_data) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()),
                                          static_cast<uInt>(type_and_data.size())));
}

using QrCode = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

// The pointer is null for empty input, for a length beyond the library's int and when the data
// does not fit a code, so callers test it first. Version 0 lets libqrencode take the smallest
// symbol that holds the data. The length is passed explicitly, so a NUL inside `value` is encoded
// like other bytes.
QrCode qr_code(std::string_view value, QRecLevel level) {
  if (value.empty() || value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return {nullptr, QRcode_free};
  return {QRcode_encodeData(static_cast<int>(value.size()),
                            reinterpret_cast<const unsigned char*>(value.data()), 0, level),
          QRcode_free};
}

// libqrencode keeps the colour in the lowest bit and the module's role in the others. `x` and `y`
// must lie within the symbol, as the matrix has no quiet zone.
bool module_dark(const QRcode& code, int x, int y) { return (code.data[y * code.width + x] & 1) != 0; }

// One PNG through libpng's simplified writer (fast settings: cards are written while the user waits).
std::string encode_png(int width, int height, png_uint_32 format, const std::uint8_t* buffer) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  // Without a target libpng only works out the size; the second call fills a string of that size.
  // The row stride of 0 means rows without padding, so `buffer` must hold width * height pixels of
  // `format`.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, buffer, 0, nullptr)) return {};
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, buffer, 0, nullptr)) return {};
  png.resize(size);
  return png;
}

// The PNG with an uncompressed iTXt chunk right after its header chunk.
std::string with_text(std::string png, std::string_view keyword, std::string_view text) {
  std::string chunk = "iTXt";
  chunk.append(keyword);
  // NUL, compression flag and method 0, empty language tag and translated keyword.
  chunk.append(std::string_view("\0\0\0\0\0", 5));
  chunk.append(text);
  std::string framed;
  // The length field counts the data alone, so the 4 bytes of the type are taken off.
  append_big_endian(framed, static_cast<std::uint32_t>(chunk.size() - 4));
  framed += chunk;
  append_big_endian(framed, chunk_crc(chunk));
  // Signature 8, then the header chunk's length 4, type 4, data 13 and checksum 4: offset 33. PNG
  // demands that IHDR come first, so the text cannot go any earlier.
  constexpr std::size_t kAfterHeader = 8 + 4 + 4 + 13 + 4;
  png.insert(kAfterHeader, framed);
  return png;
}

// Owns one reference to the loader and carries the flag that on_size_prepared raises. The signal
// handler is given its address, so it must not move while the loader is being fed.
struct Loader {
  GdkPixbufLoader* loader;
  bool out_of_bounds = false;
  ~Loader() { g_object_unref(loader); }
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* state = static_cast<Loader*>(data);
  // The product is taken in 64 bits so that it cannot overflow. 4096 by 4096 is exactly the limit
  // and passes; 4097 by 4096 does not.
  if (width > 0 && height > 0 &&
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= kPicturePixelLimit) {
    return;
  }
  // A size of zero makes the loader stop before it allocates the picture.
  state->out_of_bounds = true;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

std::optional<Pixels> pixels_of(GdkPixbuf* pixbuf) {
  // The loop below reads fixed byte positions, so layouts other than 8-bit RGB or RGBA are
  // refused.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return std::nullopt;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (channels != (alpha ? 4 : 3)) return std::nullopt;
  Pixels pixels;
  pixels.width = gdk_pixbuf_get_width(pixbuf);
  pixels.height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* data = gdk_pixbuf_read_pixels(pixbuf);
  pixels.rgba.resize(static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height) * 4);
  std::uint8_t* out = pixels.rgba.data();
  for (int y = 0; y < pixels.height; ++y) {
    // Pixbuf rows may be padded: at 3 channels and a width of 5, the 15 bytes used can sit in a
    // stride of 16. `out` simply runs on, which leaves the padding behind.
    const guint8* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < pixels.width; ++x, out += 4) {
      const guint8* in = row + static_cast<std::ptrdiff_t>(x) * channels;
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = alpha ? in[3] : 255;
    }
  }
  return pixels;
}

// Luminance over white, as the code would look printed.
std::vector<std::uint8_t> gray_of(const Pixels& pixels) {
  std::vector<std::uint8_t> gray(pixels.rgba.size() / 4);
  for (std::size_t i = 0; i < gray.size(); ++i) {
    const std::uint8_t* p = &pixels.rgba[i * 4];
    const unsigned luma = (299U * p[0] + 587U * p[1] + 114U * p[2]) / 1000U;
    // Blends with white by alpha: a fully transparent pixel becomes 255 whatever its colour, and
    // black at alpha 128 gives 255 * 127 / 255 = 127. Otherwise transparent areas stored as black
    // would look like dark modules.
    gray[i] = static_cast<std::uint8_t>((luma * p[3] + 255U * (255U - p[3])) / 255U);
  }
  return gray;
}

}  // namespace

std::optional<std::string> qr_png(std::string_view value) {
  const QrCode code = qr_code(value, QR_ECLEVEL_M);
  if (!code) return std::nullopt;
  // The smallest symbol is 21 modules wide, which gives 21 + 8 = 29 modules and a side of 29 * 8 =
  // 232 pixels.
  const int modules = code->width + 2 * kQuietModules;
  const int side = modules * kGeneratedModulePixels;
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 255);
  for (int y = 0; y < side; ++y) {
    // Rows 0 to 31 give -4 to -1, the quiet zone, and row 32 is the first of module row 0.
    // Dividing before subtracting keeps the rounding away from negative numbers.
    const int my = y / kGeneratedModulePixels - kQuietModules;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < side; ++x) {
      const int mx = x / kGeneratedModulePixels - kQuietModules;
      if (mx >= 0 && mx < code->width && module_dark(*code, mx, my))
        gray[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] = 0;
    }
  }
  std::string png = encode_png(side, side, PNG_FORMAT_GRAY, gray.data());
  if (png.empty()) return std::nullopt;
  return png;
}

Result<std::string> encode_card(std::string_view art, std::string_view invitation, bool robust) {
  const std::optional<Bytes> art_bytes = decode_base64_canonical(art);
  // read_pixels would take a JPEG as well, so the format is tested here.
  if (!art_bytes || !is_png(as_text(*art_bytes))) return std::unexpected(std::string(kCardArtInvalid));
  std::optional<Pixels> pixels = read_pixels(as_text(*art_bytes));
  // The exact sizes also keep the square inside the buffer: at height 1440 and the largest side of
  // 480 it starts at row 840.
  if (!pixels || pixels->width != kCardWidth ||
      std::ranges::find(kCardHeights, pixels->height) == std::end(kCardHeights)) {
    return std::unexpected(std::string(kCardArtInvalid));
  }
  const QrCode code = qr_code(invitation, robust ? QR_ECLEVEL_H : QR_ECLEVEL_M);
  if (!code) return std::unexpected(std::string(kRequestInvalid));
  const int modules = code->width + 2 * kQuietModules;
  // Whole pixels keep the modules equal, so the square may be smaller than the limit. A symbol of
  // 33 modules makes 41 with the quiet zone, 480 / 41 = 11 pixels each and a side of 451; on art
  // 1440 high it starts at left 254 and top 869.
  const int module = kCodeSideLimit / modules;
  if (module < 1) return std::unexpected(std::string(kRequestInvalid));
  const int side = module * modules;
  const int left = (pixels->width - side) / 2;
  const int top = pixels->height - kCodeBottomMargin - side;
  for (int y = 0; y < side; ++y) {
    const int my = y / module - kQuietModules;
    std::uint8_t* row =
        &pixels->rgba[(static_cast<std::size_t>(top + y) * static_cast<std::size_t>(pixels->width) +
                       static_cast<std::size_t>(left)) *
                      4];
    for (int x = 0; x < side; ++x) {
      const int mx = x / module - kQuietModules;
      // Light modules and the quiet zone are painted too, or the art would show through them. The
      // range tests come first because module_dark does not check its position.
      const bool dark =
          my >= 0 && my < code->width && mx >= 0 && mx < code->width && module_dark(*code, mx, my);
      const std::uint8_t level = dark ? 0 : 255;
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      p[0] = p[1] = p[2] = level;
      p[3] = 255;
    }
  }
  std::string png = write_png(*pixels, invitation);
  if (png.empty()) return std::unexpected(std::string(kCardArtInvalid));
  return png;
}

// Without a known prefix the text is taken as bare base64. Whether the bytes are a picture is left
// to the caller.
std::optional<std::string> picture_bytes(std::string_view text) {
  for (const std::string_view prefix : {kPngDataPrefix, kJpegDataPrefix}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  // Four characters of base64 for three bytes: anything longer cannot be within the bounds.
  if (text.size() / 4 * 3 > kPictureByteLimit + 3) return std::nullopt;
  std::optional<Bytes> bytes = decode_base64_canonical(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::string(as_text(*bytes));
}

std::optional<std::string> decode_card(std::string_view text) {
  const std::optional<std::string> bytes = picture_bytes(text);
  if (!bytes) return std::nullopt;
  return decode_card_bytes(*bytes, false);
}

std::optional<std::string> decode_card_bytes(std::string_view bytes, bool pixels_only) {
  if (bytes.size() > kPictureByteLimit) return std::nullopt;
  if (!pixels_only && is_png(bytes)) {
    // A missing or damaged chunk is not final: the pixels are tried next.
    if (std::optional<std::string> text = png_text(bytes, kInvitationKeyword)) return text;
  }
  const std::optional<Pixels> pixels = read_pixels(bytes);
  if (!pixels) return std::nullopt;
  for (std::string& text : scan_qr_codes(*pixels)) {
    if (text.starts_with(kInvitationScheme) && is_valid_utf8(text)) return std::move(text);
  }
  return std::nullopt;
}

std::optional<Pixels> read_pixels(std::string_view bytes) {
  if (bytes.size() > kPictureByteLimit) return std::nullopt;
  const char* type = is_png(bytes) ? "png" : is_jpeg(bytes) ? "jpeg" : nullptr;
  if (type == nullptr) return std::nullopt;
  GdkPixbufLoader* made = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (made == nullptr) return std::nullopt;
  Loader state{made};
  g_signal_connect(made, "size-prepared", G_CALLBACK(on_size_prepared), &state);
  bool written = true;
  // Stops at the first failed write or once the size is refused. The last piece is shorter: 70,000
  // bytes go as 65,536 and 4,464.
  for (std::size_t at = 0; written && !state.out_of_bounds && at < bytes.size(); at += kLoaderChunk) {
    const std::size_t count = std::min(kLoaderChunk, bytes.size() - at);
    written =
        gdk_pixbuf_loader_write(made, reinterpret_cast<const guchar*>(bytes.data() + at), count, nullptr);
  }
  // A loader must be closed before its last reference goes, so this runs after a failed write too.
  // Closing can report an error of its own, which counts as well.
  const bool closed = gdk_pixbuf_loader_close(made, nullptr);
  if (!written || !closed || state.out_of_bounds) return std::nullopt;
  // The pixbuf belongs to the loader, which `state` releases only after pixels_of has made its
  // copy.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(made);
  if (pixbuf == nullptr) return std::nullopt;
  return pixels_of(pixbuf);
}

std::vector<std::string> scan_qr_codes(const Pixels& pixels) {
  std::vector<std::string> texts;
  if (pixels.width <= 0 || pixels.height <= 0) return texts;
  std::vector<std::uint8_t> gray = gray_of(pixels);
  // The scanner's C interface, which its header places in a namespace for C++.
  using namespace zbar;
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // ZBAR_NONE addresses all symbologies, so everything is turned off before QR alone is turned on.
  // In the other order nothing would be scanned.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(pixels.width), static_cast<unsigned>(pixels.height));
  // With no cleanup handler the samples stay the vector's, so `gray` has to outlive the image.
  zbar_image_set_data(image, gray.data(), gray.size(), nullptr);
  if (zbar_scan_image(scanner, image) > 0) {
    for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image); symbol != nullptr;
         symbol = zbar_symbol_next(symbol)) {
      if (zbar_symbol_get_type(symbol) != ZBAR_QRCODE) continue;
      // Copied with its length, as the data may contain NUL bytes, and before the image that holds
      // the symbols is destroyed.
      texts.emplace_back(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
    }
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return texts;
}

std::optional<std::string> png_text(std::string_view png, std::string_view keyword) {
  if (png.size() > kPictureByteLimit || !is_png(png)) return std::nullopt;
  std::size_t at = kPngSignature.size();
  bool header_seen = false;
  // Even an empty chunk takes 12 bytes: length 4, type 4 and checksum 4. Each length is compared
  // with what is left, so `at` cannot pass the end and this subtraction cannot wrap.
  while (png.size() - at >= 12) {
    const std::uint32_t length = big_endian(png, at);
    if (length > png.size() - at - 12) return std::nullopt;
    const std::string_view type_and_data = png.substr(at + 4, 4 + length);
    if (chunk_crc(type_and_data) != big_endian(png, at + 8 + length)) return std::nullopt;
    const std::string_view type = type_and_data.substr(0, 4);
    const std::string_view data = type_and_data.substr(4);
    // Moved on before the tests below, so that each `continue` reaches the next chunk.
    at += 12 + length;
    if (!header_seen) {
      // The header comes first and its size is bounded like the pixels themselves.
      if (type != "IHDR" || data.size() != 13) return std::nullopt;
      const std::uint64_t pixels = std::uint64_t{big_endian(data, 0)} * big_endian(data, 4);
      if (pixels == 0 || pixels > kPicturePixelLimit) return std::nullopt;
      header_seen = true;
      continue;
    }
    if (type == "IEND") return std::nullopt;
    // After the keyword come at least five bytes: its NUL, the flag, the method and the NULs that
    // end two empty fields. Testing for the NUL keeps a longer keyword with the same beginning
    // from matching.
    if (type != "iTXt" || !data.starts_with(keyword) || data.size() < keyword.size() + 5 ||
        data[keyword.size()] != '\0') {
      continue;
    }
    // Compression flag 0 (the writer never compresses it), then the language tag and translated keyword.
    std::string_view rest = data.substr(keyword.size() + 1);
    if (rest[0] != '\0') continue;
    rest.remove_prefix(2);
    for (int field = 0; field < 2; ++field) {
      const std::size_t end = rest.find('\0');
      if (end == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(end + 1);
    }
    if (!is_valid_utf8(rest)) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

// `pixels.rgba` must hold width * height * 4 bytes, since libpng gets the bare pointer.
std::string write_png(const Pixels& pixels, std::optional<std::string_view> text) {
  std::string png = encode_png(pixels.width, pixels.height, PNG_FORMAT_RGBA, pixels.rgba.data());
  if (png.empty() || !text) return png;
  return with_text(std::move(png), kInvitationKeyword, *text);
}

}  // namespace morvel::services::card
