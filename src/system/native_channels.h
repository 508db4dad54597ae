// The hand-over points between the native services helper's reader thread and the tasks that wait on it: a
// one-shot slot (one outcome, or closed when its sending side is dropped) and a bounded queue with one
// sending and one receiving side. Filling either never waits, so the reader thread can serve them; waiting is
// for Asio coroutines. Each side notices when the other side has gone.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/signals.h"

namespace morvel {

namespace channel_detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WakeSignal wake;
};

}  // namespace channel_detail

template <class T>
class OneShotReceiver;

// The filling side of a one-shot slot. Dropping it without sending closes the slot.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<channel_detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the outcome; false (and nothing kept) when the receiver has gone or an outcome was sent before.
  bool send(T value) {
    if (!state_) return false;
    bool delivered = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->receiver_gone && !state_->value) {
        state_->value = std::move(value);
        delivered = true;
      }
    }
    state_->wake.notify();
    state_.reset();
    return delivered;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->wake.notify();
    state_.reset();
  }
  std::shared_ptr<channel_detail::OneShotState<T>> state_;
};

// How a wait on a one-shot slot ended without an outcome.
enum class SlotEnd { closed, timed_out };

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<channel_detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The outcome once it is there, or closed when the sender went without one.
  boost::asio::awaitable<std::expected<T, SlotEnd>> receive() {
    for (;;) {
      if (auto ready = take()) co_return std::move(*ready);
      co_await state_->wake.wait();
    }
  }
  // The same within `limit`; timed_out when it passes first.
  boost::asio::awaitable<std::expected<T, SlotEnd>> receive_for(std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    for (;;) {
      if (auto ready = take()) co_return std::move(*ready);
      auto woken = co_await (state_->wake.wait() || timer.async_wait(boost::asio::use_awaitable));
      if (woken.index() == 1) {
        if (auto ready = take()) co_return std::move(*ready);
        co_return std::unexpected(SlotEnd::timed_out);
      }
    }
  }

 private:
  std::optional<std::expected<T, SlotEnd>> take() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      state_->sender_gone = true;
      return std::expected<T, SlotEnd>(std::move(value));
    }
    if (state_->sender_gone) return std::expected<T, SlotEnd>(std::unexpected(SlotEnd::closed));
    return std::nullopt;
  }
  void release() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->receiver_gone = true;
    }
    // Outside the lock: this may be the last hold on the state, mutex included.
    state_.reset();
  }
  std::shared_ptr<channel_detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<channel_detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

namespace channel_detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity, std::shared_ptr<WakeSignal> receiver_wake,
                      std::shared_ptr<WakeSignal> sender_wake)
      : capacity(capacity), receiver_wake(std::move(receiver_wake)), sender_wake(std::move(sender_wake)) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<WakeSignal> receiver_wake;  // an item arrived or the sender went
  std::shared_ptr<WakeSignal> sender_wake;    // room freed or the receiver went
};

}  // namespace channel_detail

enum class Offer { accepted, full, closed };

// The sending side of a bounded queue. Dropping it ends the queue after the items already in it.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<channel_detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Adds the item when there is room and a receiver; never waits. The item is moved only when accepted.
  Offer try_push(T&& item) {
    if (!state_) return Offer::closed;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->receiver_gone) return Offer::closed;
      if (state_->items.size() >= state_->capacity) return Offer::full;
      state_->items.push_back(std::move(item));
    }
    state_->receiver_wake->notify();
    return Offer::accepted;
  }
  // Adds the item, waiting for room; false when the receiver has gone. Callers pass a named item
  // (`co_await queue.push(std::move(item))`): g++ 12 copies a temporary made inside a co_await's condition
  // into the coroutine bit for bit and destroys it twice.
  boost::asio::awaitable<bool> push(T item) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->receiver_gone) co_return false;
        if (state_->items.size() < state_->capacity) {
          state_->items.push_back(std::move(item));
          break;
        }
      }
      co_await state_->sender_wake->wait();
    }
    state_->receiver_wake->notify();
    co_return true;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->receiver_gone;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->receiver_wake->notify();
    state_.reset();
  }
  std::shared_ptr<channel_detail::QueueState<T>> state_;
};

// The receiving side. Dropping it refuses every later item, drops the items still queued (closing any
// one-shot slot they carry) and wakes a sender waiting for room.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<channel_detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  // The next item without waiting, or nothing (see `ended`).
  std::optional<T> try_pop() {
    std::optional<T> item;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      item = std::move(state_->items.front());
      state_->items.pop_front();
    }
    state_->sender_wake->notify();
    return item;
  }
  // True when the queue is empty and its sender has gone: nothing will come.
  bool ended() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->items.empty() && state_->sender_gone;
  }
  // The next item, or nothing once the queue has ended.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto item = try_pop()) co_return item;
      if (ended()) co_return std::nullopt;
      co_await state_->receiver_wake->wait();
    }
  }

 private:
  void release() {
    if (!state_) return;
    // Items accepted but never taken go with the receiver: the sender may keep its side long after, and an
    // item that carries a one-shot sender (a text waiting for its "sent") must close that slot now rather
    // than leave its waiter to a time-out.
    std::deque<T> untaken;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->receiver_gone = true;
      untaken.swap(state_->items);
    }
    state_->sender_wake->notify();
    state_.reset();
    untaken.clear();
  }
  std::shared_ptr<channel_detail::QueueState<T>> state_;
};

// A queue of `capacity` items. Each side waits on its own wake signal; a task that serves several queues
// passes one signal for all of them and checks each queue when it wakes.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(
    std::size_t capacity, std::shared_ptr<WakeSignal> receiver_wake = std::make_shared<WakeSignal>(),
    std::shared_ptr<WakeSignal> sender_wake = std::make_shared<WakeSignal>()) {
  auto state = std::make_shared<channel_detail::QueueState<T>>(capacity, std::move(receiver_wake),
                                                               std::move(sender_wake));
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace morvel
