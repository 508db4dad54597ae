// The policy state: the process-wide record of what the last accepted control document allows, and the gates
// every communicating subsystem asks before it communicates: the usage gate (`usage_confirmed_recently`), the
// version gate (`ensure_version_allowed`) and the local-transport gate (`local_transport_permitted`), with
// the status the front end shows. Applied by the control task (confirmed) and by the cache and checkpoint
// (unconfirmed, policy_cache.h). Free of Asio; any thread may call every function here.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/clock.h"
#include "morvel/guarded.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

class WakeSignal;  // common/signals.h

inline constexpr std::string_view kPolicyRecordCorrupt = "签名策略记录损坏";
inline constexpr std::string_view kPolicyBusy = "策略记录忙";
inline constexpr std::string_view kPolicyRefusedOlder = "已拒绝旧版本或冲突的签名策略";
inline constexpr std::string_view kSoftwareUnusable = "软件暂不可用，请等待后台恢复授权";
inline constexpr std::string_view kVersionRestricted = "当前版本已受发布者限制，请按提示处理";
inline constexpr std::string_view kLocalTransportNeedsRenewal = "本地通信许可需联网更新，本机记录仍可查看";

// Notices of the status.
inline constexpr std::string_view kNoticeConfirming = "正在确认联网状态，本机记录仍可查看";
inline constexpr std::string_view kNoticePaused = "软件已暂停使用，请等待恢复";
inline constexpr std::string_view kNoticeUpdate = "请更新软件后继续使用";
inline constexpr std::string_view kNoticeRechecking = "正在重新确认软件使用状态";
inline constexpr std::string_view kNoticeChecking = "正在确认软件使用状态";

// The version compared with `minVersion` and the version shown to the user.
inline constexpr std::string_view kCompatibilityVersion = "0.19.21";
inline constexpr std::string_view kCurrentVersion = "0.3.69";

inline constexpr std::chrono::seconds kConfirmationLifetime{45};
inline constexpr std::uint64_t kPermitLifetimeMs = 86'400'000;

// The in-memory local-transport permit: issued by a confirmed document, valid for one day on the wall clock
// and for at most the same time of running (its monotonic deadline).
struct TransportPermit {
  std::string binding;  // control_document_binding of the issuing document
  std::uint64_t confirmed_at = 0;
  std::uint64_t expires_at = 0;  // confirmed_at + one day, saturating
  MonoInstant deadline;
};

// The last applied document: the exact bytes received and its verified payload.
struct HeldControlDocument {
  std::string raw;
  Json payload;
};

// Answers true (synchronised), false (records not available) or a message; see policy_cache.h.
using CheckpointHook = std::function<Result<bool>()>;

// The process-wide slots, each with its own lock or atomic. Locks are held only for a copy or a replacement;
// `apply_control_document` alone holds the held-document lock while it takes the others one at a time.
struct PolicyState {
  // `verification_key`: the configured control verification key (tests pass their own).
  PolicyState(std::string verification_key, const Clock& clock);
  ~PolicyState();
  PolicyState(const PolicyState&) = delete;
  PolicyState& operator=(const PolicyState&) = delete;

  const std::string verification_key;
  const Clock& clock;

  std::atomic<bool> usable{false};
  std::atomic<bool> version_allowed{true};
  Guarded<std::optional<MonoInstant>> last_confirmation;
  Guarded<std::optional<Json>> held_status;
  Guarded<std::optional<HeldControlDocument>> held_document;
  Guarded<std::optional<TransportPermit>> permit;
  Guarded<std::optional<std::string>> persistence_error;
  Guarded<std::optional<std::string>> binding;
  std::atomic<std::uint64_t> cycles{0};  // completed fetch cycles of the control task
  // Wakes the control task; a wake while it does not wait is kept for its next wait.
  std::shared_ptr<WakeSignal> recheck_wake;
  // Of the cache and checkpoint (policy_cache.h).
  Guarded<std::optional<std::filesystem::path>> cache_path;
  Guarded<std::shared_ptr<CheckpointHook>> checkpoint_hook;
  // Where the line about a suspended permit goes (standard error unless a test replaces it before use).
  std::function<void(std::string_view line)> report_line;
};

// The application's policy state (configured key, system clock), or the one a test installed.
PolicyState& policy_state();
// Tests: makes `state` the process-wide policy state (nullptr: the application's again). Answers the one
// installed before. Not for use while other threads read the gates.
PolicyState* install_policy_state(PolicyState* state);

// Whether the payload enables the service for this version: `enabled` true and `minVersion` a text of three
// dot-separated unsigned 32-bit decimals (an optional leading "+") not above 0.19.21.
bool enabled_for_this_version(const Json& payload);

// Parses, verifies and applies a document's text. `confirmed`: fetched from the network now (the control
// task); otherwise restored from the cache or the checkpoint, which restores status and flags but never
// counts as a confirmation. A confirmed document that enables this version issues a fresh one-day permit.
// Answers the verified payload. Errors: "签名策略记录损坏" (kPolicyRecordCorrupt), the verification's texts,
// "策略记录忙" (kPolicyBusy), "已拒绝旧版本或冲突的签名策略" (kPolicyRefusedOlder); a refusal changes
// nothing.
Result<Json> apply_control_document(PolicyState& state, std::string_view text, bool confirmed);

// The usage gate: a document was confirmed from the network less than 45 s ago and it enables this version.
// False when a lock it needs is broken.
bool usage_confirmed_recently(PolicyState& state);
// The local-transport gate: this version allowed, no permit persistence error, and a permit bound to the
// current document whose wall-clock window holds now and whose monotonic deadline has not passed.
bool local_transport_permitted(PolicyState& state);
// Closes the usage gate at once and shows "checking" with the recheck notice.
void begin_policy_recheck(PolicyState& state);
// Begins a recheck when the usage gate does not hold, then wakes the control task.
void request_policy_recheck(PolicyState& state);
// The status the front end shows (`PolicyStatus`).
Json policy_status(PolicyState& state);
// Copies of the held document and the current binding; none also when the lock is broken.
std::optional<HeldControlDocument> held_control_document(PolicyState& state);
std::optional<std::string> current_policy_binding(PolicyState& state);
// Replaces the held status whole (the control task's failure status). A broken lock leaves it.
void set_held_status(PolicyState& state, Json status);

// The gates and operations of the application's policy state, by the names every caller uses.
bool usage_confirmed_recently();
// Errors: "软件暂不可用，请等待后台恢复授权" (kSoftwareUnusable).
Result<void> ensure_software_usable();
// Errors: "当前版本已受发布者限制，请按提示处理" (kVersionRestricted).
Result<void> ensure_version_allowed();
bool local_transport_permitted();
// Errors: "本地通信许可需联网更新，本机记录仍可查看" (kLocalTransportNeedsRenewal).
Result<void> ensure_local_transport_permitted();
void begin_policy_recheck();
void request_policy_recheck();
Json policy_status();

}  // namespace morvel
