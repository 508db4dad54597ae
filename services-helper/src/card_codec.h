// Room cards and QR codes: the one codec behind every card command of the helper. A card is the style's art
// with a white square holding the invitation's QR code, written as a PNG that also carries the invitation in
// an iTXt chunk; reading a card takes that chunk, else the first invitation QR code in the pixels. Pictures
// from outside are bounded before they are decoded. Pure: no display, any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/result.h"

namespace morvel::services::card {

inline constexpr std::string_view kCardArtInvalid = "房卡底图无效";
inline constexpr std::string_view kInvitationKeyword = "morvel-invitation";
inline constexpr std::string_view kInvitationScheme = "morvel://join";
inline constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";
inline constexpr std::string_view kJpegDataPrefix = "data:image/jpeg;base64,";

// A picture is read only within these bounds: its encoded bytes, and the pixels its header declares.
inline constexpr std::size_t kPictureByteLimit = 33'554'432;
inline constexpr std::uint64_t kPicturePixelLimit = 16'777'216;

// The card's layout: art widths and heights accepted, the QR square's largest side, its distance from the
// bottom, and the quiet zone in modules.
inline constexpr int kCardWidth = 960;
inline constexpr int kCardHeights[] = {1440, 3180};
inline constexpr int kCodeSideLimit = 480;
inline constexpr int kCodeBottomMargin = 120;
inline constexpr int kQuietModules = 4;
// "qr-generate": pixels per module.
inline constexpr int kGeneratedModulePixels = 8;

// 8-bit RGBA pixels, rows top to bottom without padding.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The QR code of `value` (byte mode, error correction M) as an 8-bit gray PNG; none when it does not fit.
std::optional<std::string> qr_png(std::string_view value);

// The card: `art` is the style's PNG as standard base64. Errors: kCardArtInvalid (not a PNG of an accepted
// size), "原生请求无效" (the invitation does not fit a QR code). The PNG's bytes.
Result<std::string> encode_card(std::string_view art, std::string_view invitation, bool robust);

// The bytes of a "data:image/png;base64," or "data:image/jpeg;base64," text or of bare standard base64; none
// when it is none of these.
std::optional<std::string> picture_bytes(std::string_view text);

// The invitation a picture carries (the text form above): the PNG chunk when present, else the QR scan. None
// when it carries none, cannot be read or is out of bounds.
std::optional<std::string> decode_card(std::string_view text);
// The same from a picture's bytes; `pixels_only` skips the chunk (the clipboard's images).
std::optional<std::string> decode_card_bytes(std::string_view bytes, bool pixels_only);

// A PNG or JPEG decoded within the bounds; none for another format, a broken one or one out of bounds.
std::optional<Pixels> read_pixels(std::string_view bytes);
// Every QR code's text in `pixels`, in the scanner's order.
std::vector<std::string> scan_qr_codes(const Pixels& pixels);
// The uncompressed iTXt text under `keyword` of a well-formed PNG within the bounds, when valid UTF-8.
std::optional<std::string> png_text(std::string_view png, std::string_view keyword);
// An 8-bit RGBA PNG of `pixels`, with an uncompressed iTXt chunk when `text` is given.
std::string write_png(const Pixels& pixels, std::optional<std::string_view> text = std::nullopt);

}  // namespace morvel::services::card
