// The remembered window size: the restore arithmetic, the file's text, the debounced and immediate saves over
// the headless shell with stepped timers, and writers racing on the same file.
#include "shell/window_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "fake_delays.h"
#include "headless_shell.h"
#include "shell/tests/headless_fixture.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;

TEST(WindowStateRestore, SizesFromTheFileWithinTheMonitor) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<LogicalSize> monitor;
    double width, height;
  };
  const std::optional<LogicalSize> big = LogicalSize{1920, 1080};
  const std::vector<Case> cases = {
      {"too small", R"({"width":300,"height":200})", big, 460, 480},
      {"too large", R"({"width":5000,"height":5000})", LogicalSize{1440, 900}, 1440, 900},
      {"rounded half away", R"({"width":1000.4,"height":700.5})", big, 1000, 701},
      {"negative", R"({"width":-1,"height":700})", big, 960, 640},
      {"zero", R"({"width":1000,"height":0})", big, 960, 640},
      {"infinite", R"({"width":1e999,"height":700})", big, 960, 640},
      {"NaN", R"({"width":NaN,"height":700})", big, 960, 640},
      {"missing height", R"({"width":1000})", big, 960, 640},
      {"not a number", R"({"width":"1000","height":700})", big, 960, 640},
      {"not JSON", "width=1000", big, 960, 640},
      {"no file", std::nullopt, big, 960, 640},
      {"an array", "[800, 600]", big, 800, 600},
      {"extra keys", R"({"x":5,"width":800,"height":600})", big, 800, 600},
      {"no monitor", R"({"width":3000,"height":2000})", std::nullopt, 1920, 1080},
      {"a tiny monitor raises the bounds", R"({"width":3000,"height":2000})", LogicalSize{400, 300}, 460,
       480},
      {"scale 2: 2880 x 1800 physical", R"({"width":3000,"height":2000})",
       LogicalSize{2880 / 2.0, 1800 / 2.0}, 1440, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogicalSize size =
        restore_window_size(c.file ? std::optional<std::string_view>(*c.file) : std::nullopt, c.monitor);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
  }
}

TEST(WindowStateFile, TextIsCompactWithFloatingPointNumbers) {
  EXPECT_EQ(window_state_file_text(1000, 701), R"({"width":1000.0,"height":701.0})");
  EXPECT_EQ(window_state_file_text(960, 640), R"({"width":960.0,"height":640.0})");
}

std::vector<std::string> temporaries(const std::filesystem::path& directory) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".tmp") out.push_back(entry.path().filename().string());
  }
  return out;
}

TEST(WindowStateFile, WritesThroughItsOwnTemporaryFileCreatingTheDirectory) {
  fakes::TemporaryDirectory directory;
  const auto path = directory.path() / "nested" / "window-state.json";
  ASSERT_TRUE(write_window_state_file(path, 1000, 701));
  EXPECT_EQ(fakes::read_file(path), R"({"width":1000.0,"height":701.0})");
  EXPECT_TRUE(temporaries(path.parent_path()).empty());
}

// Racing writers (the debounced save and the save on closing) never leave a torn file or a stray temporary.
TEST(WindowStateFile, InterleavedWritersLeaveAFileThatAlwaysParses) {
  fakes::TemporaryDirectory directory;
  const auto path = directory.path() / "window-state.json";
  ASSERT_TRUE(write_window_state_file(path, 960, 640));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!parse_window_geometry(fakes::read_file(path))) ++torn;
    }
  });
  auto writer = [&](double base) {
    for (int i = 0; i < 500; ++i) (void)write_window_state_file(path, base + i, 700 + i);
  };
  std::thread debounced(writer, 1000);
  std::thread closing(writer, 2000);
  debounced.join();
  closing.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(parse_window_geometry(fakes::read_file(path)).has_value());
  EXPECT_TRUE(temporaries(directory.path()).empty());
}

class WindowStateSaveTest : public testing_shell::HeadlessShellFixture {
 protected:
  struct Write {
    milliseconds at;
    double width, height;
  };

  WindowStateContext context() {
    WindowStateContext out{
        .shell = shell,
        .state = state,
        .data_directory = [this]() -> Result<std::filesystem::path> { return directory.path(); },
        .delays = delays,
        .label = label};
    out.write = [this](const std::filesystem::path& path, double width, double height) -> Result<void> {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(path, directory.path() / "window-state.json");
      writes.push_back({delays.now(), width, height});
      return {};
    };
    return out;
  }
  void act(std::string name, std::optional<double> width = {}, std::optional<double> height = {}) {
    WindowAction action;
    action.action = std::move(name);
    action.width = width;
    action.height = height;
    ASSERT_TRUE(shell.run_on_main([&] { return shell.window_action(label, action); }));
  }
  std::vector<Write> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
  }

  fakes::TemporaryDirectory directory;
  std::string label = "main";
  fakes::FakeDelays delays;
  WindowState state;
  std::mutex mutex;
  std::vector<Write> writes;
};

TEST_F(WindowStateSaveTest, NothingIsSavedBeforeTracking) {
  schedule_window_state_save(context());
  save_window_state_now(context());
  delays.advance(milliseconds(1000));
  EXPECT_TRUE(taken().empty());
}

TEST_F(WindowStateSaveTest, ABurstOfResizesWritesOnceAboutSixHundredMillisecondsAfterTheFirst) {
  state.tracking = true;
  act("resize", 1000, 700);
  for (int i = 0; i < 20; ++i) {
    schedule_window_state_save(context());
    delays.advance(milliseconds(10));
  }
  delays.advance(milliseconds(1000));
  const auto written = taken();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].at, milliseconds(600));
  EXPECT_EQ(written[0].width, 1000);
  EXPECT_EQ(written[0].height, 700);
  EXPECT_FALSE(state.save_pending.load());
}

TEST_F(WindowStateSaveTest, ASingleResizeWritesAfterThreeHundredMilliseconds) {
  state.tracking = true;
  act("resize", 1100, 720);
  schedule_window_state_save(context());
  delays.advance(milliseconds(299));
  EXPECT_TRUE(taken().empty());
  delays.advance(milliseconds(1));
  ASSERT_EQ(taken().size(), 1u);
  EXPECT_EQ(taken()[0].width, 1100);
}

TEST_F(WindowStateSaveTest, TooNarrowOrMaximisedWindowsAreNotStoredAndClosingWritesTheLastStoredSize) {
  // A window without a minimum size, so it can be made too narrow.
  WindowSpec spec = testing_shell::window_spec("free");
  spec.min_size = {0, 0};
  ASSERT_TRUE(shell.run_on_main([&] { return shell.create_window(spec); }));
  label = "free";
  state.tracking = true;
  act("resize", 1000, 700);
  save_window_state_now(context());
  act("resize", 450, 700);
  save_window_state_now(context());
  act("resize", 1200, 800);
  act("maximize");
  save_window_state_now(context());
  const auto written = taken();
  ASSERT_EQ(written.size(), 3u);
  for (const Write& write : written) {
    EXPECT_EQ(write.width, 1000);
    EXPECT_EQ(write.height, 700);
  }
}

}  // namespace
}  // namespace morvel
