// The real program on the headless shell with its own services helper, driven through its control channel as
// the sticker panel drives it: a picture saved into the library of a started room is found again by a synonym
// once its tags are changed, and an import through the chooser (a folder in development builds) saves what it
// can and names what it could not.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "desktop_process.h"
#include "morvel/encoding.h"
#include "morvel/json.h"
#include "publisher_sim.h"
#include "records/tests/sticker_pictures.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

#ifdef MORVEL_DEVTOOL

using namespace std::chrono_literals;
using testing_desktop::DesktopProcess;

// Sets up a profile, a running program and an open room, then sends the sticker channels through
// that room's session. start() must succeed first, since it opens the session under the id that
// sticker_call later adds to each request. The test saves one picture, searches for it before and
// after a tag change, and then imports a folder, so its final count includes both the saved and
// the imported pictures. TearDown asks the program to quit and expects a clean exit.
constexpr std::string_view kSession = "7c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4e5";

class StickerPanel : public ::testing::Test {
 protected:
  ::testing::AssertionResult start() {
    // The profile is made before the program starts on the same root. A failure here returns while
    // program_ is still null, which TearDown takes as nothing to stop.
    const testing_desktop::ToolRun init =
        testing_desktop::run_in_profile(root_.path(), MORVEL_DEVTOOL, {"profile-init"});
    if (init.status != 0) return ::testing::AssertionFailure() << "profile-init: " << init.output;
    std::filesystem::create_directories(chosen_.path());
    // The chooser's folder is passed in the environment, so it is fixed at launch while its files
    // can be written later. In an AddressSanitizer build, detect_leaks=0 turns off the leak check
    // at exit, which could otherwise turn the status 0 expected by TearDown into a failure.
    program_ = std::make_unique<DesktopProcess>(
        root_.path(),
        std::map<std::string, std::string>{{"MORVEL_SERVICES_CONFIG", sim_.services_config()},
                                           {"MORVEL_CHOOSE_IMAGES_DIR", chosen_.path().string()},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}});
    if (!program_->connect(120s)) return ::testing::AssertionFailure() << program_->standard_error();
    const Json booted = program_->request(
        Json{{"op", "invoke"}, {"window", "main"}, {"command", "boot"}, {"args", Json::object()}});
    if (!booted.contains("ok")) return ::testing::AssertionFailure() << "boot: " << compact(booted);
    const testing_desktop::ToolRun code =
        testing_desktop::run_in_profile(root_.path(), MORVEL_DEVTOOL, {"room-code", "--mode", "internet"},
                                        {{"MORVEL_SERVICES_CONFIG", sim_.services_config()}});
    if (code.status != 0) return ::testing::AssertionFailure() << "room-code: " << code.output;
    // Asked repeatedly until the answer holds "ok", as an early request may be refused while the
    // program is still getting ready.
    const Json started =
        program_->legacy_until("room-start",
                               Json{{"sessionId", kSession},
                                    {"roomCode", code.output.substr(0, code.output.find('\n'))},
                                    {"alias", "me"}},
                               [](const Json& answer) { return answer.contains("ok"); });
    if (!started.contains("ok")) return ::testing::AssertionFailure() << "room-start: " << compact(started);
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    if (program_ == nullptr) return;
    EXPECT_TRUE(program_->request(Json{{"op", "quit"}}).contains("ok"));
    EXPECT_EQ(program_->exited(90s), 0) << program_->standard_error();
  }

  // Takes the argument by value because it adds the session id to it; the argument must be a JSON
  // object, as a string key cannot be set on an array or a number.
  Json sticker_call(std::string_view channel, Json argument) {
    argument["sessionId"] = kSession;
    return program_->legacy(channel, std::move(argument));
  }
  // Gives the ids in the order the program answers them. An error answer has no "ok" and so yields
  // an empty list, just as a query without matches does.
  std::vector<std::string> listed(std::string_view query) {
    const Json answer = sticker_call("stickers-list", Json{{"query", query}});
    std::vector<std::string> ids;
    for (const Json& entry : answer.value("ok", Json::array())) ids.push_back(entry.value("id", ""));
    return ids;
  }

  // Members are destroyed in reverse order, so the program goes before the two directories and the
  // publisher double it was started with.
  fakes::PublisherSim sim_;
  fakes::TemporaryDirectory root_;
  fakes::TemporaryDirectory chosen_;
  std::unique_ptr<DesktopProcess> program_;
};

TEST_F(StickerPanel, ASavedPictureIsFoundBySynonymAfterItsTagsChangeAndAnImportReportsEachFile) {
  ASSERT_TRUE(start());
  const Json saved = sticker_call(
      "stickers-save-image",
      Json{{"image", Json{{"name", "猫"}, {"type", "image/png"}, {"data", fakes::png_base64(64, 48, 1)}}}});
  ASSERT_TRUE(saved.contains("ok")) << compact(saved) << program_->standard_error();
  const std::string id = saved["ok"]["id"].get<std::string>();
  EXPECT_EQ(saved["ok"]["favorite"], true);
  EXPECT_EQ(saved["ok"]["sticker"]["mime"], "image/png");
  // The baseline for the search below: with only its name the picture does not match this query,
  // so the later hit comes from the new tags, whose text differs from the query.
  EXPECT_EQ(listed("收到"), std::vector<std::string>{});
  const Json updated = sticker_call("stickers-update", Json{{"id", id}, {"tags", "好的"}});
  ASSERT_TRUE(updated.contains("ok")) << compact(updated);
  EXPECT_EQ(listed("收到"), std::vector<std::string>{id});
  // The id is a number where a string is expected, so the call is refused and the saved picture
  // stays in the library for the count at the end.
  EXPECT_EQ(sticker_call("stickers-delete", Json{{"id", 5}}), (Json{{"error", "表情标识无效"}}));

  // The chooser's folder: a PNG to normalise, a GIF kept as it is, and a file that is no picture.
  std::ofstream(chosen_.path() / "a.png", std::ios::binary)
      << fakes::png_of(fakes::pattern_pixels(700, 300, 2));
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before the import reads them.
  std::ofstream(chosen_.path() / "b.gif", std::ios::binary) << fakes::gif_of(120, 80, 2);
  std::ofstream(chosen_.path() / "c.txt", std::ios::binary) << "no picture";
  // No path is sent: the files come from the folder named in the program's environment.
  const Json imported = sticker_call("stickers-import", Json::object());
  // One unreadable file does not stop the import: of three files two are added, and the third
  // leaves one error text.
  EXPECT_EQ(imported, (Json{{"ok", Json{{"added", 2}, {"errors", Json::array({"图片内容无效"})}}}}))
      << program_->standard_error();
  const Json all = sticker_call("stickers-list", Json{{"tab", "all"}});
  // One picture saved directly plus two imported makes three.
  ASSERT_EQ(all.value("ok", Json::array()).size(), 3u) << compact(all).substr(0, 300);
  // Of the source widths 64, 700 and 120, only the 700 of a.png is above this limit.
  EXPECT_LE(all["ok"][0]["sticker"]["width"].get<int>(), 512);
}

#else
// Without MORVEL_DEVTOOL the fixture class is not compiled, so a plain TEST keeps the same name
// and reports itself as skipped.
TEST(StickerPanel, ASavedPictureIsFoundBySynonymAfterItsTagsChangeAndAnImportReportsEachFile) {
  GTEST_SKIP() << "the profile tool is built in development builds only";
}
#endif

}  // namespace
}  // namespace morvel
