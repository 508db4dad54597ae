/*
 * Runs HTTP transfers and WebSocket connections for the program and writes their replies and
 * events to the output. An HTTP request is checked, handed to http_ under a key and answered from
 * its callback. A socket is entered in sockets_ before a coroutine opens it and then reads from
 * it; receives and incoming messages are matched through its held queue and wanted count, and
 * sends pass through a queue with one writer. One thread runs all of this, so state changes only
 * across a co_await, and the coroutines check closed again after each one.
 */
#include "network_commands.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>

#include "morvel/bytes.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "network/relay_socket.h"

namespace morvel::services {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Gives the error code back as a value instead of throwing, so a cancelled wait on room simply
// resumes the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// TCP, TLS and the upgrade of a socket together.
constexpr auto kOpenLimit = 5s;
constexpr auto kCloseLimit = 2s;

// The request of an "http" payload, or none when a member is missing or of the wrong kind.
std::optional<HttpRequest> http_request_of(const Json& payload) {
  const auto url = get_string(payload, "url");
  const auto method = get_string(payload, "method");
  const Json* body = get_member(payload, "body");
  const Json* limit = get_member(payload, "maxBytes");
  const Json* timeout = get_member(payload, "timeout");
  // The body member must be present even when there is no body; it is null then.
  if (!url || !method || body == nullptr || limit == nullptr || timeout == nullptr ||
      !is_unsigned_integer(*limit) || !is_unsigned_integer(*timeout) ||
      !(body->is_null() || body->is_string())) {
    return std::nullopt;
  }
  HttpRequest request{std::string(*url), std::string(*method), std::nullopt, limit->get<std::uint64_t>(),
                      timeout->get<std::uint64_t>()};
  if (body->is_string()) {
    std::optional<Bytes> decoded = decode_base64_canonical(body->get<std::string>());
    if (!decoded) return std::nullopt;
    request.body = std::string(as_text(*decoded));
  }
  if (!http_request_well_formed(request)) return std::nullopt;
  // Dropped only after the checks, so a GET with a malformed body is still refused.
  if (request.method == "GET") request.body.reset();
  return request;
}

std::chrono::milliseconds http_time_limit(std::uint64_t timeout_seconds) {
  // 0 gives 3 seconds, 30 stays 30, and 600 is cut to 180.
  const std::uint64_t seconds =
      timeout_seconds == 0 ? kHttpZeroTimeoutSeconds : std::min(timeout_seconds, kHttpLongestSeconds);
  return std::chrono::seconds(seconds);
}

Json socket_event(std::string_view name, std::string_view socket_id) {
  Json event = Json::object();
  event["event"] = name;
  event["socketId"] = socket_id;
  return event;
}

}  // namespace

struct NetworkCommands::Socket {
  explicit Socket(asio::io_context& io, std::string socket_id) : id(std::move(socket_id)), room(io) {
    // The timer never runs out in practice; a wait on it ends through cancel().
    room.expires_at(std::chrono::steady_clock::time_point::max());
  }
  std::string id;
  std::unique_ptr<RelaySocket> socket;                    // none while it opens
  std::deque<std::string> held;                           // received, not yet asked for
  std::size_t wanted = 0;                                 // receives asked for, not yet answered by a message
  asio::steady_timer room;                                // cancelled when a held message leaves
  std::deque<std::pair<std::string, std::string>> sends;  // (request id, text), in order
  bool writing = false;
  bool closed = false;               // by the program, by the peer, or at the end of input
  std::optional<std::string> ended;  // the peer's end, told after the held messages
};

namespace {

// Takes the pointer by value: the socket has already left sockets_, and the coroutine's copy keeps
// it alive until the close has finished.
asio::awaitable<void> close_normally(std::shared_ptr<NetworkCommands::Socket> socket) {
  co_await socket->socket->close_normally(kCloseLimit);
}

}  // namespace

NetworkCommands::NetworkCommands(asio::io_context& io, Output& output)
    : io_(io), output_(output), http_(io) {}

NetworkCommands::~NetworkCommands() { shutdown(); }

void NetworkCommands::http(const Request& request) {
  if (stopped_) return;
  std::optional<HttpRequest> http_request = http_request_of(request.payload);
  if (!http_request) return output_.write(reply_error(request.id, kHttpRequestInvalid));
  const auto request_id = get_string(request.payload, "requestId");
  // Without a text requestId the transfer runs under the request's own id, and http-cancel would
  // have to name that id to reach it.
  const std::string key = request_id ? std::string(*request_id) : request.id;
  if (http_.running(key)) return output_.write(reply_error(request.id, kRequestInvalid));
  auto transfer =
      std::make_unique<HttpTransfer>(*http_request, http_time_limit(http_request->timeout_seconds));
  if (!transfer->valid()) return output_.write(reply_error(request.id, kNetworkUnavailable));
  http_.start(key, std::move(transfer), [this, id = request.id](Result<HttpAnswer> answer) {
    if (!answer) return output_.write(reply_error(id, answer.error()));
    Json value = Json::object();
    value["status"] = answer->status;
    value["body"] = encode_base64(as_bytes(answer->body));
    // Base64 turns 3 bytes into 4 characters, so a body of 18,874,368 bytes already fills the
    // whole line limit of 25,165,824. Such an answer can pass the transfer's own byte limit and
    // still not fit, and then becomes this error.
    output_.write(reply_value(id, std::move(value)), kHttpResponseTooLarge);
  });
}

void NetworkCommands::http_cancel(const Request& request) {
  if (const auto request_id = get_string(request.payload, "requestId")) http_.cancel(*request_id);
}

void NetworkCommands::socket_open(const Request& request) {
  if (stopped_) return;
  const auto socket_id = get_string(request.payload, "socketId");
  const auto url = get_string(request.payload, "url");
  if (!socket_id || !url || sockets_.contains(*socket_id)) {
    return output_.write(reply_error(request.id, kRequestInvalid));
  }
  if (sockets_.size() >= kSocketLimit) return output_.write(reply_error(request.id, kSocketsTooMany));
  auto socket = std::make_shared<Socket>(io_, std::string(*socket_id));
  // Entered before the opening starts, so a socket that is still opening counts towards
  // kSocketLimit, blocks a second open with its id and can be found by socket_close.
  sockets_.emplace(socket->id, socket);
  asio::co_spawn(io_, open(socket, request.id, std::string(*url)), asio::detached);
}

asio::awaitable<void> NetworkCommands::open(std::shared_ptr<Socket> socket, std::string id, std::string url) {
  Result<std::unique_ptr<RelaySocket>> opened =
      co_await RelaySocket::open(std::move(url), extra_trusted_ca_file(), kOpenLimit);
  if (socket->closed) {
    if (opened) (*opened)->close();
    co_return;  // closed while it opened: nothing more about it
  }
  if (!opened) {
    forget(*socket);
    socket->closed = true;
    output_.write(reply_error(id, opened.error()));
    co_return;
  }
  socket->socket = std::move(*opened);
  output_.write(reply_value(id, nullptr));
  // Reading starts after the reply is written, so the program sees the open succeed before the
  // first message event.
  co_await read(std::move(socket));
}

// One read runs while fewer than kHeldMessages wait, so pings are answered while the program keeps up.
asio::awaitable<void> NetworkCommands::read(std::shared_ptr<Socket> socket) {
  while (!socket->closed) {
    if (socket->held.size() >= kHeldMessages) {
      // Nothing else runs between the size check and the start of this wait, so a cancel cannot be
      // missed. Closing cancels the timer too, hence the return to the loop condition.
      co_await socket->room.async_wait(kTuple);
      continue;
    }
    RelayIncoming incoming = co_await socket->socket->read(std::nullopt);
    if (socket->closed) co_return;
    switch (incoming.kind) {
      case RelayIncoming::Kind::text:
        // wanted grows only while held is empty, and held grows only while wanted is 0, so the two
        // are never both filled and messages keep their order.
        if (socket->wanted > 0) {
          --socket->wanted;
          deliver(*socket, std::move(incoming.payload));
        } else {
          socket->held.push_back(std::move(incoming.payload));
        }
        break;
      case RelayIncoming::Kind::binary:
        break;
      default:
        socket->ended =
            incoming.kind == RelayIncoming::Kind::closed ? incoming.payload : std::string(kSocketClosed);
        // With messages still held, the end is told later: after two held messages, the second
        // socket_receive delivers its message and then sends "socket-closed".
        if (socket->held.empty()) end(*socket);
        co_return;
    }
  }
}

void NetworkCommands::deliver(Socket& socket, std::string data) {
  Json event = socket_event("socket-message", socket.id);
  event["data"] = std::move(data);
  output_.write(event);
}

// The peer closed or a read failed: one "socket-closed", then nothing more about the id.
void NetworkCommands::end(Socket& socket) {
  Json event = socket_event("socket-closed", socket.id);
  event["reason"] = socket.ended.value_or(std::string(kSocketClosed));
  output_.write(event);
  forget(socket);
  socket.closed = true;
  socket.room.cancel();
  if (socket.socket) socket.socket->close();
}

void NetworkCommands::forget(const Socket& socket) {
  auto found = sockets_.find(socket.id);
  // After a socket_close the same id may already belong to a newer socket, so the entry is erased
  // only if it is this very object.
  if (found != sockets_.end() && found->second.get() == &socket) sockets_.erase(found);
}

void NetworkCommands::socket_receive(const Request& request) {
  if (stopped_) return;
  const auto socket_id = get_string(request.payload, "socketId");
  if (!socket_id) return output_.write(reply_error(request.id, kRequestInvalid));
  auto found = sockets_.find(*socket_id);
  if (found == sockets_.end()) return output_.write(reply_error(request.id, kSocketClosed));
  // This copy keeps the socket alive when end() below erases the map's pointer.
  std::shared_ptr<Socket> socket = found->second;
  // The reply confirms the receive itself and goes out before any message, which follows as an
  // event, perhaps much later.
  output_.write(reply_value(request.id, nullptr));
  if (socket->held.empty()) {
    ++socket->wanted;
    return;
  }
  std::string data = std::move(socket->held.front());
  socket->held.pop_front();
  socket->room.cancel();
  deliver(*socket, std::move(data));
  if (socket->held.empty() && socket->ended) end(*socket);
}

void NetworkCommands::socket_send(const Request& request) {
  if (stopped_) return;
  const auto socket_id = get_string(request.payload, "socketId");
  const auto data = get_string(request.payload, "data");
  if (!socket_id || !data) return output_.write(reply_error(request.id, kRequestInvalid));
  auto found = sockets_.find(*socket_id);
  // A socket that is still opening has no connection yet and is answered like a closed one.
  if (found == sockets_.end() || !found->second->socket) {
    return output_.write(reply_error(request.id, kSocketClosed));
  }
  std::shared_ptr<Socket> socket = found->second;
  socket->sends.emplace_back(request.id, std::string(*data));
  // The running writer also picks up this text; a second one would put two writes on the socket at
  // once and could mix up the order.
  if (socket->writing) return;
  socket->writing = true;
  asio::co_spawn(io_, write(std::move(socket)), asio::detached);
}

asio::awaitable<void> NetworkCommands::write(std::shared_ptr<Socket> socket) {
  while (!socket->sends.empty() && !socket->closed) {
    auto [id, text] = std::move(socket->sends.front());
    socket->sends.pop_front();
    const RelayWrite written = co_await socket->socket->write_text(std::move(text), std::nullopt);
    // Once the socket is closed, neither this send nor those still queued get a reply.
    if (socket->closed) break;
    output_.write(written == RelayWrite::sent ? reply_value(id, nullptr) : reply_error(id, kSocketClosed));
  }
  socket->writing = false;
}

void NetworkCommands::socket_close(const Request& request) {
  const auto socket_id = get_string(request.payload, "socketId");
  if (!socket_id) return;
  auto found = sockets_.find(*socket_id);
  if (found == sockets_.end()) return;
  std::shared_ptr<Socket> socket = found->second;
  // The id is free for a new socket_open from here on, even while the old connection is still
  // closing.
  sockets_.erase(found);
  socket->closed = true;
  socket->room.cancel();
  if (!socket->socket) return;  // still opening: closed when the opening ends
  // The orderly close is a coroutine of its own, started only when no write is under way;
  // otherwise the connection is closed directly.
  if (socket->writing || stopped_) {
    socket->socket->close();
    return;
  }
  asio::co_spawn(io_, close_normally(std::move(socket)), asio::detached);
}

void NetworkCommands::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  http_.cancel_all();
  for (auto& [id, socket] : sockets_) {
    // Set before the connection is closed, so a coroutine that resumes afterwards leaves without
    // writing events or replies.
    socket->closed = true;
    socket->room.cancel();
    if (socket->socket) socket->socket->close();
  }
  sockets_.clear();
}

}  // namespace morvel::services
