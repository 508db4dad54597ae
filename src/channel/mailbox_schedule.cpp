/*
 * Decides when one room's next fetch and upload passes may start, working only from the times its
 * caller passes in. refresh takes the latest snapshot, generation, watch state and gate; launch
 * hands out tickets for passes that are due and a sleep until the next check; complete takes a
 * ticket back with its result. A fetch starts at the later of next_fetch_, when it is wanted, and
 * floor_, before which it must not run. A ticket has to come back through complete, because its
 * busy flag blocks another pass of that kind.
 */
#include "channel/mailbox_schedule.h"

#include <algorithm>

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kFirstFetchSpread{1'000};
constexpr milliseconds kIntervalSpread{250};
constexpr milliseconds kBackoffSpread{500};
constexpr milliseconds kFirstBackoff{5'000};
constexpr milliseconds kLongestBackoff{60'000};
constexpr seconds kRecoveryResetSpacing{2};

milliseconds spread(std::uint64_t hash, milliseconds range) {
  return milliseconds(static_cast<std::int64_t>(hash % static_cast<std::uint64_t>(range.count())));
}

}  // namespace

std::uint64_t mailbox_room_hash(std::string_view room_id) {
  std::uint64_t h = 0;
  // Unsigned arithmetic wraps, and the cast gives bytes above 127 the same value whether char is
  // signed or not. "ab" gives 97 * 31 + 98 = 3105, which spread turns into 105 ms for a range of
  // 250.
  for (const char c : room_id) h = h * 31 + static_cast<unsigned char>(c);
  return h;
}

milliseconds mailbox_failure_backoff(std::uint32_t failures) {
  if (failures == 0) return milliseconds(0);
  // Failures 1 to 5 wait 5, 10, 20, 40 and 60 seconds, the last cut down from 80. Zero has to
  // return above, or failures - 1 would wrap.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures - 1, 8);
  return std::min(kFirstBackoff * (std::int64_t{1} << doublings), kLongestBackoff);
}

MailboxSchedule::MailboxSchedule(std::string_view room_id, MonoInstant now, std::uint64_t generation)
    : hash_(mailbox_room_hash(room_id)),
      next_fetch_(now + spread(mailbox_room_hash(room_id), kFirstFetchSpread)),
      floor_(now),
      upload_not_before_(now),
      generation_(generation) {}

milliseconds MailboxSchedule::fetch_interval() const {
  const bool foreground = snapshot_ && snapshot_->foreground;
  const bool all_online = snapshot_ && snapshot_->all_online;
  milliseconds interval;
  if (watch_.watching && !all_online) {
    interval = foreground ? seconds(60) : seconds(120);
  } else if (all_online) {
    const milliseconds base = foreground ? seconds(180) : seconds(300);
    const milliseconds longest = foreground ? seconds(600) : seconds(1'800);
    // The first empty fetch does not lengthen the wait. In the foreground, streaks 1, 2 and 3 give
    // 180, 360 and 600 seconds, the last cut down from 720; in the background, streak 4 reaches
    // 1800.
    const std::uint32_t doublings = std::min<std::uint32_t>(idle_streak_ > 0 ? idle_streak_ - 1 : 0, 3);
    interval = std::min(longest, base * (std::int64_t{1} << doublings));
  } else {
    interval = foreground ? seconds(15) : seconds(30);
  }
  return interval + spread(hash_, kIntervalSpread);
}

std::optional<MailboxStatusUpdate> MailboxSchedule::complete(const MailboxPassTicket& ticket,
                                                             const Result<MailboxPassDone>& result,
                                                             MonoInstant now) {
  if (ticket.kind == MailboxPass::fetch) {
    fetch_busy_ = false;
  } else {
    upload_busy_ = false;
    upload_not_before_ = now + kMailboxUploadSpacing;
  }
  // The busy flags are cleared before this, since a ticket from another generation must still free
  // its slot; its result then changes neither the failure count nor the next fetch.
  if (ticket.generation != generation_) return std::nullopt;

  MailboxStatusUpdate update;
  update.epoch = ticket.generation;
  update.changed_work = ticket.kind == MailboxPass::upload;
  const bool pending = backoff_pending(now);
  if (!result) {
    if (!pending) {
      failures_ = std::min(failures_ + 1, kMailboxMaxFailures);
      floor_ = now + mailbox_failure_backoff(failures_) + spread(hash_, kBackoffSpread);
    }
  } else if (ticket.kind == MailboxPass::fetch) {
    // A fetch that succeeds while `pending` is worked out as usual and then gets these two values
    // back, so its next_fetch_ and idle streak count but the backoff stands.
    const std::uint32_t kept_failures = failures_;
    const MonoInstant kept_floor = floor_;
    failures_ = 0;
    idle_streak_ = result->listed > 0 ? 0 : std::min(idle_streak_ + 1, kMailboxMaxIdleStreak);
    // A full listing may have more behind it, so the next fetch uses the drain interval. If
    // nothing was acknowledged it could list the same envelopes again, so the normal interval
    // applies.
    if (result->listed == kMaxListedEnvelopes && result->acknowledged > 0) {
      next_fetch_ = floor_ = now + kMailboxDrainInterval;
    } else {
      floor_ = now + kMailboxFloorAfterFetch;
      next_fetch_ = now + fetch_interval();
    }
    if (trigger_count_ != ticket.trigger_count) {
      // Something asked for a fetch while this one ran: what it wants to see may have come after the
      // listing.
      next_fetch_ = now;
      if (watch_triggered_ && watch_.watching) pull_floor_for_watch(now);
    }
    if (pending) {
      failures_ = kept_failures;
      floor_ = kept_floor;
    }
    update.changed_work = result->listed > 0 || result->acknowledged > 0;
  } else if (!pending) {
    failures_ = 0;
  }
  update.status = std::string(failures_ == 0 ? kMailboxConnected : kMailboxRetrying);
  return update;
}

void MailboxSchedule::request_fetch(MonoInstant now) {
  // floor_ stays as it is, so a request made during a backoff still waits for it.
  ++trigger_count_;
  next_fetch_ = now;
}

void MailboxSchedule::pull_floor_for_watch(MonoInstant now) {
  // The floor is only ever lowered, and not pulled below the last watch-triggered launch plus
  // kMailboxFloorAfterFetch, so a run of watch changes does not draw fetches closer together than
  // that.
  floor_ = std::min(floor_, last_watch_launch_ ? *last_watch_launch_ + kMailboxFloorAfterFetch : now);
}

void MailboxSchedule::refresh(MailboxSnapshot snapshot, std::uint64_t generation,
                              const MailboxWatchState& watch, bool gate, milliseconds service_backoff,
                              MonoInstant now) {
  const bool fetch_now = snapshot_ ? (!snapshot_->foreground && snapshot.foreground) ||
                                         snapshot_->online != snapshot.online ||
                                         snapshot_->all_online != snapshot.all_online
                                   : snapshot.foreground;
  if (fetch_now) {
    request_fetch(now);
    idle_streak_ = 0;
  }

  if (generation != generation_) {
    request_fetch(now);
    idle_streak_ = 0;
    // The cast drops fractions: 2.9 seconds counts as 2 and does not exceed the spacing, so a full
    // 3 seconds must pass before another new generation clears the backoff.
    if (!last_recovery_reset_ ||
        std::chrono::duration_cast<seconds>(now - *last_recovery_reset_) > kRecoveryResetSpacing) {
      floor_ = now;
      failures_ = 0;
      last_recovery_reset_ = now;
    }
    generation_ = generation;
  }
  snapshot_ = std::move(snapshot);

  const auto turned_on = [&] {
    request_fetch(now);
    watch_triggered_ = true;
    if (failures_ == 0) pull_floor_for_watch(now);
  };
  if (watch.connection == watch_.connection) {
    if (watch.watching != watch_.watching || watch.ready_count != watch_.ready_count) {
      const bool was_watching = watch_.watching;
      const bool rose = watch.ready_count > watch_.ready_count;
      watch_.watching = watch.watching;
      watch_.ready_count = watch.ready_count;
      if (watch.watching || was_watching) {
        request_fetch(now);
        watch_triggered_ = true;
      }
      if (((watch.watching && !was_watching) || rose) && failures_ == 0) pull_floor_for_watch(now);
    }
  } else {
    const bool was_watching = watch_.watching;
    // Ready counts of two connections are not compared; a new connection that is watching counts
    // as turned on even if the old one was watching too.
    watch_ = watch;
    if (watch.watching) {
      turned_on();
    } else if (was_watching) {
      request_fetch(now);
      watch_triggered_ = true;
    }
  }

  if (last_gate_ == std::optional<bool>(false) && gate) {
    request_fetch(now);
    idle_streak_ = 0;
  }
  last_gate_ = gate;
  launch_permitted_ = gate && service_backoff.count() == 0;
}

MailboxLaunch MailboxSchedule::launch(MonoInstant now) {
  MailboxLaunch launch;
  if (!launch_permitted_) return launch;
  const auto consider = [&](MonoInstant due) -> bool {
    if (due <= now) return true;
    launch.sleep = std::min(launch.sleep, std::chrono::duration_cast<milliseconds>(due - now));
    return false;
  };
  if (!fetch_busy_ && consider(std::max(next_fetch_, floor_))) {
    fetch_busy_ = true;
    if (watch_triggered_) {
      watch_triggered_ = false;
      last_watch_launch_ = now;
    }
    launch.fetch = MailboxPassTicket{MailboxPass::fetch, generation_, trigger_count_};
  }
  if (!upload_busy_ && snapshot_ && snapshot_->next_upload_at) {
    MonoInstant due = std::max(*snapshot_->next_upload_at, upload_not_before_);
    // Without failures an upload ignores floor_, which fetches move; after a failure both kinds
    // wait out the same backoff.
    if (failures_ > 0) due = std::max(due, floor_);
    if (consider(due)) {
      upload_busy_ = true;
      launch.upload = MailboxPassTicket{MailboxPass::upload, generation_, trigger_count_};
    }
  }
  // A due time a fraction of a millisecond ahead still needs a sleep that ends after it.
  if (launch.sleep.count() <= 0) launch.sleep = milliseconds(1);
  return launch;
}

}  // namespace morvel
