// The helper's picture commands and its answers that need no desktop, driven through its pipes: QR codes read
// back by the scanner, the card's round trip through its answers (also re-encoded on the way), the art it
// refuses, a tiny picture declaring a huge one answered at once without the memory, and the commands that
// only answer.
#include <gtest/gtest.h>

#include "card_codec.h"
#include "card_pictures.h"
#include "desktop_commands.h"
#include "services_process.h"

namespace morvel::services {
namespace {

using namespace fakes;

// Sends each request to a helper process started for that one test and compares the JSON line that
// comes back, as exact text or through the picture inside it. answer() carries every request,
// png_of() turns its data URL into picture bytes, and the card functions linked into the test read
// those bytes themselves, so the helper's drawing is not judged by the helper alone. All requests
// share the id "r", which works because answer() waits for one reply before the next request goes
// out. TearDown then ends the helper and looks at its exit status.
const std::string kInvitation =
    "morvel://join/#HM5-2Q7KX9VD4MN8RT6WPZ3YBC5HJ2KL9SDF4GQ7XA8VE3NU6TR2YW5PMZK9C4HD";

class CardCommands : public ::testing::Test {
 protected:
  // The empty display and the bus addresses that lead to no socket keep the helper away from the
  // desktop of the machine running the tests, so the answers do not depend on it.
  CardCommands()
      : helper_({"--service"}, true,
                {{"DISPLAY", ""},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvel-session-bus"},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/morvel-system-bus"}}) {}

  // Every test ends with the helper ending cleanly (no leak of a picture's memory).
  void TearDown() override {
    // The input must be closed before the status is asked for: its end is what lets the helper
    // finish.
    helper_.close_input();
    EXPECT_EQ(helper_.exit_status(), 0);
  }

  // Throws when no line comes, since a function returning a value cannot use ASSERT; the exception
  // fails the running test.
  Json answer(std::string_view command, Json payload) {
    helper_.request("r", command, std::move(payload));
    std::optional<Json> line = helper_.reply("r");
    if (!line) throw std::runtime_error("no answer to " + std::string(command));
    return *line;
  }
  // The answer's value as a data URL's bytes.
  static std::string png_of(const Json& reply) {
    // An error answer has no value field, so the URL falls back to empty text, the prefix check
    // fails and the whole answer is printed.
    const std::string url = reply.value("value", "");
    EXPECT_TRUE(url.starts_with(card::kPngDataPrefix)) << compact(reply);
    return *card::picture_bytes(url);
  }
  ServicesProcess helper_;
};

TEST_F(CardCommands, QrGenerateAnswersAPngTheScannerReadsBack) {
  // One value is plain ASCII and one has multi-byte UTF-8 characters, so the scanner must give
  // back the same bytes for both.
  for (const std::string& value : {kInvitation, std::string("二维码 value")}) {
    const std::optional<card::Pixels> pixels =
        card::read_pixels(png_of(answer("qr-generate", Json::object({{"value", value}}))));
    ASSERT_TRUE(pixels);
    EXPECT_EQ(card::scan_qr_codes(*pixels), std::vector<std::string>{value});
  }
  // Lowercase letters need the QR byte mode, whose largest code holds 2953 bytes, so 3000 cannot
  // fit. The other payloads have a number, no value at all, or are not an object.
  for (const Json& payload : {Json::object({{"value", std::string(3000, 'q')}}), Json::object({{"value", 5}}),
                              Json::object(), Json(nullptr)}) {
    EXPECT_EQ(compact(answer("qr-generate", payload)), R"({"id":"r","error":"原生请求无效"})")
        << compact(payload);
  }
}

TEST_F(CardCommands, TheEncodedCardDecodesToItsInvitationAlsoAfterItsWay) {
  struct Case {
    int height;
    bool robust;
  };
  for (const Case c : {Case{1440, false}, Case{3180, true}}) {
    SCOPED_TRACE(testing::Message() << c.height << (c.robust ? " robust" : " plain"));
    const Json encoded = answer("room-card-encode", Json::object({{"data", art_base64(960, c.height)},
                                                                  {"invitation", kInvitation},
                                                                  {"robust", c.robust},
                                                                  {"figmaCard", true}}));
    const std::string png = png_of(encoded);
    EXPECT_EQ(
        answer("room-card-decode", Json::object({{"data", encoded.at("value")}})).value("value", Json()),
        kInvitation);
    // Reading to pixels keeps only the size and the colours. A PNG written from them has no
    // invitation chunk, so the decoder has to find the drawn code.
    const std::optional<card::Pixels> pixels = card::read_pixels(png);
    ASSERT_TRUE(pixels);
    // The chunk dropped: the code alone, unscaled, and for the robust card scaled and saved as JPEG.
    std::vector<std::string> ways{std::string(card::kPngDataPrefix) + base64_of(card::write_png(*pixels))};
    // Both sides shrink to 75 percent and the JPEG quality is 70; only the robust card is held to
    // surviving this.
    if (c.robust)
      ways.push_back(std::string(card::kJpegDataPrefix) + base64_of(scaled_jpeg(*pixels, 75, 70)));
    for (const std::string& way : ways) {
      EXPECT_EQ(answer("room-card-decode", Json::object({{"data", way}})).value("value", Json()),
                kInvitation);
    }
  }
}

TEST_F(CardCommands, EncodeRefusesWhatItCannotDraw) {
  struct Case {
    const char* name;
    Json payload;
    std::string answer;
  };
  // The same size is accepted by the encoding test above, so the two refusals using it come from
  // the other fields.
  const std::string art = art_base64(960, 1440);
  // Art of the wrong width has its own message, while a missing or wrongly typed field gets the
  // general one for a bad request.
  const Case cases[] = {
      {"art of 900 x 1440",
       Json::object({{"data", art_base64(900, 1440)}, {"invitation", kInvitation}, {"robust", true}}),
       R"({"id":"r","error":"房卡底图无效"})"},
      {"robust missing", Json::object({{"data", art}, {"invitation", kInvitation}}),
       R"({"id":"r","error":"原生请求无效"})"},
      {"invitation not text", Json::object({{"data", art}, {"invitation", 1}, {"robust", false}}),
       R"({"id":"r","error":"原生请求无效"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(answer("room-card-encode", c.payload)), c.answer);
  }
}

TEST_F(CardCommands, DecodeAnswersNullForWhatCarriesNoInvitation) {
  // Loaded once, so that the measure below counts the picture and not the libraries.
  EXPECT_EQ(compact(answer("room-card-decode", Json::object({{"data", base64_of(*card::qr_png("warm"))}}))),
            R"({"id":"r","value":null})");
  // The peak only ever rises, so the later difference is the growth caused by the payloads and
  // cannot go below zero.
  const std::uint64_t before = helper_.high_water_kib();
  const std::string huge = declared_png(20'000, 20'000);
  // The signature takes 8 bytes, IHDR 25, and the frames of IDAT and IEND 12 each, 57 together;
  // the 4096 zero bytes must therefore deflate to 63 or fewer.
  ASSERT_LE(huge.size(), 120U);
  // The second payload does hold the invitation in its chunk, yet null is expected: the declared
  // size rules the picture out first. Wrong or missing data also gives null here, where encoding
  // gives an error.
  const Json payloads[] = {
      Json::object({{"data", std::string(card::kPngDataPrefix) + base64_of(huge)}}),
      Json::object({{"data", base64_of(declared_png(20'000, 20'000, kInvitation))}}),
      Json::object({{"data", "not base64 at all"}}),
      Json::object({{"data", base64_of("garbage that is no picture")}}),
      Json::object({{"data", 7}}),
      Json::object(),
  };
  for (const Json& payload : payloads) {
    SCOPED_TRACE(compact(payload).substr(0, 80));
    EXPECT_EQ(compact(answer("room-card-decode", payload)), R"({"id":"r","value":null})");
  }
  // At four bytes a pixel, 20,000 x 20,000 would need 1.6 billion bytes, about 1526 MiB, against
  // the 16 MiB allowed.
  EXPECT_LT(helper_.high_water_kib() - before, 16U * 1024U) << "the declared picture was never allocated";
}

TEST_F(CardCommands, CommandsWithNothingToDoAnswerNull) {
  struct Case {
    const char* command;
    Json payload;
    std::string answer;
  };
  // The switch must be a real boolean, so the text "yes" and a null payload are errors, while
  // emoji-panel takes a null payload.
  const Case cases[] = {
      {"background-activity", Json::object({{"enabled", true}}), R"({"id":"r","value":null})"},
      {"background-activity", Json::object({{"enabled", false}}), R"({"id":"r","value":null})"},
      {"background-activity", Json::object({{"enabled", "yes"}}), R"({"id":"r","error":"原生请求无效"})"},
      {"background-activity", Json(nullptr), R"({"id":"r","error":"原生请求无效"})"},
      {"emoji-panel", Json(nullptr), R"({"id":"r","value":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + compact(c.payload));
    EXPECT_EQ(compact(answer(c.command, c.payload)), c.answer);
  }
}

}  // namespace
}  // namespace morvel::services
