/*
 * Implements the semaphore as a shared state: a count of free permits and a queue of parked
 * waiters under one mutex. acquire() takes a free permit or parks a completion, and releasing a
 * guard hands its permit to the front waiter or adds it to the count. Guards own the state jointly
 * with the semaphore, so it can outlive the semaphore, while cancellation handlers refer to it
 * weakly.
 */
#include "common/async_lock.h"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace morvel {

using boost::system::error_code;

namespace async_lock_detail {

// A parked waiter's completion. The granted permit travels inside the posted handler, so a handler that is
// destroyed without running (its run time shut down) still gives the permit back.
using Completion = std::move_only_function<void(error_code, AsyncLockGuard)>;

struct Waiter {
  // Taken from a growing counter, so a late cancellation of a waiter already served matches
  // nothing.
  std::uint64_t id;
  Completion complete;
};

// Completions are always invoked after `mutex` is released: they post, and posting may destroy a handler
// whose guard then releases into this state again.
struct State : std::enable_shared_from_this<State> {
  mutable std::mutex mutex;
  // Above zero only while nobody is parked: release() raises it only when the queue is empty, and
  // acquire() parks only when it is zero.
  std::size_t available = 0;
  std::uint64_t next_id = 0;
  std::deque<Waiter> waiters;

  // Does not touch the count: the caller must already have taken a permit out of `available` or be
  // passing one on.
  AsyncLockGuard grant() { return AsyncLockGuard(shared_from_this()); }

  // With one permit held and two waiters parked, the first release serves the older waiter, the
  // second the other, and `available` stays 0; the third raises it to 1.
  void release() {
    Completion woken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (waiters.empty()) {
        ++available;
      } else {
        woken = std::move(waiters.front().complete);
        waiters.pop_front();
      }
    }
    // The permit passes straight to the waiter: `available` stays as it was.
    if (woken) woken(error_code{}, grant());
  }

  // Races with release() and the destructor are settled by the mutex: whoever takes the waiter out
  // of the queue completes it, and the others find nothing.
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
    if (aborted) aborted(boost::asio::error::operation_aborted, AsyncLockGuard());
  }
};

}  // namespace async_lock_detail

namespace {

using async_lock_detail::Completion;
using async_lock_detail::State;

template <class Handler>
Completion completion_for(Handler handler) {
  // Made before the handler is moved away, because the executor is read from it.
  auto work = boost::asio::make_work_guard(handler);
  return [handler = std::move(handler), work = std::move(work)](error_code ec, AsyncLockGuard guard) mutable {
    // Binds the result to the handler as its arguments; the work guard is dropped only after the
    // post, so the executor does not run out of work in between.
    boost::asio::post(work.get_executor(), boost::asio::append(std::move(handler), ec, std::move(guard)));
    work.reset();
  };
}

// Installed in the waiting coroutine's cancellation slot; it may outlive the wait and the lock.
struct CancelWaiter {
  std::weak_ptr<State> state;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type_t type) {
    // A parked waiter has done nothing that needs undoing, so every kind of cancellation ends the
    // wait.
    if (type == boost::asio::cancellation_type::none) return;
    if (std::shared_ptr<State> alive = state.lock()) alive->cancel(id);
  }
};

}  // namespace

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& other) noexcept {
  if (this != &other) {
    // Gives back the permit held so far; overwriting `state_` alone would lose it for good.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncLockGuard::~AsyncLockGuard() { release(); }

void AsyncLockGuard::release() {
  // Empties the guard first, so a second release does nothing, and the local pointer keeps the
  // state alive during the call.
  if (std::shared_ptr<async_lock_detail::State> state = std::exchange(state_, nullptr)) state->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

AsyncSemaphore::~AsyncSemaphore() {
  std::vector<Completion> parked;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Taken out under the lock, so that a release or cancellation on another thread cannot
    // complete the same waiter too.
    for (auto& waiter : state_->waiters) parked.push_back(std::move(waiter.complete));
    state_->waiters.clear();
  }
  for (Completion& completion : parked) completion(boost::asio::error::operation_aborted, AsyncLockGuard());
}

boost::asio::awaitable<AsyncLockGuard> AsyncSemaphore::acquire() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code, AsyncLockGuard)>(
      [state = state_](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        Completion now;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->available > 0 && state->waiters.empty()) {
            --state->available;
            now = completion_for(std::move(handler));
          } else {
            const std::uint64_t id = ++state->next_id;
            // Installed while the mutex is held: a cancellation from another thread waits for it
            // and then finds the waiter in the queue.
            if (slot.is_connected()) slot.template emplace<CancelWaiter>(state, id);
            state->waiters.push_back({id, completion_for(std::move(handler))});
          }
        }
        if (now) now(error_code{}, state->grant());
      },
      boost::asio::use_awaitable);
}

AsyncLockGuard AsyncSemaphore::try_acquire() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Refuses while anyone is parked, so that a caller cannot overtake the queue.
    if (state_->available == 0 || !state_->waiters.empty()) return {};
    --state_->available;
  }
  return state_->grant();
}

// A snapshot that may be outdated on return; use try_acquire() to test and take in one step.
std::size_t AsyncSemaphore::available() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace morvel
