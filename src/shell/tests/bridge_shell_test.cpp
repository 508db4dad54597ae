#include "shell/bridge_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/router.h"
#include "bridge/tests/router_fixture.h"
#include "headless_shell.h"

namespace morvel {
namespace {

constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'nonce-__MORVEL_STYLE_NONCE__'";

WindowSpec main_window() {
  WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.title = "Ro Kalmet";
  spec.navigation_filter = [](std::string_view url) { return url.starts_with("morvel-app://"); };
  return spec;
}

// The program's `legacy` command over a headless shell whose main window's page invokes it.
class LegacyCommandTest : public fakes::RouterFixture {
 protected:
  void SetUp() override {
    shell_.set_capability({"main"});
    shell_.set_invoke_handler(
        [this](CommandRequest& request) { return take_legacy_command(request, app()); });
    shell_.start();
    ASSERT_TRUE(shell_.run_on_main([&] { return shell_.create_window(main_window()); }));
    page_ = shell_.page("main");
    ASSERT_NE(page_, nullptr);
  }
  void TearDown() override {
    shell_.exit(0);
    shell_.join();
  }

  Result<Json> legacy(std::string channel, Json args) {
    Json request = Json::object();
    request["channel"] = std::move(channel);
    request["args"] = std::move(args);
    return page_->invoke(std::string(kLegacyCommand), std::move(request));
  }

  HeadlessShell shell_{std::string(kPolicy)};
  std::shared_ptr<HeadlessPage> page_;
};

TEST_F(LegacyCommandTest, AnswersWhatTheRouterAnswers) {
  EXPECT_EQ(legacy("room-state", Json::array({with_session(Json::object(), "made-up")})).error(),
            kSessionEndedReenter);
  policy_.state.usable = false;
  EXPECT_EQ(legacy("no-such-channel", Json::array()).error(), kSoftwareUnusable);
  policy_.state.usable = true;
  set_privacy_lock(true);
  EXPECT_EQ(legacy("room-state", Json::array({with_session()})).error(), kPrivacyLockedUnlock);
}

TEST_F(LegacyCommandTest, KeepsTheShellsArgumentErrors) {
  EXPECT_EQ(legacy("room-state", Json::object()).error(), invalid_argument_text(kLegacyCommand, "args"));
  EXPECT_EQ(page_->invoke(std::string(kLegacyCommand), Json{{"args", Json::array()}}).error(),
            invalid_argument_text(kLegacyCommand, "channel"));
}

// Emitting never waits for the main thread: a worker that holds `Bridge` emits while a main-thread handler
// waits for `Bridge`; the emit returns, the worker lets go, then the handler runs.
TEST(EmittingNeverWaits, AWorkerHoldingBridgeEmitsWhileTheMainThreadWaitsForIt) {
  HeadlessShell shell{std::string(kPolicy)};
  shell.start();
  ASSERT_TRUE(shell.run_on_main([&] { return shell.create_window(main_window()); }));
  Guarded<Bridge> bridge;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back(std::move(what));
  };
  std::atomic<bool> handler_started{false};
  std::atomic<bool> posted{true};
  std::thread worker([&] {
    {
      auto held = bridge.lock("busy");
      posted = shell
                   .post([&] {
                     handler_started = true;
                     auto locked = bridge.lock("busy");
                     note("handler");
                   })
                   .has_value();
      // Bounded wait until the main thread blocks on `Bridge`.
      for (int i = 0; i < 3000 && !handler_started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The main thread cannot run anything now: an emit that waited for it would never return.
      (void)emit_native_event(shell, "room-state", Json::object());
      note("emitted");
    }
    note("released");
  });
  worker.join();  // it returns only because the emit did not wait for the blocked main thread
  EXPECT_TRUE(posted);
  EXPECT_TRUE(handler_started);
  ASSERT_TRUE(shell.run_on_main([] { return Result<void>{}; }));
  shell.exit(0);
  shell.join();
  // The emit returned while the handler waited; the handler ran once the worker let go (the two last notes
  // may come in either order).
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "emitted");
  EXPECT_NE(std::find(order.begin(), order.end(), "handler"), order.end());
}

}  // namespace
}  // namespace morvel
