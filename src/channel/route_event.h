// What the routes and a room's transport task hand each other: the route events that every route task posts
// into the room's bounded route-event queue, and the `LinkHandle` through which the transport offers frames
// to one link task's own bounded queue. The transport task owns the receiving ends; routes hold senders.
// Senders never wait: a full or closed queue answers at once. Any thread may send.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/signals.h"
#include "morvel/json.h"

namespace morvel {

// The route names, exactly as statuses, events and records carry them.
inline constexpr std::string_view kRouteInternet = "internet";  // the relay
inline constexpr std::string_view kRouteLan = "lan";            // local network links
inline constexpr std::string_view kRouteOffline = "offline";    // nearby links

inline constexpr std::size_t kRouteEventCapacity = 256;
inline constexpr std::size_t kRelayLinkCapacity = 64;
inline constexpr std::size_t kLocalLinkCapacity = 8;  // local and nearby links

enum class QueueOffer { accepted, full, closed };

// A bounded queue with many senders and one receiver. Offering never waits; the receiver waits for items.
// Shared through a shared_ptr between the receiving task and its senders; thread-safe.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item` when a slot is free and the receiver is still there; otherwise the item is dropped and
  // the answer says why.
  QueueOffer offer(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return QueueOffer::closed;
      if (items_.size() >= capacity_) return QueueOffer::full;
      items_.push_back(std::move(item));
    }
    arrivals_.notify();
    return QueueOffer::accepted;
  }

  // The oldest item, without waiting.
  std::optional<T> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits for the oldest item; nullopt once the queue is closed and empty. One coroutine at a time.
  // Cancelled through the coroutine's slot, it throws as WakeSignal::wait does and takes nothing.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await arrivals_.wait();
    }
  }

  // Waits until an item waits or the queue is closed, taking nothing, so that a wait abandoned for another
  // reason loses no item. One coroutine at a time; cancellation as for receive().
  boost::asio::awaitable<void> ready() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!items_.empty() || closed_) co_return;
      }
      co_await arrivals_.wait();
    }
  }

  // Drops every item still waiting and answers them (a restart drains the queue).
  std::deque<T> drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(items_, {});
  }

  // No item is accepted any more; a waiting receiver wakes.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    arrivals_.notify();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  bool has_free_slot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_ && items_.size() < capacity_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  WakeSignal arrivals_;
};

// One item of a link's queue: a frame for a member over one connection. `frame` is a ChannelFrame object, or
// the bare reconnect-marker text.
struct LinkMessage {
  std::string member_id;
  std::string connection_id;
  Json frame;
};

// The sending end of a link task's queue (64 items for a relay link, 8 for a local or nearby link) and its
// state. Copies share the queue. An empty handle counts as closed.
class LinkHandle {
 public:
  LinkHandle() = default;
  explicit LinkHandle(std::shared_ptr<BoundedQueue<LinkMessage>> queue) : queue_(std::move(queue)) {}

  // Offers the message without waiting.
  QueueOffer offer(LinkMessage message) const {
    return queue_ ? queue_->offer(std::move(message)) : QueueOffer::closed;
  }
  // True once the link task is gone.
  bool closed() const { return !queue_ || queue_->closed(); }
  // True while at least one slot is free (and the link is open).
  bool has_free_slot() const { return queue_ && queue_->has_free_slot(); }
  // True when both handles reach the same queue.
  bool same_link(const LinkHandle& other) const { return queue_ == other.queue_; }

 private:
  std::shared_ptr<BoundedQueue<LinkMessage>> queue_;
};

// A link task's own queue and the handle it gives the transport with its LinkUp. The link task keeps the
// queue and closes it when it ends.
std::pair<std::shared_ptr<BoundedQueue<LinkMessage>>, LinkHandle> make_link_queue(std::size_t capacity);

// ---- route events ----

// The route's current status for the room.
struct StatusEvent {
  std::string route;
  Json status;  // an object
};
// A link to the member opened on the route.
struct LinkUpEvent {
  std::string member_id;
  std::string route;
  std::string connection_id;
  LinkHandle link;
  bool preferred = false;
};
// That link closed.
struct LinkDownEvent {
  std::string member_id;
  std::string route;
  std::string connection_id;
};
// A ChannelFrame arrived from the member.
struct FrameEvent {
  std::string member_id;
  std::string route;
  std::string connection_id;
  Json frame;
};

using RouteEvent = std::variant<StatusEvent, LinkUpEvent, LinkDownEvent, FrameEvent>;

using RouteEventQueue = BoundedQueue<RouteEvent>;

// A route task's end of the room's route-event queue. Copies share the queue.
class RouteEventSender {
 public:
  explicit RouteEventSender(std::shared_ptr<RouteEventQueue> queue) : queue_(std::move(queue)) {}
  // Posts without waiting; a full or closed queue drops the event and says so.
  QueueOffer post(RouteEvent event) const { return queue_->offer(std::move(event)); }
  bool closed() const { return queue_->closed(); }

 private:
  std::shared_ptr<RouteEventQueue> queue_;
};

// A new route-event queue of 256 events.
std::shared_ptr<RouteEventQueue> make_route_event_queue();

}  // namespace morvel
