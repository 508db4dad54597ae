// A headless shell running its loop on a thread of its own, with a main window whose filter allows only the
// application scheme, for the shell's tests and benchmark.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "headless_shell.h"

namespace morvel::testing_shell {

inline constexpr std::string_view kTestPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-__MORVEL_STYLE_NONCE__'; connect-src 'none'";

inline bool app_url(std::string_view url) { return url.starts_with("morvel-app://"); }

inline WindowSpec window_spec(std::string label) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.page = "index.html";
  spec.title = "Ro Kalmet";
  spec.size = {960, 640};
  spec.min_size = {460, 480};
  spec.navigation_filter = app_url;
  return spec;
}

class HeadlessShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.set_capability({"main", "second"});
    shell.start();
    add_window("main");
  }
  void TearDown() override {
    shell.exit(0);
    shell.join();
  }
  void add_window(std::string label) {
    ASSERT_TRUE(shell.run_on_main([&] { return shell.create_window(window_spec(std::move(label))); }));
  }

  HeadlessShell shell{std::string(kTestPolicy)};
};

}  // namespace morvel::testing_shell
