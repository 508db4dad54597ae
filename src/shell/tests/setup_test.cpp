// The set-up hook and its handlers over the headless shell: the navigation filter, the privacy marker, the
// window restored and the models installed, window, run, tray and menu events, the helper's events, and
// invitation links from outside.
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/window_events.h"
#include "control/policy.h"
#include "fake_delays.h"
#include "headless_shell.h"
#include "records/session_lock.h"
#include "shell/app_config.h"
#include "shell/native_events.h"
#include "shell/tests/headless_fixture.h"
#include "shell/tray.h"
#include "shell_fixture.h"
#include "system/tests/fake_helper_fixture.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;

TEST(IsAppUrl, OnlyTheFrontEndsOwnSchemes) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"morvel-app://localhost/index.html", true},
      {"MORVEL-APP://localhost/index.html", true},
      {"asset://x", true},
      {"https://example.org", false},
      {"http://localhost", false},
      {"http://localhost/index.html", false},
      {"javascript:x", false},
      {"data:text/html,x", false},
      {"file:///etc/passwd", false},
      {"morvel-app-evil://x", false},
      {"", false},
      {"://x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_app_url(c.url), c.allowed);
  }
}

// Puts a DesktopShell over a headless shell whose loop runs apart from the test's own thread.
// Tests therefore go through `run_on_main` for actions on the shell, then `settle()` before
// looking at the recorded events. The program's side tasks are replaced by notes, so a test can
// see which ran and when.
class SetupTest : public fakes::ShellFixture {
 protected:
  // Made at first use, so a test can change the options before; its handlers are registered once.
  DesktopShell& desktop() {
    if (!desktop_) {
      auto delays = std::make_unique<fakes::FakeDelays>();
      // Kept before the move hands ownership to the DesktopShell, so that tests can still count
      // pending delays. The pointer is null until `desktop()` has been called once.
      delays_ = delays.get();
      // `options()` is evaluated here, once. `launch_urls_` is copied at this moment and must be
      // set earlier, whereas `data_directory_` is looked up through a lambda and may be replaced
      // until the hook asks for it.
      desktop_ = std::make_unique<DesktopShell>(shell_, app(), options(), std::move(delays));
      desktop_->register_handlers();
    }
    return *desktop_;
  }
  // The loop must be stopped and joined before the members go, because its handlers use
  // `desktop_`, the sink and the notes. This body runs before any member is destroyed. A test that
  // never started the loop has nothing to join.
  ~SetupTest() override {
    if (started_) {
      shell_.exit(0);
      shell_.join();
    }
  }

  SetupOptions options() {
    return SetupOptions{
        .data_directory = [this]() -> Result<std::filesystem::path> { return data_directory_(); },
        .native = nullptr,
        .tray_png = tray_icon_png(),
        .nudge_route_tasks = [this] { note("nudge"); },
        .open_diagnostics_window = [this]() -> Result<void> {
          note("diagnostics");
          return {};
        },
        .run_control_task =
            [this](const ShellApp&, std::filesystem::path cache) {
              // Only the file name is noted, since the directory is a fresh temporary one and
              // differs from run to run.
              note("control " + cache.filename().string());
            },
        .prefetch_card_art = [this](const ShellApp&) { note("prefetch"); },
        .publish_room_changes = [this](const ShellApp&) { note("publish"); },
        .now_ms = [this] { return clock_.wall_ms(); },
        .own_pid = 31337,
        .launch_urls = launch_urls_,
    };
  }
  // Adds the number of events recorded so far, which fixes the call's place among them: "nudge @3"
  // means that three events had been recorded when the nudge came. The lock is needed because
  // notes are written from the loop and read by the test's thread.
  void note(std::string what) {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    notes_.push_back(std::move(what) + " @" + std::to_string(sink_.events().size()));
  }
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    return notes_;
  }
  // Only names the path. A test that wants files in place before the hook runs has to create the
  // directory itself.
  std::filesystem::path data() { return directory_.path() / "data"; }

  // Starts the loop and runs the hook on it.
  Result<void> start() {
    (void)desktop();
    shell_.start();
    // Set before the hook runs, so that the destructor stops the loop even when the hook fails.
    started_ = true;
    return shell_.run_on_main([&] { return desktop_->setup_app(); });
  }
  // Performs one window action as the user would and waits for its consequences. `x` and `y`
  // matter for moves only. A failed assertion in here ends this helper, not the calling test.
  void act(std::string_view label, std::string name, std::optional<double> x = {},
           std::optional<double> y = {}) {
    WindowAction action;
    action.action = std::move(name);
    action.x = x;
    action.y = y;
    ASSERT_TRUE(shell_.run_on_main([&] { return shell_.window_action(label, action); }));
    shell_.settle();
  }
  // A failed query also reads as hidden, so a test that expects a hidden window does well to check
  // that the window still exists, as the closing test does.
  bool visible() {
    return shell_.run_on_main([&] { return shell_.is_visible("main"); }).value_or(false);
  }
  // The session channels that reached the front end: "channel payload" in order.
  std::vector<std::string> session_channels() {
    std::vector<std::string> out;
    for (const auto& event : sink_.events()) {
      // Session events carry an object with a `sessionId` as their envelope. Global channels such
      // as "invitation-open" carry a bare string there, which the object check keeps out.
      if (event.name == kNativeEvent && event.payload.contains("envelope") &&
          event.payload["envelope"].is_object() && event.payload["envelope"].contains("sessionId")) {
        out.push_back(event.payload["channel"].get<std::string>() + " " +
                      compact(event.payload["envelope"]["payload"]));
      }
    }
    return out;
  }
  // The counterpart for channels that need no session: the envelope itself is the string that was
  // sent, so it is returned without further unpacking. Calling this for a channel with object
  // envelopes would throw.
  std::vector<std::string> global_channel(std::string_view channel) {
    std::vector<std::string> out;
    for (const auto& event : sink_.events()) {
      if (event.name == kNativeEvent && event.payload.contains("channel") &&
          event.payload["channel"] == channel) {
        out.push_back(event.payload["envelope"].get<std::string>());
      }
    }
    return out;
  }
  // Window and conceal events are sent to the front end under a session, so tests that expect them
  // call this first. The lock is held by a temporary and released at the end of the statement.
  void open_session() { (*bridge_.lock("busy"))->session_id = "session-1"; }

  // Declared before `desktop_`, which refers to it, so that it is destroyed after it.
  HeadlessShell shell_{std::string(testing_shell::kTestPolicy)};
  fakes::FakeDelays* delays_ = nullptr;
  std::unique_ptr<DesktopShell> desktop_;
  std::vector<std::string> launch_urls_;
  std::function<Result<std::filesystem::path>()> data_directory_ = [this]() -> Result<std::filesystem::path> {
    return data();
  };
  // True while the loop still has to be stopped by the destructor. A test that joins the loop
  // itself must set it back to false.
  bool started_ = false;
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
};

TEST_F(SetupTest, TheHookRestoresTheWindowInstallsTheModelsAndStartsTheTasksInOrder) {
  std::filesystem::create_directories(data());
  // Fractional sizes show the rounding to whole pixels: 1000.4 becomes 1000 and 700.5 becomes 701.
  std::ofstream(data() / "window-state.json") << R"({"width":1000.4,"height":700.5})";
  ASSERT_TRUE(start());
  // No marker file was written, so this is also the check that a missing marker leaves the session
  // unlocked.
  EXPECT_FALSE(privacy_locked(session_lock_));
  EXPECT_TRUE(visible());
  auto size = shell_.run_on_main([&] { return shell_.inner_size("main"); });
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1000u);
  EXPECT_EQ(size->height, 701u);
  EXPECT_TRUE(desktop().window_state().tracking.load());
  EXPECT_EQ(shell_.menu_bar().size(), 4u);
  ASSERT_TRUE(shell_.tray());
  EXPECT_EQ(shell_.tray()->id, "morvel-menu");
  EXPECT_EQ(shell_.tray()->icon.width, 36u);
  // "@0" on all three shows that the tasks were started before a single event had been recorded,
  // and the vector fixes their order.
  EXPECT_EQ(notes(), (std::vector<std::string>{"control control.json @0", "prefetch @0", "publish @0"}));
  // The main window's page may listen (the capability is set).
  EXPECT_TRUE(shell_.page("main")->listen("window-active"));
  // A navigation away from the front end is refused.
  EXPECT_FALSE(shell_.page("main")->navigate("https://example.org"));
}

TEST_F(SetupTest, AMissingMarkerUnlocksAndAMarkerFileLocks) {
  std::filesystem::create_directories(data());
  // Written before `start()`, because the hook reads the marker while it runs. The case without a
  // marker is covered by the test above.
  std::ofstream(data() / "session-privacy.lock") << "locked\n";
  ASSERT_TRUE(start());
  EXPECT_TRUE(privacy_locked(session_lock_));
}

TEST_F(SetupTest, AMarkerThatCannotBeInspectedLocks) {
  // A regular file stands where a directory is needed, so looking up the marker below it fails
  // with an error instead of finding nothing. Such an error must count as locked, or an unreadable
  // marker would expose the rooms.
  std::ofstream(directory_.path() / "plain") << "x";
  data_directory_ = [this]() -> Result<std::filesystem::path> {
    return directory_.path() / "plain" / "data";
  };
  Result<void> setup = start();
  // The data directory below a regular file cannot be made either, so the hook fails later on.
  EXPECT_FALSE(setup);
  EXPECT_TRUE(privacy_locked(session_lock_));
}

TEST_F(SetupTest, WithoutADataDirectoryTheHookFails) {
  data_directory_ = []() -> Result<std::filesystem::path> { return err_text(""); };
  Result<void> setup = start();
  ASSERT_FALSE(setup);
  // The message is the one about reading the lock state, so the failure surfaces at the marker
  // check.
  EXPECT_EQ(setup.error(), "无法读取锁定状态");
}

TEST_F(SetupTest, ABrokenIconFailsTheHook) {
  shell_.exit(0);
  auto delays = std::make_unique<fakes::FakeDelays>();
  SetupOptions broken = options();
  // Forty bytes hold the PNG signature (8) and the header chunk (25) and then break off in the
  // next chunk, so the data looks like a PNG at first but cannot be decoded.
  broken.tray_png = tray_icon_png().first(40);
  // A shell and a DesktopShell of the test's own, because the fixture's `options()` always carry
  // the intact icon. The fixture's destructor knows nothing of this loop, hence the explicit exit
  // and join below.
  HeadlessShell other{std::string(testing_shell::kTestPolicy)};
  DesktopShell desktop(other, app(), broken, std::move(delays));
  other.start();
  EXPECT_FALSE(other.run_on_main([&] { return desktop.setup_app(); }));
  other.exit(0);
  other.join();
}

TEST_F(SetupTest, ClosingHidesSavesAndTellsTheFrontEnd) {
  ASSERT_TRUE(start());
  open_session();
  act("main", "close");
  // Closing the main window only hides it: the window still exists, which is what lets the tray
  // bring it back.
  EXPECT_TRUE(shell_.has_window("main"));
  EXPECT_FALSE(visible());
  // No state file existed before, so this is the size the window started with, written at the
  // close without waiting for a delayed save.
  EXPECT_EQ(fakes::read_file(data() / "window-state.json"), R"({"width":960.0,"height":640.0})");
  EXPECT_EQ(session_channels(), (std::vector<std::string>{"window-active false"}));
  EXPECT_FALSE(window_active());
  // The tray's "open" brings it back.
  ASSERT_TRUE(shell_.run_on_main([&] { return shell_.tray_menu_event("tray-open"); }));
  shell_.settle();
  EXPECT_TRUE(visible());
}

TEST_F(SetupTest, FocusNudgesTheRouteTasksBeforeTheFrontEndHears) {
  ASSERT_TRUE(start());
  open_session();
  // Takes the focus away first, so that the following focus is a real change.
  act("main", "blur");
  // The count before the focus is the number the nudge must carry. With 2 events so far, "nudge
  // @2" proves that it ran first; had the front end been told before it, the note would read
  // "nudge @3".
  const std::size_t before = sink_.events().size();
  act("main", "focus");
  const auto channels = session_channels();
  ASSERT_FALSE(channels.empty());
  EXPECT_EQ(channels.back(), "window-active true");
  const auto noted = notes();
  ASSERT_FALSE(noted.empty());
  EXPECT_EQ(noted.back(), "nudge @" + std::to_string(before));
  EXPECT_TRUE(window_active());
}

TEST_F(SetupTest, AMoveReachesTheFrontEndOnlyWithTheButtonHeld) {
  ASSERT_TRUE(start());
  open_session();
  // With the button up, a move is not a drag by the user and nothing is sent. The same action
  // after `set_pointer(true)` yields exactly one event.
  act("main", "move", 10, 10);
  EXPECT_TRUE(session_channels().empty());
  ASSERT_TRUE(shell_.run_on_main([&] { return shell_.set_pointer(true); }));
  act("main", "move", 20, 20);
  EXPECT_EQ(session_channels(), (std::vector<std::string>{"window-interaction null"}));
}

TEST_F(SetupTest, EventsOfOtherWindowsAreIgnored) {
  ASSERT_TRUE(start());
  open_session();
  // Lets work left over from the start finish first, so that the generation read below changes
  // only if the other window's events are wrongly taken for the main window's.
  shell_.settle();
  // The restored size's own resize scheduled a save already.
  const std::uint64_t generation = desktop().window_state().save_generation.load();
  ASSERT_TRUE(
      shell_.run_on_main([&] { return shell_.create_window(testing_shell::window_spec("diagnostics")); }));
  act("diagnostics", "focus");
  act("diagnostics", "close");
  // Unlike the main window, this one really goes away when closed.
  EXPECT_FALSE(shell_.has_window("diagnostics"));
  EXPECT_TRUE(session_channels().empty());
  EXPECT_EQ(desktop().window_state().save_generation.load(), generation);
}

TEST_F(SetupTest, OpenedLinksAreHandledInOrderThenTheWindowShowsWithRetry) {
  ASSERT_TRUE(start());
  const std::string first = fakes::lasting_room_code(1), second = fakes::lasting_room_code(2);
  // One event with both accepted forms, a full link and a bare code.
  RunEvent opened{RunEventKind::Opened, {"morvel://join/#" + first, second}};
  shell_.settle();
  // Baselines instead of fixed numbers, since the start itself may already have scheduled delays
  // or activated the window.
  const std::size_t pending = delays_->pending();
  const std::uint64_t counter = desktop().activation_state().counter.load();
  ASSERT_TRUE(shell_.run_on_main([&] { return shell_.run_event(opened); }));
  shell_.settle();
  EXPECT_EQ(global_channel("invitation-open"), (std::vector<std::string>{first, second}));
  // Both codes were announced, but only one can be pending, and the later one replaces the
  // earlier.
  EXPECT_EQ(take_pending_invitation().value(), second);
  // Two links in one event show the window once, not once per link.
  EXPECT_EQ(desktop().activation_state().counter.load(), counter + 1);
  EXPECT_EQ(delays_->pending(), pending + 1);  // the retry check
}

TEST_F(SetupTest, TheFirstLaunchsLinksAreOpenedOnceTheHookHasRun) {
  (void)take_pending_invitation().value();
  const std::string code = fakes::lasting_room_code(5);
  // Must come before the first `desktop()` call, which copies the list into the options.
  launch_urls_ = {"morvel://join/#" + code};
  (void)desktop();
  shell_.start();
  started_ = true;
  // Checked on the main thread right after the hook: nothing was opened during it.
  bool opened_during_hook = true;
  // `start()` is not used here because the check has to happen in the same turn of the loop as the
  // hook. Work that the hook only queued cannot have run yet, so an event seen here would mean
  // that the link was opened inside the hook. The flag starts as true, so the test also fails if
  // this never runs.
  ASSERT_TRUE(shell_.run_on_main([&]() -> Result<void> {
    Result<void> setup = desktop().setup_app();
    opened_during_hook = !global_channel("invitation-open").empty();
    return setup;
  }));
  EXPECT_FALSE(opened_during_hook);
  shell_.settle();
  EXPECT_EQ(global_channel("invitation-open"), (std::vector<std::string>{code}));
  EXPECT_EQ(take_pending_invitation().value(), code);
}

TEST_F(SetupTest, TheTrayShowsOnALeftReleaseOnly) {
  ASSERT_TRUE(start());
  shell_.settle();
  const std::size_t pending = delays_->pending();
  const std::uint64_t counter = desktop().activation_state().counter.load();
  // None of these may activate the window. A click's press comes before its release, so reacting
  // to both would activate it twice.
  for (TrayClick click : {TrayClick::LeftDown, TrayClick::RightUp, TrayClick::Double}) {
    ASSERT_TRUE(shell_.run_on_main([&] { return shell_.tray_click(click); }));
  }
  shell_.settle();
  EXPECT_EQ(desktop().activation_state().counter.load(), counter);
  ASSERT_TRUE(shell_.run_on_main([&] { return shell_.tray_click(TrayClick::LeftUp); }));
  shell_.settle();
  EXPECT_EQ(desktop().activation_state().counter.load(), counter + 1);
  EXPECT_EQ(delays_->pending(), pending + 1);
}

TEST_F(SetupTest, QuittingFromTheTraySavesThenExitsWithZero) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(shell_.run_on_main([&] { return shell_.tray_menu_event("tray-quit"); }));
  EXPECT_EQ(shell_.join(), 0);
  // The loop has already been joined above, so the destructor must not do it again.
  started_ = false;
  EXPECT_EQ(shell_.exit_status(), 0);
  EXPECT_EQ(fakes::read_file(data() / "window-state.json"), R"({"width":960.0,"height":640.0})");
}

TEST_F(SetupTest, TheDiagnosticsMenuItemOpensTheDiagnosticsWindow) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(shell_.run_on_main([&] { return shell_.menu_event("diagnostics"); }));
  const auto noted = notes();
  // Three notes come from the tasks the hook started, and the fourth from the menu item.
  ASSERT_EQ(noted.size(), 4u);
  EXPECT_TRUE(noted.back().starts_with("diagnostics"));
}

// ---- the helper's events ----

TEST_F(SetupTest, SleepConcealsLocksAndClosesTheUsageGate) {
  ASSERT_TRUE(start());
  open_session();
  // The fixture's policy keeps the gate open, which is checked first so that the closed gate below
  // can only come from the sleep event.
  ASSERT_TRUE(usage_confirmed_recently());
  desktop().native_event_handler()(Json{{"event", "system-sleep"}});
  EXPECT_TRUE(privacy_locked(session_lock_));
  EXPECT_TRUE((*bridge_.lock("busy"))->concealed);
  EXPECT_FALSE(usage_confirmed_recently());
  // Searches instead of comparing the whole list, because only the presence of the conceal event
  // matters here.
  const auto channels = session_channels();
  EXPECT_NE(std::find(channels.begin(), channels.end(), "room-conceal true"), channels.end());
  ASSERT_FALSE(sink_.events().empty());
  // The raw event is passed on last, so the front end has been told to conceal before it learns of
  // the sleep.
  EXPECT_EQ(sink_.events().back().name, "native-service-event");
  EXPECT_EQ(sink_.events().back().payload, (Json{{"event", "system-sleep"}}));
}

// The helper's events as the program wires them: the scripted helper program writes them before it answers
// the request that asked for them, so they have all been handled when the answer arrives.
class HelperEventsTest : public SetupTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start());
    // Installed only after the hook has succeeded. The events come from this class's own helper,
    // not from the scripted services of the base fixture.
    helper_.services->set_event_handler(desktop().native_event_handler());
  }
  // Scripts the helper (once per test: a running helper keeps the script it started with): each command
  // writes its events, then answers.
  void script(std::vector<std::pair<std::string, std::vector<Json>>> commands) {
    // Builds one list of steps per command. For "lock" with a single event this gives {"lock":
    // [{"write": {"event": "screen-locked"}}, {"reply": {}}]}. The reply must stay last, since
    // `deliver()` takes the answer as the sign that the events were handled.
    Json script = Json::object();
    for (auto& [command, events] : commands) {
      Json steps = Json::array();
      for (Json& event : events) steps.push_back(Json{{"write", std::move(event)}});
      steps.push_back(Json{{"reply", Json::object()}});
      script[command] = std::move(steps);
    }
    helper_.script(std::move(script));
  }
  void deliver(std::string command) {
    ASSERT_TRUE(helper_.run(helper_.request(std::move(command))).has_value());
    // The answer proves that the handler has run, but what it set off on the shell's loop may
    // still be under way.
    shell_.settle();
  }
  std::vector<Json> saved_room_opens() {
    std::vector<Json> out;
    for (const auto& event : sink_.events()) {
      if (event.name == kNativeEvent && event.payload["channel"] == "saved-room-open") {
        out.push_back(event.payload["envelope"]);
      }
    }
    return out;
  }
  static Json click(std::string room, std::string message) {
    return Json{
        {"event", "notification-activate"}, {"room", std::move(room)}, {"messageId", std::move(message)}};
  }

  // As a member of the derived class it is destroyed before the base destructor stops the loop, so
  // the shell and the sink that its handler uses are still there.
  fakes::FakeHelper helper_;
};

TEST_F(HelperEventsTest, ClicksShowTheWindowAndRecordValidActivations) {
  (void)take_pending_activation();
  // Hidden first, so that a visible window afterwards can only be the work of a click.
  act("main", "close");
  ASSERT_FALSE(visible());
  // Exactly at the limits: 128 characters for the room and 64 for the message are still accepted.
  // The invalid set goes one beyond each (129 and 65) and adds an empty message id.
  const Json valid = click(std::string(128, 'r'), std::string(64, 'm'));
  script({{"invalid",
           {click(std::string(129, 'r'), "message-1"), click("room-1", ""),
            click("room-1", std::string(65, 'm'))}},
          {"valid", {valid, valid}}});
  deliver("invalid");
  // An invalid click still shows the window; it merely names no room to open.
  EXPECT_TRUE(visible());
  EXPECT_TRUE(saved_room_opens().empty());
  EXPECT_EQ(take_pending_activation().value(), std::nullopt);

  deliver("valid");
  const std::vector<Json> opens = saved_room_opens();
  ASSERT_EQ(opens.size(), 2u);
  for (const Json& open : opens) {
    EXPECT_EQ(open.size(), 3u);
    EXPECT_EQ(open["id"], std::string(128, 'r'));
    EXPECT_EQ(open["messageId"], std::string(64, 'm'));
    EXPECT_EQ(open["activationId"].get<std::string>().size(), 16u);
  }
  // The same click delivered twice gets two different ids, so the front end can tell a second
  // click from a repeat of the first.
  EXPECT_NE(opens[0]["activationId"], opens[1]["activationId"]);
  // Only the latest activation stays pending.
  EXPECT_EQ(take_pending_activation().value(), std::optional<Json>(opens[1]));
  // Every click also reaches the front end as it came.
  std::size_t passed_on = 0;
  for (const auto& event : sink_.events()) passed_on += event.name == "native-service-event" ? 1 : 0;
  // Three invalid clicks and two valid ones: validity decides about the activation, not about
  // passing the event on.
  EXPECT_EQ(passed_on, 5u);
}

TEST_F(HelperEventsTest, ALockedScreenWithoutARoomLocksWithoutASessionEvent) {
  ASSERT_FALSE(privacy_locked(session_lock_));
  // No session was opened, so there is nobody to send a conceal event to, yet the privacy lock
  // must be set all the same.
  script({{"lock", {Json{{"event", "screen-locked"}}}}});
  deliver("lock");
  EXPECT_TRUE(privacy_locked(session_lock_));
  EXPECT_TRUE(session_channels().empty());
}

TEST_F(HelperEventsTest, SleepClearsTheUsageGate) {
  ASSERT_TRUE(usage_confirmed_recently());
  script({{"sleep", {Json{{"event", "system-sleep"}}}}});
  deliver("sleep");
  EXPECT_FALSE(usage_confirmed_recently());
}

TEST_F(HelperEventsTest, AHelperThatExitsFailsEveryWaitingRequestAtOnce) {
  helper_.script(
      Json{{"hold", Json::array({Json{{"hold", true}}})}, {"quit", Json::array({Json{{"exit", 0}}})}});
  std::vector<std::future<Result<Json>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(helper_.start(helper_.request("hold")));
  // Waits until the helper has really received all three requests. Otherwise it could exit first,
  // and the test would not show what happens to requests already waiting for an answer.
  ASSERT_TRUE(fakes::FakeHelper::eventually([&] { return helper_.received("hold").size() == 3; }));
  const auto before = std::chrono::steady_clock::now();
  std::future<Result<Json>> quit = helper_.start(helper_.request("quit"));
  for (auto& one : waiting) {
    // The bound only keeps a broken run from hanging; the promptness is checked at the end.
    ASSERT_EQ(one.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(one.get().error(), "原生服务已退出");
  }
  ASSERT_EQ(quit.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The request that caused the exit never gets a reply either and fails with the same message as
  // the others.
  EXPECT_EQ(quit.get().error(), "原生服务已退出");
  // Well before any request's own wait of 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

TEST(NativeEvents, WakeAndClicks) {
  std::vector<std::string> calls;
  // Every action only writes down its name, so each row below checks both which actions an event
  // causes and their order. `events` is null, so nothing is passed on in raw form here.
  NativeEventActions actions{
      .show_main_window = [&](bool retry) { calls.push_back(retry ? "show retry" : "show"); },
      .emit_window_event =
          [&](std::string_view name, const Json& payload) {
            calls.push_back(std::string(name) + " " + compact(payload));
          },
      .begin_policy_recheck = [&] { calls.push_back("begin recheck"); },
      .reset_service_recovery = [&] { calls.push_back("reset recovery"); },
      .wake_all_room_transports = [&] { calls.push_back("wake transports"); },
      .request_policy_recheck = [&] { calls.push_back("request recheck"); },
      .events = nullptr,
  };
  const NativeEventHandler handler = native_event_handler(actions);
  // `calls` is the complete expected list: an extra call fails the row as much as a missing one,
  // and an unknown event must cause none.
  struct Case {
    const char* event;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"system-wake", {"reset recovery", "wake transports", "request recheck"}},
      {"notification-activate", {"show retry"}},
      {"notification-test-activate", {"show retry"}},
      {"screen-locked", {"room-conceal true"}},
      {"privacy-risk-started", {"room-conceal true"}},
      {"system-sleep", {"room-conceal true", "begin recheck"}},
      {"something-else", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // The handler is shared by all rows, so the calls of the previous one have to be removed.
    calls.clear();
    handler(Json{{"event", c.event}});
    EXPECT_EQ(calls, c.calls);
  }
}

// ---- invitation links from outside ----

TEST_F(SetupTest, AValidLinkBecomesPendingAndIsAnnouncedOnce) {
  (void)take_pending_invitation().value();
  const std::string code = fakes::lasting_room_code(3);
  // Works without the loop having been started. What is announced and kept is the bare code, not
  // the link around it.
  desktop().open_invitation_link("morvel://join/#" + code);
  EXPECT_EQ(global_channel("invitation-open"), (std::vector<std::string>{code}));
  EXPECT_EQ(take_pending_invitation().value(), code);
  EXPECT_EQ(take_pending_invitation().value(), std::nullopt);
}

TEST_F(SetupTest, ALocalCodeDatedYesterdayOrGarbageIsDropped) {
  (void)take_pending_invitation().value();
  // 86'400'000 ms is 24 × 60 × 60 × 1000, one day. The handler reads the same fake clock through
  // `now_ms`, so the code is dated exactly one day before its present.
  desktop().open_invitation_link(fakes::date_room_code(4, clock_.wall_ms() - 86'400'000));
  desktop().open_invitation_link("not a code");
  EXPECT_TRUE(global_channel("invitation-open").empty());
  EXPECT_EQ(take_pending_invitation().value(), std::nullopt);
  // Today's local code is accepted.
  const std::string today = fakes::date_room_code(4, clock_.wall_ms());
  desktop().open_invitation_link(today);
  EXPECT_EQ(global_channel("invitation-open"), (std::vector<std::string>{today}));
}

}  // namespace
}  // namespace morvel
