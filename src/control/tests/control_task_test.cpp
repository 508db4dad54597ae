/*
 * Drives single control cycles with scripted answers in place of the network and a fake clock in
 * place of time. A test fills the answer map by host, runs a cycle to its end, then reads the
 * outcome, the requested URLs, the status and the emitted events. The task state lives as long as
 * the fixture, so the preferred host, rotation, failure count and outage start carry over from
 * cycle to cycle, and several tests build on that. The tests at the end check timing and status
 * helpers without the fixture.
 */
#include "control/control_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "control/policy_cache.h"
#include "control_fixtures.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using fakes::control_payload;
using fakes::kTestNow;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the coroutine to its end on a private io_context in the calling thread. An exception is
// rethrown in the handler and leaves through io.run(), so the dereference below is not reached in
// that case.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

// Needs no lock, as run() keeps the whole cycle on the test's own thread.
struct RecordingSink final : EventSink {
  Result<void> emit(std::string_view event, const Json& payload) override {
    events.emplace_back(std::string(event), payload);
    return {};
  }
  std::vector<std::pair<std::string, Json>> events;
};

// The order matters: answer(), document() and state.preferred all use these positions.
const std::vector<std::string> kHosts = {"https://relay.test", "https://console.test",
                                         "https://connect-1.test", "https://connect-2.test"};

class ControlTaskTest : public ::testing::Test {
 protected:
  using Answer = std::function<Result<HttpAnswer>()>;

  ControlTaskTest() {
    context.fetch = [this](std::string url) -> asio::awaitable<Result<HttpAnswer>> {
      calls.push_back(url);
      const auto found = answers.find(url.substr(0, url.size() - kControlPath.size()));
      if (!url.ends_with(kControlPath) || found == answers.end()) co_return err_text(kHttpNotCompleted);
      co_return found->second();
    };
  }

  // The answer stays in force for later cycles until it is replaced or the map is cleared. The
  // index is not checked and must be below kHosts.size().
  void answer(std::size_t host, std::uint16_t status, std::string body) {
    answers[kHosts[host]] = [status, body] { return Result<HttpAnswer>(HttpAnswer{status, body}); };
  }
  // Signs with the fixture's own key, so the policy state accepts the signature.
  void document(std::size_t host, const Json& payload) { answer(host, 200, f.signer.text(payload)); }
  // Clears the recorded URLs first, so calls describes the latest cycle alone.
  ControlCycleOutcome cycle() {
    calls.clear();
    return run(run_control_cycle(context, state));
  }
  Json status() { return policy_status(f.state); }

  // Members are built in declaration order, and recovery and context take the clock and state from
  // this one, so it has to stay first. The context starts with an empty fetch, which the
  // constructor body fills in.
  fakes::PolicyFixture f;
  ServiceRecovery recovery{kHosts, f.clock};
  RecordingSink sink;
  ControlTaskContext context{f.state, recovery, sink, kHosts, {}};
  ControlTaskState state;
  std::map<std::string, Answer> answers;
  std::vector<std::string> calls;
};

TEST_F(ControlTaskTest, HostFailoverWithinOneCycle) {
  document(1, control_payload());
  const ControlCycleOutcome outcome = cycle();
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_EQ(outcome.wait, seconds(30));
  EXPECT_EQ(calls, (std::vector<std::string>{kHosts[0] + "/v1/control", kHosts[1] + "/v1/control"}));
  EXPECT_EQ(state.preferred, 1u);
  EXPECT_EQ(status()["phase"], "active");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "policy-changed");
  EXPECT_EQ(sink.events[0].second["phase"], "active");
  EXPECT_EQ(f.state.cycles.load(), 1u);

  // The preferred host carried over in state is asked first, and its success ends the cycle after
  // one request; host 0 is not tried again.
  cycle();
  EXPECT_EQ(calls, std::vector<std::string>{kHosts[1] + "/v1/control"});
  // The same document again renews the confirmation; an unchanged status is not sent again.
  EXPECT_EQ(sink.events.size(), 1u);
}

// With no answers at all, each cycle asks the preferred host 0 and then one alternative. The
// alternative moves through 1, 2 and 3 and wraps to 1, not to 0.
TEST_F(ControlTaskTest, AlternativesRotateAcrossCycles) {
  cycle();
  EXPECT_EQ(calls.back(), kHosts[1] + "/v1/control");
  cycle();
  EXPECT_EQ(calls.back(), kHosts[2] + "/v1/control");
  cycle();
  EXPECT_EQ(calls.back(), kHosts[3] + "/v1/control");
  cycle();
  EXPECT_EQ(calls.back(), kHosts[1] + "/v1/control");
}

TEST_F(ControlTaskTest, QuotaAnswerMarksTheQuotaAndSkipsTheAlternatives) {
  answer(0, 429, "error 1027: daily quota");
  // Host 1 would give a valid document if it were asked, so the single call below shows that the
  // cycle stopped at the quota answer.
  document(1, control_payload());
  const ControlCycleOutcome outcome = cycle();
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_TRUE(outcome.quota);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(outcome.wait, control_quota_wait(kTestNow));
  const Json now = status();
  EXPECT_EQ(now["serviceIssue"], "quota-exceeded");
  // A quota failure shows on the first attempt; the network failures tested further down need
  // several attempts and some time.
  EXPECT_EQ(now["showFailure"], true);
  EXPECT_EQ(now["phase"], "unavailable");
  EXPECT_EQ(now["notice"], kNoticeQuotaFailure);
  EXPECT_EQ(recovery.service_backoff_remaining(kHosts), milliseconds(300'000));
}

TEST_F(ControlTaskTest, OtherOverloadOnlySkipsTheAlternatives) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* body;
    bool skips;
  };
  const Case cases[] = {
      {"503 control unavailable", 503, "Control unavailable", true},
      {"429 without the code", 429, "slow down", false},
      {"503 other body", 503, "maintenance", false},
  };
  // Only host 0 has an answer. A cycle that does not skip goes on to one silent alternative, which
  // makes two calls instead of one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(0, c.status, c.body);
    const ControlCycleOutcome outcome = cycle();
    EXPECT_FALSE(outcome.quota);
    EXPECT_EQ(calls.size(), c.skips ? 1u : 2u);
    EXPECT_EQ(status()["serviceIssue"], "network");
  }
}

TEST_F(ControlTaskTest, QuotaWaitTable) {
  constexpr std::uint64_t kDay = 1'797'465'600'000;  // a UTC midnight
  EXPECT_EQ(kDay / 1000 % 86'400, 0u);
  // The expected waits fit the time left to the next UTC midnight plus 2 seconds, held between 10
  // and 300. Noon leaves 43,200 and gives 300; 23:59:00 leaves 60 and gives 62; 23:59:55 leaves 5,
  // and 7 is raised to 10. Midnight itself has a full day ahead.
  EXPECT_EQ(control_quota_wait(kDay + 12 * 3'600'000), seconds(300));
  EXPECT_EQ(control_quota_wait(kDay + (23 * 3600 + 59 * 60) * 1000ull), seconds(62));
  EXPECT_EQ(control_quota_wait(kDay + (23 * 3600 + 59 * 60 + 55) * 1000ull), seconds(10));
  EXPECT_EQ(control_quota_wait(kDay), seconds(300));
}

TEST_F(ControlTaskTest, BackoffTable) {
  const seconds expected[] = {seconds(2), seconds(5), seconds(15), seconds(30), seconds(60), seconds(60)};
  // Checks the function and the cycle side by side: each failed cycle raises the count kept in
  // state by one, and the wait stays at 60 seconds from the fifth failure on.
  for (std::uint32_t failures = 1; failures <= 6; ++failures) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(control_retry_backoff(failures), expected[failures - 1]);
    const ControlCycleOutcome outcome = cycle();
    EXPECT_EQ(outcome.wait, expected[failures - 1]);
    EXPECT_EQ(status()["failedAttempts"], failures);
    EXPECT_EQ(status()["retryInSeconds"], expected[failures - 1].count());
  }
}

TEST_F(ControlTaskTest, FailureShowsOnlyAfterThreeAttemptsAndTwentySeconds) {
  const bool shown[] = {false, false, false, true};
  // The cycles fall at 0, 5, 15 and 25 seconds. The third has enough attempts but only 15 seconds
  // of outage, so the fourth is the first to meet both conditions. The outage counts from the
  // first failed cycle, hence 25,000 ms.
  const seconds gaps[] = {seconds(0), seconds(5), seconds(10), seconds(10)};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    f.clock.advance(gaps[i]);
    cycle();
    EXPECT_EQ(status()["showFailure"], shown[i]);
    EXPECT_EQ(status()["phase"], shown[i] ? "unavailable" : "retrying");
    EXPECT_EQ(status()["notice"], shown[i] ? kNoticeNetworkFailure : kNoticeConnecting);
  }
  EXPECT_EQ(status()["outageMs"], 25'000);
}

TEST_F(ControlTaskTest, FailedCycleWhileConfirmedShowsRecovering) {
  document(0, control_payload());
  ASSERT_TRUE(cycle().succeeded);
  answers.clear();
  // Thirty seconds is still inside the 45-second confirmation, so the failure shows as recovering
  // and use stays allowed.
  f.clock.advance(seconds(30));
  cycle();
  Json now = status();
  EXPECT_EQ(now["phase"], "recovering");
  EXPECT_EQ(now["allowed"], true);
  // The failure status replaced the held one whole.
  EXPECT_FALSE(now.contains("revision"));
  EXPECT_FALSE(now.contains("compatibilityVersion"));
  EXPECT_EQ(now["currentVersion"], kCurrentVersion);
  EXPECT_EQ(json_object_keys(now).front(), "phase");
  // This makes 45 seconds since the confirmation. No cycle runs here: the status changes when it
  // is read, and so the sink still holds just two events.
  f.clock.advance(seconds(15));
  now = status();
  EXPECT_EQ(now["phase"], "retrying");
  EXPECT_EQ(now["allowed"], false);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].second["phase"], "recovering");

  document(0, control_payload());
  ASSERT_TRUE(cycle().succeeded);
  EXPECT_EQ(status()["revision"], 7);
  EXPECT_EQ(state.failures, 0u);
  EXPECT_FALSE(state.outage_start.has_value());
}

TEST_F(ControlTaskTest, OlderOrRefusedDocumentsFailTheCycle) {
  document(0, control_payload(8));
  ASSERT_TRUE(cycle().succeeded);
  document(0, control_payload(7));
  document(1, control_payload(6));
  EXPECT_FALSE(cycle().succeeded);
  // A newly made signer has a different key, so revision 9 is refused although it is newer than
  // the held 8.
  answer(0, 200, fakes::ControlSigner().text(control_payload(9)));
  answer(1, 200, "{not json");
  EXPECT_FALSE(cycle().succeeded);
  answer(0, 200, std::string(5000, ' '));
  EXPECT_FALSE(cycle().succeeded);
  EXPECT_EQ(held_control_document(f.state)->payload["revision"], 8);
}

TEST_F(ControlTaskTest, SuccessWritesTheCacheAndClearsTheServiceBackoff) {
  fakes::TemporaryDirectory dir;
  **f.state.cache_path.lock(kPolicyBusy) = dir.path() / "control.json";
  int hook_calls = 0;
  // The hook fails on purpose, to show that a checkpoint error does not turn a good cycle into a
  // failed one.
  set_checkpoint_hook(f.state, std::make_shared<CheckpointHook>([&]() -> Result<bool> {
                        ++hook_calls;
                        return err_text("保存设置失败");
                      }));
  f.state.report_line = [](std::string_view) {};
  answer(0, 429, "1027");
  cycle();
  EXPECT_GT(recovery.service_backoff_remaining(kHosts).count(), 0);
  document(0, control_payload());
  ASSERT_TRUE(cycle().succeeded);
  EXPECT_EQ(recovery.service_backoff_remaining(kHosts).count(), 0);
  EXPECT_EQ(fakes::read_file(dir.path() / "control.json"), f.signer.text(control_payload()));
  // Two cycles have run, but only the one that applied a document called the hook.
  EXPECT_EQ(hook_calls, 1);
  // The hook's failure suspends the permit; the cycle still succeeded.
  EXPECT_FALSE(local_transport_permitted(f.state));
  EXPECT_TRUE(usage_confirmed_recently(f.state));
}

// The expected values fit a minimum spacing of 2 seconds, or 10 when the flag is set, less the
// time already passed: 2000 - 1000 = 1000 and 10,000 - 1000 = 9000. At 2500 ms the result stops at
// zero instead of going negative.
TEST(ControlTiming, WakeRemainder) {
  EXPECT_EQ(control_wake_remainder(milliseconds(1000), false), milliseconds(1000));
  EXPECT_EQ(control_wake_remainder(milliseconds(2500), false), milliseconds(0));
  EXPECT_EQ(control_wake_remainder(milliseconds(1000), true), milliseconds(9000));
  EXPECT_EQ(control_wake_remainder(milliseconds(0), false), milliseconds(2000));
}

TEST(ControlTiming, FailureStatusKeysInOrder) {
  EXPECT_EQ(json_object_keys(control_failure_status(false, false, seconds(2), 1, 0)),
            (std::vector<std::string>{"phase", "reason", "serviceIssue", "retryInSeconds", "failedAttempts",
                                      "outageMs", "showFailure", "notice"}));
}

TEST(ControlTiming, ControlStatusWaitsForTheFirstCycle) {
  fakes::PolicyFixture f;
  // A count above zero stands for a finished first cycle, so control_status() can answer without
  // the task running. No document is held, which gives the phase "checking".
  f.state.cycles = 1;
  const Json answered = run(control_status(f.state));
  EXPECT_EQ(answered["phase"], "checking");
}

}  // namespace
}  // namespace morvel
