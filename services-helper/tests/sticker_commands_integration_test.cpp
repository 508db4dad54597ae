// The helper's sticker commands through its pipes: a large photo normalised into a sticker the core accepts,
// transparency kept, pictures out of bounds refused without their memory, the same bytes for the same input,
// and the chooser's folder answered within what one line may carry.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "card_pictures.h"
#include "morvel/content.h"
#include "services_process.h"
#include "sticker_commands.h"
#include "sticker_image.h"

namespace morvel::services {
namespace {

using namespace fakes;
namespace fs = std::filesystem;

class StickerCommands : public ::testing::Test {
 protected:
  explicit StickerCommands(std::map<std::string, std::string> extra = {})
      : helper_({"--service"}, true, environment(std::move(extra))) {}

  // Adds the defaults that keep the helper off the machine's display and buses. emplace leaves an
  // existing key alone, so a value passed in `extra` wins.
  static std::map<std::string, std::string> environment(std::map<std::string, std::string> extra) {
    extra.emplace("DISPLAY", "");
    extra.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvel-session-bus");
    extra.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/morvel-system-bus");
    return extra;
  }

  // Every test thus also checks that the helper survived its requests and ends with status 0 once
  // its input closes.
  void TearDown() override {
    helper_.close_input();
    EXPECT_EQ(helper_.exit_status(), 0);
  }

  // The id "r" can serve for every request because each answer is awaited before the next request
  // is sent. The wait is longer than kLineWait, which leaves room for large photos on a slow
  // build.
  Json answer(std::string_view command, Json payload) {
    helper_.request("r", command, std::move(payload));
    std::optional<Json> line = helper_.reply("r", std::chrono::minutes(3));
    if (!line) throw std::runtime_error("no answer to " + std::string(command));
    return *line;
  }
  Json normalize(std::string_view bytes) {
    return answer("normalize-sticker", Json{{"data", base64_of(bytes)}});
  }

  ServicesProcess helper_;
};

// The decoded RGBA pixels of a PNG answer.
card::Pixels pixels_of(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    throw std::runtime_error("not a PNG");
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it: RGBA takes 4 bytes a pixel, so 40 x 30 needs 4,800.
  image.format = PNG_FORMAT_RGBA;
  card::Pixels pixels{int(image.width), int(image.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means rows packed without gaps, which the index (y * width + x) * 4 used
  // below relies on.
  if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr))
    throw std::runtime_error("bad");
  return pixels;
}

// The sticker record the program builds from an answer, checked as the program checks it.
Result<StickerImage> as_sticker(const Json& value) {
  return parse_sticker_record(Json{{"v", 1},
                                   {"name", "照片"},
                                   {"data", value["data"]},
                                   {"mime", value["type"]},
                                   {"width", value["width"]},
                                   {"height", value["height"]}});
}

TEST_F(StickerCommands, APhotoBecomesAStickerTheCoreAcceptsAndTheSameBytesEachTime) {
  const std::string photo = scaled_jpeg(patterned(4000, 3000), 100, 92);
  const Json first = normalize(photo);
  ASSERT_TRUE(first.contains("value")) << compact(first).substr(0, 200);
  const Json& value = first["value"];
  EXPECT_EQ(value["type"], "image/png");
  EXPECT_EQ(json_object_keys(value), (std::vector<std::string>{"data", "type", "width", "height"}));
  EXPECT_LE(value["width"].get<int>(), 512);
  EXPECT_LE(value["height"].get<int>(), 512);
  // The ratio is kept.
  EXPECT_NEAR(value["width"].get<double>() / value["height"].get<double>(), 4.0 / 3.0, 0.01);
  const std::optional<Bytes> png = decode_base64_canonical(value["data"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_LE(png->size(), 49'152U);
  Result<StickerImage> sticker = as_sticker(value);
  ASSERT_TRUE(sticker.has_value()) << sticker.error();
  // The core test program, run as a check from outside would run it, accepts the record too.
  const fs::path request = fs::temp_directory_path() / ("morvel-sticker-check-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of this statement, so the whole record is in the
  // file before the tool reads it.
  std::ofstream(request) << compact(Json{{"record", to_json(*sticker)}});
  const std::string command = std::string(MORVEL_CORE_TOOL) + " sticker < '" + request.string() + "'";
  std::string output;
  // If the tool cannot be started, `output` stays empty and the check of its text below fails. Its
  // output is read to the end before pclose() collects the exit status.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    EXPECT_EQ(::pclose(pipe), 0);
  }
  fs::remove(request);
  EXPECT_TRUE(output.starts_with(R"({"ok":{"v":1,"name":"照片","mime":"image/png")"))
      << output.substr(0, 200);
  const card::Pixels decoded = pixels_of(std::string(as_text(*png)));
  EXPECT_EQ(decoded.width, value["width"].get<int>());
  // Whole answers can be compared because answer() uses the same id each time.
  EXPECT_EQ(compact(normalize(photo)), compact(first));
}

TEST_F(StickerCommands, TransparentCornersStayTransparentAndSmallPicturesAreNotScaledUp) {
  struct Case {
    const char* name;
    int width;
    int height;
    int expected_width;
    int expected_height;
  };
  // A longer side over 512 is brought down to 512 and the other follows: 1200 x 900 gives 900 *
  // 512 / 1200 = 384, and 300 x 1024 is halved to 150 x 512. A picture already within 512 keeps
  // its size.
  const Case cases[] = {
      {"scaled down", 1200, 900, 512, 384},
      {"tall", 300, 1024, 150, 512},
      {"small stays", 40, 30, 40, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card::Pixels picture = patterned(c.width, c.height);
    // A transparent quarter-size square in each corner, coloured so a bleeding colour would show.
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const bool corner = (x < c.width / 4 || x >= c.width - c.width / 4) &&
                            (y < c.height / 4 || y >= c.height - c.height / 4);
        if (corner) {
          std::uint8_t* p = &picture.rgba[(std::size_t(y) * c.width + x) * 4];
          p[0] = 255;
          p[3] = 0;
        }
      }
    }
    const Json reply = normalize(card::write_png(picture));
    ASSERT_TRUE(reply.contains("value")) << compact(reply).substr(0, 200);
    EXPECT_EQ(reply["value"]["width"], c.expected_width);
    EXPECT_EQ(reply["value"]["height"], c.expected_height);
    ASSERT_TRUE(as_sticker(reply["value"]).has_value());
    const card::Pixels out =
        pixels_of(std::string(as_text(*decode_base64_canonical(reply["value"]["data"].get<std::string>()))));
    // The four outermost pixels and one point inside the first square: for a 512 x 384 result that
    // is 64, 48 in a square of 128 x 96, clear of the edge that scaling blends.
    for (const auto& [x, y] : {std::pair{0, 0},
                               {out.width - 1, 0},
                               {0, out.height - 1},
                               {out.width - 1, out.height - 1},
                               {out.width / 8, out.height / 8}}) {
      EXPECT_EQ(out.rgba[(std::size_t(y) * out.width + x) * 4 + 3], 0) << x << "," << y;
    }
    // The centre lies outside all corner squares; its full alpha rules out a result that is
    // transparent everywhere.
    const std::uint8_t* middle = &out.rgba[(std::size_t(out.height / 2) * out.width + out.width / 2) * 4];
    EXPECT_EQ(middle[3], 255);
  }
}

TEST_F(StickerCommands, WhatIsNotAPictureWithinBoundsIsRefusedWithoutItsMemory) {
  // Warm up, so that the measure below counts the picture and not the libraries.
  ASSERT_TRUE(normalize(card::write_png(patterned(8, 8))).contains("value"));
  // The peak does not fall again, so the difference taken at the end shows whatever extra the
  // refused pictures needed at their largest. At 4 bytes a pixel the declared 20000 x 20000 would
  // be 1.6 GB, far over the 16 MiB allowed.
  const std::uint64_t before = helper_.high_water_kib();
  struct Case {
    const char* name;
    Json payload;
    std::string_view error;
  };
  // Text that does not decode to an acceptable picture is the picture's error; `data` that is
  // absent or not a text makes the request itself invalid.
  const std::vector<Case> cases{
      {"a header declaring 20000 x 20000", Json{{"data", base64_of(declared_png(20'000, 20'000))}},
       sticker::kPictureInvalid},
      {"a GIF is not normalised", Json{{"data", base64_of("GIF89a\x01\x00\x01\x00\x00\x00\x00;")}},
       sticker::kPictureInvalid},
      {"bytes of no picture", Json{{"data", base64_of("no picture at all")}}, sticker::kPictureInvalid},
      {"a broken JPEG", Json{{"data", base64_of("\xff\xd8\xff\xe0 and nothing more")}},
       sticker::kPictureInvalid},
      {"unpadded base64", Json{{"data", "iVBORw0KGgo"}}, sticker::kPictureInvalid},
      {"data not a text", Json{{"data", 5}}, kRequestInvalid},
      {"no data", Json::object(), kRequestInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(answer("normalize-sticker", c.payload)),
              R"({"id":"r","error":")" + std::string(c.error) + R"("})");
  }
  EXPECT_LT(helper_.high_water_kib() - before, 16U * 1024U) << "the declared picture was never allocated";
}

class ChooseImages : public StickerCommands {
 protected:
  // folder() is static because it is called here before the base class, and with it the helper, is
  // constructed. The helper gets just the path: SetUp creates the folder afterwards, and the test
  // fills it between commands.
  ChooseImages() : StickerCommands({{std::string(kChooseImagesDirVariable), folder().string()}}) {}
  static fs::path folder() {
    return fs::temp_directory_path() / ("morvel-choose-images-" + std::to_string(::getpid()));
  }
  void SetUp() override {
    fs::remove_all(folder());
    fs::create_directories(folder());
  }
  void TearDown() override {
    // The helper ends first, so the folder is not removed under it.
    StickerCommands::TearDown();
    fs::remove_all(folder());
  }
  static void write(const std::string& name, std::size_t size, char fill) {
    std::ofstream(folder() / name, std::ios::binary) << std::string(size, fill);
  }
};

TEST_F(ChooseImages, TheFolderIsAnsweredInNameOrderWithinOneLine) {
  EXPECT_EQ(compact(answer("choose-images", Json{{"multiple", true}, {"sticker", true}})),
            R"({"id":"r","value":[]})");
  constexpr std::size_t kMiB = 1 << 20;
  // Sorts after the "f" names, so its 13 MiB come up when the others have already used the room.
  write("m-large.png", 13 * kMiB, 'L');
  // Two-digit numbers make name order the same as number order; the fill letters differ between
  // neighbours, so swapped contents would be noticed.
  for (int i = 0; i < 30; ++i)
    write("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg", kMiB, 'a' + i % 26);
  fs::create_directory(folder() / "not-a-file");
  helper_.request("r", "choose-images", Json{{"multiple", true}, {"sticker", true}});
  const std::optional<Json> line = helper_.reply("r");
  ASSERT_TRUE(line.has_value());
  EXPECT_LT(compact(*line).size() + 1, 24U * kMiB);
  const Json& chosen = (*line)["value"];
  // The 30 photos and the large one; the directory is left out, and files whose data does not fit
  // are still listed by name.
  ASSERT_EQ(chosen.size(), 31U);
  // 1 MiB takes 1,398,104 characters: fourteen fit into 20,971,520, the fifteenth would not.
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    SCOPED_TRACE(i);
    const bool large = i == 30;
    EXPECT_EQ(chosen[i]["name"], large ? "m-large.png" : (i < 10 ? "f0" : "f") + std::to_string(i) + ".jpg");
    // Fourteen pictures take 19,573,456 characters, which leaves 1,398,064 of the 20,971,520: 40
    // too few for the fifteenth, at index 14.
    if (large || i >= 14) {
      EXPECT_TRUE(chosen[i]["data"].is_null());
    } else {
      EXPECT_EQ(chosen[i]["data"], base64_of(std::string(kMiB, char('a' + i % 26))));
    }
  }
}

}  // namespace
}  // namespace morvel::services
