// The sticker normaliser behind the helper's "normalize-sticker": a PNG, JPEG or WebP picture, read only
// within the pictures' bounds, becomes a PNG of at most 512 pixels a side and 48 KiB that the program keeps
// as a sticker. Deterministic: the same input gives the same bytes. Pure: any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card_codec.h"
#include "morvel/result.h"

namespace morvel::services::sticker {

inline constexpr std::string_view kPictureInvalid = "图片内容无效";
inline constexpr std::string_view kStickerTooLarge = "表情超过48 KB";

inline constexpr int kStickerSide = 512;
inline constexpr int kSmallestLongerSide = 32;
inline constexpr std::size_t kStickerByteLimit = 49'152;
inline constexpr int kPaletteColours = 256;
// Each further try shrinks the longer side to this share (in hundredths) of the last.
inline constexpr int kShrinkPercent = 85;

using card::Pixels;

// A PNG (libpng), JPEG (libjpeg-turbo) or WebP (libwebp) as 8-bit RGBA; none for another format, a broken
// picture or one outside card::kPictureByteLimit and card::kPicturePixelLimit (checked from the header before
// any pixel is decoded).
std::optional<Pixels> decode_sticker_picture(std::string_view bytes);

// The picture scaled so that its longer side is at most `longer_side`, keeping the ratio (never up), each
// output pixel the average of the source area it covers (colours weighted by their alpha).
Pixels scale_to_fit(const Pixels& pixels, int longer_side);

// An indexed PNG of at most 256 colours with alpha: median cut of the picture's colours, no dithering; a
// fully transparent pixel stays fully transparent.
std::string write_palette_png(const Pixels& pixels);
// An 8-bit RGBA PNG at the smallest size libpng writes.
std::string write_rgba_png(const Pixels& pixels);

struct NormalizedSticker {
  std::string png;
  int width = 0;
  int height = 0;
};

// The sticker of a picture: fit into 512 x 512, an RGBA PNG, a palette PNG when that is above 48 KiB, and
// smaller tries (0.85 of the longer side each, down to 32) while still above. Errors: kPictureInvalid,
// kStickerTooLarge.
Result<NormalizedSticker> normalize_sticker(std::string_view bytes);

}  // namespace morvel::services::sticker
