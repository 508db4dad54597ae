// Signals between the open rooms and their long-lived tasks: `WakeSignal`, a notifier that remembers one wake
// until the task next waits, and the latest-value channel `WatchSender` / `WatchReceiver`, which wakes its
// receivers on every change and closes when its sender is dropped. The room records hold the sending sides;
// the mailbox, transport and relay tasks wait on them. Any thread may notify or write; waiting is for Asio
// coroutines, and a waiter never runs inside the call that wakes it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace morvel {

// A wake-up that is not lost: `notify` while nobody waits stores one wake, which the next `wait` consumes at
// once; further notifications before that are absorbed into the stored one. Share it through a shared_ptr.
class WakeSignal {
 public:
  WakeSignal();
  // Waiters still parked here end with boost::asio::error::operation_aborted.
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes the longest-waiting waiter, or stores one wake when none waits. Never blocks on a waiter; safe with
  // any lock held (the woken coroutine resumes later on its own executor).
  void notify();
  // Consumes a stored wake without waiting; true when there was one.
  bool take();
  // Completes when a wake is available, consuming it. While it waits it keeps its executor's work count up,
  // so the run time does not stop under it. Cancelled through the coroutine's cancellation slot, it throws
  // boost::system::system_error with boost::asio::error::operation_aborted and consumes nothing.
  boost::asio::awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A version counter that waiters watch: the core of the latest-value channel below. Thread-safe.
class VersionSignal {
 public:
  VersionSignal();
  // Waiters still parked here end with boost::asio::error::operation_aborted.
  ~VersionSignal();
  VersionSignal(const VersionSignal&) = delete;
  VersionSignal& operator=(const VersionSignal&) = delete;

  std::uint64_t version() const;
  bool closed() const;
  // Raises the version by one and wakes every waiter.
  void bump();
  // Marks the signal closed (for good) and wakes every waiter.
  void close();
  // Completes with true once the version differs from `seen`, or with false once the signal is closed while
  // the version is still `seen`. Cancellation as for WakeSignal::wait.
  boost::asio::awaitable<bool> wait_past(std::uint64_t seen);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace watch_detail {
template <class T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}
  std::mutex mutex;  // guards `value`; a version bump happens while it is held
  T value;
  VersionSignal versions;
};
}  // namespace watch_detail

template <class T>
class WatchReceiver;

// Writes a watch channel without keeping it open: for the tasks that publish into a channel that the room's
// entry owns. Writing to a closed channel still changes the value; nobody waits for it any more.
template <class T>
class WatchWriter {
 public:
  // Applies `change(T&)` under the channel's lock; when it answers true, the version goes up and every
  // receiver wakes. Answers what `change` answered. `change` must not touch the channel itself.
  template <class F>
  bool update(F&& change) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    const bool changed = std::forward<F>(change)(shared_->value);
    if (changed) shared_->versions.bump();
    return changed;
  }
  // Replaces the value and wakes every receiver.
  void send(T value) const {
    update([&](T& current) {
      current = std::move(value);
      return true;
    });
  }
  T value() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->value;
  }
  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

 private:
  template <class>
  friend class WatchSender;
  explicit WatchWriter(std::shared_ptr<watch_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<watch_detail::Shared<T>> shared_;
};

// The owning side of a latest-value channel. Dropping it (or assigning another over it) closes the channel:
// every receiver wakes and learns that no value will follow. Move-only.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial = T{})
      : shared_(std::make_shared<watch_detail::Shared<T>>(std::move(initial))) {}
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  template <class F>
  bool update(F&& change) {
    return writer().update(std::forward<F>(change));
  }
  void send(T value) { writer().send(std::move(value)); }
  T value() const { return writer().value(); }
  WatchReceiver<T> subscribe() const { return writer().subscribe(); }
  // A writing handle that does not keep the channel open.
  WatchWriter<T> writer() const { return WatchWriter<T>(shared_); }

 private:
  void close() {
    if (shared_) shared_->versions.close();
  }
  std::shared_ptr<watch_detail::Shared<T>> shared_;
};

// One reader of a latest-value channel, remembering the last version it has seen. Copyable; each copy keeps
// its own seen version. One coroutine at a time may wait on a receiver.
template <class T>
class WatchReceiver {
 public:
  // The current value, without marking it seen.
  T value() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->value;
  }
  // The current value, marking its version seen.
  T read() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    seen_ = shared_->versions.version();
    return shared_->value;
  }
  // True when a version newer than the last one seen exists.
  bool has_changed() const { return shared_->versions.version() != seen_; }
  // True once the sender is gone.
  bool closed() const { return shared_->versions.closed(); }
  // Waits for a version not yet seen and marks it seen (true), or for the sender to go while nothing unseen
  // is left (false). Cancellation as for WakeSignal::wait.
  boost::asio::awaitable<bool> changed() {
    const bool changed = co_await shared_->versions.wait_past(seen_);
    if (changed) seen_ = shared_->versions.version();
    co_return changed;
  }

 private:
  template <class>
  friend class WatchWriter;
  explicit WatchReceiver(std::shared_ptr<watch_detail::Shared<T>> shared)
      : shared_(std::move(shared)), seen_(shared_->versions.version()) {}
  std::shared_ptr<watch_detail::Shared<T>> shared_;
  std::uint64_t seen_;
};

}  // namespace morvel
