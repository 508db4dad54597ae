/*
 * Checks the recurring pass that keeps the front end, the notifications and the background flag in
 * step with the stored rooms. A typical test builds one RoomStateTask, runs a first pass to get
 * its opening events out of the way, changes the records, the policy or the clock, and calls
 * pass() again. Results are read from three recorders: sink_ for events, shell_ for shell calls
 * and reports_ for the flag. The task remembers what it reported earlier, so a test keeps the same
 * object across its passes. The last two tests run coroutines, one for the background report and
 * one for the full loop.
 */
#include "bridge/room_state_task.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app_views.h"
#include "common/signals.h"
#include "room_task_fixture.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;

// The recording shell with notification cursors that stay, as the program's do.
class CursorShell final : public BridgeShell {
 public:
  // Calls other than the two cursor ones go on to the recorder, so tests can count them on shell_.
  // Only a reference is held, so the recorder has to outlive this object.
  explicit CursorShell(fakes::RecordingBridgeShell& calls) : calls_(calls) {}
  Result<void> start_room_tasks(std::string_view room) override { return calls_.start_room_tasks(room); }
  void stop_room_tasks(std::string_view room) override { calls_.stop_room_tasks(room); }
  void clear_settled_notifications(std::string_view room) override {
    calls_.clear_settled_notifications(room);
  }
  void clear_message_notification(std::optional<std::string> room,
                                  std::optional<std::string> message) override {
    calls_.clear_message_notification(std::move(room), std::move(message));
  }
  void start_notify_message_task(std::string room, std::string message) override {
    calls_.start_notify_message_task(std::move(room), std::move(message));
  }
  // nullopt means that no cursor was set for the room, which differs from a cursor at 0.
  std::optional<std::int64_t> notification_cursor(std::string_view room) override {
    // The full-loop test runs the task on a second thread, so the map is guarded.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = cursors_.find(std::string(room));
    return found == cursors_.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
  }
  // Takes whatever value it is given, even a lower one; that the cursor moves forward is up to the
  // task, and the scan test checks it.
  void set_notification_cursor(std::string_view room, std::int64_t arrival) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cursors_[std::string(room)] = arrival;
  }
  void update_tray(std::uint64_t unread) override { calls_.update_tray(unread); }
  void show_main_window() override { calls_.show_main_window(); }
  boost::asio::awaitable<Result<Json>> boot_session() override { return calls_.boot_session(); }
  Result<Json> sound_state() override { return calls_.sound_state(); }
  Result<Json> set_sound_enabled(bool on) override { return calls_.set_sound_enabled(on); }
  boost::asio::awaitable<Result<Json>> play_message_sound() override { return calls_.play_message_sound(); }
  boost::asio::awaitable<Result<Json>> notification_status() override { return calls_.notification_status(); }
  Result<void> open_diagnostics_window() override { return calls_.open_diagnostics_window(); }
  Result<void> copy_diagnostics() override { return calls_.copy_diagnostics(); }
  Result<void> start_window_drag() override { return calls_.start_window_drag(); }
  Result<bool> open_address(std::string_view url) override { return calls_.open_address(url); }
  Result<bool> reveal_file(const std::filesystem::path& path) override { return calls_.reveal_file(path); }

 private:
  fakes::RecordingBridgeShell& calls_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> cursors_;
};

class RoomStateTaskTest : public fakes::RoomTaskFixture {
 protected:
  // Copies the fixture's app field by field and swaps in the shell whose cursors stay. A field
  // left out here would not carry over from the fixture.
  BridgeApp state_app() {
    const BridgeApp base = app();
    return BridgeApp{.bridge = base.bridge,
                     .records = base.records,
                     .session_lock = base.session_lock,
                     .privacy = base.privacy,
                     .updates = base.updates,
                     .services = base.services,
                     .events = base.events,
                     .credentials = base.credentials,
                     .data_directory = base.data_directory,
                     .clock = base.clock,
                     .executor = base.executor,
                     .blocking = base.blocking,
                     .shell = cursor_shell_,
                     .emoji = base.emoji,
                     .emoji_fetch_permits = base.emoji_fetch_permits};
  }
  // Each call gives a task with no memory of earlier passes. The callback collects the background
  // flag in reports_ in place of a service request, and it captures the fixture, which must
  // outlive the task.
  RoomStateTask task() {
    return RoomStateTask(state_app(), {}, [this](bool enabled) { reports_.push_back(enabled); });
  }

  // Writes straight into the records without calling mark_room_changed, so a test that needs a
  // change signal has to send it itself. The room must already exist, as the find() result is used
  // directly.
  void set_extra(const std::string& room, std::string_view key, Json value) {
    auto locked = records_->lock(kRecordsBusy);
    (*locked)->rooms.find(room)->second.meta.extra[std::string(key)] = std::move(value);
  }
  // Removes the key and does not set it to false, so the room looks as it did before set_extra.
  void erase_extra(const std::string& room, std::string_view key) {
    auto locked = records_->lock(kRecordsBusy);
    (*locked)->rooms.find(room)->second.meta.extra.erase(std::string(key));
  }

  // The channels sent since the last call, a session channel as "channel@session".
  std::vector<std::string> channels() {
    // Reading leaves the sink as it is; a test that wants only newer events calls sink_.clear()
    // first. The polling in the full-loop test relies on this, since an event that came early is
    // still found.
    std::vector<std::string> out;
    for (const fakes::RecordingSink::Event& event : sink_.events()) {
      if (event.name != kNativeEvent) continue;
      std::string channel = event.payload["channel"].get<std::string>();
      const Json& envelope = event.payload["envelope"];
      // Tells session events from global ones: safety-state stays bare, while room-expired gets
      // the session id after the @.
      if (envelope.is_object() && envelope.contains("sessionId")) {
        channel += "@" + envelope["sessionId"].get<std::string>();
      }
      out.push_back(std::move(channel));
    }
    return out;
  }
  // Returns the whole envelope of the latest match, or a null value if there was none. For a
  // session channel the caller still has to step into "payload".
  Json last_payload(std::string_view channel) {
    Json found;
    for (const fakes::RecordingSink::Event& event : sink_.events()) {
      if (event.name == kNativeEvent && event.payload["channel"] == channel)
        found = event.payload["envelope"];
    }
    return found;
  }

  // shell_ belongs to the base class and is therefore built before this wrapper refers to it.
  CursorShell cursor_shell_{shell_};
  std::vector<bool> reports_;
};

TEST_F(RoomStateTaskTest, TheFirstPassSendsTheSafetyStateAndReportsTheBackgroundFlag) {
  // A room marked as left does not count towards background activity, so the first report is
  // false.
  set_extra(room_, "left", true);
  RoomStateTask state = task();
  state.pass();
  EXPECT_EQ(channels(), std::vector<std::string>{"safety-state"});
  EXPECT_TRUE(json_equal(last_payload("safety-state"), safety_state_view()));
  EXPECT_EQ(reports_, std::vector<bool>{false});
  sink_.clear();
  // Nothing has changed, so neither the safety state nor the flag is sent again.
  state.pass();
  EXPECT_TRUE(channels().empty());

  // A room accepted again counts at the next check, not before it; leaving the last one ends it.
  erase_extra(room_, "left");
  // The room counts again, but the clock has not moved since the last check, so the report list
  // stays at one entry.
  state.pass();
  EXPECT_EQ(reports_, std::vector<bool>{false});
  policy_.clock.advance(15s);
  state.pass();
  EXPECT_EQ(reports_, (std::vector<bool>{false, true}));
  // Another check falls due here but finds the same answer, and only a changed flag is reported.
  policy_.clock.advance(15s);
  state.pass();
  EXPECT_EQ(reports_, (std::vector<bool>{false, true}));
  set_extra(room_, "left", true);
  policy_.clock.advance(15s);
  state.pass();
  EXPECT_EQ(reports_, (std::vector<bool>{false, true, false}));
}

TEST_F(RoomStateTaskTest, TheNotificationScanTakesTheNewestHundredAfterTheCursor) {
  RoomStateTask state = task();
  // Runs before any message is stored here, so the scan below starts ahead of all 150.
  state.pass();
  for (int n = 1; n <= 150; ++n) store(room_, Json{{"id", id_of(n)}, {"from", "alice"}, {"text", "hi"}});
  mark_room_changed(room_, kChangedByRoomTasks);
  state.pass();
  std::vector<std::string> expected;
  // With 150 new messages and room for 100, the scan takes 51 to 150 and passes over the oldest
  // 50. They are expected oldest first.
  for (int n = 51; n <= 150; ++n) expected.push_back("notify_message " + room_ + " " + id_of(n));
  std::vector<std::string> notified;
  // Other shell calls are recorded in the same list, so the notification ones are picked out
  // before comparing.
  for (const std::string& call : shell_.calls()) {
    if (call.starts_with("notify_message")) notified.push_back(call);
  }
  EXPECT_EQ(notified, expected);
  std::optional<std::int64_t> cursor = cursor_shell_.notification_cursor(room_);
  {
    auto locked = records_->lock(kRecordsBusy);
    // Asks for a page of one, which holds the newest message.
    auto newest = load_message_page((*locked)->store, room_, 0, std::nullopt, 1);
    ASSERT_TRUE(newest.has_value() && newest->size() == 1);
    // The cursor ends at message 150, beyond the 50 that were passed over, so a later scan does
    // not come back to them.
    EXPECT_EQ(cursor, newest->back().arrival);
  }

  // Own, withdrawn and read messages raise nothing; a change from the front end publishes without a scan.
  store(room_, Json{{"id", id_of(151)}, {"from", "me"}, {"out", true}});
  store(room_, Json{{"id", id_of(152)}, {"from", "alice"}, {"withdrawn", true}});
  store(room_, Json{{"id", id_of(153)}, {"from", "alice"}, {"readAcked", true}});
  // The second argument tells who made the change: 0 stands for the front end here, and
  // kChangedByRoomTasks is what lets the next pass scan.
  mark_room_changed(room_, 0);
  sink_.clear();
  state.pass();
  // An unmoved cursor shows that no scan took place, although three newer messages were stored.
  EXPECT_EQ(cursor_shell_.notification_cursor(room_), cursor);
  const std::vector<std::string> published = channels();
  // Searched for and not compared as a full list, so other channels may be published in the same
  // pass.
  EXPECT_NE(std::find(published.begin(), published.end(), "saved-rooms-changed"), published.end());
  mark_room_changed(room_, kChangedByRoomTasks);
  state.pass();
  // The count stays at 100 while the cursor moves on: the scan did look at messages 151 to 153 and
  // found nothing to notify about.
  EXPECT_EQ(shell_.count("notify_message"), 100u);
  EXPECT_GT(*cursor_shell_.notification_cursor(room_), *cursor);
  // Four passes have run by now, so the settled notifications are not cleared in every one.
  EXPECT_EQ(shell_.count("clear_settled " + room_), 3u);
}

TEST_F(RoomStateTaskTest, ADisabledVersionEndsTheSessionAndStopsPublishing) {
  RoomStateTask state = task();
  state.pass();
  sink_.clear();
  policy_.state.version_allowed = false;
  state.pass();
  // The order matters: the open session is told first, then the unread count and the safety state
  // follow. The event still names the session, although the pass leaves session_id empty.
  EXPECT_EQ(channels(), (std::vector<std::string>{"room-disabled@" + std::string(kSession), "unread-state",
                                                  "safety-state"}));
  // The unread state is sent as empty, and the tray is set to 0 to match.
  const Json unread = last_payload("unread-state");
  EXPECT_EQ(unread["total"], 0);
  EXPECT_EQ(unread["rooms"], Json::array());
  // The two spaces are intended: neither a room nor a message is named in this call.
  EXPECT_EQ(shell_.count("clear_message  "), 1u);
  EXPECT_EQ(shell_.count("update_tray 0"), 1u);
  {
    // The scope releases the bridge lock before the records are locked below.
    auto bridge = bridge_.lock("busy");
    EXPECT_TRUE((*bridge)->session_id.empty());
    EXPECT_TRUE((*bridge)->room_id.empty());
  }
  EXPECT_TRUE((*records_->lock(kRecordsBusy))->current_room.empty());
  sink_.clear();
  // A change that would normally publish the saved rooms must stay silent while the version is
  // refused.
  mark_room_changed(room_, 0);
  state.pass();
  EXPECT_TRUE(channels().empty());
  policy_.state.version_allowed = true;
}

TEST_F(RoomStateTaskTest, TheOpenRoomExpiring) {
  RoomStateTask state = task();
  state.pass();
  sink_.clear();
  // One millisecond in the past. No change is marked and the clock does not move after the first
  // pass, so the expiry has to be found without waiting for the 15-second check.
  set_extra(room_, "expiresAt", policy_.clock.wall_ms() - 1);
  state.pass();
  EXPECT_EQ(channels(),
            (std::vector<std::string>{"room-expired@" + std::string(kSession), "saved-rooms-changed"}));
  // The room's tasks and its notifications end together with the session.
  EXPECT_EQ(shell_.count("stop_room_tasks " + room_), 1u);
  EXPECT_EQ(shell_.count("clear_message " + room_), 1u);
  EXPECT_TRUE((*bridge_.lock("busy"))->session_id.empty());
}

TEST_F(RoomStateTaskTest, AnExpiredMessageOfTheOpenRoomAndOfAnother) {
  const std::string other = add_room(2);
  RoomStateTask state = task();
  state.pass();
  sink_.clear();
  (*bridge_.lock("busy"))->delivery_states[id_of(1)] = Json::object();
  // Neither message is stored in this test; the entry under "deadlines" is enough to make it
  // expire.
  const Json past = Json{{"expiresAt", policy_.clock.wall_ms() - 1}};
  set_extra(room_, "deadlines", Json{{id_of(1), past}});
  set_extra(other, "deadlines", Json{{id_of(2), past}});
  state.pass();
  std::vector<std::string> sent = channels();
  std::vector<std::string> expected_open = {"room-message-expired@" + std::string(kSession),
                                            "saved-rooms-changed"};
  // The rooms are passed in id order.
  std::vector<std::string> expected =
      room_ < other ? expected_open : std::vector<std::string>{"saved-rooms-changed"};
  // Adds the part of the room with the higher id. If the open room sorts first the list is
  // room-message-expired, saved-rooms-changed, saved-rooms-changed; otherwise the first
  // saved-rooms-changed belongs to the other room.
  for (const std::string& channel :
       room_ < other ? std::vector<std::string>{"saved-rooms-changed"} : expected_open) {
    expected.push_back(channel);
  }
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(last_payload("room-message-expired")["payload"], (Json{{"messageId", id_of(1)}}));
  // The planted snapshot has to go along with its message.
  EXPECT_FALSE((*bridge_.lock("busy"))->delivery_states.contains(id_of(1)));
  EXPECT_EQ(shell_.count("clear_message " + room_ + " " + id_of(1)), 1u);
  // The other room gets no session event, but the notification of its message is still cleared.
  EXPECT_EQ(shell_.count("clear_message " + other + " " + id_of(2)), 1u);
  // A single expired message ends neither the room's tasks nor the session; that is kept for the
  // expiry of the room itself.
  EXPECT_EQ(shell_.count("stop_room_tasks"), 0u);
  EXPECT_FALSE((*bridge_.lock("busy"))->session_id.empty());
}

TEST_F(RoomStateTaskTest, ADeliveryPassFailingInItsSecondRoomStillPublishesTheFirst) {
  const std::string other = add_room(2);
  // Rooms are handled in id order, so min and max fix which one is done before the failure
  // whatever ids the fixture gave.
  const std::string first = std::min(room_, other);
  const std::string second = std::max(room_, other);
  RoomStateTask state = task();
  state.pass();
  sink_.clear();
  // Only the second room gets a stored row. SQLite fires the trigger below per deleted row, so the
  // first room's deadline, which has no row behind it, still goes through.
  store(second, Json{{"id", id_of(2)}, {"from", "alice"}, {"text", "hi"}});
  {
    auto locked = records_->lock(kRecordsBusy);
    ASSERT_TRUE(
        (*locked)->store.database().execute("CREATE TRIGGER keep BEFORE DELETE ON messages BEGIN SELECT "
                                            "RAISE(ABORT, 'kept'); END"));
  }
  const Json past = Json{{"expiresAt", policy_.clock.wall_ms() - 1}};
  set_extra(first, "deadlines", Json{{id_of(1), past}});
  set_extra(second, "deadlines", Json{{id_of(2), past}});
  // The first room is finished when the delete in the second aborts; its results must not be lost
  // with that error.
  state.pass();
  EXPECT_EQ(shell_.count("clear_message " + first + " " + id_of(1)), 1u);
  EXPECT_EQ(shell_.count("clear_message " + second), 0u);
  const std::vector<std::string> sent = channels();
  // Exactly one: the first room is published, and the failed second adds nothing.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "saved-rooms-changed"), 1);
}

TEST_F(RoomStateTaskTest, TheBackgroundReportIsOneRequestWhoseFailureIsIgnored) {
  // Replies are used up in the order they are queued, so the first report gets the failure and the
  // second the answer.
  services_.fail("原生服务已退出");
  services_.answer(Json(nullptr));
  bool done = false;
  // done turns true only if the first coroutine ended without an exception, that is, if it
  // swallowed the failure.
  boost::asio::co_spawn(io_, report_background_activity(services_, true),
                        [&](std::exception_ptr error) { done = error == nullptr; });
  boost::asio::co_spawn(io_, report_background_activity(services_, false), boost::asio::detached);
  io_.run_for(30s);
  EXPECT_TRUE(done);
  // Two reports give two requests, so the failed one was not tried again. The assertion also
  // guards the indexing below.
  ASSERT_EQ(services_.requests().size(), 2u);
  EXPECT_EQ(services_.requests()[0].command, "background-activity");
  EXPECT_EQ(compact(services_.requests()[0].payload), R"({"enabled":true})");
  EXPECT_EQ(compact(services_.requests()[1].payload), R"({"enabled":false})");
}

TEST_F(RoomStateTaskTest, TheTaskStartsTheEventTaskAndPassesEachPeriod) {
  set_extra(room_, "left", true);
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  std::atomic<bool> ended{false};
  // The short period keeps the real waiting low, because this test sleeps on the real clock.
  boost::asio::co_spawn(
      io, publish_room_changes(state_app(), RoomStateTiming{.period = 10ms, .job_interval = 15s}),
      boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  // Queued before the runner thread exists, so it is in place when the task makes its first
  // request.
  services_.answer(Json(nullptr));
  std::thread runner([&] { io.run_for(60s); });
  auto wait_for = [this](std::string_view channel) {
    // Polls for up to about 30 seconds, half of what the runner allows.
    for (int i = 0; i < 3000; ++i) {
      const std::vector<std::string> sent = channels();
      if (std::find(sent.begin(), sent.end(), channel) != sent.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Waits for the first pass to finish its opening work before the room is changed under it.
  EXPECT_TRUE(wait_for("safety-state"));
  // A left room holds its message events back, so the mark has to go before the message can be
  // announced.
  erase_extra(room_, "left");
  store(room_, Json{{"id", id_of(1)}, {"from", "alice"}, {"text", "hi"}});
  mark_room_changed(room_, 0);
  // This channel comes from the event task, so its arrival shows that publish_room_changes started
  // that one too.
  EXPECT_TRUE(wait_for("room-message@" + std::string(kSession)));
  boost::asio::post(io, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  // Joined before the checks end, since the handler and the posted emit refer to locals of this
  // test.
  runner.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace morvel
