/*
 * Runs a room's mailbox loop on one strand. Each turn hands finished passes to the schedule, takes
 * a fresh snapshot of the room, starts the passes the schedule answers with, and then waits for
 * the first of five events. A pass runs as its own coroutine beside a deadline timer; whichever
 * ends first moves it from `in_flight` to `finished` and wakes the loop. The order within a turn
 * matters: results are completed before the refresh, and the refresh comes before the launch that
 * depends on it. The records lock is taken in short blocks and is not held across a wait.
 */
#include "channel/mailbox_task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <vector>

#include "channel/mailbox_schedule.h"
#include "common/signals.h"
#include "control/policy.h"
#include "morvel/invite.h"
#include "morvel/record_store.h"
#include "morvel/relay.h"
#include "system/recovery.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using std::chrono::milliseconds;

using Strand = asio::strand<asio::any_io_executor>;

// What the task's passes report back to its body. Touched only on the task's strand.
struct TaskState {
  explicit TaskState(const Strand& strand) : strand(strand) {}

  Strand strand;
  WakeSignal passes_done;  // a pass finished; its result waits in `finished`

  struct Finished {
    MailboxPassTicket ticket;
    Result<MailboxPassDone> result;
  };
  // Filled by `finish`, emptied by the loop at the start of each turn.
  std::vector<Finished> finished;

  // What is needed to stop a pass from outside. The signal is shared with the pass's completion
  // handler, so it outlives this entry while the coroutine is still bound to it.
  struct InFlight {
    MailboxPassTicket ticket;
    std::shared_ptr<asio::cancellation_signal> cancel;
    std::shared_ptr<asio::steady_timer> deadline;
  };
  std::map<std::uint64_t, InFlight> in_flight;
  // Incremented before use, so the first pass is 1. Ids are not reused, so a late handler cannot
  // end a newer pass by mistake.
  std::uint64_t next_pass = 0;

  // A pass ended, on its own or by its deadline; the later of the two finds nothing left to do.
  void finish(std::uint64_t id, Result<MailboxPassDone> result, bool abandon) {
    const auto found = in_flight.find(id);
    if (found == in_flight.end()) return;
    InFlight pass = std::move(found->second);
    // The entry goes before anything is cancelled: if the emit below sets off the pass's
    // completion handler, that handler finds the id gone and queues no second result. The local
    // `pass` keeps the timer and the signal alive meanwhile.
    in_flight.erase(found);
    pass.deadline->cancel();
    // Only the deadline abandons. The time-out result is queued without waiting for the cancelled
    // coroutine to unwind.
    if (abandon) pass.cancel->emit(asio::cancellation_type::terminal);
    finished.push_back({pass.ticket, std::move(result)});
    passes_done.notify();
  }
};

// Abandons the passes in flight when the body ends. Cancellation is only emitted from the task's strand,
// where it runs at once; a body destroyed by the run time's shutdown leaves its passes to the shutdown.
struct Abandon {
  std::shared_ptr<TaskState> state;
  ~Abandon() {
    const bool on_strand = state->strand.running_in_this_thread();
    for (auto& [id, pass] : state->in_flight) {
      pass.deadline->cancel();
      if (on_strand) pass.cancel->emit(asio::cancellation_type::terminal);
    }
    state->in_flight.clear();
  }
};

// The timer lives in the coroutine frame and uses the awaiting coroutine's executor, here the
// strand. When another branch of the wait wins, cancellation ends this one early.
asio::awaitable<void> sleep_for(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The snapshot of one refresh, or none when the task must end.
std::optional<MailboxSnapshot> take_snapshot(const SharedRecords& records, const std::string& room_id,
                                             bool window_active, const Clock& clock) {
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return std::nullopt;
  const LocalRecords& local = **guard;
  const auto entry = local.rooms.find(room_id);
  if (entry == local.rooms.end()) return std::nullopt;
  const Meta& meta = entry->second.meta;
  // Only a stored true ends the task; an empty answer compares unequal and the room carries on.
  if (get_bool(meta.extra, "left") == std::optional<bool>(true)) return std::nullopt;
  const std::uint64_t now = clock.wall_ms();
  Result<RoomInvite> invite = decode_room_code(meta.code, now);
  if (!invite) return std::nullopt;
  MailboxSnapshot snapshot;
  // The relay hosts must be taken before the wipe on the next line clears the decoded invite.
  snapshot.entry_hosts = relay_endpoints_for(invite->relay_url);
  wipe_room_invite(*invite);
  snapshot.online = online_peer_list(meta.extra);
  snapshot.foreground = window_active && local.current_room == room_id;
  // The test for an empty list is needed because all_of is true for no members. The binary search
  // relies on `online` being sorted.
  snapshot.all_online = !meta.members.empty() && std::ranges::all_of(meta.members, [&](const auto& member) {
    return std::ranges::binary_search(snapshot.online, member.first);
  });
  static const Json kNone;
  const Json* outbox = get_member(meta.extra, "wireOutbox");
  const Json* online = get_member(meta.extra, "onlinePeers");
  if (outbox != nullptr && outbox->is_object()) {
    // The shortest wait among the outbox items; items without a wait are skipped. Waits of 5000,
    // none and 1200 give 1200, so the next upload is due 1.2 s from now.
    std::optional<std::uint64_t> least;
    for (const auto& [key, item] : outbox->items()) {
      const std::optional<std::uint64_t> wait = mailbox_upload_view(item, online ? *online : kNone, now);
      if (wait && (!least || *wait < *least)) least = wait;
    }
    // The waits are worked out against wall time but stored as a monotonic instant, so a later
    // change of the wall clock does not move the deadline.
    if (least) snapshot.next_upload_at = clock.monotonic() + milliseconds(*least);
  }
  return snapshot;
}

// Writes the status into the open room's `extra` and tells the front end when it is news.
void publish_status(const SharedRecords& records, const std::string& room_id,
                    const MailboxStatusUpdate& update, std::optional<std::string>& last_published,
                    const RoomChanged& room_changed) {
  bool epoch_differed = true;
  {
    // The lock is released at the end of this block, before `room_changed` is called, so a
    // callback that needs the records does not meet a lock held by its own caller.
    auto guard = records->lock(kRecordsBusy);
    if (!guard) return;
    const auto entry = (*guard)->rooms.find(room_id);
    if (entry == (*guard)->rooms.end()) return;
    Json& extra = entry->second.meta.extra;
    if (!extra.is_object()) extra = Json::object();
    const Json* stored = get_member(extra, "mailboxStatusEpoch");
    // Compared before the write below, which would otherwise make the two epochs equal every time.
    epoch_differed = stored == nullptr || !json_equal(*stored, Json(update.epoch));
    extra["mailboxStatus"] = update.status;
    extra["mailboxStatusEpoch"] = update.epoch;
  }
  // A repeated "connected" under the same epoch with no changed work stays silent; the same status
  // is announced when the epoch goes from 3 to 4.
  const bool news =
      !last_published || *last_published != update.status || epoch_differed || update.changed_work;
  last_published = update.status;
  if (news && room_changed) room_changed(room_id);
}

void start_pass(const std::shared_ptr<TaskState>& state, const MailboxPassTicket& ticket,
                const MailboxTaskHooks& hooks, const SharedRecords& records, const std::string& room_id,
                const RoomChanged& room_changed, const Clock& clock) {
  const std::uint64_t id = ++state->next_pass;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto deadline = std::make_shared<asio::steady_timer>(state->strand, kMailboxPassDeadline);
  // Registered before the coroutine is spawned, so that `finish` finds the entry however soon the
  // pass ends.
  state->in_flight.emplace(id, TaskState::InFlight{ticket, cancel, deadline});
  asio::awaitable<Result<MailboxPassDone>> pass =
      hooks.pass ? hooks.pass(records, room_id, room_changed, ticket.kind)
                 : deliver_offline_outbox(records, room_id, room_changed, ticket.kind, clock);
  // The handlers hold the state weakly: once the body has ended and released it, a late completion
  // or deadline finds nothing and its result is dropped.
  std::weak_ptr<TaskState> weak = state;
  asio::co_spawn(
      state->strand, std::move(pass),
      asio::bind_cancellation_slot(
          cancel->slot(), [weak, id, cancel](std::exception_ptr error, Result<MailboxPassDone> result) {
            (void)cancel;  // the signal lives as long as the coroutine bound to it
            const std::shared_ptr<TaskState> alive = weak.lock();
            if (!alive) return;
            // Whatever was thrown becomes an ordinary failed result with the time-out text, so the
            // schedule has no exceptions to deal with.
            if (error) result = err_text(kMailboxPassTimedOut);
            alive->finish(id, std::move(result), false);
          }));
  deadline->async_wait([weak, id](error_code ec) {
    // An error here means `finish` or `Abandon` cancelled the timer. If the timer had already
    // fired by then, the handler still runs, and the id lookup in `finish` stops it.
    if (ec) return;
    if (const std::shared_ptr<TaskState> alive = weak.lock())
      alive->finish(id, err_text(kMailboxPassTimedOut), true);
  });
}

// Runs on `strand`, which its passes and timers share.
asio::awaitable<void> mailbox_task_body(Strand strand, std::string room_id, RoomChanged room_changed,
                                        SharedRecords records, MailboxTaskHooks hooks) {
  using namespace asio::experimental::awaitable_operators;
  const Clock& clock = hooks.clock != nullptr ? *hooks.clock : system_clock();
  ServiceRecovery& recovery = hooks.recovery != nullptr ? *hooks.recovery : service_recovery();
  const auto gate = [&] { return hooks.usage_gate ? hooks.usage_gate() : usage_confirmed_recently(); };
  const auto window_active = [&] { return hooks.window_active ? hooks.window_active() : false; };

  auto state = std::make_shared<TaskState>(strand);
  std::optional<WatchReceiver<MailboxWatchState>> watch;
  std::shared_ptr<WakeSignal> wire_order;
  {
    auto guard = records->lock(kRecordsBusy);
    if (!guard) co_return;
    const auto entry = (*guard)->rooms.find(room_id);
    if (entry == (*guard)->rooms.end() || !entry->second.mailbox_watch) co_return;
    watch = entry->second.mailbox_watch->subscribe();
    // A room without a wire order gets a private signal that nothing notifies, so the wait below
    // keeps its five branches. Holding the shared pointer keeps the signal alive if the entry is
    // dropped.
    wire_order = entry->second.wire_order ? entry->second.wire_order : std::make_shared<WakeSignal>();
  }
  // Declared ahead of the loop, so each way out of it, cancellation included, abandons the passes
  // still running.
  Abandon abandon{state};
  MailboxSchedule schedule(room_id, clock.monotonic(), recovery.network_generation());
  VersionSignal& nudges = recovery.nudge_signal();
  std::optional<std::string> last_published;

  for (;;) {
    // A nudge counts only when it comes after this refresh.
    const std::uint64_t nudge_seen = nudges.version();
    std::vector<TaskState::Finished> finished = std::move(state->finished);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    state->finished.clear();
    for (TaskState::Finished& pass : finished) {
      if (std::optional<MailboxStatusUpdate> update =
              schedule.complete(pass.ticket, pass.result, clock.monotonic())) {
        publish_status(records, room_id, *update, last_published, room_changed);
      }
    }

    // Asked before `take_snapshot` locks the records, so the hook does not run under that lock.
    const bool active = window_active();
    std::optional<MailboxSnapshot> snapshot = take_snapshot(records, room_id, active, clock);
    if (!snapshot) co_return;
    // Read before the snapshot, and its host list with it, is moved into the schedule.
    const std::chrono::milliseconds backoff = recovery.service_backoff_remaining(snapshot->entry_hosts);
    schedule.refresh(std::move(*snapshot), recovery.network_generation(), watch->value(), gate(), backoff,
                     clock.monotonic());

    const MailboxLaunch launch = schedule.launch(clock.monotonic());
    for (const std::optional<MailboxPassTicket>& ticket : {launch.fetch, launch.upload}) {
      if (ticket) start_pass(state, *ticket, hooks, records, room_id, room_changed, clock);
    }
    // A result is already waiting, so it is handled at once instead of after a sleep.
    if (!state->finished.empty()) continue;

    // The first of: the sleep, the wire order, a nudge, the watch, a finished pass. The losers are
    // cancelled and consume nothing, so no event is lost.
    auto woke = co_await (sleep_for(launch.sleep) || wire_order->wait() || nudges.wait_past(nudge_seen) ||
                          watch->changed() || state->passes_done.wait());
    // Branches count from 0 in the order written: sleep, wire order, nudge, watch, finished pass.
    // The other wake-ups need no handling of their own, as the next turn looks at everything
    // again.
    if (woke.index() == 3 && !std::get<3>(woke)) co_return;  // the room's entry is gone
  }
}

}  // namespace

asio::awaitable<void> run_mailbox_watch(std::string room_id, RoomChanged room_changed, SharedRecords records,
                                        MailboxTaskHooks hooks) {
  // One strand for the body, its passes and its helpers: their shared state needs no lock.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  // The body takes the arguments by value, so they live in its own frame.
  asio::awaitable<void> body = mailbox_task_body(strand, std::move(room_id), std::move(room_changed),
                                                 std::move(records), std::move(hooks));
  co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace morvel
