/*
 * Runs the control client over real HTTP against an in-process service double. The first test
 * drives the whole task against the process-wide policy state on a second thread and stops it by
 * cancellation. The other two build their own policy state, recovery and task state, and run
 * single cycles on the test thread. All three share the one double returned by sim(), so each sets
 * its knobs before the first fetch and leaves nothing to what an earlier test chose.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>

#include "control/control_task.h"
#include "control/policy_cache.h"
#include "morvel/deployment.h"
#include "publisher_sim.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using fakes::PublisherSim;

// One double for the whole program; the process reads its services override before anything else does.
PublisherSim& sim() {
  // The double must exist before its configuration can be exported, and function-local statics are
  // initialised once, in this order. The variable is therefore set on the first call alone, while
  // the expectation below repeats its result on each call.
  static PublisherSim shared;
  static const bool configured =
      ::setenv(std::string(kServicesConfigVariable).c_str(), shared.services_config().c_str(), 1) == 0;
  EXPECT_TRUE(configured);
  return shared;
}

// The task emits on the thread that runs the io_context while the test body has its own thread, so
// both methods take the mutex. events() returns a copy, which stays usable after the lock is
// released.
class LockedSink final : public EventSink {
 public:
  Result<void> emit(std::string_view event, const Json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

Json control_knobs(Json control) {
  Json knobs = Json::object();
  knobs["control"] = std::move(control);
  return knobs;
}

// Everything here goes through the overloads without a state argument, so the document lands in
// the process-wide policy state.
TEST(ControlIntegration, TheTaskAppliesTheDoublesDocument) {
  sim().set_knobs(control_knobs(Json::parse(R"({"revision": 3, "notice": "测试通知"})")));
  fakes::TemporaryDirectory dir;
  const std::filesystem::path cache = dir.path() / "control.json";
  // The application's own state: the configured key and entry hosts now come from the double's override.
  EXPECT_EQ(control_verification_key(), sim().control_key());
  load_policy_cache(cache);

  LockedSink sink;
  asio::io_context io;
  asio::cancellation_signal stop;
  // Detached leaves no handle to the coroutine, so the bound slot is the test's only way to end
  // the task.
  asio::co_spawn(io, run_control_task(sink, cache),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  std::thread runner([&] { io.run(); });
  // The loop ends on a finished cycle or after 20 seconds; the assertion after the join tells
  // which one it was.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (policy_state().cycles.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Cancelled, the task leaves no waiter behind; the run ends when its last wait has ended.
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  // The emit was posted because a cancellation signal must not be triggered from a thread other
  // than the one driving the task. The join comes before the checks, and before the locals
  // captured by reference go away.
  runner.join();

  ASSERT_GT(policy_state().cycles.load(), 0u);
  EXPECT_TRUE(usage_confirmed_recently());
  EXPECT_TRUE(local_transport_permitted());
  const Json status = policy_status();
  EXPECT_EQ(status["phase"], "active");
  EXPECT_EQ(status["notice"], "测试通知");
  EXPECT_EQ(status["revision"], 3);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, kPolicyChangedEvent);
  EXPECT_EQ(events[0].second["phase"], "active");
  ASSERT_TRUE(held_control_document(policy_state()).has_value());
  // The cache must hold the document's text byte for byte, not a re-serialised form of it.
  EXPECT_EQ(fakes::read_file(cache), held_control_document(policy_state())->raw);
}

TEST(ControlIntegration, QuotaAnswerFromTheDoubleMarksTheQuota) {
  sim().set_knobs(control_knobs(Json::parse(R"({"status": 429, "body": "error 1027 daily limit"})")));
  FakeClock clock(now_ms());  // the double signs with the real time
  PolicyState policy(sim().control_key(), clock);
  ServiceRecovery recovery(control_entry_hosts(), clock);
  LockedSink sink;
  ControlTaskContext context{policy, recovery, sink, control_entry_hosts(), [](std::string url) {
                               return http_get_json(std::move(url), "GET", std::nullopt,
                                                    kControlResponseLimit, kControlTimeoutSeconds);
                             }};
  ControlTaskState state;
  asio::io_context io;
  std::optional<ControlCycleOutcome> outcome;
  asio::co_spawn(io, run_control_cycle(context, state),
                 [&](std::exception_ptr error, ControlCycleOutcome done) {
                   // Rethrowing inside the handler carries the coroutine's exception out of
                   // io.run(), so it fails the test instead of being lost.
                   if (error) std::rethrow_exception(error);
                   outcome = done;
                 });
  io.run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->succeeded);
  EXPECT_TRUE(outcome->quota);
  const Json status = policy_status(policy);
  EXPECT_EQ(status["serviceIssue"], "quota-exceeded");
  EXPECT_EQ(status["showFailure"], true);
  // The remainder is the full 300 seconds because the fake clock has not moved since the answer
  // was marked.
  EXPECT_EQ(recovery.service_backoff_remaining(control_entry_hosts()), std::chrono::milliseconds(300'000));
  EXPECT_EQ(state.rotation, 0u);  // no alternative host was tried

  // Once the double answers again, the next cycle applies its document and lifts the back-off.
  sim().set_knobs(control_knobs(Json::object()));
  outcome.reset();
  // The first run ended for lack of work and left the context stopped; without the restart the
  // next run would return at once and outcome would stay empty.
  io.restart();
  asio::co_spawn(io, run_control_cycle(context, state),
                 [&](std::exception_ptr error, ControlCycleOutcome done) {
                   if (error) std::rethrow_exception(error);
                   outcome = done;
                 });
  io.run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->succeeded);
  // The clock still has not moved, so it is the successful cycle that ended the back-off, not the
  // passing of time.
  EXPECT_EQ(recovery.service_backoff_remaining(control_entry_hosts()).count(), 0);
  EXPECT_EQ(policy_status(policy)["phase"], "active");
}

TEST(ControlIntegration, FailoverToASecondHostOfTheDouble) {
  // The relay host (index 3 in the double's order, tried first) is unavailable; the console host answers.
  sim().set_knobs(control_knobs(Json::parse(R"({"status": 500, "body": "down", "hosts": [3]})")));
  FakeClock clock(now_ms());  // the double signs with the real time
  PolicyState policy(sim().control_key(), clock);
  ServiceRecovery recovery(control_entry_hosts(), clock);
  LockedSink sink;
  ControlTaskContext context{policy, recovery, sink, control_entry_hosts(), [](std::string url) {
                               return http_get_json(std::move(url), "GET", std::nullopt,
                                                    kControlResponseLimit, kControlTimeoutSeconds);
                             }};
  ControlTaskState state;
  asio::io_context io;
  std::optional<ControlCycleOutcome> outcome;
  asio::co_spawn(io, run_control_cycle(context, state),
                 [&](std::exception_ptr error, ControlCycleOutcome done) {
                   if (error) std::rethrow_exception(error);
                   outcome = done;
                 });
  io.run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->succeeded);
  // Index 0 answered 500 and index 1 answered with a document, so the later index becomes the
  // preferred one.
  EXPECT_EQ(state.preferred, 1u);
  // Ties the two numberings together: the knob's host 3 is the first host of the context, without
  // which the 500 would have hit a host that was not tried first.
  EXPECT_EQ(context.hosts[0], sim().origin(3));
}

}  // namespace
}  // namespace morvel
