// The tray: the unread texts, the PNG decoding of every colour type the icon could come in (pictures made
// here, with stored deflate blocks), and update_tray over the headless shell.
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "shell/tests/headless_fixture.h"

namespace morvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The CRC that PNG puts after each chunk, computed bit by bit from `from` to the end. It starts
// with all bits set and is inverted at the end, as the format demands.
std::uint32_t crc32(const Bytes& data, std::size_t from) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = from; i < data.size(); ++i) {
    crc ^= data[i];
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Highest byte first, the order PNG uses for its numbers: 36 becomes 0, 0, 0, 36.
void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the checksum covers the type and the data but not
  // the length.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(out, start));
}

// A zlib stream of one stored block.
Bytes zlib_stored(const Bytes& raw) {
  // Two bytes of zlib header, then the byte that marks a stored block as the last one. No
  // compressor is needed, but the block's length has 16 bits, so `raw` may hold at most 65535
  // bytes.
  Bytes out{0x78, 0x01, 0x01};
  const auto size = static_cast<std::uint16_t>(raw.size());
  // Unlike PNG's own numbers the length goes low byte first, followed by its complement: 9 raw
  // bytes give 09 00 F6 FF.
  out.push_back(static_cast<std::uint8_t>(size & 0xff));
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  out.push_back(static_cast<std::uint8_t>(~size & 0xff));
  out.push_back(static_cast<std::uint8_t>((~size >> 8) & 0xff));
  out.insert(out.end(), raw.begin(), raw.end());
  // Adler-32 over the uncompressed bytes, written high byte first. For the gray row 0, 9, 200 `a`
  // goes 1, 10, 210 and `b` goes 1, 11, 221, which gives 00 DD 00 D2.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

// A PNG of `width` x `height`, the given colour type and depth, and `rows` (filter bytes added here).
Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t color,
          const std::vector<Bytes>& rows, const Bytes& palette = {}, const Bytes& transparency = {}) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  put32(header, width);
  put32(header, height);
  // The three zeros are the compression method, the filter method and no interlacing.
  header.insert(header.end(), {depth, color, 0, 0, 0});
  chunk(out, "IHDR", header);
  // The order is fixed by the format: the palette comes before the transparency that refers to it,
  // and both before the picture data.
  if (!palette.empty()) chunk(out, "PLTE", palette);
  if (!transparency.empty()) chunk(out, "tRNS", transparency);
  Bytes raw;
  for (const Bytes& row : rows) {
    // Each row starts with a filter type; 0 means the bytes are stored as they are.
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  chunk(out, "IDAT", zlib_stored(raw));
  chunk(out, "IEND", {});
  return out;
}

TEST(TrayText, CountsTooltipsAndBadges) {
  struct Case {
    std::uint64_t unread;
    std::optional<std::string> title;
    std::string tooltip;
  };
  // No unread message means no title at all, not "0". From 100 on the title stops at "99+", while
  // the tooltip keeps the exact number.
  const std::vector<Case> cases = {
      {0, std::nullopt, "Ro Kalmet · 点击打开"},
      {1, "1", "Ro Kalmet · 1 条未读消息，点击打开"},
      {99, "99", "Ro Kalmet · 99 条未读消息，点击打开"},
      {100, "99+", "Ro Kalmet · 100 条未读消息，点击打开"},
      {150, "99+", "Ro Kalmet · 150 条未读消息，点击打开"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unread);
    const TrayText text = tray_text(c.unread);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.badge, c.title);
    EXPECT_EQ(text.tooltip, c.tooltip);
  }
}

TEST(TrayIcon, DecodesEveryColourTypeToRgba) {
  struct Case {
    const char* name;
    Bytes file;
    Bytes pixels;  // two pixels
  };
  // "Gray, 2 bits": 0111 0000 holds the samples 1 and 3, scaled by 255 / 3 to 85 and 255; the low
  // four bits are padding. In the palette rows index 1 is 40, 50, 60. The transparency list has
  // one entry, so index 0 gets alpha 7 and index 1 stays opaque. 0x10 is read high half first, as
  // 1 and then 0. Of 16-bit samples the high byte remains: 0x1234 becomes 0x12 and 0x0001 becomes
  // 0.
  const std::vector<Case> cases = {
      {"RGBA", png(2, 1, 8, 6, {{1, 2, 3, 4, 5, 6, 7, 8}}), {1, 2, 3, 4, 5, 6, 7, 8}},
      {"RGB", png(2, 1, 8, 2, {{1, 2, 3, 4, 5, 6}}), {1, 2, 3, 255, 4, 5, 6, 255}},
      {"gray", png(2, 1, 8, 0, {{9, 200}}), {9, 9, 9, 255, 200, 200, 200, 255}},
      {"gray with alpha", png(2, 1, 8, 4, {{9, 10, 200, 0}}), {9, 9, 9, 10, 200, 200, 200, 0}},
      {"gray, 2 bits", png(2, 1, 2, 0, {{0b0111'0000}}), {85, 85, 85, 255, 255, 255, 255, 255}},
      {"palette with transparency",
       png(2, 1, 8, 3, {{1, 0}}, {10, 20, 30, 40, 50, 60}, {7}),
       {40, 50, 60, 255, 10, 20, 30, 7}},
      {"palette, 4 bits",
       png(2, 1, 4, 3, {{0x10}}, {10, 20, 30, 40, 50, 60}),
       {40, 50, 60, 255, 10, 20, 30, 255}},
      {"16-bit RGBA",
       png(2, 1, 16, 6, {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xff, 0xff, 0, 0, 0, 1, 0xfe, 0xff, 0x80, 0}}),
       {0x12, 0x56, 0x9a, 0xff, 0, 0, 0xfe, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RgbaImage> image = decode_tray_icon(c.file);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->pixels, c.pixels);
  }
}

TEST(TrayIcon, TheCompiledInIconDecodesAndATruncatedOneFails) {
  Result<RgbaImage> icon = decode_tray_icon(tray_icon_png());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 36u);
  EXPECT_EQ(icon->height, 36u);
  const auto whole = tray_icon_png();
  EXPECT_FALSE(decode_tray_icon(whole.first(whole.size() / 2)));
  // 20 bytes are the signature, the first chunk's length and type, and the width; the cut falls
  // inside the header, before the height.
  EXPECT_FALSE(decode_tray_icon(whole.first(20)));
  const Bytes not_png{'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_FALSE(decode_tray_icon(not_png));
}

TEST(TrayModels, MenusAndIcon) {
  const MenuBar bar = application_menu_bar();
  ASSERT_EQ(bar.size(), 4u);
  EXPECT_EQ(bar[0].title, "Ro Kalmet");
  EXPECT_EQ(bar[1].title, "编辑");
  EXPECT_EQ(bar[2].title, "窗口");
  EXPECT_EQ(bar[3].title, "帮助");
  auto roles = [](const Submenu& submenu) {
    std::vector<std::string> out;
    for (const MenuItem& item : submenu.items) {
      // These three menus are built from named roles, with the name in `text` and no id. The
      // diagnostics entry below is the one that carries an id.
      EXPECT_FALSE(item.id);
      out.push_back(item.separator ? "-" : item.text);
    }
    return out;
  };
  EXPECT_EQ(roles(bar[0]),
            (std::vector<std::string>{"about", "-", "hide", "hide-others", "show-all", "-", "quit"}));
  EXPECT_EQ(roles(bar[1]),
            (std::vector<std::string>{"undo", "redo", "-", "cut", "copy", "paste", "select-all"}));
  EXPECT_EQ(roles(bar[2]), (std::vector<std::string>{"minimize", "zoom", "close-window"}));
  ASSERT_EQ(bar[3].items.size(), 1u);
  EXPECT_EQ(bar[3].items[0].id, "diagnostics");
  EXPECT_EQ(bar[3].items[0].text, "连接诊断（可截图）");
  EXPECT_EQ(bar[3].items[0].accelerator, "CmdOrCtrl+Shift+D");
  // An empty picture will do, since the test looks at the other fields. The tooltip equals the one
  // for a count of 0.
  const TrayIcon tray = tray_icon(RgbaImage{});
  EXPECT_EQ(tray.id, "morvel-menu");
  EXPECT_TRUE(tray.template_image);
  EXPECT_FALSE(tray.menu_on_left_click);
  EXPECT_EQ(tray.tooltip, "Ro Kalmet · 点击打开");
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "tray-open");
  EXPECT_EQ(tray.menu[0].text, "打开Ro Kalmet");
  EXPECT_EQ(tray.menu[1].id, "tray-quit");
  EXPECT_EQ(tray.menu[1].text, "退出Ro Kalmet");
}

class UpdateTrayTest : public testing_shell::HeadlessShellFixture {};

TEST_F(UpdateTrayTest, TitleTooltipAndBadgeFollowTheCount) {
  // The tray has to be there before the updates whose effect is read back from it.
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_tray(tray_icon(RgbaImage{})); }));
  update_tray(shell, 150);
  // update_tray reports nothing back, so the shell is left to settle before its state is read.
  shell.settle();
  EXPECT_EQ(shell.tray()->title, "99+");
  EXPECT_EQ(shell.tray()->tooltip, "Ro Kalmet · 150 条未读消息，点击打开");
  EXPECT_EQ(shell.badge("main"), "99+");
  // Going back to 0 after 150 shows that the old title and badge are taken away, not merely left
  // unset.
  update_tray(shell, 0);
  shell.settle();
  EXPECT_EQ(shell.tray()->title, std::nullopt);
  EXPECT_EQ(shell.tray()->tooltip, "Ro Kalmet · 点击打开");
  EXPECT_EQ(shell.badge("main"), std::nullopt);
}

}  // namespace
}  // namespace morvel
