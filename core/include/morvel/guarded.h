// Guarded<T>: a value behind a mutex that fails closed. An exception that leaves while the lock is held poisons
// it; every later lock() answers the module's busy text. Hold it only around synchronous work, never across a
// co_await. Lock order across modules: Bridge before LocalRecords.
#pragma once
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "morvel/result.h"

namespace morvel {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the lock broken: the guarded value can no longer be trusted.
    void poison() const { owner_->poisoned_ = true; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. Answers `busy_text` when the lock is poisoned.
  Result<Guard> lock(std::string_view busy_text) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return err_text(busy_text);
    return Guard(this, std::move(lock));
  }

  enum class TryLock { acquired, busy, poisoned };
  // Takes the lock only when it is free. `busy` when another holder has it, `poisoned` when it is broken.
  std::pair<TryLock, std::optional<Guard>> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return {TryLock::busy, std::nullopt};
    if (poisoned_) return {TryLock::poisoned, std::nullopt};
    return {TryLock::acquired, Guard(this, std::move(lock))};
  }

  bool poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace morvel
