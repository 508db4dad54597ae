/*
 * Moves bytes between an in-memory two-way stream and the helper's JSON commands. nearby_helper_io
 * runs two loops side by side: one writes inbound chunks into the stream, the other reads the
 * stream and sends each chunk as a write command. Each write waits for a one-shot reply whose
 * sender sits in the write registry under the request id. The first loop to finish cancels the
 * other, after which the stream is released and a close command sent. Stream and reply waits share
 * one pattern: check the state under the mutex, unlock, wait for a signal, check again.
 */
#include "routes/nearby_helper_io.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <mutex>
#include <variant>

#include "morvel/random.h"

namespace morvel {

// ---- stream pair ----

struct NearbyStreamEnd::State {
  struct Direction {
    std::deque<std::uint8_t> bytes;
    WakeSignal readable;  // the reader of this direction waits here
    WakeSignal writable;  // the writer of this direction waits here
  };
  explicit State(std::size_t capacity) : capacity(capacity) {}
  // The limit applies to each direction separately.
  const std::size_t capacity;
  std::mutex mutex;
  Direction directions[2];  // directions[i] carries what end i writes
  // Indexed by end; once set, an entry is never cleared.
  bool released[2] = {false, false};
};

// The moved-from end is left without state, so its destructor releases nothing.
NearbyStreamEnd::NearbyStreamEnd(NearbyStreamEnd&& other) noexcept
    : state_(std::move(other.state_)), side_(other.side_) {}

NearbyStreamEnd& NearbyStreamEnd::operator=(NearbyStreamEnd&& other) noexcept {
  if (this != &other) {
    // The end held so far is released first, so its peer sees the stream finish and does not wait
    // on.
    release();
    state_ = std::move(other.state_);
    side_ = other.side_;
  }
  return *this;
}

NearbyStreamEnd::~NearbyStreamEnd() { release(); }

// Safe to repeat, since the state pointer is dropped at the end. Both directions are woken on both
// sides: a peer may be waiting to read or to write, and so may an operation on this same end.
void NearbyStreamEnd::release() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released[side_] = true;
  }
  for (auto& direction : state_->directions) {
    direction.readable.notify();
    direction.writable.notify();
  }
  state_.reset();
}

// Answers 0 for an empty span, an end without state, or a finished stream. Buffered bytes are
// handed out before the end is reported: if the peer writes 10 bytes and releases, a reader with a
// 4-byte span gets 4, 4, 2 and then 0.
boost::asio::awaitable<std::size_t> NearbyStreamEnd::read_some(std::span<std::uint8_t> out) {
  if (!state_ || out.empty()) co_return 0;
  // Keeps the buffers and signals alive if release() drops state_ while this coroutine waits.
  const std::shared_ptr<State> state = state_;
  State::Direction& incoming = state->directions[1 - side_];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!incoming.bytes.empty()) {
        const std::size_t n = std::min(out.size(), incoming.bytes.size());
        std::copy_n(incoming.bytes.begin(), n, out.begin());
        incoming.bytes.erase(incoming.bytes.begin(), incoming.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        incoming.writable.notify();
        co_return n;
      }
      if (state->released[1 - side_] || state->released[side_]) co_return 0;
    }
    // The lock is gone by now, so a notify that lands just before this wait has to be remembered
    // by the signal, or the reader would sleep with bytes ready.
    co_await incoming.readable.wait();
  }
}

// True means everything was buffered, not that the peer has read it. With a capacity of 8, 20
// bytes go in as 8, 8 and 4 if the reader empties the buffer each time. On false, a first part may
// already be buffered.
boost::asio::awaitable<bool> NearbyStreamEnd::write_all(ByteView bytes) {
  if (!state_) co_return false;
  const std::shared_ptr<State> state = state_;
  State::Direction& outgoing = state->directions[side_];
  while (!bytes.empty()) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->released[1 - side_] || state->released[side_]) co_return false;
      // Cannot wrap below zero, because no insert exceeds the room found under the same lock.
      const std::size_t room = state->capacity - outgoing.bytes.size();
      if (room > 0) {
        const std::size_t n = std::min(room, bytes.size());
        outgoing.bytes.insert(outgoing.bytes.end(), bytes.begin(),
                              bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        outgoing.readable.notify();
        continue;
      }
    }
    co_await outgoing.writable.wait();
  }
  co_return true;
}

std::pair<NearbyStreamEnd, NearbyStreamEnd> nearby_stream_pair(std::size_t buffer) {
  // At least one byte, since with no capacity every non-empty write would wait until an end is
  // released.
  auto state = std::make_shared<NearbyStreamEnd::State>(std::max<std::size_t>(buffer, 1));
  return {NearbyStreamEnd(state, 0), NearbyStreamEnd(state, 1)};
}

// ---- one-shot reply ----

struct NearbyReplySender::State {
  // Leaves pending once at most; the first of answer and drop decides.
  enum class Outcome { pending, answered, dropped };
  std::mutex mutex;
  Outcome outcome = Outcome::pending;
  WakeSignal settled;
};

NearbyReplySender& NearbyReplySender::operator=(NearbyReplySender&& other) noexcept {
  if (this != &other) {
    // A receiver waiting on the old sender wakes with false.
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

NearbyReplySender::~NearbyReplySender() { drop(); }

void NearbyReplySender::answer() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->outcome == State::Outcome::pending) state_->outcome = State::Outcome::answered;
  }
  state_->settled.notify();
  state_.reset();
}

// Also run by the destructor, so a sender that is lost or erased anywhere reads as false and does
// not leave its receiver waiting.
void NearbyReplySender::drop() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->outcome == State::Outcome::pending) state_->outcome = State::Outcome::dropped;
  }
  state_->settled.notify();
  state_.reset();
}

// Answers at once if the reply was settled before the wait began.
boost::asio::awaitable<bool> NearbyReplyReceiver::wait() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->outcome != NearbyReplySender::State::Outcome::pending)
        co_return state_->outcome == NearbyReplySender::State::Outcome::answered;
    }
    co_await state_->settled.wait();
  }
}

std::pair<NearbyReplySender, NearbyReplyReceiver> make_nearby_reply() {
  auto state = std::make_shared<NearbyReplySender::State>();
  return {NearbyReplySender(state), NearbyReplyReceiver(state)};
}

// ---- byte pump ----

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Inbound chunks from the manager into the stream, until the manager removes the connection.
boost::asio::awaitable<Result<void>> inbound_loop(NearbyStreamEnd& stream, NearbyInboundQueue& inbound) {
  for (;;) {
    std::optional<Bytes> chunk = co_await inbound.receive();
    // A closed queue is the normal end and counts as success.
    if (!chunk) co_return Result<void>{};
    if (!co_await stream.write_all(*chunk)) co_return err_text(kNearbyLocalStreamClosed);
  }
}

// Three results: true when answered, false when the sender was dropped, an error when the time
// limit passed first.
boost::asio::awaitable<Result<bool>> wait_for_sent(NearbyReplyReceiver& reply, NearbyTimer& timer) {
  auto outcome = co_await (reply.wait() || timer.sleep_for(kNearbySendTimeout));
  if (outcome.index() == 1) co_return err_text(kNearbySendTimedOut);
  co_return std::get<0>(outcome);
}

// Erases a request's entry from the write registry when it goes, however the pump leaves its wait.
struct RegistryEntry {
  RegistryEntry(std::shared_ptr<NearbyWriteRegistry> registry_in, std::string id)
      : registry(std::move(registry_in)), request_id(std::move(id)) {}
  std::shared_ptr<NearbyWriteRegistry> registry;
  std::string request_id;
  // A copy would erase the entry while the request is still waiting.
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;
  ~RegistryEntry() {
    // A broken lock leaves the entry; its reply then reads as dropped when the registry goes.
    if (auto locked = registry->lock(kNearbySendQueueBusy)) (**locked).erase(request_id);
  }
};

// Outbound bytes from the stream, one chunk at a time, each confirmed by the helper's `sent` before the next.
boost::asio::awaitable<Result<void>> outbound_loop(NearbyStreamEnd& stream,
                                                   const NearbyPumpChannels& channels,
                                                   const std::string& connection_id, NearbyTimer& timer) {
  Bytes chunk(kNearbyChunk);
  for (;;) {
    const std::size_t n = co_await stream.read_some(chunk);
    if (n == 0) co_return Result<void>{};
    const std::string request_id = random_token(18);
    // The sender is registered before the command goes out, so a fast confirmation finds its
    // entry. The lock covers only the insert and is not held across a wait.
    auto [sender, receiver] = make_nearby_reply();
    {
      auto registry = channels.registry->lock(kNearbySendQueueBusy);
      if (!registry) co_return std::unexpected(std::move(registry.error()));
      (**registry).insert_or_assign(request_id, std::move(sender));
    }
    // Also when the pump is stopped while it waits (the manager removed the connection).
    const RegistryEntry entry{channels.registry, request_id};
    Json write = Json::object();
    write["command"] = kNearbyCommandWrite;
    write["connectionId"] = connection_id;
    write["requestId"] = request_id;
    // Only the first n bytes belong to this read; the rest of the reused buffer may hold older
    // data.
    write["data"] = encode_base64(ByteView(chunk.data(), n));
    if (co_await channels.commands->send(std::move(write)) != QueueOffer::accepted)
      co_return err_text(kNearbyHelperExited);
    Result<bool> sent = co_await wait_for_sent(receiver, timer);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The sender went away without an answer.
    if (!*sent) co_return err_text(kNearbySendCancelled);
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> nearby_helper_io(NearbyStreamEnd stream, NearbyPumpChannels channels,
                                                      std::string connection_id, NearbyTimer& timer) {
  // Only an exception counts as failure for `||`, so a loop that returns an error result also wins
  // and cancels the other.
  auto ended = co_await (inbound_loop(stream, *channels.inbound) ||
                         outbound_loop(stream, channels, connection_id, timer));
  Result<void> result = std::visit([](Result<void>& r) { return std::move(r); }, ended);
  // Released before the close command, so the link on the other end sees its stream finish without
  // waiting for the command queue.
  stream.release();
  // Sent whichever loop ended first, and its outcome is ignored: the result reported is that of
  // the finished loop.
  Json close = Json::object();
  close["command"] = "close";
  close["connectionId"] = connection_id;
  (void)co_await channels.commands->send(std::move(close));
  co_return result;
}

}  // namespace morvel
