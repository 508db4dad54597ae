// The card codec: the card's layout pixel for pixel (square, quiet zone, error correction, its place above
// the bottom), the chunk's round trip, the QR scan through the re-encodings a card meets, the bounds before
// decoding, and every picture it must refuse.
#include "card_codec.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <array>
#include <fstream>

#include "card_pictures.h"
#include "line_protocol.h"

namespace morvel::services::card {
namespace {

using namespace fakes;

const std::string kInvitation =
    "morvel://join/#HM5-7QKX2V9D-4MN8RT6WPZ3YBC5HJ2KL9SDF4GQ7XA8VE3NU6TR2YW5PMZK9C4HD7QJ3XB8LF6S";

// The PNG header's width, height, bit depth and colour type.
struct Header {
  std::uint32_t width, height;
  int depth, color;
};
// Reads fixed offsets: the 8-byte signature and the IHDR chunk's length and type put width at 16,
// height at 20, depth at 24 and colour type at 25. Numbers are big-endian, and each char is made
// unsigned before widening so that bytes above 127 do not sign-extend. Needs at least 26 bytes.
Header header_of(std::string_view png) {
  auto word = [&](std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(png[at])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(png[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(png[at + 2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(png[at + 3])};
  };
  return {word(16), word(20), static_cast<std::uint8_t>(png[24]), static_cast<std::uint8_t>(png[25])};
}

// This process's peak resident memory.
std::uint64_t high_water_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  throw std::runtime_error("no VmHWM");
}

// Passes the picture as bare base64, without the data prefix that other checks put in front.
std::optional<std::string> decoded(std::string_view bytes) { return decode_card(base64_of(bytes)); }

// Checks a card in three ways: its header and text chunk, every pixel against a drawing computed
// here, and reading it back both with the chunk and from the pixels alone.
TEST(CardCodec, EncodeDrawsTheCodeAtItsPlaceAndDecodeReadsItBack) {
  struct Case {
    int height;
    bool robust;
  };
  for (const Case c : {Case{1440, false}, Case{1440, true}, Case{3180, false}, Case{3180, true}}) {
    SCOPED_TRACE(testing::Message() << c.height << (c.robust ? " robust" : " plain"));
    const Pixels art = patterned(kCardWidth, c.height);
    Result<std::string> png = encode_card(base64_of(write_png(art)), kInvitation, c.robust);
    ASSERT_TRUE(png) << png.error();
    const Header header = header_of(*png);
    EXPECT_EQ(header.width, 960U);
    EXPECT_EQ(header.height, static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(header.depth, 8);
    EXPECT_EQ(header.color, 6) << "RGBA";
    EXPECT_EQ(png_text(*png, kInvitationKeyword), kInvitation);
    EXPECT_EQ(decode_card(std::string(kPngDataPrefix) + base64_of(*png)), kInvitation);

    // Pixel for pixel: the expected code (its level decides its size), the largest whole module within
    // 480 px, a quiet zone of four modules, centred across, its lower edge 120 px above the bottom; the art
    // everywhere else.
    QRcode* code = QRcode_encodeData(static_cast<int>(kInvitation.size()),
                                     reinterpret_cast<const unsigned char*>(kInvitation.data()), 0,
                                     c.robust ? QR_ECLEVEL_H : QR_ECLEVEL_M);
    ASSERT_NE(code, nullptr);
    // The 8 is four quiet modules on each side. For a code 45 modules wide this gives 53 modules
    // of 9 pixels, a side of 477, left 241 and, on a card 1440 high, top 843.
    const int modules = code->width + 8;
    const int module = 480 / modules;
    const int side = module * modules;
    const int left = (960 - side) / 2;
    const int top = c.height - 120 - side;
    const std::optional<Pixels> drawn = read_pixels(*png);
    ASSERT_TRUE(drawn);
    int wrong = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < 960; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * 960 + static_cast<std::size_t>(x)) * 4;
        // Outside the code the card must keep the art's colours but be fully opaque.
        std::array<std::uint8_t, 4> expected{art.rgba[at], art.rgba[at + 1], art.rgba[at + 2], 255};
        if (x >= left && x < left + side && y >= top && y < top + side) {
          // Module coordinates start at -4 at the square's edge; values below 0 or from the code's
          // width upward are the quiet zone, which stays white.
          const int mx = (x - left) / module - 4;
          const int my = (y - top) / module - 4;
          const bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                            (code->data[my * code->width + mx] & 1) != 0;
          const std::uint8_t level = dark ? 0 : 255;
          expected = {level, level, level, 255};
        }
        // Mismatches are counted and checked once, since a misplaced code could otherwise report a
        // failure for each of up to 3,052,800 pixels.
        if (!std::equal(expected.begin(), expected.end(),
                        drawn->rgba.begin() + static_cast<std::ptrdiff_t>(at)))
          ++wrong;
      }
    }
    QRcode_free(code);
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(side, 480);

    // Without the chunk, unscaled: the scan alone finds it.
    EXPECT_EQ(decoded(write_png(*drawn)), kInvitation);
    // Shrinking and recompression are asked of the high error correction level alone; the plain
    // card is checked unscaled.
    if (c.robust) {
      // Scaled to three quarters and re-compressed as JPEG: still read.
      const std::string jpeg = scaled_jpeg(*drawn, 75, 70);
      EXPECT_EQ(decode_card(std::string(kJpegDataPrefix) + base64_of(jpeg)), kInvitation);
      EXPECT_EQ(decoded(jpeg), kInvitation) << "bare base64";
    }
  }
}

// Each row spoils one input and keeps the other valid, so the expected message shows which of the
// two was refused. Every kind of bad art shares one message.
TEST(CardCodec, EncodeRefusesAnyOtherArtAndAnInvitationTooLongForACode) {
  struct Case {
    const char* name;
    std::string art;
    std::string invitation;
    std::string error;
  };
  const std::string art = art_base64(960, 1440);
  const Case cases[] = {
      {"900 x 1440", art_base64(900, 1440), kInvitation, "房卡底图无效"},
      {"960 x 1441", art_base64(960, 1441), kInvitation, "房卡底图无效"},
      {"JPEG art", base64_of(scaled_jpeg(patterned(960, 1440), 100, 90)), kInvitation, "房卡底图无效"},
      {"not base64", "@@@@", kInvitation, "房卡底图无效"},
      {"not a picture", base64_of("plain words, no picture"), kInvitation, "房卡底图无效"},
      {"declares a huge picture", base64_of(declared_png(20'000, 20'000)), kInvitation, "房卡底图无效"},
      {"invitation too long", art, "morvel://join/#" + std::string(3000, 'A'), std::string(kRequestInvalid)},
      {"empty invitation", art, "", std::string(kRequestInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The robust form uses level H, where the largest QR version holds 1,273 bytes, so the row
    // with 3,000 extra characters cannot fit.
    Result<std::string> png = encode_card(c.art, c.invitation, true);
    // Has to stop here on success, because error() may be read just when there is no value.
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error(), c.error);
  }
}

TEST(CardCodec, DecodeFindsTheInvitationOrNothing) {
  const std::string qr_only = *qr_png(kInvitation);
  const std::string other_code = *qr_png("https://example.invalid/not-an-invitation");
  std::string bad_crc = declared_png(4, 4, "morvel://join/#forged");
  // Skips the 8-byte signature and the 25-byte IHDR chunk (length 4, type 4, data 13, CRC 4).
  // Offset 20 in the next chunk is past its 8-byte length and type, so the flipped bit changes
  // data while the stored CRC stays as it was.
  bad_crc[8 + 25 + 20] ^= 1;  // a byte inside the invitation chunk
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> answer;
  };
  // A 4 x 4 picture is too small for any QR code, so its answer can come from the chunk alone. The
  // same kind of chunk in a 20,000 x 20,000 picture gives nothing: the size bound comes before the
  // chunk.
  const Case cases[] = {
      {"a QR-only picture", std::string(kPngDataPrefix) + base64_of(qr_only), kInvitation},
      {"a QR code of something else", base64_of(other_code), std::nullopt},
      {"the chunk of a small picture", base64_of(declared_png(4, 4, "morvel://join/#X")), "morvel://join/#X"},
      {"a chunk whose CRC is wrong", base64_of(bad_crc), std::nullopt},
      {"a huge declared picture with the chunk", base64_of(declared_png(20'000, 20'000, kInvitation)),
       std::nullopt},
      {"a huge declared picture", base64_of(declared_png(20'000, 20'000)), std::nullopt},
      {"garbage", base64_of("\x89PNG\r\n\x1a\n and then nothing that is a picture"), std::nullopt},
      {"a truncated JPEG", base64_of(scaled_jpeg(patterned(64, 64), 100, 70).substr(0, 200)), std::nullopt},
      {"bad base64", std::string(kPngDataPrefix) + "not*base64", std::nullopt},
      {"base64 cut short", base64_of(qr_only).substr(0, base64_of(qr_only).size() - 1), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_card(c.text), c.answer);
  }
  // The clipboard reads pixels only: a chunk alone is not enough.
  EXPECT_EQ(decode_card_bytes(declared_png(4, 4, "morvel://join/#X"), true), std::nullopt);
  EXPECT_EQ(decode_card_bytes(qr_only, true), kInvitation);
}

TEST(CardCodec, PicturesOutOfBoundsAreDroppedBeforeTheyAreDecoded) {
  // 4097 x 4096 is the first size over the pixel bound; the others would overflow a careless product.
  for (const auto& [width, height] : {std::pair<std::uint32_t, std::uint32_t>{4097, 4096},
                                      {20'000, 20'000},
                                      {0x7fffffff, 0x7fffffff},
                                      {0x7fffffff, 1}}) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    EXPECT_FALSE(read_pixels(declared_png(width, height)));
  }
  // A JPEG whose frame header says 20,000 x 20,000.
  std::string jpeg = scaled_jpeg(patterned(16, 16), 100, 70);
  // Finds the baseline frame header. After the two marker bytes come a two-byte length and one
  // precision byte, so height is at + 5 and width at + 7.
  const std::size_t frame = jpeg.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  for (const std::size_t at : {frame + 5, frame + 7}) {
    // Stores 20,000 big-endian as 78 and 32, since 78 * 256 + 32 = 20,000.
    jpeg[at] = static_cast<char>(20'000 >> 8);
    jpeg[at + 1] = static_cast<char>(20'000 & 0xff);
  }
  // Read after the test pictures are built, so their memory is already in the peak. Decoding
  // 20,000 x 20,000 as RGBA would take 1.6 GB, far beyond the 16 MiB allowed below.
  const std::uint64_t before = high_water_kib();
  EXPECT_FALSE(read_pixels(jpeg));
  EXPECT_FALSE(read_pixels(declared_png(20'000, 20'000)));
  EXPECT_LT(high_water_kib() - before, 16U * 1024U) << "never allocated";
  EXPECT_FALSE(read_pixels(std::string(kPictureByteLimit + 1, '\xff')));
  EXPECT_FALSE(decode_card_bytes(std::string(kPictureByteLimit + 1, '\xff'), false));
}

// Compares generated codes with libqrencode's own choice of version, then scans them back. The
// longest value, 2,331 bytes, is exactly what version 40 holds at level M, and one byte more has
// to fail.
TEST(CardCodec, QrCodesAreByteModeLevelMEightPixelsAModule) {
  for (const std::string& value :
       {std::string("morvel://join/#HM5-ABC"), std::string("房间邀请 Ro Kalmet"), std::string(2331, 'x')}) {
    SCOPED_TRACE(value.size());
    const std::optional<std::string> png = qr_png(value);
    ASSERT_TRUE(png);
    const Header header = header_of(*png);
    EXPECT_EQ(header.depth, 8);
    EXPECT_EQ(header.color, 0) << "gray";
    QRcode* code = QRcode_encodeData(static_cast<int>(value.size()),
                                     reinterpret_cast<const unsigned char*>(value.data()), 0, QR_ECLEVEL_M);
    ASSERT_NE(code, nullptr);
    // Eight quiet modules and eight pixels a module: the 22-byte invitation needs version 2, 25
    // modules wide, so the picture is (25 + 8) * 8 = 264 pixels. Version 40 has 177 modules and
    // gives 1,480.
    EXPECT_EQ(header.width, static_cast<std::uint32_t>((code->width + 8) * 8));
    QRcode_free(code);
    const std::optional<Pixels> pixels = read_pixels(*png);
    ASSERT_TRUE(pixels);
    // Comparing whole vectors requires exactly one code in the picture and its text back byte for
    // byte, the UTF-8 value included.
    EXPECT_EQ(scan_qr_codes(*pixels), std::vector<std::string>{value});
  }
  EXPECT_FALSE(qr_png(std::string(2332, 'x'))) << "beyond version 40 at level M";
  EXPECT_FALSE(qr_png(""));
}

}  // namespace
}  // namespace morvel::services::card
