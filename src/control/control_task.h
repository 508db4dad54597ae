// The control task: fetches the control document from the entry hosts every 30 s, applies each fresh one as
// confirmed, keeps the cache and the checkpoint current, turns failures into the retrying status, backs off,
// waits for the next UTC day when the daily quota is reached, and tells the front end through
// "policy-changed". Started once by the shell's set-up step; `control_status` is the front end's command.
// The timing rules are pure functions here, so tests reach them without waiting.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/events.h"
#include "control/policy.h"
#include "morvel/json.h"
#include "system/https.h"
#include "system/recovery.h"

namespace morvel {

// The shell event that carries `PolicyStatus` to the front end.
inline constexpr std::string_view kPolicyChangedEvent = "policy-changed";
inline constexpr std::string_view kControlPath = "/v1/control";
inline constexpr std::uint64_t kControlResponseLimit = 4096;
inline constexpr std::uint64_t kControlTimeoutSeconds = 2;
inline constexpr std::chrono::seconds kControlFetchDeadline{2};
inline constexpr std::chrono::seconds kControlInterval{30};

inline constexpr std::string_view kNoticeQuotaFailure =
    "云端服务暂时达到请求上限，Ro Kalmet会自动重试。你仍可下载和安装新版本，本机记录已保留。";
inline constexpr std::string_view kNoticeNetworkFailure =
    "多次尝试仍无法连接服务，后台将继续重试。本机记录已保留，更新下载和安装仍可使用。";
inline constexpr std::string_view kNoticeConnecting = "正在连接服务，后台会自动尝试可用入口，请稍候。";

// One GET of a full URL: the answer for every status, or a message. The application's is http_get_json
// with a limit of 4,096 bytes and a 2-s time-out; tests pass their own.
using ControlFetcher = std::function<boost::asio::awaitable<Result<HttpAnswer>>(std::string url)>;

// What the task works with. Every referenced object outlives the task.
struct ControlTaskContext {
  PolicyState& policy;
  ServiceRecovery& recovery;
  EventSink& events;
  std::vector<std::string> hosts;  // HTTPS origins, in the order they are tried
  ControlFetcher fetch;
};

// The task's own state (not shared).
struct ControlTaskState {
  std::optional<Json> held_payload;
  std::size_t preferred = 0;  // index into the hosts
  std::uint64_t rotation = 0;
  std::uint32_t failures = 0;
  std::optional<MonoInstant> outage_start;
  Json last_emitted = nullptr;
};

struct ControlFetchFlags {
  bool quota = false;
  bool overload = false;
};

struct FetchedControlDocument {
  Json payload;
  std::string body;
};

struct ControlCycleOutcome {
  bool succeeded = false;
  std::chrono::seconds wait{0};
  bool quota = false;
};

// The wait after the n-th consecutive failed cycle without the quota: 2, 5, 15, 30, then 60 s.
std::chrono::seconds control_retry_backoff(std::uint32_t failures);
// The wait after a quota answer: until 2 s past the next UTC midnight, at least 10 s and at most 300 s.
std::chrono::seconds control_quota_wait(std::uint64_t now_ms);
// After the recheck wake ended a wait `elapsed` after it began: how much longer to wait (the rest of 2 s, or
// of 10 s when the cycle set the quota flag).
std::chrono::milliseconds control_wake_remainder(std::chrono::milliseconds elapsed, bool quota);
// The status that replaces the held status after a failed cycle, keys in their fixed order.
Json control_failure_status(bool usage_holds, bool quota, std::chrono::seconds wait, std::uint32_t failures,
                            std::uint64_t outage_ms);

// One fetch from `host` (an HTTPS origin) under a 2-s deadline: sets the quota flag on 429 with "1027" in the
// body and the overload flag when note_service_overload answers true; answers the verified payload with the
// raw body of a 200 answer, else nothing.
boost::asio::awaitable<std::optional<FetchedControlDocument>> fetch_control_document(
    ControlTaskContext& context, const std::string& host, ControlFetchFlags& flags);

// One cycle: fetch (with failover), apply, cache, checkpoint, status, "policy-changed", cycle counter.
// Answers how long to wait before the next one.
boost::asio::awaitable<ControlCycleOutcome> run_control_cycle(ControlTaskContext& context,
                                                              ControlTaskState& state);

// The long-lived task: remembers `cache_path`, restores the cached document when none is held, then runs a
// cycle, waits (or is woken by request_policy_recheck), and again, until cancelled.
boost::asio::awaitable<void> run_control_task(ControlTaskContext& context, std::filesystem::path cache_path);
// The application's task: its policy state, recovery state, configured entry hosts and http_get_json.
boost::asio::awaitable<void> run_control_task(EventSink& events, std::filesystem::path cache_path);

// The front end's `control_status`: waits until the task finished its first cycle, or 5 s at most (looking
// every 25 ms), then answers policy_status.
boost::asio::awaitable<Json> control_status(PolicyState& state);
boost::asio::awaitable<Json> control_status();

}  // namespace morvel
