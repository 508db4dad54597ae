/*
 * Opens sockets through the helper and runs one coroutine task per open socket, moving texts
 * between the opener's two queues and the helper. Sends and receive demands leave as native
 * requests; messages come back as events, which the reader thread puts into the queue registered
 * under the socket's id. An id is registered before "socket-open" is sent, and a guard passed from
 * the opening to the task removes it again. The registry is the state shared across threads, and
 * its lock is never held across a `co_await`.
 */
#include "system/native_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <unordered_map>
#include <utility>

#include "morvel/guarded.h"
#include "morvel/random.h"
#include "system/native_services.h"

namespace morvel {

namespace asio = boost::asio;

namespace {

using SocketRegistry = std::unordered_map<std::string, QueueSender<Json>>;

Guarded<SocketRegistry>& native_sockets() {
  static Guarded<SocketRegistry> registry;
  return registry;
}

// Takes the socket out of the registry; its event queue ends once the lock is released.
void unregister_socket(const std::string& socket_id) {
  // Declared before the lock so that it is destroyed after it: the sender, and with it the queue's
  // end, goes away with the registry unlocked.
  QueueSender<Json> dropped;
  auto registry = native_sockets().lock(kNativeSocketsBusy);
  if (!registry) return;
  auto found = (*registry)->find(socket_id);
  if (found == (*registry)->end()) return;
  dropped = std::move(found->second);
  (*registry)->erase(found);
}

Json socket_payload(const std::string& socket_id) {
  Json payload = Json::object();
  payload["socketId"] = socket_id;
  return payload;
}

// Held by a registered socket until it ends: its id leaves the registry and the helper hears "socket-close",
// exactly once, whether the socket ran or its opening failed.
class SocketGuard {
 public:
  SocketGuard(std::shared_ptr<Services> services, std::string socket_id)
      : services_(std::move(services)), socket_id_(std::move(socket_id)) {}
  // Moving empties the other guard's `services_`, so its destructor returns early. That keeps the
  // close notice single when the opening hands its guard to the task.
  SocketGuard(SocketGuard&& other) noexcept
      : services_(std::move(other.services_)), socket_id_(std::move(other.socket_id_)) {}
  SocketGuard& operator=(SocketGuard&&) = delete;
  ~SocketGuard() {
    if (!services_) return;
    // Unregistering comes first, so events that arrive while the helper is still closing find no
    // entry and are dropped.
    unregister_socket(socket_id_);
    services_->send_native_request("socket-close", socket_payload(socket_id_));
  }

 private:
  std::shared_ptr<Services> services_;
  std::string socket_id_;
};

// The incoming entry of one helper event; `last` when the socket ends after it.
Result<std::string> incoming_entry(const Json& event, bool& last) {
  const std::optional<std::string_view> name = get_string(event, "event");
  if (name == "socket-message") {
    if (std::optional<std::string_view> data = get_string(event, "data")) return std::string(*data);
    last = true;
    return err_text(kNativeSocketDataInvalid);
  }
  last = true;
  return err_text(kNativeSocketClosed);
}

// The task of one open socket. Closing, receiving and sending are looked at in this order whenever the task
// wakes; the first of them to end ends the socket.
asio::awaitable<void> run_native_socket(std::shared_ptr<Services> services, std::string socket_id,
                                        [[maybe_unused]] SocketGuard guard, std::shared_ptr<WakeSignal> wake,
                                        QueueReceiver<Json> events, QueueReceiver<NativeSocketSend> outgoing,
                                        QueueSender<Result<std::string>> incoming) {
  std::optional<Result<std::string>> entry;  // taken from the events, waiting for room
  bool last = false;
  // The helper no longer serves this socket (a request about it failed, or its events stopped): the opener
  // still learns why the socket ended, after the entries before.
  bool ending = false;
  // Each pass moves at most one entry and one send, so neither direction starves the other.
  // Requests are awaited inline: while one is pending, arriving events pile up in the bounded
  // event queue.
  for (;;) {
    bool progressed = false;
    if (incoming.receiver_gone()) co_return;

    // An entry without room stays here and no further event is taken, which preserves the order.
    if (!entry) {
      if (ending) {
        entry = err_text(kNativeSocketClosed);
        last = true;
      } else if (std::optional<Json> event = events.try_pop()) {
        entry = incoming_entry(*event, last);
        progressed = true;
      } else if (events.ended()) {
        ending = true;
        progressed = true;
      }
    }
    if (entry) {
      // A full queue must leave the entry intact, because the same one is offered again on a later
      // pass.
      const Offer offered = incoming.try_push(std::move(*entry));
      if (offered == Offer::closed) co_return;
      if (offered == Offer::accepted) {
        entry.reset();
        progressed = true;
        if (last) co_return;
        // The next message is requested only once the previous one was accepted, so a slow opener
        // slows the helper down.
        Result<void> asked = co_await native_socket_receive(*services, socket_id);
        if (!asked) ending = true;
      }
    }

    if (ending) {
      // No more sends.
    } else if (std::optional<NativeSocketSend> send = outgoing.try_pop()) {
      progressed = true;
      // A sender that no longer waits for its result ends the whole socket, and its text is not
      // sent.
      if (send->sent.receiver_gone()) co_return;
      Json payload = socket_payload(socket_id);
      payload["data"] = std::move(send->text);
      Result<Json> written = co_await services->native_request("socket-send", std::move(payload));
      const bool ok = written.has_value();
      Result<void> outcome;
      if (!ok) outcome = std::unexpected(std::move(written.error()));
      if (!send->sent.send(std::move(outcome))) co_return;
      // The sender gets the specific error first; the next pass then puts the closing text into
      // `incoming`.
      if (!ok) ending = true;
    } else if (outgoing.ended()) {
      co_return;
    }

    if (!progressed) co_await wake->wait();
  }
}

}  // namespace

// The reply's value is ignored, since the message itself arrives as an event. Both parameters are
// references held across the suspension, so the caller must keep them alive until this completes.
asio::awaitable<Result<void>> native_socket_receive(Services& services, const std::string& socket_id) {
  Result<Json> asked = co_await services.native_request("socket-receive", socket_payload(socket_id));
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  co_return Result<void>();
}

asio::awaitable<Result<NativeSocket>> native_socket_open(std::shared_ptr<Services> services,
                                                         std::string url) {
  if (!services) co_return err_text(kNativeNetworkNotReady);
  const std::string socket_id = random_token(18);
  auto wake = std::make_shared<WakeSignal>();
  auto [event_sender, event_receiver] = make_bounded_queue<Json>(kNativeSocketQueue, wake);
  {
    auto registry = native_sockets().lock(kNativeSocketsBusy);
    if (!registry) co_return std::unexpected(std::move(registry.error()));
    // Count and insertion share one lock, so concurrent openings cannot exceed the limit: with 128
    // registered, the next is refused.
    if ((*registry)->size() >= kMaxNativeSockets) co_return err_text(kNativeTooManySockets);
    (**registry)[socket_id] = std::move(event_sender);
  }
  // Created only after registration, so a refused opening sends no "socket-close". From here each
  // early return cleans up through it.
  SocketGuard guard(services, socket_id);
  Json payload = socket_payload(socket_id);
  payload["url"] = std::move(url);
  Result<Json> opened = co_await services->native_request("socket-open", std::move(payload));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The first receive is requested before the task exists; an event arriving meanwhile waits in
  // the registered queue.
  Result<void> asked = co_await native_socket_receive(*services, socket_id);
  if (!asked) co_return std::unexpected(std::move(asked.error()));

  auto [outgoing_sender, outgoing_receiver] = make_bounded_queue<NativeSocketSend>(kNativeSocketQueue, wake);
  // The task is the sending side here, so its own `wake` goes in as the last argument, next to a
  // fresh signal for the opener. One signal thus serves all three queues.
  auto [incoming_sender, incoming_receiver] =
      make_bounded_queue<Result<std::string>>(kNativeSocketQueue, std::make_shared<WakeSignal>(), wake);
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_native_socket(services, socket_id, std::move(guard), wake, std::move(event_receiver),
                                   std::move(outgoing_receiver), std::move(incoming_sender)),
                 asio::detached);
  co_return NativeSocket{std::move(outgoing_sender), std::move(incoming_receiver)};
}

void offer_native_socket_event(Json event) {
  const std::optional<std::string_view> socket_id = get_string(event, "socketId");
  if (!socket_id) return;
  QueueSender<Json> dropped;
  auto registry = native_sockets().lock(kNativeSocketsBusy);
  if (!registry) return;
  // The id is copied into a string before `event` is moved, as the view points into the event.
  auto found = (*registry)->find(std::string(*socket_id));
  if (found == (*registry)->end()) return;
  if (found->second.try_push(std::move(event)) == Offer::accepted) return;
  // With eight events waiting, a ninth is lost and its socket is unregistered. The task still
  // finds the eight queued, then sees the queue end.
  dropped = std::move(found->second);
  (*registry)->erase(found);
}

// Also answers 0 when the lock cannot be taken, so 0 does not prove that no socket is registered.
std::size_t native_socket_count() {
  auto registry = native_sockets().lock(kNativeSocketsBusy);
  return registry ? (*registry)->size() : 0;
}

}  // namespace morvel
