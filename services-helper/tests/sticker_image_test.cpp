// The sticker normaliser's own steps: area averaging (fractional covers, alpha-weighted colours, never up)
// and the palette writer (exact for few colours, at most 256 entries for many, transparency kept, the same
// bytes each time).
#include "sticker_image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <vector>

namespace morvel::services::sticker {
namespace {

Pixels pixels_of(int width, int height, std::vector<std::uint8_t> rgba) {
  return Pixels{width, height, std::move(rgba)};
}

Pixels decoded(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGBA;
  Pixels out{int(image.width), int(image.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr));
  return out;
}

TEST(StickerImage, ScalingAveragesTheCoveredArea) {
  struct Case {
    const char* name;
    Pixels in;
    int longer_side;
    Pixels expected;
  };
  const std::vector<Case> cases{
      {"two by two blocks", pixels_of(4, 2, {10, 0, 0, 255, 30, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255,  //
                                             50, 0, 0, 255, 70, 0, 0, 255, 4, 8, 0, 255, 4, 8, 0, 255}),
       2, pixels_of(2, 1, {40, 0, 0, 255, 2, 4, 0, 255})},
      {"a cover of one and a half cells", pixels_of(3, 1, {0, 0, 0, 255, 90, 0, 0, 255, 180, 0, 0, 255}), 2,
       pixels_of(2, 1, {30, 0, 0, 255, 150, 0, 0, 255})},
      {"a transparent colour does not bleed", pixels_of(2, 1, {255, 0, 0, 0, 0, 0, 255, 255}), 1,
       pixels_of(1, 1, {0, 0, 255, 128})},
      {"fully transparent stays zero", pixels_of(2, 1, {255, 9, 9, 0, 1, 2, 3, 0}), 1,
       pixels_of(1, 1, {0, 0, 0, 0})},
      {"never scaled up", pixels_of(2, 1, {1, 2, 3, 4, 5, 6, 7, 8}), 512,
       pixels_of(2, 1, {1, 2, 3, 4, 5, 6, 7, 8})},
      {"the shorter side keeps the ratio", pixels_of(4, 1, std::vector<std::uint8_t>(16, 255)), 2,
       pixels_of(2, 1, std::vector<std::uint8_t>(8, 255))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixels out = scale_to_fit(c.in, c.longer_side);
    EXPECT_EQ(out.width, c.expected.width);
    EXPECT_EQ(out.height, c.expected.height);
    EXPECT_EQ(out.rgba, c.expected.rgba);
  }
}

TEST(StickerImage, ThePaletteIsExactForFewColoursAndBoundedForMany) {
  // Few colours, one of them fully transparent: read back exactly.
  const Pixels few = pixels_of(3, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 0,   0,  //
                                      255, 0, 0, 255, 9, 9,   9, 0,   0, 0, 255, 255});
  const std::string png = write_palette_png(few);
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png[25], 3) << "an indexed PNG";
  Pixels expected = few;
  expected.rgba[16] = expected.rgba[17] = expected.rgba[18] = 0;  // a transparent pixel's colour is not kept
  EXPECT_EQ(decoded(png).rgba, expected.rgba);

  // Many colours: at most 256 entries, transparency kept where it was, the same bytes each time.
  Pixels many{200, 100, {}};
  for (int y = 0; y < many.height; ++y) {
    for (int x = 0; x < many.width; ++x) {
      const bool clear = x < 10 && y < 10;
      many.rgba.insert(many.rgba.end(), {std::uint8_t(x), std::uint8_t(y * 2), std::uint8_t(x * y),
                                         std::uint8_t(clear ? 0 : 255)});
    }
  }
  const std::string first = write_palette_png(many);
  EXPECT_EQ(first, write_palette_png(many));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, first.data(), first.size()));
  EXPECT_LE(image.colormap_entries, 256u);
  png_image_free(&image);
  const Pixels back = decoded(first);
  for (int y = 0; y < many.height; ++y) {
    for (int x = 0; x < many.width; ++x) {
      const std::uint8_t alpha = back.rgba[(std::size_t(y) * many.width + x) * 4 + 3];
      EXPECT_EQ(alpha, x < 10 && y < 10 ? 0 : 255) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace morvel::services::sticker
