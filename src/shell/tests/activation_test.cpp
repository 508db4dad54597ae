// Main-window activation: the retry predicate as a table, and attempts over the headless shell with stepped
// timers and a helper request that is only recorded.
#include "shell/activation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "fake_delays.h"
#include "shell/tests/headless_fixture.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;

// Each row changes one condition of an attempt that may otherwise send, so a failing row points at
// the condition that broke. The two time rows fix the limit as inclusive: 1,000 ms still sends,
// 1,001 ms does not.
TEST(CheckActivation, TheRetryRule) {
  const MonoInstant t0{std::chrono::seconds(100)};
  const ActivationAttempt attempt{.counter = 5, .pid = 4242, .at = t0};
  // Builds the state at the time of the check, with its time given as the distance from the
  // attempt at t0.
  auto now = [&](std::uint64_t counter, std::int64_t pid, bool active, milliseconds after) {
    return ActivationNow{.counter = counter, .pid = pid, .active = active, .at = t0 + after};
  };
  struct Case {
    const char* name;
    ActivationAttempt attempt;
    ActivationNow now;
    bool in_flight;
    bool send;
  };
  // With pid 0 on both sides the two pids are equal, so this row is refused for the unknown
  // program and not for a change of program.
  ActivationAttempt no_pid = attempt;
  no_pid.pid = 0;
  const std::vector<Case> cases = {
      {"another program still frontmost, this one inactive", attempt, now(5, 4242, false, milliseconds(120)),
       false, true},
      {"a newer attempt since", attempt, now(6, 4242, false, milliseconds(120)), false, false},
      {"this program became active", attempt, now(5, 4242, true, milliseconds(120)), false, false},
      {"the frontmost program changed", attempt, now(5, 77, false, milliseconds(120)), false, false},
      {"exactly 1,000 ms", attempt, now(5, 4242, false, milliseconds(1000)), false, true},
      {"1,001 ms after the attempt", attempt, now(5, 4242, false, milliseconds(1001)), false, false},
      {"no frontmost program known", no_pid, now(5, 0, false, milliseconds(120)), false, false},
      {"a request in flight", attempt, now(5, 4242, false, milliseconds(120)), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_activation(c.attempt, c.now, c.in_flight), c.send);
  }
}

// Each call of context() builds a new context over the same state, clock and timers, so successive
// attempts in one test see each other's counter and in-flight flag.
class ActivationTest : public testing_shell::HeadlessShellFixture {
 protected:
  void SetUp() override {
    HeadlessShellFixture::SetUp();
    // Another program is frontmost and this one's activation does not take effect.
    ASSERT_TRUE(shell.run_on_main([&] { return shell.set_frontmost(4242, false); }));
  }
  ActivationContext context() {
    return ActivationContext{.shell = shell,
                             .state = state,
                             .delays = delays,
                             .clock = clock,
                             .ask_helper =
                                 [this](Json payload, std::function<void()> done) {
                                   // done() runs while the mutex is held, so it must not come back
                                   // into this lambda or into sent(): std::mutex is not recursive.
                                   std::lock_guard<std::mutex> lock(mutex);
                                   requests.push_back(std::move(payload));
                                   if (answer)
                                     done();
                                   else
                                     unanswered.push_back(std::move(done));
                                 },
                             .own_pid = 31337,
                             .label = "main"};
  }
  // Moves both the timers and the clock, letting the main loop run what they posted.
  void advance(milliseconds by) {
    // The clock moves first so that a check fired by the timers already reads the new time.
    // settle() comes last to run what those checks posted to the main loop.
    clock.advance(by);
    delays.advance(by);
    shell.settle();
  }
  std::size_t sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }

  FakeClock clock;
  fakes::FakeDelays delays;
  ActivationState state;
  std::mutex mutex;
  std::vector<Json> requests;
  std::vector<std::function<void()>> unanswered;
  // Set to false, it keeps the done callbacks in `unanswered`, which leaves a request in flight
  // until the test calls one or its time runs out.
  bool answer = true;
};

// At 120 ms the check still finds 4242 frontmost and this program inactive, so one request goes
// out with this program's own pid. The recorded helper answers at once, which is why the in-flight
// flag is already clear at the end.
TEST_F(ActivationTest, ANotificationClickThatDidNotTakeEffectAsksTheHelperOnce) {
  ASSERT_TRUE(shell.run_on_main([&] { return shell.hide("main"); }));
  show_main_window(context(), true);
  shell.settle();
  EXPECT_EQ(shell.is_visible("main").value_or(false), true);
  advance(milliseconds(120));
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(requests[0], (Json{{"pid", 31337}}));
  EXPECT_FALSE(state.in_flight.load());
}

TEST_F(ActivationTest, AMinimisedWindowIsRestored) {
  ASSERT_TRUE(shell.run_on_main([&] { return shell.minimize("main"); }));
  show_main_window(context(), false);
  shell.settle();
  // A failed query counts as still minimised, so it fails the test instead of passing unnoticed.
  EXPECT_FALSE(shell.run_on_main([&] { return shell.is_minimized("main"); }).value_or(true));
}

// The attempts are made at 0 and 50 ms. The first check, at 120 ms, finds a newer counter and
// sends nothing; the second, at 170 ms, is 120 ms after its own attempt and sends.
TEST_F(ActivationTest, OfTwoAttemptsFiftyMillisecondsApartOnlyTheSecondMaySend) {
  show_main_window(context(), true);
  shell.settle();
  advance(milliseconds(50));
  show_main_window(context(), true);
  shell.settle();
  advance(milliseconds(70));  // the first check: the counter moved on
  EXPECT_EQ(sent(), 0u);
  advance(milliseconds(50));  // the second check
  EXPECT_EQ(sent(), 1u);
}

// The false argument marks an attempt that must not ask the helper. No pending timer is left
// either after 2,000 ms.
TEST_F(ActivationTest, ASecondLaunchOrReopenNeverSends) {
  show_main_window(context(), false);
  shell.settle();
  advance(milliseconds(2000));
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(delays.pending(), 0u);
}

TEST_F(ActivationTest, AnActivationThatTookEffectSendsNothing) {
  ASSERT_TRUE(shell.run_on_main([&] { return shell.set_frontmost(4242, true); }));
  show_main_window(context(), true);
  shell.settle();
  advance(milliseconds(120));
  EXPECT_EQ(sent(), 0u);
}

// The request goes out at 120 ms. After 500 + 2,499 ms it is 2,999 ms old and still blocks; one
// more millisecond reaches the 3 s limit and clears the flag, so the next attempt can send again.
TEST_F(ActivationTest, AHelperThatNeverAnswersBlocksRetriesForThreeSecondsOnly) {
  answer = false;
  show_main_window(context(), true);
  shell.settle();
  advance(milliseconds(120));
  ASSERT_EQ(sent(), 1u);
  EXPECT_TRUE(state.in_flight.load());
  // While in flight, attempts start no check at all.
  show_main_window(context(), true);
  shell.settle();
  advance(milliseconds(500));
  EXPECT_EQ(sent(), 1u);
  advance(milliseconds(2499));
  EXPECT_TRUE(state.in_flight.load());
  advance(milliseconds(1));  // 3 s after the request
  EXPECT_FALSE(state.in_flight.load());
  show_main_window(context(), true);
  shell.settle();
  advance(milliseconds(120));
  // `answer` is still false, so this second request also stays open and is now the one that holds
  // the flag.
  EXPECT_EQ(sent(), 2u);
  // The first request's late end does not clear the second one's flag.
  std::function<void()> late = unanswered.front();
  late();
  EXPECT_TRUE(state.in_flight.load());
}

}  // namespace
}  // namespace morvel
