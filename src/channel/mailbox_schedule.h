// The mailbox task's timing rules as one pure object: it is told what happened (a pass completed, a refresh
// saw the room, the watch, the gate and the recovery generation) with an explicit `now`, and answers which
// passes start and how long to sleep. The task (mailbox_task.h) drives it; tests drive it with a table of
// times. No clock, no lock, no waiting.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/offline_delivery.h"
#include "morvel/clock.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kMailboxConnected = "connected";
inline constexpr std::string_view kMailboxRetrying = "retrying";
inline constexpr std::string_view kMailboxPassTimedOut = "信箱请求超时";

inline constexpr std::chrono::seconds kMailboxPassDeadline{90};
inline constexpr std::chrono::milliseconds kMailboxLongestSleep{1'000};
inline constexpr std::chrono::milliseconds kMailboxDrainInterval{200};
inline constexpr std::chrono::milliseconds kMailboxFloorAfterFetch{1'000};
inline constexpr std::chrono::milliseconds kMailboxUploadSpacing{1'000};
inline constexpr std::uint32_t kMailboxMaxFailures = 5;
inline constexpr std::uint32_t kMailboxMaxIdleStreak = 8;

// h = 0, then h = h × 31 + byte for every byte of the room id (wrapping): the room's fixed jitters.
std::uint64_t mailbox_room_hash(std::string_view room_id);

// The back-off after the n-th consecutive failure (1..5), without jitter: 5 s doubled, at most 60 s.
std::chrono::milliseconds mailbox_failure_backoff(std::uint32_t failures);

// What one refresh saw of the room (taken under the records lock by the task).
struct MailboxSnapshot {
  std::vector<std::string> online;  // onlinePeers: sorted, without duplicates
  bool foreground = false;          // the current room, and the window is active
  bool all_online = false;          // at least one member, every member online
  std::optional<MonoInstant> next_upload_at;
  std::vector<std::string> entry_hosts;
};

// A pass the schedule started: its kind, the generation and trigger count it started under.
struct MailboxPassTicket {
  MailboxPass kind = MailboxPass::fetch;
  std::uint64_t generation = 0;
  std::uint64_t trigger_count = 0;
};

// What a completed pass asks to publish into the room's `extra`.
struct MailboxStatusUpdate {
  std::string status;         // "connected" or "retrying"
  std::uint64_t epoch = 0;    // the generation the pass started under
  bool changed_work = false;  // an upload pass, or a fetch that listed or acknowledged anything
};

// The passes to start now and how long to sleep before looking again (at most 1 s).
struct MailboxLaunch {
  std::optional<MailboxPassTicket> fetch;
  std::optional<MailboxPassTicket> upload;
  std::chrono::milliseconds sleep = kMailboxLongestSleep;
};

class MailboxSchedule {
 public:
  // The task starts: first fetch after (h mod 1000) ms; floor and upload spacing at now.
  MailboxSchedule(std::string_view room_id, MonoInstant now, std::uint64_t generation);

  // A pass completed with `result`. Answers the status to publish, or none when its result is dropped
  // (started under an older generation).
  std::optional<MailboxStatusUpdate> complete(const MailboxPassTicket& ticket,
                                              const Result<MailboxPassDone>& result, MonoInstant now);

  // One refresh: the snapshot, the recovery generation, the watch state, the usage gate and the service
  // back-off of the snapshot's entry hosts.
  void refresh(MailboxSnapshot snapshot, std::uint64_t generation, const MailboxWatchState& watch, bool gate,
               std::chrono::milliseconds service_backoff, MonoInstant now);

  // Starts what is due (marking it busy) and answers it with the sleep.
  MailboxLaunch launch(MonoInstant now);

  // For tests and diagnostics.
  MonoInstant next_fetch_at() const { return next_fetch_; }
  MonoInstant floor() const { return floor_; }
  std::uint32_t failures() const { return failures_; }
  std::uint32_t idle_streak() const { return idle_streak_; }
  std::uint64_t generation() const { return generation_; }
  bool fetch_busy() const { return fetch_busy_; }
  bool upload_busy() const { return upload_busy_; }
  std::uint64_t hash() const { return hash_; }

 private:
  void request_fetch(MonoInstant now);
  void pull_floor_for_watch(MonoInstant now);
  std::chrono::milliseconds fetch_interval() const;
  bool backoff_pending(MonoInstant now) const { return failures_ > 0 && floor_ > now; }

  std::uint64_t hash_;
  MonoInstant next_fetch_;
  MonoInstant floor_;
  MonoInstant upload_not_before_;
  std::uint32_t failures_ = 0;
  std::uint32_t idle_streak_ = 0;
  std::uint64_t trigger_count_ = 0;
  bool watch_triggered_ = false;
  std::optional<MonoInstant> last_watch_launch_;
  std::optional<MonoInstant> last_recovery_reset_;
  std::uint64_t generation_;
  std::optional<bool> last_gate_;
  bool launch_permitted_ = false;
  std::optional<MailboxSnapshot> snapshot_;
  MailboxWatchState watch_{};
  bool fetch_busy_ = false;
  bool upload_busy_ = false;
};

}  // namespace morvel
