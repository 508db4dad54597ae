#include "common/signals.h"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <vector>

namespace morvel {
namespace {

using boost::system::error_code;
using Completion = std::move_only_function<void(error_code)>;

// Wraps a parked handler: it keeps its executor's work count up while parked, and completing it posts the
// handler to that executor, so a waiter never resumes inside the call that wakes it.
template <class Handler>
Completion completion_for(Handler handler) {
  auto work = boost::asio::make_work_guard(handler);
  return [handler = std::move(handler), work = std::move(work)](error_code ec) mutable {
    boost::asio::post(work.get_executor(), boost::asio::append(std::move(handler), ec));
    work.reset();
  };
}

void complete_all(std::vector<Completion>& completions, error_code ec) {
  for (Completion& completion : completions) completion(ec);
}

struct Waiter {
  std::uint64_t id;
  Completion complete;
};

// The parked waiters of one signal. Completions are always invoked after the mutex is released.
struct WaitQueue {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::deque<Waiter> waiters;

  // Ends the waiter `id` with operation_aborted when it is still parked.
  void cancel(std::uint64_t id) {
    Completion aborted;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          aborted = std::move(it->complete);
          waiters.erase(it);
          break;
        }
      }
    }
    if (aborted) aborted(boost::asio::error::operation_aborted);
  }

  // Caller holds `mutex`.
  std::vector<Completion> take_all() {
    std::vector<Completion> taken;
    for (Waiter& waiter : waiters) taken.push_back(std::move(waiter.complete));
    waiters.clear();
    return taken;
  }
};

// Installed in the waiting coroutine's cancellation slot. It may outlive both the wait and the signal: it
// then finds nothing to cancel.
template <class State>
struct CancelWaiter {
  std::weak_ptr<State> state;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (std::shared_ptr<State> alive = state.lock()) alive->cancel(id);
  }
};

// Completes at once when `ready(state)` (called with the state's mutex held; it may consume what it finds),
// otherwise parks until the signal completes the waiter.
template <class State, class Ready>
auto async_wait_until(std::shared_ptr<State> state, Ready ready) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
      [state = std::move(state), ready](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        Completion now;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (ready(*state)) {
            now = completion_for(std::move(handler));
          } else {
            const std::uint64_t id = ++state->next_id;
            if (slot.is_connected()) slot.template emplace<CancelWaiter<State>>(state, id);
            state->waiters.push_back({id, completion_for(std::move(handler))});
          }
        }
        if (now) now(error_code{});
      },
      boost::asio::use_awaitable);
}

}  // namespace

struct WakeSignal::State : WaitQueue {
  bool stored = false;
};

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

WakeSignal::~WakeSignal() {
  std::vector<Completion> parked;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    parked = state_->take_all();
  }
  complete_all(parked, boost::asio::error::operation_aborted);
}

void WakeSignal::notify() {
  Completion woken;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->waiters.empty()) {
      state_->stored = true;
    } else {
      woken = std::move(state_->waiters.front().complete);
      state_->waiters.pop_front();
    }
  }
  if (woken) woken(error_code{});
}

bool WakeSignal::take() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::exchange(state_->stored, false);
}

boost::asio::awaitable<void> WakeSignal::wait() {
  std::shared_ptr<State> state = state_;
  co_await async_wait_until(std::move(state), [](State& s) { return std::exchange(s.stored, false); });
}

struct VersionSignal::State : WaitQueue {
  std::uint64_t version = 0;
  bool closed = false;
};

VersionSignal::VersionSignal() : state_(std::make_shared<State>()) {}

VersionSignal::~VersionSignal() {
  std::vector<Completion> parked;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    parked = state_->take_all();
  }
  complete_all(parked, boost::asio::error::operation_aborted);
}

std::uint64_t VersionSignal::version() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->version;
}

bool VersionSignal::closed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->closed;
}

void VersionSignal::bump() {
  std::vector<Completion> woken;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->version += 1;
    woken = state_->take_all();
  }
  complete_all(woken, error_code{});
}

void VersionSignal::close() {
  std::vector<Completion> woken;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    woken = state_->take_all();
  }
  complete_all(woken, error_code{});
}

boost::asio::awaitable<bool> VersionSignal::wait_past(std::uint64_t seen) {
  // The state is held here so that a waiter woken just before the signal goes away still finds it.
  std::shared_ptr<State> state = state_;
  // A wake only says that something happened; the answer is read again under the lock.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->version != seen) co_return true;
      if (state->closed) co_return false;
    }
    co_await async_wait_until(state, [seen](State& s) { return s.version != seen || s.closed; });
  }
}

}  // namespace morvel
