// The shell on its headless backend: commands from pages, events to pages, navigation, the main thread, and
// windows driven as a window manager drives them.
#include "headless_shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "headless_fixture.h"
#include "test_support.h"

namespace morvel {
namespace {

using testing_shell::HeadlessShellFixture;
using testing_shell::kTestPolicy;

// A shell whose handler offers one command for each way of answering: a value, an error, several
// answers, none at all, an answer from another thread, and one that depends on an argument. The
// tests call them through the page and compare what the page receives.
class InvokeTest : public HeadlessShellFixture {
 protected:
  void SetUp() override {
    HeadlessShellFixture::SetUp();
    // The handler runs on the shell's loop thread. The test reads seen_window only once the page
    // has its answers.
    shell.set_invoke_handler([this](CommandRequest& request) {
      seen_window = request.window;
      if (request.command == "value") {
        request.resolver.resolve(Json{{"rooms", Json::array()}, {"args", request.args}});
      } else if (request.command == "fails") {
        request.resolver.reject("房间不存在");
      } else if (request.command == "twice") {
        // Only the first of these three calls may reach the page; the other two must have no
        // effect.
        request.resolver.resolve(1);
        request.resolver.resolve(2);
        request.resolver.reject("late");
      } else if (request.command == "released") {
        // Taken, and the resolver goes without an answer.
      } else if (request.command == "later") {
        // The thread takes its own copy of the resolver, which keeps the request open after the
        // handler has returned.
        later = std::thread([resolver = request.resolver] { resolver.resolve("from a worker"); });
      } else if (request.command == "needs") {
        // string_arg supplies the error text itself, naming both command and argument, for an
        // absent argument as well as for one that is not a string.
        Result<std::string> name = request.string_arg("name");
        if (!name) {
          request.resolver.reject(name.error());
        } else {
          request.resolver.resolve(*name);
        }
      } else {
        return false;
      }
      return true;
    });
  }
  void TearDown() override {
    // A std::thread that is destroyed while still joinable terminates the process, so the worker
    // is joined even when a test stopped early.
    if (later.joinable()) later.join();
    HeadlessShellFixture::TearDown();
  }
  std::string seen_window;
  std::thread later;
};

TEST_F(InvokeTest, AnswersReachThePageAsTheHandlerGaveThem) {
  struct Case {
    const char* command;
    Json args;
    Result<Json> expected;
  };
  // Each case gives the value or the error text the page must see. For "released" the handler
  // returns true and drops the resolver, and that release produces the answer. Arguments that are
  // not an object are refused before the handler, which would otherwise echo them.
  const std::vector<Case> cases = {
      {"value", Json{{"a", 1}}, Json{{"rooms", Json::array()}, {"args", Json{{"a", 1}}}}},
      {"fails", Json::object(), std::unexpected<std::string>("房间不存在")},
      {"twice", Json::object(), Json(1)},
      {"released", Json::object(), std::unexpected<std::string>("命令未作答")},
      {"later", Json::object(), Json("from a worker")},
      {"x", Json::object(), std::unexpected<std::string>("命令不存在：x")},
      {"value", Json::array({1}), std::unexpected<std::string>("命令参数无效：value")},
      {"value", Json("text"), std::unexpected<std::string>("命令参数无效：value")},
      {"needs", Json::object(), std::unexpected<std::string>("命令参数无效：needs.name")},
      {"needs", Json{{"name", 3}}, std::unexpected<std::string>("命令参数无效：needs.name")},
      {"needs", Json{{"name", "ok"}}, Json("ok")},
      // The shell's own page-side commands are the three of the capability; no other is reachable.
      {"shell:window.close", Json::object(), std::unexpected<std::string>("命令不存在：shell:window.close")},
      {"shell:event.listen", Json::object(),
       std::unexpected<std::string>("命令参数无效：shell:event.listen.event")},
  };
  std::shared_ptr<HeadlessPage> page = shell.page("main");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + compact(c.args));
    Result<Json> answer = page->invoke(c.command, c.args);
    // Both results must be of the same kind before either is read: the branches below take the
    // value or the error of both.
    ASSERT_EQ(answer.has_value(), c.expected.has_value()) << (answer ? compact(*answer) : answer.error());
    if (answer) {
      EXPECT_TRUE(json_equal(*answer, *c.expected)) << compact(*answer);
    } else {
      EXPECT_EQ(answer.error(), c.expected.error());
    }
    // The worker is joined before the next case, because assigning to a std::thread that is still
    // joinable terminates the process.
    if (later.joinable()) later.join();
  }
  EXPECT_EQ(seen_window, "main");
}

TEST_F(InvokeTest, RequestTextsAreReadStrictly) {
  std::shared_ptr<HeadlessPage> page = shell.page("main");
  // Without a numeric id a request cannot be answered: it is dropped.
  for (const char* text :
       {"not json", "[1]", R"({"command":"value","args":{}})", R"({"id":"1","command":"value"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(page->send(text).has_value());
  }
  struct Case {
    const char* text;
    const char* error;
  };
  // A null error marks a text that must be dropped. The first case has a usable id, so it is the
  // repeated key that rules it out. Absent arguments are an error and not an empty object, and a
  // command that is not text is reported with an empty name.
  const std::vector<Case> cases = {
      {R"({"id":7,"command":"value","args":{"a":1,"a":2}})", nullptr},  // a duplicate key: not a request
      {R"({"id":7,"command":"value"})", "命令参数无效：value"},
      {R"({"id":7,"command":5,"args":{}})", "命令不存在："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Where no answer is expected, the wait is zero so that the test does not sit out the default
    // time.
    std::optional<Json> answer =
        page->send(c.text, c.error == nullptr ? std::chrono::milliseconds(0) : HeadlessPage::kDefaultWait);
    if (c.error == nullptr) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["id"], 7);
    EXPECT_EQ((*answer)["error"], c.error);
  }
}

TEST(ResolverTest, AnswersOnceAndReportsARelease) {
  std::vector<Result<Json>> answers;
  {
    // Copies share one answer: the copy's resolve uses it up, the reject on the original is
    // ignored, and the original reports itself answered. Leaving the block must add nothing more.
    Resolver resolver([&](Result<Json> answer) { answers.push_back(std::move(answer)); });
    Resolver copy = resolver;
    EXPECT_FALSE(copy.answered());
    copy.resolve(1);
    resolver.reject("late");
    EXPECT_TRUE(resolver.answered());
  }
  {
    // Neither copy answers here. The release is reported when the last of them goes, once and not
    // once for each copy.
    Resolver resolver([&](Result<Json> answer) { answers.push_back(std::move(answer)); });
    Resolver copy = resolver;
  }
  // Two answers in all, one from each block.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(*answers[0], 1);
  EXPECT_EQ(answers[1].error(), kCommandUnanswered);
}

// Two windows, both named in the fixture's capability, with a page for each. This lets the tests
// tell an event sent to one window from an event sent to all.
class EventsTest : public HeadlessShellFixture {
 protected:
  void SetUp() override {
    // The base SetUp has to come first: pages are looked up by label, so the loop and the windows
    // must already exist.
    HeadlessShellFixture::SetUp();
    add_window("second");
    main = shell.page("main");
    second = shell.page("second");
  }
  std::shared_ptr<HeadlessPage> main, second;
};

TEST_F(EventsTest, ToOneWindowAndToAll) {
  ASSERT_TRUE(main->listen("tick"));
  ASSERT_TRUE(second->listen("tick"));
  // The first event goes to main alone and the second to both windows, so main must see 1 and 2 in
  // that order and second only 2.
  ASSERT_TRUE(shell.emit_to("main", "tick", Json{{"n", 1}}));
  ASSERT_TRUE(shell.emit("tick", Json{{"n", 2}}));
  // Events arrive from the loop thread, so the test waits for a count before it reads them. The
  // count is the page's total so far, not the number of new events.
  ASSERT_TRUE(main->wait_for_events(2));
  ASSERT_TRUE(second->wait_for_events(1));
  std::vector<HeadlessPage::Event> got = main->events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, "tick");
  EXPECT_TRUE(json_equal(got[0].payload, Json{{"n", 1}}));
  EXPECT_TRUE(json_equal(got[1].payload, Json{{"n", 2}}));
  got = second->events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(json_equal(got[0].payload, Json{{"n", 2}}));

  EXPECT_EQ(error_of(shell.emit_to("nope", "tick", nullptr)), "窗口不存在：nope");
}

TEST_F(EventsTest, ListenAndUnlisten) {
  Result<std::uint64_t> first = main->listen("tick");
  Result<std::uint64_t> other = main->listen("tock");
  ASSERT_TRUE(first && other);
  EXPECT_NE(*first, *other);
  ASSERT_TRUE(shell.emit_to("main", "tick", 1));
  ASSERT_TRUE(main->wait_for_events(1));
  // A listener is removed by event name together with the id that listen returned.
  ASSERT_TRUE(main->unlisten("tick", *first));
  ASSERT_TRUE(shell.emit_to("main", "tick", 2));
  ASSERT_TRUE(shell.emit_to("main", "tock", 3));
  // The "tock" event was sent after the second "tick". Once it has arrived, a "tick" that still
  // had a listener would have arrived ahead of it, so its absence is shown without a sleep.
  ASSERT_TRUE(main->wait_for_events(2));
  std::vector<HeadlessPage::Event> got = main->events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, 1);
  EXPECT_EQ(got[1].event, "tock");
  // An event nobody listens for is still journaled for the window but reaches no handler.
  EXPECT_EQ(value_of(shell.take_events("main")).size(), 3u);
}

TEST_F(EventsTest, TheJournalKeepsTheLastThousandOfAWindow) {
  // With 1005 events and room for 1000, the five oldest, 0 to 4, are dropped, and the journal runs
  // from 5 to 1004. No page listens: the journal fills regardless.
  for (int i = 0; i < 1005; ++i) ASSERT_TRUE(shell.emit_to("main", "tick", i));
  Json events = value_of(shell.take_events("main"));
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events[0]["payload"], 5);
  EXPECT_EQ(events[999]["payload"], 1004);
  // Journals are kept apart by window: nothing sent to main shows up for second.
  EXPECT_TRUE(value_of(shell.take_events("second")).empty());
  EXPECT_EQ(error_of(shell.take_events("gone")), "窗口不存在：gone");
}

TEST_F(EventsTest, OnlyWindowsOfTheCapabilityReachTheShellsCommands) {
  // This label is not among the fixture's capability windows, main and second. Its page gets the
  // same answer as for a command that does not exist, and the drag count below shows that nothing
  // was carried out.
  add_window("diagnostics");
  std::shared_ptr<HeadlessPage> page = shell.page("diagnostics");
  EXPECT_EQ(error_of(page->listen("tick")), "命令不存在：shell:event.listen");
  EXPECT_EQ(error_of(page->unlisten("tick", 1)), "命令不存在：shell:event.unlisten");
  EXPECT_EQ(error_of(page->begin_drag()), "命令不存在：shell:window.beginDrag");
  EXPECT_EQ(shell.drags("diagnostics"), 0);
}

TEST(HeadlessShellWithoutWindows, EmitAnswersThatNoWindowExists) {
  HeadlessShell shell{std::string(kTestPolicy)};
  shell.start();
  // With the loop running but no window open, the error is about windows. After join the same call
  // fails earlier, because there is no loop left to take it.
  EXPECT_EQ(error_of(shell.emit("tick", nullptr)), "没有窗口");
  shell.exit(0);
  EXPECT_EQ(shell.join(), 0);
  EXPECT_EQ(error_of(shell.emit("tick", nullptr)), "receiving on a closed channel");
}

TEST_F(HeadlessShellFixture, NavigationRunsThroughTheFilter) {
  std::shared_ptr<HeadlessPage> page = shell.page("main");
  EXPECT_EQ(page->url(), "morvel-app://localhost/index.html");
  EXPECT_EQ(page->document().status, 200);
  ASSERT_TRUE(page->listen("tick"));
  EXPECT_FALSE(page->navigate("https://example.invalid/"));
  EXPECT_EQ(page->url(), "morvel-app://localhost/index.html");
  // The window's filter would accept both of these URLs, yet opening a window and downloading are
  // still refused.
  EXPECT_FALSE(page->open_window("morvel-app://localhost/index.html"));
  EXPECT_FALSE(page->download("morvel-app://localhost/interface-1.js"));
  std::string nonce = page->document().nonce;
  EXPECT_TRUE(page->navigate("morvel-app://localhost/index.html"));
  EXPECT_EQ(page->document().status, 200);
  // Loading the same address again counts as a new document, so it is served with a new nonce.
  EXPECT_NE(page->document().nonce, nonce);
  // The new document holds no listener of the old one.
  ASSERT_TRUE(shell.emit_to("main", "tick", 1));
  EXPECT_TRUE(page->events().empty());
}

TEST_F(HeadlessShellFixture, RunOnMainRunsInPlaceOnTheMainThread) {
  // The promise carries both results back from the loop thread. Waiting on it also keeps the
  // locals alive that the posted function holds by reference.
  std::promise<std::pair<bool, bool>> seen;
  ASSERT_TRUE(shell.post([&] {
    bool ran = false;
    // This call is made from the loop thread itself. If it were queued and waited for, the loop
    // would be waiting on itself and never return.
    Result<void> done = shell.run_on_main([&] { ran = true; });
    // In place: it ran before run_on_main returned, and nothing waited for the busy loop.
    seen.set_value({done.has_value(), ran});
  }));
  EXPECT_EQ(seen.get_future().get(), std::make_pair(true, true));
}

TEST_F(HeadlessShellFixture, RunOnMainFromAWorkerRunsOnTheMainThread) {
  Result<bool> on_main = std::async(std::launch::async, [&] {
                           return shell.run_on_main([&]() -> Result<bool> { return shell.on_main_thread(); });
                         }).get();
  EXPECT_TRUE(value_of(on_main));
  // The thread that runs the test is not the main thread, since the fixture runs its loop on
  // another one.
  EXPECT_FALSE(shell.on_main_thread());
}

TEST_F(HeadlessShellFixture, AnInjectedFailureReachesTheCaller) {
  // A failure is injected by operation name and lasts until it is cleared.
  shell.fail("set_inner_size", "窗口忙");
  Result<void> resized = std::async(std::launch::async, [&] {
                           return shell.run_on_main([&] { return shell.set_inner_size("main", {800, 600}); });
                         }).get();
  EXPECT_EQ(error_of(resized), "窗口忙");
  shell.clear_failure("set_inner_size");
  // From another thread run_on_main goes through post, so a failing post comes back as its result,
  // and clearing it makes the same call work again.
  shell.fail("post", "队列已满");
  EXPECT_EQ(error_of(shell.run_on_main([] {})), "队列已满");
  shell.clear_failure("post");
  EXPECT_TRUE(shell.run_on_main([] {}));
}

TEST(HeadlessShellLoop, RunOnMainAnswersAClosedChannelWhenTheLoopStopsFirst) {
  HeadlessShell shell{std::string(kTestPolicy)};
  bool exit_requested = false;
  int exit_requests = 0;
  // The handler calls exit again with another status. The loop must neither call the handlers a
  // second time nor replace the first status, so the count stays at 1 and join gives 3.
  shell.on_run_event([&](const RunEvent& event) {
    exit_requested = event.kind == RunEventKind::ExitRequested;
    exit_requests += exit_requested;
    shell.exit(4);  // asked again from the handler: the first status stays and the handlers run once
  });
  shell.start();
  std::promise<void> release;
  // The first function holds the loop until release is set, then asks for the exit. Whatever is
  // queued meanwhile stands behind that exit.
  ASSERT_TRUE(shell.post([&] {
    release.get_future().wait();
    shell.exit(3);
  }));
  std::atomic<bool> ran = false;
  auto waiting = std::async(std::launch::async, [&] { return shell.run_on_main([&] { ran = true; }); });
  // The worker's call waits in the queue behind the busy loop (bounded: 10 s).
  for (int i = 0; i < 10'000 && shell.queued() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The function now running is not counted as queued; the one entry is the worker's call.
  ASSERT_EQ(shell.queued(), 1u);
  release.set_value();
  // A call still in the queue when the loop stops is dropped without running, and its caller gets
  // an error. Otherwise the worker would wait for ever.
  EXPECT_EQ(error_of(waiting.get()), "receiving on a closed channel");
  EXPECT_FALSE(ran);
  EXPECT_EQ(shell.join(), 3);
  EXPECT_TRUE(exit_requested);
  EXPECT_EQ(exit_requests, 1);
  EXPECT_EQ(error_of(shell.post([] {})), "receiving on a closed channel");
}

TEST(HeadlessShellLoop, AFailedSetupEndsTheLoopWithStatusOne) {
  HeadlessShell shell{std::string(kTestPolicy)};
  // run takes the setup function and returns the loop's exit status. A setup that fails gives 1,
  // with no call to exit.
  EXPECT_EQ(shell.run([]() -> Result<void> { return err_text("无法读取锁定状态"); }), 1);
}

// Records each window event and, while keep_open is set, prevents closing. The tests act on the
// main window through act(), read its state with on_main() and collect the events with take().
class WindowTest : public HeadlessShellFixture {
 protected:
  void SetUp() override {
    HeadlessShellFixture::SetUp();
    shell.on_window_event([this](WindowEvent& event) {
      std::lock_guard lock(mutex);
      // The copy is stored for the test, while prevent_close acts on the shell's own event, which
      // the handler receives by reference.
      events.push_back(event);
      if (event.kind == WindowEventKind::CloseRequested && keep_open) event.prevent_close();
    });
  }
  // Lets the loop settle, then takes the recorded events and leaves an empty list, so each call
  // returns only what happened since the last one. The mutex is needed because the handler fills
  // the list on the loop thread.
  std::vector<WindowEvent> take() {
    shell.settle();
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  // Runs a read on the main thread and unwraps its result. Callers name T themselves, because it
  // cannot be deduced from a lambda passed as a std::function.
  template <class T>
  T on_main(std::function<Result<T>()> fn) {
    return value_of(shell.run_on_main(std::move(fn)));
  }
  // Fields the caller leaves out stay empty, which lets a test send an incomplete action, such as
  // a move with no y.
  Result<void> act(std::string action, std::optional<double> x = {}, std::optional<double> y = {},
                   std::optional<double> width = {}, std::optional<double> height = {}) {
    WindowAction a{std::move(action), x, y, width, height};
    return shell.run_on_main([&] { return shell.window_action("main", a); });
  }

  std::mutex mutex;
  std::vector<WindowEvent> events;
  bool keep_open = true;
};

TEST_F(WindowTest, ACloseRequestCanBePrevented) {
  ASSERT_TRUE(act("close"));
  std::vector<WindowEvent> got = take();
  // The request is reported once and the window stays, because the handler prevented it. With
  // keep_open off the same action removes the window and its page.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, WindowEventKind::CloseRequested);
  EXPECT_TRUE(shell.has_window("main"));
  keep_open = false;
  ASSERT_TRUE(act("close"));
  take();
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_EQ(shell.page("main"), nullptr);
}

TEST_F(WindowTest, FocusBlurMinimiseAndRestore) {
  ASSERT_TRUE(act("focus"));
  EXPECT_TRUE(on_main<bool>([&] { return shell.is_focused("main"); }));
  ASSERT_TRUE(act("minimize"));
  EXPECT_TRUE(on_main<bool>([&] { return shell.is_minimized("main"); }));
  EXPECT_FALSE(on_main<bool>([&] { return shell.is_focused("main"); }));
  ASSERT_TRUE(act("restore"));
  EXPECT_FALSE(on_main<bool>([&] { return shell.is_minimized("main"); }));
  std::vector<WindowEvent> got = take();
  // Minimising takes the focus away, and restoring does not give it back: there is one event for
  // each change and no third.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].kind == WindowEventKind::Focused && got[0].focused);
  EXPECT_TRUE(got[1].kind == WindowEventKind::Focused && !got[1].focused);
  EXPECT_EQ(error_of(act("spin")), "missing or invalid field: action");
  EXPECT_EQ(error_of(act("move", 1)), "missing or invalid field: y");
}

TEST_F(WindowTest, SizesArePhysicalOnAScaledMonitorAndKeepTheMinimum) {
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_monitors({{{0, 0}, {1280, 800}, 2.0}}); }));
  ASSERT_TRUE(act("resize", {}, {}, 100, 100));
  // The size asked for, 100 by 100, is raised to the minimum of 460 by 480 and then doubled by the
  // scale: 920 by 960 physical pixels.
  EXPECT_EQ(on_main<PhysicalSize>([&] { return shell.inner_size("main"); }).width, 920u);
  EXPECT_EQ(on_main<PhysicalSize>([&] { return shell.inner_size("main"); }).height, 960u);
  EXPECT_EQ(on_main<double>([&] { return shell.scale_factor("main"); }), 2.0);
  ASSERT_TRUE(act("move", 10, 20));
  PhysicalPosition at = on_main<PhysicalPosition>([&] { return shell.outer_position("main"); });
  // The move is given in logical units, so 10 and 20 become 20 and 40 at scale 2. The Moved event
  // carries the same physical numbers.
  EXPECT_EQ(at.x, 20);
  EXPECT_EQ(at.y, 40);
  std::vector<WindowEvent> got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, WindowEventKind::Resized);
  EXPECT_EQ(got[0].size.width, 920u);
  EXPECT_EQ(got[1].kind, WindowEventKind::Moved);
  EXPECT_EQ(got[1].position.y, 40);

  // set_frame changes only the x position and the width, both logical. The y of 20 from the
  // earlier move and the height of 480 from the minimum must stay.
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_frame("main", 300, 500); }));
  Json window = shell.run_on_main([&]() -> Result<Json> { return shell.state(); })->at("windows")[0];
  EXPECT_EQ(window["x"], 300.0);
  EXPECT_EQ(window["width"], 500.0);
  EXPECT_EQ(window["y"], 20.0);
  EXPECT_EQ(window["height"], 480.0);
  EXPECT_EQ(window["scale"], 2.0);

  std::optional<MonitorInfo> monitor =
      on_main<std::optional<MonitorInfo>>([&] { return shell.current_monitor("main"); });
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor->size.width, 1280);
  // At this position the window lies outside the 1280 by 800 monitor, so it has no current one,
  // while the primary monitor does not depend on where the window is.
  ASSERT_TRUE(act("move", 5000, 5000));
  EXPECT_FALSE(
      on_main<std::optional<MonitorInfo>>([&] { return shell.current_monitor("main"); }).has_value());
  EXPECT_TRUE(on_main<std::optional<MonitorInfo>>([&] { return shell.primary_monitor(); }).has_value());
}

TEST_F(WindowTest, MaximiseAndFullScreenComeBackOnRestore) {
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_inner_size("main", {1000, 700}); }));
  for (const char* action : {"maximize", "fullscreen"}) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(act(action));
    Json window = shell.run_on_main([&]() -> Result<Json> { return shell.state(); })->at("windows")[0];
    // This test sets no monitor, so 1920 is the width of the backend's default one.
    EXPECT_EQ(window["width"], 1920.0);
    EXPECT_TRUE(window[std::string_view(action) == "maximize" ? "maximized" : "fullscreen"].get<bool>());
    ASSERT_TRUE(act("restore"));
    window = shell.run_on_main([&]() -> Result<Json> { return shell.state(); })->at("windows")[0];
    // Restore must bring back the size from before. The second pass starts from that restored
    // size, so an error in the first would show again there.
    EXPECT_EQ(window["width"], 1000.0);
    EXPECT_FALSE(window["maximized"].get<bool>());
    EXPECT_FALSE(window["fullscreen"].get<bool>());
  }
}

TEST_F(WindowTest, ActivationTakesEffectOrNot) {
  // The second argument says whether activation works. With false, focus still succeeds as a call,
  // but the window gets no focus and the other program stays in front.
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_frontmost(4242, false); }));
  ASSERT_TRUE(shell.run_on_main([&] { return shell.focus("main"); }));
  EXPECT_FALSE(on_main<bool>([&] { return shell.is_focused("main"); }));
  FrontmostApplication front = shell.frontmost_application();
  EXPECT_EQ(front.pid, 4242);
  EXPECT_FALSE(front.this_program);
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_frontmost(4242, true); }));
  // Now activation takes effect: the front application becomes this process, with its real pid,
  // and focus on the window works as well.
  ASSERT_TRUE(shell.run_on_main([&] { return shell.activate_application(); }));
  EXPECT_TRUE(shell.frontmost_application().this_program);
  EXPECT_EQ(shell.frontmost_application().pid, ::getpid());
  ASSERT_TRUE(shell.run_on_main([&] { return shell.focus("main"); }));
  EXPECT_TRUE(on_main<bool>([&] { return shell.is_focused("main"); }));
  EXPECT_FALSE(shell.pointer_pressed());
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_pointer(true); }));
  EXPECT_TRUE(shell.pointer_pressed());
}

TEST_F(WindowTest, PageDragAndBadge) {
  ASSERT_TRUE(shell.page("main")->begin_drag());
  EXPECT_EQ(shell.drags("main"), 1);
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_badge("main", "3"); }));
  EXPECT_EQ(shell.badge("main"), "3");
  EXPECT_EQ(error_of(shell.run_on_main([&] { return shell.show("other"); })), "窗口不存在：other");
  // Labels are unique: a second window named "main" is refused.
  EXPECT_EQ(
      error_of(shell.run_on_main([&] { return shell.create_window(testing_shell::window_spec("main")); })),
      "窗口已存在：main");
}

TEST_F(HeadlessShellFixture, MenusTrayAndRunEventsReachTheirHandlers) {
  // The handlers outlive the test body (the fixture's exit runs them), so they share what they saw.
  auto seen_by_handlers = std::make_shared<std::vector<std::string>>();
  std::vector<std::string>& seen = *seen_by_handlers;
  shell.on_menu_event(
      [seen_by_handlers](std::string_view id) { seen_by_handlers->push_back("menu " + std::string(id)); });
  shell.on_tray_click([seen_by_handlers](TrayClick click) {
    seen_by_handlers->push_back("click " + std::to_string(static_cast<int>(click)));
  });
  shell.on_tray_menu_event(
      [seen_by_handlers](std::string_view id) { seen_by_handlers->push_back("tray " + std::string(id)); });
  // The separating space is written even when an event has no URL, unlike in the control channel's
  // log.
  shell.on_run_event([seen_by_handlers](const RunEvent& event) {
    seen_by_handlers->push_back("run " + std::to_string(static_cast<int>(event.kind)) + " " +
                                (event.urls.empty() ? "" : event.urls[0]));
  });
  MenuItem diagnostics;
  diagnostics.id = "diagnostics";
  diagnostics.text = "连接诊断（可截图）";
  diagnostics.accelerator = "CmdOrCtrl+Shift+D";
  MenuBar menu{Submenu{"帮助", {diagnostics}}};
  MenuItem open;
  open.id = "tray-open";
  open.text = "打开";
  TrayIcon tray;
  tray.id = "morvel-menu";
  tray.tooltip = "Ro Kalmet · 点击打开";
  tray.menu = {open};
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_menu_bar(menu); }));
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_tray(tray); }));
  // The key combination is looked up among the menu's items and arrives as that item's id, so it
  // logs the same text as the direct menu event after it.
  ASSERT_TRUE(shell.run_on_main([&] { return shell.accelerator("CmdOrCtrl+Shift+D"); }));
  ASSERT_TRUE(shell.run_on_main([&] { return shell.menu_event("diagnostics"); }));
  ASSERT_TRUE(shell.run_on_main([&] { return shell.tray_click(TrayClick::LeftUp); }));
  ASSERT_TRUE(shell.run_on_main([&] { return shell.tray_menu_event("tray-open"); }));
  ASSERT_TRUE(shell.run_on_main([&] {
    return shell.run_event({RunEventKind::Opened, {"morvel://join/#x"}});
  }));
  EXPECT_EQ(error_of(shell.run_on_main([&] { return shell.menu_event("nope"); })), "no menu item: nope");
  EXPECT_EQ(error_of(shell.run_on_main([&] { return shell.accelerator("Ctrl+Q"); })),
            "no menu item with accelerator: Ctrl+Q");
  // run_on_main returns only after the function has run, so the list is complete here without
  // settling. The two refused calls above left no entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"menu diagnostics", "menu diagnostics", "click 0",
                                            "tray tray-open", "run 1 morvel://join/#x"}));
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_tray_title("morvel-menu", "99+"); }));
  EXPECT_EQ(shell.tray()->title, "99+");
  // A tray icon is set, but under another id. The error is the same as for no icon at all.
  EXPECT_EQ(error_of(shell.run_on_main([&] { return shell.set_tray_tooltip("other", "x"); })),
            "no tray icon");
}

}  // namespace
}  // namespace morvel
