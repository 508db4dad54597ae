// The byte side of a nearby connection: `nearby_stream_pair`, the in-memory stream between a link session and
// its byte pump; `nearby_helper_io`, the byte pump that turns outbound bytes into "__write" commands toward
// the nearby helper (one chunk in flight, each confirmed by `sent`) and writes inbound chunks into the
// stream; the queues and the write registry it shares with the nearby manager; and `hmac_sha256_text`, the
// keyed digest of the nearby and local-network announcements and link hellos. Used by the nearby manager and
// the local links.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "channel/route_event.h"
#include "common/signals.h"
#include "morvel/bytes.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/guarded.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "routes/nearby_timer.h"

namespace morvel {

inline constexpr std::size_t kNearbyStreamBuffer = 131'072;  // per direction
inline constexpr std::size_t kNearbyChunk = 65'536;          // one "__write" or one inbound chunk at most
inline constexpr std::size_t kNearbyInboundChunks = 4;
inline constexpr std::size_t kNearbyCommandCapacity = 32;
inline constexpr std::chrono::milliseconds kNearbySendTimeout{10'000};

inline constexpr std::string_view kNearbyCommandWrite = "__write";  // byte pump → manager only

// Texts a byte pump ends with; the manager drops them.
inline constexpr std::string_view kNearbyLocalStreamClosed = "附近本地流关闭";
inline constexpr std::string_view kNearbySendQueueBusy = "附近发送队列忙";
inline constexpr std::string_view kNearbyHelperExited = "附近组件已退出";
inline constexpr std::string_view kNearbySendCancelled = "附近发送已取消";
inline constexpr std::string_view kNearbySendTimedOut = "附近发送超时";

// The text form of a string message for the core's hmac_sha256_text.
inline std::string hmac_sha256_text(ByteView key, std::string_view message) {
  return hmac_sha256_text(key,
                          ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// ---- the stream pair ----

// One end of an in-memory byte stream. Move-only; destroying it (or `release`) releases the end: the other
// end then reads the end of the stream once the buffered bytes are consumed, and its writes fail. One reader
// and one writer at a time, which may run on different threads.
class NearbyStreamEnd {
 public:
  struct State;
  NearbyStreamEnd() = default;
  NearbyStreamEnd(std::shared_ptr<State> state, int side) : state_(std::move(state)), side_(side) {}
  NearbyStreamEnd(NearbyStreamEnd&& other) noexcept;
  NearbyStreamEnd& operator=(NearbyStreamEnd&& other) noexcept;
  NearbyStreamEnd(const NearbyStreamEnd&) = delete;
  NearbyStreamEnd& operator=(const NearbyStreamEnd&) = delete;
  ~NearbyStreamEnd();

  // Reads up to `out.size()` bytes, waiting while none is buffered. Answers how many were read; 0 means the
  // end of the stream (the other end was released and everything it wrote was read), or an empty `out`.
  // Cancellation as for WakeSignal::wait; nothing is consumed then.
  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out);
  // Writes every byte, waiting while this direction's buffer is full. False when the other end was released
  // (bytes written before that may have been read).
  boost::asio::awaitable<bool> write_all(ByteView bytes);
  void release();

 private:
  std::shared_ptr<State> state_;
  int side_ = 0;
};

// Two connected ends; each direction buffers at most `buffer` bytes (131,072 in the route).
std::pair<NearbyStreamEnd, NearbyStreamEnd> nearby_stream_pair(std::size_t buffer = kNearbyStreamBuffer);

// ---- the queues the manager shares ----

// A bounded queue whose senders may either offer without waiting or wait for a free slot, with one receiver.
// Thread-safe; shared through a shared_ptr.
template <class T>
class NearbyQueue {
 public:
  // `watcher`, when given, is raised after every accepted item and on close: a receiver that watches several
  // sources waits on it and then takes from each without waiting, so no item is taken by a wait it abandons.
  explicit NearbyQueue(std::size_t capacity, std::shared_ptr<VersionSignal> watcher = nullptr)
      : items_(capacity), watcher_(std::move(watcher)) {}

  // Never waits: accepted, full or closed.
  QueueOffer offer(T item) { return notify(items_.offer(std::move(item))); }
  // Waits while the queue is full: accepted or closed.
  boost::asio::awaitable<QueueOffer> send(T item) {
    for (;;) {
      const std::uint64_t seen = room_.version();
      const QueueOffer answer = items_.offer(item);
      if (answer != QueueOffer::full) co_return notify(answer);
      if (!co_await room_.wait_past(seen)) co_return QueueOffer::closed;
    }
  }
  // The receiver: waits for the oldest item; nullopt once closed and empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    std::optional<T> item = co_await items_.receive();
    room_.bump();
    co_return item;
  }
  std::optional<T> take() {
    std::optional<T> item = items_.take();
    if (item) room_.bump();
    return item;
  }
  void close() {
    items_.close();
    room_.close();
    if (watcher_) watcher_->bump();
  }
  bool closed() const { return items_.closed(); }
  std::size_t size() const { return items_.size(); }

 private:
  QueueOffer notify(QueueOffer answer) {
    if (answer == QueueOffer::accepted && watcher_) watcher_->bump();
    return answer;
  }
  BoundedQueue<T> items_;
  VersionSignal room_;
  std::shared_ptr<VersionSignal> watcher_;
};

// The command queue toward the helper's standard input (32 commands).
using NearbyCommandQueue = NearbyQueue<Json>;
// A connection's inbound byte queue (4 chunks of at most 65,536 bytes); the manager offers, the pump
// receives.
using NearbyInboundQueue = BoundedQueue<Bytes>;

// A one-shot reply: the sender answers success once, or is dropped unanswered; the receiver waits for either.
class NearbyReplySender {
 public:
  struct State;
  explicit NearbyReplySender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  NearbyReplySender(NearbyReplySender&&) noexcept = default;
  NearbyReplySender& operator=(NearbyReplySender&& other) noexcept;
  NearbyReplySender(const NearbyReplySender&) = delete;
  NearbyReplySender& operator=(const NearbyReplySender&) = delete;
  ~NearbyReplySender();
  void answer();

 private:
  void drop();
  std::shared_ptr<State> state_;
};
class NearbyReplyReceiver {
 public:
  explicit NearbyReplyReceiver(std::shared_ptr<NearbyReplySender::State> state) : state_(std::move(state)) {}
  // True when answered, false when the sender went unanswered. Cancellation as for WakeSignal::wait.
  boost::asio::awaitable<bool> wait();

 private:
  std::shared_ptr<NearbyReplySender::State> state_;
};
std::pair<NearbyReplySender, NearbyReplyReceiver> make_nearby_reply();

// Request id → the reply its byte pump waits for. Lock it with kNearbySendQueueBusy; hold it only to enter or
// take one entry.
using NearbyWriteRegistry = Guarded<std::map<std::string, NearbyReplySender>>;

// ---- the byte pump ----

// What one byte pump works with. Copies share the queues and the registry.
struct NearbyPumpChannels {
  std::shared_ptr<NearbyInboundQueue> inbound;
  std::shared_ptr<NearbyCommandQueue> commands;
  std::shared_ptr<NearbyWriteRegistry> registry;
};

// Moves one connection's bytes between `stream` and the helper until the first of its loops ends, then puts
// {"close", connectionId} into the command queue (waiting for room; a closed queue is ignored) and releases
// the stream. Answers success when the link released its end or the manager removed the connection; otherwise
// kNearbyLocalStreamClosed, kNearbySendQueueBusy, kNearbyHelperExited, kNearbySendCancelled or
// kNearbySendTimedOut. Cancelled (the manager ended), it stops where it is and throws.
boost::asio::awaitable<Result<void>> nearby_helper_io(NearbyStreamEnd stream, NearbyPumpChannels channels,
                                                      std::string connection_id, NearbyTimer& timer);

}  // namespace morvel
