// Waiting locks of the async run time: `AsyncSemaphore` (n permits) and `AsyncMutex` (one), which a coroutine
// may hold across a network request. Waiting yields the task instead of blocking a thread; waiters are served
// in arrival order. The online content states and their downloads share them; any thread may release.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace morvel {

namespace async_lock_detail {
struct State;
}

// One held permit of an `AsyncSemaphore` or the held `AsyncMutex`; released when destroyed or on `release()`.
// Move-only. A default-made guard holds nothing. A guard may outlive its lock: releasing then only drops it.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  AsyncLockGuard(AsyncLockGuard&& other) noexcept = default;
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept;
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard();

  bool holds() const { return state_ != nullptr; }
  explicit operator bool() const { return holds(); }
  // Hands the permit on to the longest waiter (resumed later on its own executor) or back to the lock.
  void release();

 private:
  friend struct async_lock_detail::State;
  explicit AsyncLockGuard(std::shared_ptr<async_lock_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<async_lock_detail::State> state_;
};

// A counting lock of `permits` permits. Thread-safe; waiting is for Asio coroutines.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  // Waiters still parked here end with boost::asio::error::operation_aborted; guards already handed out stay
  // valid and release into nothing.
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Completes with a guard once a permit is free and every earlier waiter was served. While parked it keeps
  // its executor's work count up. A release never resumes the waiter inside the releasing call: the waiter
  // resumes on its own executor. Cancelled through the coroutine's cancellation slot while parked, it leaves
  // the queue holding nothing and throws boost::system::system_error with operation_aborted.
  boost::asio::awaitable<AsyncLockGuard> acquire();
  // A guard at once when a permit is free and nobody waits; else an empty guard.
  AsyncLockGuard try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<async_lock_detail::State> state_;
};

// A waiting lock held by one task at a time: an `AsyncSemaphore` of one permit.
class AsyncMutex {
 public:
  AsyncMutex() : permits_(1) {}

  // As AsyncSemaphore::acquire.
  boost::asio::awaitable<AsyncLockGuard> lock() { return permits_.acquire(); }
  AsyncLockGuard try_lock() { return permits_.try_acquire(); }
  bool locked() const { return permits_.available() == 0; }
  std::size_t waiting() const { return permits_.waiting(); }

 private:
  AsyncSemaphore permits_;
};

}  // namespace morvel
