#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "control/updates.h"
#include "headless_shell.h"
#include "shell/app_config.h"
#include "shell_fixture.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;

// Every answer a request received, in order; more than one is a fault.
struct Answers {
  std::mutex mutex;
  std::vector<Result<Json>> received;

  Resolver resolver() {
    return Resolver([this](Result<Json> answer) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(answer));
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
  Result<Json> only() {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), 1u);
    return received.empty() ? err_text("no answer") : received.front();
  }
};

CommandRequest request_of(std::string command, Json args, Answers& answers) {
  return CommandRequest{.command = std::move(command),
                        .args = std::move(args),
                        .window = "main",
                        .resolver = answers.resolver()};
}

struct ExpectedEntry {
  std::string name;
  std::vector<std::pair<std::string, ArgType>> args;
  CommandRun run;
};

TEST(CommandTable, HoldsTheTwentySevenCommandsWithTheirArgumentsAndModes) {
  using enum CommandRun;
  using enum ArgType;
  const std::vector<ExpectedEntry> expected = {
      {"boot", {}, task},
      {"snapshot", {}, at_once},
      {"legacy", {{"channel", text}, {"args", array}}, task},
      {"app_version", {}, at_once},
      {"control_status", {}, task},
      {"startup_check_update", {}, task},
      {"check_update", {}, task},
      {"install_update", {}, task},
      {"background_update", {}, at_once},
      {"skip_update", {}, at_once},
      {"privacy_lock_state", {}, at_once},
      {"lock_application", {}, at_once},
      {"unlock_application", {{"theme", text}}, task},
      {"feedback_list", {}, at_once},
      {"feedback_check", {}, task},
      {"feedback_submit", {{"kind", text}, {"text", text}, {"contact", optional_text}}, task},
      {"feedback_followup", {{"id", text}, {"text", text}}, task},
      {"feedback_refresh", {{"id", text}}, task},
      {"feedback_mark_read", {{"id", text}, {"messageIds", text_array}}, task},
      {"feedback_mark_notified", {{"id", text}, {"messageIds", text_array}}, task},
      {"diagnostic_state", {}, task},
      {"diagnostic_copy", {}, task},
      {"diagnostic_retry", {{"generation", text}}, task},
      {"prepare_side_panel", {{"extra", number}}, at_once},
      {"prepare_side_panel_restore", {}, at_once},
      {"set_side_panel_progress", {{"progress", number}, {"restoring", boolean}}, task},
      {"window_pointer_pressed", {}, task},
  };
  const auto table = command_table();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].run, expected[i].run);
    ASSERT_EQ(table[i].args.size(), expected[i].args.size());
    for (std::size_t a = 0; a < expected[i].args.size(); ++a) {
      EXPECT_EQ(table[i].args[a].key, expected[i].args[a].first);
      EXPECT_EQ(table[i].args[a].type, expected[i].args[a].second);
    }
    EXPECT_EQ(find_command_entry(expected[i].name), &table[i]);
  }
  for (std::string_view other : {"Boot", "BOOT", "boot ", "boo", ""}) {
    EXPECT_EQ(find_command_entry(other), nullptr) << other;
  }
  EXPECT_EQ(find_command_entry(std::string_view("boot\0", 5)), nullptr);
}

// A dispatcher over bodies that only count their runs, on a run time of the test's own.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    CommandBodies bodies;
    for (const CommandEntry& entry : command_table()) {
      const std::string name(entry.name);
      bodies[name].at_once = [this, name](const Json& args) -> Result<Json> {
        ++runs_;
        return Json::array({name, args});
      };
      bodies[name].task = [this, name](Json args) -> boost::asio::awaitable<Result<Json>> {
        ++runs_;
        co_return Json::array({name, args});
      };
    }
    dispatcher_.emplace(io_->get_executor(), std::move(bodies));
  }

  Result<Json> call(std::string command, Json args) {
    Answers answers;
    CommandRequest request = request_of(std::move(command), std::move(args), answers);
    EXPECT_TRUE(dispatcher_->invoke_handler(request));
    request.resolver = Resolver(nullptr);  // the shell's copy goes
    io_->restart();
    io_->run_for(5s);
    return answers.only();
  }

  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
  std::atomic<int> runs_{0};
  std::optional<CommandDispatcher> dispatcher_;
};

TEST_F(DispatcherTest, UnknownNamesAreNotTaken) {
  for (std::string name : {"Boot", "BOOT", "legacy2", "shell:event.listen"}) {
    Answers answers;
    CommandRequest request = request_of(name, Json::object(), answers);
    EXPECT_FALSE(dispatcher_->invoke_handler(request)) << name;
    EXPECT_FALSE(request.resolver.answered());
  }
  EXPECT_EQ(runs_, 0);
}

TEST_F(DispatcherTest, AMissingOrMistypedArgumentAnswersTheArgumentErrorWithoutRunningTheBody) {
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  const Json ids = Json::array({"a", 2});
  const std::vector<Case> cases = {
      {"legacy", Json{{"channel", "room-send"}}, "args"},
      {"legacy", Json{{"channel", "room-send"}, {"args", Json::object()}}, "args"},
      {"legacy", Json{{"channel", "room-send"}, {"args", "[]"}}, "args"},
      {"legacy", Json{{"channel", 3}, {"args", Json::array()}}, "channel"},
      {"prepare_side_panel", Json{{"extra", "5"}}, "extra"},
      {"set_side_panel_progress", Json{{"progress", true}, {"restoring", false}}, "progress"},
      {"set_side_panel_progress", Json{{"progress", 0.5}, {"restoring", 1}}, "restoring"},
      {"diagnostic_retry", Json{{"generation", 7}}, "generation"},
      {"unlock_application", Json{{"theme", nullptr}}, "theme"},
      {"unlock_application", Json::object(), "theme"},
      {"feedback_mark_read", Json{{"id", "x"}, {"messageIds", ids}}, "messageIds"},
      {"feedback_mark_notified", Json{{"id", "x"}, {"messageIds", "a"}}, "messageIds"},
      {"feedback_refresh", Json{{"id", 5}}, "id"},
      {"feedback_submit", Json{{"kind", "bug"}, {"text", "t"}, {"contact", 5}}, "contact"},
      {"feedback_submit", Json{{"text", "t"}}, "kind"},
      {"feedback_followup", Json{{"id", "x"}, {"text", false}}, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Result<Json> answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string(kCommandArgsInvalid) + c.command + "." + c.key);
  }
  EXPECT_EQ(runs_, 0);
}

TEST_F(DispatcherTest, TakenArgumentsReachTheBodyAndExtraKeysDoNot) {
  Result<Json> answer = call("feedback_mark_read",
                             Json{{"messageIds", Json::array({"m1", "m2"})}, {"id", "letter"}, {"other", 1}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"(["feedback_mark_read",{"id":"letter","messageIds":["m1","m2"]}])");
  answer = call("set_side_panel_progress", Json{{"progress", 1}, {"restoring", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"(["set_side_panel_progress",{"progress":1,"restoring":true}])");
  // An optional text: absent stays absent, null and a text are taken.
  answer = call("feedback_submit", Json{{"kind", "bug"}, {"text", "t"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"(["feedback_submit",{"kind":"bug","text":"t"}])");
  answer = call("feedback_submit", Json{{"kind", "bug"}, {"text", "t"}, {"contact", nullptr}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"(["feedback_submit",{"kind":"bug","text":"t","contact":null}])");
}

TEST_F(DispatcherTest, AtOnceAnswersBeforeReturningAndTasksAnswerFromTheRunTime) {
  for (const CommandEntry& entry : command_table()) {
    SCOPED_TRACE(std::string(entry.name));
    Json args = Json::object();
    for (const CommandArg& arg : entry.args) {
      switch (arg.type) {
        case ArgType::text:
        case ArgType::optional_text:
          args[std::string(arg.key)] = "t";
          break;
        case ArgType::number:
          args[std::string(arg.key)] = 1.5;
          break;
        case ArgType::boolean:
          args[std::string(arg.key)] = false;
          break;
        case ArgType::array:
          args[std::string(arg.key)] = Json::array({1, "x"});
          break;
        case ArgType::text_array:
          args[std::string(arg.key)] = Json::array({"x"});
          break;
      }
    }
    Answers answers;
    CommandRequest request = request_of(std::string(entry.name), args, answers);
    ASSERT_TRUE(dispatcher_->invoke_handler(request));
    EXPECT_EQ(answers.count(), entry.run == CommandRun::at_once ? 1u : 0u);
    io_->restart();
    io_->run_for(5s);
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.only().value().dump(), Json::array({entry.name, args}).dump());
  }
  EXPECT_EQ(runs_, 27);
}

TEST_F(DispatcherTest, ATaskEndedAtShutdownAnswersUnansweredOnce) {
  CommandBodies bodies;
  bodies["boot"].task = [](Json) -> boost::asio::awaitable<Result<Json>> {
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return Json(true);
  };
  Answers answers;
  {
    CommandDispatcher waiting(io_->get_executor(), std::move(bodies));
    CommandRequest request = request_of("boot", Json::object(), answers);
    ASSERT_TRUE(waiting.invoke_handler(request));
    request.resolver = Resolver(nullptr);
    io_->run_for(20ms);
    EXPECT_EQ(answers.count(), 0u);
  }
  io_.reset();  // the run time shuts down with the task suspended
  ASSERT_FALSE(answers.only());
  EXPECT_EQ(answers.only().error(), kCommandUnanswered);
}

TEST_F(DispatcherTest, AnEntryWithoutABodyAnswersThatItIsNotYetNative) {
  CommandDispatcher empty(io_->get_executor(), {});
  for (std::string name : {"prepare_side_panel_restore", "window_pointer_pressed"}) {
    Answers answers;
    CommandRequest request = request_of(name, Json::object(), answers);
    ASSERT_TRUE(empty.invoke_handler(request));
    io_->restart();
    io_->run_for(5s);
    ASSERT_FALSE(answers.only());
    EXPECT_EQ(answers.only().error(), std::string(kNotYetNative) + name);
  }
}

struct SkipCase {
  UpdatePhase before;
  bool answer;
  UpdatePhase after;
  bool woken;
};

TEST(SkipUpdate, MovesOnlyIdleOrDownloadingToSkippedAndWakesTheDownload) {
  using enum UpdatePhase;
  const SkipCase cases[] = {
      {idle, true, skipped, false},           {preparing, true, skipped, true},
      {installing, false, installing, false}, {skipped, true, skipped, false},
      {ready, false, ready, false},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.before));
    Updates updates;
    updates.phase.store(c.before);
    EXPECT_EQ(skip_update(updates), c.answer);
    EXPECT_EQ(updates.phase.load(), c.after);
    EXPECT_EQ(updates.skip_requested->load(), c.woken);
  }
  // A second skip answers true again.
  Updates updates;
  updates.phase.store(preparing);
  EXPECT_TRUE(skip_update(updates));
  EXPECT_TRUE(skip_update(updates));
}

TEST(SkipUpdate, APhaseChangedBetweenTheTwoStepsIsNeverOverwritten) {
  using enum UpdatePhase;
  struct Race {
    UpdatePhase before, meanwhile;
    bool answer;
  };
  for (const Race race : {Race{installing, ready, false}, Race{ready, preparing, false},
                          Race{installing, idle, true}, Race{ready, skipped, true}}) {
    Updates updates;
    updates.phase.store(race.before);
    const bool answer = skip_update(updates, [&] { updates.phase.store(race.meanwhile); });
    EXPECT_EQ(answer, race.answer);
    // Only the idle phase seen by the second step may become skipped.
    EXPECT_EQ(updates.phase.load(), race.meanwhile == idle ? skipped : race.meanwhile);
    EXPECT_FALSE(updates.skip_requested->load());
  }
}

// The program's bodies over the shell's test bench.
class ProgramBodiesTest : public fakes::ShellFixture {
 protected:
  ProgramBodiesTest() {
    CommandHost host = host_over_bench();
    host.legacy = [this](ShellApp, std::string channel, Json args) -> boost::asio::awaitable<Result<Json>> {
      ++routed_;
      co_return Json::array({channel, args});
    };
    dispatcher_.emplace(io_.get_executor(), program_command_bodies(host));
  }

  // The program's bodies over the bench, with the interim legacy router.
  CommandHost host_over_bench() {
    return CommandHost{.app = app(),
                       .updates = update_host_,
                       .privacy = PrivacyLockApp{.lock = session_lock_,
                                                 .data_directory = [this]() -> Result<std::filesystem::path> {
                                                   return directory_.path() / "data";
                                                 },
                                                 .events = sink_,
                                                 .services = services_},
                       .more = {}};
  }

  Result<Json> call(std::string command, Json args = Json::object()) {
    Answers answers;
    {
      CommandRequest request = request_of(std::move(command), std::move(args), answers);
      EXPECT_TRUE(dispatcher_->invoke_handler(request));
    }
    EXPECT_TRUE(run_until([&] { return answers.count() > 0; }, 10s));
    return answers.only();
  }

  Updates updates_;
  UpdateHost update_host_ = make_update_host();
  UpdateHost make_update_host() {
    return UpdateHost{.updates = updates_,
                      .events = sink_,
                      .clock = clock_,
                      .blocking = blocking_.get_executor(),
                      .data_directory = {},
                      .public_key = std::nullopt,
                      .manifest_url = "",
                      .extra_ca_file = std::nullopt,
                      .executable_path = {},
                      .request_exit = {},
                      .install = {}};
  }
  std::atomic<int> routed_{0};
  std::optional<CommandDispatcher> dispatcher_;
};

TEST_F(ProgramBodiesTest, LegacyGoesToTheRouterOnlyWithAnArrayOfArguments) {
  for (Json args : {Json{{"channel", "room-send"}}, Json{{"channel", "room-send"}, {"args", Json::object()}},
                    Json{{"channel", "room-send"}, {"args", "x"}}}) {
    Result<Json> answer = call("legacy", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string(kCommandArgsInvalid) + "legacy.args");
  }
  EXPECT_EQ(routed_, 0);
  Result<Json> answer = call("legacy", Json{{"channel", "room-send"}, {"args", Json::array({"a", 1})}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"(["room-send",["a",1]])");
  EXPECT_EQ(routed_, 1);
}

TEST_F(ProgramBodiesTest, TheInterimRouterSaysWhatIsNotYetNative) {
  ShellApp handle = app();
  Result<Json> channel = run(unrouted_legacy_channel(handle, "room-history", Json::array()));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), "功能尚未接入原生实现：room-history");
}

TEST_F(ProgramBodiesTest, FeedbackCommandsReachTheStoredLetters) {
  EXPECT_EQ(error_of(call("feedback_list")), "正在打开本地记录，请稍候");
  fill_slot(make_records());
  Result<Json> list = call("feedback_list");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, Json::array());
  const std::vector<std::tuple<std::string, Json, std::string>> refusals = {
      {"feedback_submit", Json{{"kind", "Idea"}, {"text", "t"}}, "请选择来信类型"},
      {"feedback_submit", Json{{"kind", "bug"}, {"text", "t"}, {"contact", std::string(201, 'c')}},
       "请填写有效内容，最多 200 字"},
      {"feedback_followup", Json{{"id", "i"}, {"text", "t"}}, "本机没有这封来信的凭证"},
      {"feedback_refresh", Json{{"id", "i"}}, "本机没有这封来信的凭证"},
      {"feedback_mark_read", Json{{"id", "i"}, {"messageIds", Json::array()}}, "本机没有这封来信的凭证"},
      {"feedback_mark_notified", Json{{"id", "i"}, {"messageIds", Json::array({"m"})}},
       "本机没有这封来信的凭证"},
  };
  for (const auto& [name, args, error] : refusals) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(call(name, args)), error);
  }
  // No sent letter: the check asks nobody and answers the list.
  Result<Json> checked = call("feedback_check");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, Json::array());
  ASSERT_TRUE(call("lock_application"));
  EXPECT_EQ(error_of(call("feedback_list")), "请先解锁 Ro Kalmet，再查看来信");
  EXPECT_EQ(error_of(call("feedback_check")), "请先解锁 Ro Kalmet，再查看来信");
}

TEST_F(ProgramBodiesTest, VersionSkipAndThePrivacyLock) {
  Result<Json> version = call("app_version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, Json(app_config().identity.version));

  updates_.phase.store(UpdatePhase::preparing);
  EXPECT_EQ(call("skip_update").value(), Json(true));
  EXPECT_EQ(updates_.phase.load(), UpdatePhase::skipped);
  EXPECT_TRUE(updates_.skip_requested->load());

  EXPECT_EQ(call("privacy_lock_state").value().dump(), R"({"locked":false})");
  Result<Json> locked = call("lock_application");
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(*locked, Json(true));
  EXPECT_TRUE(std::filesystem::exists(directory_.path() / "data" / kPrivacyLockMarkerName));
  EXPECT_EQ(call("privacy_lock_state").value().dump(), R"({"locked":true})");
}

TEST_F(ProgramBodiesTest, ABrokenLockCountsAsLockedAndAFailedLockAnswersItsText) {
  try {
    auto guard = session_lock_.state.lock(kLockStateBusy);
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("privacy_lock_state").value().dump(), R"({"locked":true})");
  Result<Json> locked = call("lock_application");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), kLockStateBusy);
}

// Through the headless shell, as a page calls it.
TEST_F(ProgramBodiesTest, APageReachesTheCommandsThroughTheShell) {
  boost::asio::io_context tasks;
  auto guard = boost::asio::make_work_guard(tasks);
  std::thread runner([&] { tasks.run(); });
  CommandHost host = host_over_bench();
  CommandDispatcher dispatcher(tasks.get_executor(), program_command_bodies(host));
  HeadlessShell shell{std::string(kContentSecurityPolicy)};
  shell.set_invoke_handler(dispatcher.handler());
  shell.start();
  WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.navigation_filter = [](std::string_view) { return true; };
  ASSERT_TRUE(shell.run_on_main([&] { return shell.create_window(spec); }));
  auto page = shell.page("main");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->invoke("app_version", Json::object()).value(), Json(app_config().identity.version));
  Result<Json> boot = page->invoke("Boot", Json::object());
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error(), "命令不存在：Boot");
  Result<Json> legacy = page->invoke("legacy", Json{{"channel", "room-list"}, {"args", Json::array()}});
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), "功能尚未接入原生实现：room-list");
  shell.exit(0);
  shell.join();
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace morvel
