// The real program's window on the toolkit shell, under an Xvfb of the test's own, against the publisher
// double: the window's page channel answers `app_version`, `boot` answers, closing the window hides it and
// writes window-state.json, and Ctrl+Shift+D opens the diagnostics window with its title and a view. A
// screenshot of each window goes to the test artifacts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "control/update_release.h"
#include "desktop_process.h"
#include "morvel/json.h"
#include "publisher_sim.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
using testing_desktop::DesktopProcess;
namespace fs = std::filesystem;

// An Xvfb of the test's own (no TCP); its display name, or empty when it cannot start.
class Xvfb {
 public:
  explicit Xvfb(const fs::path& folder) {
    const fs::path display_file = folder / "xvfb.display";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(display_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(out, 3);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(display_file);
      std::string number;
      if (std::getline(in, number) && !number.empty()) {
        display_ = ":" + number;
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Asks `op` until `check` holds of its answer (bounded); the last answer.
template <class Check>
Json wait_for(DesktopProcess& program, const Json& op, Check check) {
  Json answer;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    answer = program.request(op);
    if (check(answer)) return answer;
    std::this_thread::sleep_for(100ms);
  }
  return answer;
}

const Json* window_of(const Json& state, std::string_view label) {
  if (!state.contains("ok") || !state["ok"].contains("windows")) return nullptr;
  for (const Json& window : state["ok"]["windows"]) {
    if (window.value("label", "") == label) return &window;
  }
  return nullptr;
}

TEST(DesktopWindow, ThePageAnswersCloseHidesAndDiagnosticsOpen) {
  fakes::TemporaryDirectory root;
  Xvfb xvfb(root.path());
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb cannot start here";
  fakes::PublisherSim sim;
  DesktopProcess program(root.path(),
                         {{"MORVEL_SHELL", ""},
                          {"DISPLAY", xvfb.display()},
                          {"GDK_BACKEND", "x11"},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
                          {"ASAN_OPTIONS", "detect_leaks=0"},
                          {"MORVEL_SERVICES_CONFIG", sim.services_config()}});
  ASSERT_TRUE(program.connect()) << program.standard_error();
  const fs::path artifacts = fs::path(MORVEL_TEST_ARTIFACTS) / "desktop-window";
  fs::create_directories(artifacts);

  // The page has loaded once the state says so; then it asks the program itself.
  const Json state = wait_for(program, Json{{"op", "state"}}, [](const Json& answer) {
    const Json* main = window_of(answer, "main");
    return main != nullptr && !main->value("loading", true);
  });
  ASSERT_NE(window_of(state, "main"), nullptr) << compact(state);
  // As the page sends it (the toolkit shell answers the eval op only once its page engine hook lands).
  const Json version = program.request(
      Json{{"op", "invoke"}, {"window", "main"}, {"command", "app_version"}, {"args", Json::object()}});
  const Json expected_version = Json{{"ok", std::string(kApplicationVersion)}};
  EXPECT_EQ(version.value("ok", Json()), expected_version) << compact(version);
  const Json booted = program.request(
      Json{{"op", "invoke"}, {"window", "main"}, {"command", "boot"}, {"args", Json::object()}});
  EXPECT_TRUE(booted["ok"]["ok"]["rooms"].is_array()) << compact(booted);
  const fs::path main_shot = artifacts / "main.png";
  EXPECT_TRUE(program.request(Json{{"op", "screenshot"}, {"window", "main"}, {"path", main_shot.string()}})
                  .contains("ok"));
  EXPECT_GT(fs::exists(main_shot) ? fs::file_size(main_shot) : 0, 0u);

  // The diagnostics window through its accelerator.
  const Json pressed = program.request(Json{{"op", "accelerator"}, {"keys", "CmdOrCtrl+Shift+D"}});
  EXPECT_TRUE(pressed.contains("ok")) << compact(pressed);
  const Json with_diagnostics = wait_for(program, Json{{"op", "state"}}, [](const Json& answer) {
    const Json* window = window_of(answer, "diagnostics");
    return window != nullptr && !window->value("loading", true);
  });
  const Json* diagnostics = window_of(with_diagnostics, "diagnostics");
  ASSERT_NE(diagnostics, nullptr) << compact(with_diagnostics);
  EXPECT_EQ(diagnostics->value("title", ""), "Ro Kalmet · 连接诊断");
  // Its view, as its page asks for it.
  const Json view = program.request(Json{{"op", "invoke"},
                                         {"window", "diagnostics"},
                                         {"command", "diagnostic_state"},
                                         {"args", Json::object()}});
  EXPECT_TRUE(view["ok"]["ok"].is_object()) << compact(view);
  const fs::path diagnostics_shot = artifacts / "diagnostics.png";
  EXPECT_TRUE(
      program
          .request(Json{{"op", "screenshot"}, {"window", "diagnostics"}, {"path", diagnostics_shot.string()}})
          .contains("ok"));

  // Closing hides the window (the program keeps running in the tray) and saves its size.
  EXPECT_TRUE(program.request(Json{{"op", "window"}, {"label", "main"}, {"action", "close"}}).contains("ok"));
  const Json hidden = wait_for(program, Json{{"op", "state"}}, [](const Json& answer) {
    const Json* main = window_of(answer, "main");
    return main != nullptr && !main->value("visible", true);
  });
  ASSERT_NE(window_of(hidden, "main"), nullptr) << compact(hidden);
  EXPECT_FALSE(window_of(hidden, "main")->value("visible", true));
  bool saved = false;
  for (const auto& entry : fs::recursive_directory_iterator(root.path() / "data")) {
    if (entry.path().filename() == "window-state.json") saved = true;
  }
  EXPECT_TRUE(saved);

  EXPECT_TRUE(program.request(Json{{"op", "quit"}}).contains("ok"));
  EXPECT_EQ(program.exited(60s), 0) << program.standard_error();
}

}  // namespace
}  // namespace morvel
