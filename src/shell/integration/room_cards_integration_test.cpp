// The real program on the headless shell against the publisher double's room-card asset host: once the
// catalogue is confirmed it offers every style, and a card made in a hosted style is drawn on that style's
// art.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "booted_program.h"
#include "desktop_process.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/json.h"
#include "publisher_sim.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

#ifdef MORVEL_DEVTOOL

using namespace std::chrono_literals;
using testing_desktop::DesktopProcess;

// Boots the program, polls its card catalogue until twelve styles are offered, then has it make a
// card in one of them from a room code printed by the profile tool. The PNG in the returned data
// URL and the style's art from the source tree go through the same decoder into Rgba, so that they
// can be compared point by point. The tool runs on the same profile root and services
// configuration as the program.
const std::filesystem::path kSource(MORVEL_SOURCE_DIR);

// A PNG's pixels as 8-bit RGBA, or none when it does not decode.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  // Rows are packed with four bytes a pixel, so in a 960-wide picture (10, 10) starts at (10 * 960
  // + 10) * 4 = 38440. Alpha is left out of the result, and the caller must keep x and y inside
  // the picture.
  std::array<std::uint8_t, 3> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }
};

// The format is set between the two libpng calls because both the buffer size macro and the
// conversion done by the final read depend on it. A row stride of 0 means tightly packed rows,
// which at() relies on.
std::optional<Rgba> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Rgba out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

class RoomCards : public testing_desktop::BootedProgramTest {};

TEST_F(RoomCards, EveryStyleIsOfferedAndACardIsDrawnOnAHostedStylesArt) {
  ASSERT_TRUE(start());
  const std::vector<std::string> styles{"figma-01", "figma-02", "figma-03", "figma-04",
                                        "figma-05", "figma-06", "figma-07", "figma-08",
                                        "figma-09", "figma-10", "figma-11", "figma-12"};
  const Json offered = program_->legacy_until("room-card-catalog", Json(), [](const Json& answer) {
    return answer.contains("ok") && answer["ok"]["cards"].size() == 12;
  });
  ASSERT_TRUE(offered.contains("ok")) << compact(offered) << program_->standard_error();
  EXPECT_EQ(offered["ok"]["revision"], 3);
  std::vector<std::string> ids;
  for (const Json& card : offered["ok"]["cards"]) ids.push_back(card["styleId"].get<std::string>());
  // Vector equality also checks the order, so the catalogue must list the styles in this sequence.
  EXPECT_EQ(ids, styles);

  const testing_desktop::ToolRun code =
      testing_desktop::run_in_profile(root_.path(), MORVEL_DEVTOOL, {"room-code", "--mode", "internet"},
                                      {{"MORVEL_SERVICES_CONFIG", sim_.services_config()}});
  ASSERT_EQ(code.status, 0) << code.output;
  // Only the first line of the tool's output is the code; with no newline, find gives npos and the
  // whole output is taken.
  const std::string room_code = code.output.substr(0, code.output.find('\n'));
  const Json made = program_->legacy(
      "room-card-create", Json{{"invitation", room_code}, {"styleId", "figma-05"}, {"codecVersion", 2}});
  ASSERT_TRUE(made.contains("ok")) << compact(made) << program_->standard_error();

  const std::string art = fakes::read_file(kSource / "config/room-cards/figma-05.png");
  EXPECT_EQ(made["ok"]["style"]["styleId"], "figma-05");
  // Ties the style the program used to the source tree's file byte for byte, before any pixels are
  // compared.
  EXPECT_EQ(made["ok"]["style"]["sha256"], sha256_hex(as_bytes(art)));
  // The picture is figma-05's art with the code on it: away from the code, its pixels are the art's.
  const std::string data_url = made["ok"]["dataURL"].get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(data_url.starts_with(prefix));
  std::optional<Bytes> card_bytes = decode_base64_canonical(std::string_view(data_url).substr(prefix.size()));
  ASSERT_TRUE(card_bytes.has_value());
  std::optional<Rgba> card =
      decode_png(std::string_view(reinterpret_cast<const char*>(card_bytes->data()), card_bytes->size()));
  std::optional<Rgba> style = decode_png(art);
  ASSERT_TRUE(card && style);
  // Fixed before sampling because at() does no bounds check: the largest coordinates used below, x
  // 930 and y 1400, fit within 960 by 1440.
  ASSERT_EQ(card->width, 960u);
  ASSERT_EQ(card->height, 1440u);
  for (const auto& [x, y] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {10, 10}, {480, 430}, {900, 200}, {40, 1400}, {930, 700}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(card->at(x, y), style->at(x, y));
  }
}

#endif  // MORVEL_DEVTOOL

}  // namespace
}  // namespace morvel
