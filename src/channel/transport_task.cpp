// The room transport task and its waiting pump pass: the Asio half of the transport, kept apart from the
// synchronous pump so that only this file pulls in the coroutine machinery.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <vector>

#include "channel/pump.h"
#include "channel/transport.h"
#include "rooms/domain.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The room's running route tasks. Aborting emits a terminal cancellation to each; joining waits until each
// has completed. The signals live as long as their task, whatever happens to the set.
class RouteSet {
 public:
  RouteSet(asio::any_io_executor executor, RouteTaskContext context)
      : executor_(std::move(executor)), context_(std::move(context)), joined_(std::make_shared<Joined>()) {}
  RouteSet(const RouteSet&) = delete;
  RouteSet& operator=(const RouteSet&) = delete;
  ~RouteSet() { abort(); }

  void start(const RouteFactory& factory) {
    if (!factory) return;
    auto task = std::make_shared<asio::cancellation_signal>();
    tasks_.push_back(task);
    joined_->running.fetch_add(1);
    // The factory's copy stays alive with the task, in case its coroutine refers to the factory's captures.
    auto keep = std::make_shared<RouteFactory>(factory);
    asio::awaitable<void> route = (*keep)(context_);
    asio::co_spawn(
        executor_, std::move(route),
        asio::bind_cancellation_slot(task->slot(), [task, keep, joined = joined_](std::exception_ptr) {
          joined->running.fetch_sub(1);
          joined->finished.notify();
        }));
  }

  void abort() {
    for (const auto& task : tasks_) task->emit(asio::cancellation_type::terminal);
    tasks_.clear();
  }

  asio::awaitable<void> join() {
    while (joined_->running.load() != 0) co_await joined_->finished.wait();
  }

 private:
  struct Joined {
    std::atomic<std::size_t> running{0};
    WakeSignal finished;
  };
  asio::any_io_executor executor_;
  RouteTaskContext context_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> tasks_;
  std::shared_ptr<Joined> joined_;
};

// The route tasks of `mode`, in the order of a start or of a restart.
void start_routes(RouteSet& routes, const RouteFactories& factories, std::string_view mode, bool restart) {
  const bool relay = mode == "internet" || mode == "auto";
  const bool nearby = mode == "offline" || mode == "auto";
  const bool local = mode == "lan" || mode == "auto";
  if (relay) routes.start(factories.relay);
  if (restart) {
    if (local) routes.start(factories.local_discovery);
    if (nearby) routes.start(factories.nearby);
  } else {
    if (nearby) routes.start(factories.nearby);
    if (local) routes.start(factories.local_discovery);
  }
}

// True while the room is still found after a failed pass; false (the task ends) when it is gone or the
// records lock is broken.
bool room_still_there(const TransportState& state) {
  auto locked = state.records->lock(kRecordsBusy);
  return locked && find_room(**locked, state.room_id, state.clock).has_value();
}

bool coin() {
  thread_local std::minstd_rand draw{std::random_device{}()};
  return (draw() & 1U) != 0;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// Releases what the task holds, in this order, however it ends (an abort from outside included): the
// registration, the image being sent, the sessions, then the routes; the queue and the invitation follow
// with the task state.
struct StopTransport {
  TransportState& state;
  std::unique_ptr<RouteSet>& routes;
  ~StopTransport() {
    state.registration.reset();
    state.media.reset();
    state.members.clear();
    routes.reset();
  }
};

struct MarkEnded {
  std::shared_ptr<TransportCounters> counters;
  ~MarkEnded() {
    if (counters) counters->ended.store(true);
  }
};

}  // namespace

asio::awaitable<Result<void>> pump_room_transport(TransportState& state, MonoInstant deadline) {
  WakeHandle* wake = state.registration ? &state.registration->wake() : nullptr;
  std::optional<RouteEvent> event;
  bool woke = false;
  // Neither the route events nor the wake-ups may starve the other.
  if (coin()) {
    event = state.events->take();
    woke = !event && wake != nullptr && wake->take();
  } else {
    woke = wake != nullptr && wake->take();
    if (!woke) event = state.events->take();
  }
  if (!event && !woke) {
    const auto now = state.clock.monotonic();
    const auto wait = deadline > now ? deadline - now : MonoClock::duration::zero();
    // Values handed to co_await are named first: g++ 12 destroys temporaries inside co_await twice.
    asio::awaitable<void> arrival = state.events->ready();
    asio::awaitable<void> timeout = sleep_for(wait);
    if (wake != nullptr) {
      asio::awaitable<void> woken = wake->wait();
      auto either = std::move(timeout) || std::move(woken);
      auto raced = std::move(arrival) || std::move(either);
      auto first = co_await std::move(raced);
      (void)first;
    } else {
      auto raced = std::move(arrival) || std::move(timeout);
      auto first = co_await std::move(raced);
      (void)first;
    }
    event = state.events->take();
  }
  if (event) co_return handle_route_event(state, std::move(*event));
  if (state.events->closed()) co_return err_text(kConnectionEnded);
  co_return run_timed_work(state);
}

asio::awaitable<void> run_room_transport(SharedRecords records, std::string room_id,
                                         RoomChangedCallback changed, TransportOptions options) {
  MarkEnded mark{options.counters};
  const Clock& clock = *options.clock;
  auto invitation = load_room_invitation(records, room_id, clock);
  if (!invitation) co_return;
  const std::string mode = invitation->invite.mode;
  TransportState state(records, std::move(changed), room_id, std::move(*invitation), std::move(options.gates),
                       clock);
  const auto executor = co_await asio::this_coro::executor;
  auto routes = std::make_unique<RouteSet>(
      executor, RouteTaskContext{records, room_id, state.own_id(), RouteEventSender(state.events)});
  start_routes(*routes, options.routes, mode, false);
  state.registration.emplace(register_room_transport(room_id));
  StopTransport stop{state, routes};

  for (;;) {
    const MonoInstant deadline = state.next_pass_deadline();
    auto pass = pump_room_transport(state, deadline);
    Result<void> passed = co_await std::move(pass);
    if (options.counters) options.counters->passes.fetch_add(1);
    if (passed) continue;
    // The text only triggers the restart; it is shown nowhere.
    if (!room_still_there(state)) break;
    routes->abort();
    co_await routes->join();
    state.members.clear();
    state.media.reset();
    state.events->drain();
    // A queue closed under the task cannot carry the new routes' events.
    if (state.events->closed()) state.events = make_route_event_queue();
    state.publish_snapshot();
    co_await sleep_for(kRestartPause);
    if (options.counters) options.counters->restarts.fetch_add(1);
    routes = std::make_unique<RouteSet>(
        executor, RouteTaskContext{records, room_id, state.own_id(), RouteEventSender(state.events)});
    start_routes(*routes, options.routes, mode, true);
  }
}

}  // namespace morvel
