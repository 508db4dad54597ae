// The window and privacy channels: the window-active flag, the concealment and the privacy lock, the
// forwarding to the current front-end session only, and a broken session lock.
#include "bridge/window_events.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "records/session_lock.h"
#include "system/tests/fake_native_services.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

// Records each event as its name, a space and the compact JSON, so a test can compare exact text
// and order. `events` hands out a copy made under the mutex, which a later `emit` cannot change.
class Sink final : public EventSink {
 public:
  Result<void> emit(std::string_view event, const Json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::string(event) + " " + compact(payload));
    return {};
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class WindowEventsTest : public ::testing::Test {
 protected:
  // Built anew for every call around the fixture's own members; the directory callback captures
  // `this`, so the result must not outlive the fixture.
  PrivacyLockApp lock_app() {
    return PrivacyLockApp{
        .lock = lock,
        .data_directory = [this]() -> Result<std::filesystem::path> { return directory.path(); },
        .events = sink,
        .services = services};
  }
  void emit(std::string_view name, const Json& payload) {
    emit_window_event(lock_app(), bridge, sink, name, payload);
  }

  // Members are built top to bottom and destroyed in reverse: `io` has to stay above `services`,
  // which is constructed from it.
  fakes::TemporaryDirectory directory;
  boost::asio::io_context io;
  fakes::ScriptedNativeServices services{io};
  SessionLock lock;
  Guarded<Bridge> bridge;
  Sink sink;
};

// With an empty session id the call ends after storing the flag, so the sink stays empty.
TEST_F(WindowEventsTest, WithoutASessionOnlyTheFlagChanges) {
  emit(kWindowActiveChannel, Json(true));
  EXPECT_TRUE(window_active());
  emit(kWindowActiveChannel, Json(false));
  EXPECT_FALSE(window_active());
  emit(kWindowInteractionChannel, Json(nullptr));
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(WindowEventsTest, TheCurrentSessionHearsEachChannel) {
  (*bridge.lock("busy"))->session_id = "s-1";
  // The guard taken in the statement above is a temporary and is gone by now; `emit` takes the
  // same lock itself.
  emit(kWindowActiveChannel, Json(true));
  emit(kWindowInteractionChannel, Json(nullptr));
  EXPECT_EQ(
      sink.events(),
      (std::vector<std::string>{
          R"(native-event {"channel":"window-active","envelope":{"sessionId":"s-1","payload":true}})",
          R"(native-event {"channel":"window-interaction","envelope":{"sessionId":"s-1","payload":null}})"}));
}

TEST_F(WindowEventsTest, ConcealingEngagesThePrivacyLockAndMarksTheSession) {
  (*bridge.lock("busy"))->session_id = "s-1";
  emit(kRoomConcealChannel, Json(true));
  EXPECT_TRUE(privacy_locked(lock));
  EXPECT_TRUE(std::filesystem::exists(directory.path() / "session-privacy.lock"));
  EXPECT_TRUE((*bridge.lock("busy"))->concealed);
  // The lock state comes first because the privacy lock is engaged before the bridge is even
  // locked; it carries no session id.
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"(native-event {"channel":"privacy-lock-state","envelope":{"locked":true}})");
  EXPECT_EQ(events[1],
            R"(native-event {"channel":"room-conceal","envelope":{"sessionId":"s-1","payload":true}})");
}

TEST_F(WindowEventsTest, ConcealFalseUncoversWithoutLocking) {
  (*bridge.lock("busy"))->concealed = true;
  emit(kRoomConcealChannel, Json(false));
  EXPECT_FALSE(privacy_locked(lock));
  EXPECT_FALSE((*bridge.lock("busy"))->concealed);
}

// The inner block releases the guard before `emit` locks again. The flag still changes because it
// is stored before the lock is tried.
TEST_F(WindowEventsTest, ABrokenSessionLockDropsTheEventButKeepsTheFlag) {
  {
    auto held = bridge.lock("busy");
    (*held)->session_id = "s-1";
    held->poison();
  }
  emit(kWindowActiveChannel, Json(true));
  EXPECT_TRUE(window_active());
  EXPECT_TRUE(sink.events().empty());
  // The flag is not part of the fixture, so it is put back for the tests that follow.
  emit(kWindowActiveChannel, Json(false));
}

}  // namespace
}  // namespace morvel
