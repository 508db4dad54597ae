/*
 * Keeps the control document current for as long as the program runs. The task seeds itself from
 * the cache file, then repeats one cycle: fetch, verify, apply, save, publish the status, wait.
 * ControlTaskState carries the held payload, the preferred host, the failure count and the last
 * emitted status from one cycle to the next, while PolicyState is what the rest of the program
 * reads. A wake can cut the wait short, but a minimum gap between cycles remains. Status readers
 * hold back until the first cycle has been counted.
 */
#include "control/control_task.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "common/file_read.h"
#include "common/signals.h"
#include "control/control_document.h"
#include "control/policy_cache.h"
#include "morvel/deployment.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::array<std::chrono::seconds, 5> kBackoff = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                          std::chrono::seconds(15), std::chrono::seconds(30),
                                                          std::chrono::seconds(60)};
constexpr std::chrono::milliseconds kWakeMinimum{2000};
constexpr std::chrono::milliseconds kQuotaWakeMinimum{10000};
constexpr std::chrono::milliseconds kStatusPoll{25};
constexpr std::chrono::seconds kStatusWaitLimit{5};
constexpr std::uint64_t kShowFailureOutageMs = 20'000;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The fetch under the outer deadline; nothing when the deadline comes first.
asio::awaitable<std::optional<Result<HttpAnswer>>> fetch_within_deadline(ControlTaskContext& context,
                                                                         std::string url) {
  // Index 0 means the fetch finished first and index 1 the deadline; the losing side is cancelled.
  auto outcome = co_await (context.fetch(std::move(url)) || sleep_for(kControlFetchDeadline));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// Clamps a remembered index to the current list. The empty case is handled apart because size() -
// 1 would wrap around.
std::size_t host_index(const ControlTaskContext& context, std::size_t preferred) {
  return std::min(preferred, context.hosts.empty() ? 0 : context.hosts.size() - 1);
}

}  // namespace

std::chrono::seconds control_retry_backoff(std::uint32_t failures) {
  // Zero and one failure both give 2 s, three give 15 s, and five or more stay at 60 s.
  const std::uint32_t index = failures == 0 ? 0 : std::min<std::uint32_t>(failures - 1, 4);
  return kBackoff[index];
}

std::chrono::seconds control_quota_wait(std::uint64_t now_ms) {
  // Aims two seconds past the next midnight, then clamps to between 10 s and 5 minutes. At 86'300
  // s into the day the wait is 102 s; at noon 43'202 s becomes 300 s; one second before midnight 3
  // s becomes 10 s.
  const std::int64_t until_midnight = 86'402 - static_cast<std::int64_t>((now_ms / 1000) % 86'400);
  return std::chrono::seconds(std::clamp<std::int64_t>(until_midnight, 10, 300));
}

// A wake 500 ms into the wait leaves 1500 ms to sleep, or 9500 ms under a quota failure; past the
// minimum nothing is left.
std::chrono::milliseconds control_wake_remainder(std::chrono::milliseconds elapsed, bool quota) {
  const std::chrono::milliseconds minimum = quota ? kQuotaWakeMinimum : kWakeMinimum;
  return elapsed < minimum ? minimum - elapsed : std::chrono::milliseconds(0);
}

Json control_failure_status(bool usage_holds, bool quota, std::chrono::seconds wait, std::uint32_t failures,
                            std::uint64_t outage_ms) {
  // Both limits must be met unless the quota is exhausted. If attempts fail at once and no wake
  // comes, the third failure falls 7 s into the outage and the fourth at 22 s, so the fourth is
  // the first one shown.
  const bool show_failure = quota || (failures >= 3 && outage_ms >= kShowFailureOutageMs);
  Json status = Json::object();
  // Recent usage decides the phase even when the failure is shown: a quota failure then reads
  // "recovering" while showFailure is true and the notice names the quota.
  status["phase"] = usage_holds ? "recovering" : (show_failure ? "unavailable" : "retrying");
  status["reason"] = "verification-required";
  status["serviceIssue"] = quota ? "quota-exceeded" : "network";
  status["retryInSeconds"] = static_cast<std::uint64_t>(wait.count());
  status["failedAttempts"] = failures;
  status["outageMs"] = outage_ms;
  status["showFailure"] = show_failure;
  status["notice"] = show_failure ? (quota ? kNoticeQuotaFailure : kNoticeNetworkFailure) : kNoticeConnecting;
  return status;
}

// Every failure ends as nullopt, so the flags are the caller's only hint of the cause. They are
// set before the status check because the answers that raise them may not be 200. The raw body
// travels with the payload since apply_control_document takes the text.
asio::awaitable<std::optional<FetchedControlDocument>> fetch_control_document(ControlTaskContext& context,
                                                                              const std::string& host,
                                                                              ControlFetchFlags& flags) {
  std::optional<Result<HttpAnswer>> answer =
      co_await fetch_within_deadline(context, host + std::string(kControlPath));
  // The outer optional is empty after the deadline, the inner result after a failed request.
  if (!answer || !*answer) co_return std::nullopt;
  const HttpAnswer& http = **answer;
  if (http.status == 429 && http.body.find(kQuotaMarker) != std::string::npos) flags.quota = true;
  if (context.recovery.note_service_overload(host, http.status, http.body)) flags.overload = true;
  if (http.status != 200) co_return std::nullopt;
  std::optional<Json> document = parse_json(http.body);
  if (!document) co_return std::nullopt;
  Result<Json> payload =
      verify_control_document(*document, context.policy.clock.wall_ms(), context.policy.verification_key);
  if (!payload) co_return std::nullopt;
  co_return FetchedControlDocument{std::move(*payload), http.body};
}

// One round makes at most two fetches: the preferred host, then one alternative. Success needs a
// verified document with an acceptable revision that the policy also applies; anything else counts
// as one failure, however many hosts were asked.
asio::awaitable<ControlCycleOutcome> run_control_cycle(ControlTaskContext& context, ControlTaskState& state) {
  PolicyState& policy = context.policy;
  ControlFetchFlags flags;
  std::optional<FetchedControlDocument> candidate;
  // Points into state.held_payload, so it may be used only until that member is replaced further
  // down.
  const Json* held = state.held_payload ? &*state.held_payload : nullptr;

  if (!context.hosts.empty()) {
    state.preferred = host_index(context, state.preferred);
    std::optional<FetchedControlDocument> fetched =
        co_await fetch_control_document(context, context.hosts[state.preferred], flags);
    // A genuine but older document is dropped here, so a host serving a stale copy leads to the
    // alternative just as a dead one does.
    if (fetched && revision_acceptable(held, fetched->payload)) candidate = std::move(fetched);

    // After an overload answer no second host is asked in this cycle.
    if (!candidate && !flags.overload && context.hosts.size() > 1) {
      std::vector<std::size_t> alternatives;
      for (std::size_t i = 0; i < context.hosts.size(); ++i) {
        if (i != state.preferred) alternatives.push_back(i);
      }
      // With three hosts and host 0 preferred, the alternatives are 1 and 2, and successive
      // rotations pick 1, 2, 1. The counter advances even when the fetch fails, so the next cycle
      // tries another one.
      const std::size_t chosen = alternatives[state.rotation % alternatives.size()];
      state.rotation += 1;
      fetched = co_await fetch_control_document(context, context.hosts[chosen], flags);
      if (fetched && revision_acceptable(held, fetched->payload)) {
        candidate = std::move(fetched);
        // The host that worked is asked first from the next cycle on.
        state.preferred = chosen;
      }
    }
  }

  bool succeeded = false;
  if (candidate) {
    Result<Json> applied = apply_control_document(policy, candidate->body, true);
    if (applied) {
      std::optional<std::filesystem::path> cache_path;
      // The path is copied out so that the lock's result is gone before the file is written.
      if (auto path = policy.cache_path.lock(kPolicyBusy)) cache_path = **path;
      std::optional<std::string> cache_error;
      if (cache_path) {
        if (Result<void> written = write_policy_cache(policy, *cache_path); !written)
          cache_error = written.error();
      }
      std::optional<std::string> hook_error = run_checkpoint_hook(policy);
      // A failed cache write or hook suspends the permit, yet the cycle still succeeds: the new
      // document is applied and becomes the held one.
      if (std::optional<std::string> merged = merge_policy_errors(cache_error, hook_error)) {
        suspend_transport_permit(policy, *merged);
      }
      context.recovery.clear_service_backoff();
      state.held_payload = std::move(*applied);
      succeeded = true;
    }
  }

  ControlCycleOutcome outcome;
  outcome.succeeded = succeeded;
  outcome.quota = flags.quota;
  if (succeeded) {
    state.failures = 0;
    state.outage_start.reset();
    outcome.wait = kControlInterval;
  } else {
    // Stops at the maximum, as wrapping to zero would restart the backoff at 2 s.
    if (state.failures < std::numeric_limits<std::uint32_t>::max()) state.failures += 1;
    outcome.wait =
        flags.quota ? control_quota_wait(policy.clock.wall_ms()) : control_retry_backoff(state.failures);
    const MonoInstant now = policy.clock.monotonic();
    // Set by the first failure and kept until a success, so the first failed cycle reports an
    // outage of 0 ms.
    if (!state.outage_start) state.outage_start = now;
    const bool usage_holds = usage_confirmed_recently(policy);
    if (!usage_holds) policy.usable = false;
    const auto outage = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.outage_start);
    set_held_status(policy, control_failure_status(
                                usage_holds, flags.quota, outcome.wait, state.failures,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(outage.count(), 0))));
  }

  // Read after both branches have updated the policy, and emitted only when it differs from the
  // last one sent.
  Json status = policy_status(policy);
  if (!json_equal(status, state.last_emitted)) {
    (void)context.events.emit(kPolicyChangedEvent, status);
    state.last_emitted = std::move(status);
  }
  // Counted last, after failures too, so whoever waits in control_status sees the outcome of a
  // whole cycle.
  policy.cycles.fetch_add(1);
  co_return outcome;
}

asio::awaitable<void> run_control_task(ControlTaskContext& context, std::filesystem::path cache_path) {
  PolicyState& policy = context.policy;
  // Stored before the first cycle, which takes the path for its cache write from the policy.
  if (auto path = policy.cache_path.lock(kPolicyBusy)) **path = cache_path;
  // The cache only fills a gap: a document already held is kept. A missing or refused cache file
  // is no error, as the first cycle fetches anyway.
  if (!held_control_document(policy)) {
    if (auto bytes = read_bounded_file(cache_path, kMaxPolicyCacheBytes)) {
      (void)apply_control_document(policy, std::string(bytes->begin(), bytes->end()), false);
    }
  }
  ControlTaskState state;
  // Read again after the cache attempt, so the revision check in the first cycle also covers a
  // document that came from the file.
  if (std::optional<HeldControlDocument> held = held_control_document(policy))
    state.held_payload = held->payload;

  for (;;) {
    const ControlCycleOutcome outcome = co_await run_control_cycle(context, state);
    // Taken after the cycle, so the minimum gap counts from its end and not from its start.
    const auto began = std::chrono::steady_clock::now();
    auto ended = co_await (sleep_for(outcome.wait) || policy.recheck_wake->wait());
    if (ended.index() == 1) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      const std::chrono::milliseconds rest = control_wake_remainder(elapsed, outcome.quota);
      if (rest.count() > 0) co_await sleep_for(rest);
    }
  }
}

asio::awaitable<void> run_control_task(EventSink& events, std::filesystem::path cache_path) {
  // The context lives in this coroutine's frame and the loop holds a reference to it; awaiting the
  // loop here keeps it alive.
  ControlTaskContext context{policy_state(), service_recovery(), events, control_entry_hosts(),
                             [](std::string url) {
                               return http_get_json(std::move(url), "GET", std::nullopt,
                                                    kControlResponseLimit, kControlTimeoutSeconds);
                             }};
  co_await run_control_task(context, std::move(cache_path));
}

asio::awaitable<Json> control_status(PolicyState& state) {
  const auto limit = std::chrono::steady_clock::now() + kStatusWaitLimit;
  // Polls until the first cycle ends or 5 s pass, then answers with whatever status there is. Once
  // a cycle has been counted the loop is skipped.
  while (state.cycles.load() == 0 && std::chrono::steady_clock::now() < limit)
    co_await sleep_for(kStatusPoll);
  co_return policy_status(state);
}

asio::awaitable<Json> control_status() { return control_status(policy_state()); }

}  // namespace morvel
