// The relay double: `wss://127.0.0.1:PORT/v1/rooms/{relayRoomId}` on every entry-host port. A client joins,
// gets a welcome with the room's other members, and then exchanges `send` / `packet` messages with them;
// every send is answered with a "sent" or "rejected" receipt carrying the relay's digests; members coming and
// going are announced with `peer-up` / `peer-down`; the text "ping" is answered with "pong"; a signed
// mailbox-watch request is checked and answered, and "mailbox-ready" follows each deposit into a watched
// mailbox. Knobs ("relay" member): "upgradeStatus" (with "upgradeStatusListeners", the listeners it applies
// to; all when absent) answers the upgrade with that HTTP status; "welcomeDelayMs"; "omitWelcome";
// "welcomeExpiresAt"; "welcomeText" (sent in place of the welcome); "ignorePings"; "tamperReceipts";
// "rejectSends" (every send rejected with PEER_UNAVAILABLE); "garbage" (a text sent right after the welcome);
// "capabilities" (the welcome's); "welcomeBinary" (the welcome sent as a binary message);
// "misbehaveListeners" (the entry hosts the next three apply to; all when absent); "upgradeDelayMs" (holds
// the upgrade answer); "upgradeDrop" (closes the connection in place of answering the upgrade); "joinAnswer"
// (answers the join with a misbehaviour in place of the welcome); "endSession" (the same misbehaviour once
// the session has run, after "endAfterSends" sends of the member); "stallReadsMs" (stops reading the member's
// connection that long after the welcome, with a small receive buffer, then goes on with "endSession" or
// reading). The misbehaviours: "drop" (the connection closed without a close message), "close" (a close
// message with "closeReason"), "badFrame" (a frame with reserved bits set), "oversize" (the header of a text
// message above the client's 768 KiB limit), "invalidUtf8" (a text message that is not UTF-8). Admin: GET
// /admin/<token>/relay/handshakes (the upgrade requests' headers, in order received), GET
// /admin/<token>/relay/rooms (room -> its members), POST /admin/<token>/relay/deposit {roomId, address}.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "morvel/clock.h"
#include "morvel/crypto.h"
#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "websocket_upgrade.h"

namespace morvel::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kRoomPrefix = "/v1/rooms/";
constexpr std::string_view kWatchLabel = "Morvel-mailbox-watch-v1";
constexpr std::size_t kMessageLimit = 1024 * 1024;
constexpr std::chrono::seconds kJoinLimit{30};
constexpr std::size_t kPeerLimit = 63;

using WebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One queued write: a text or binary message, or bytes written as they are under the WebSocket framing.
enum class Framing { text, binary, raw };
struct Outgoing {
  std::string bytes;
  Framing framing = Framing::text;
};

struct Client {
  explicit Client(beast::ssl_stream<beast::tcp_stream> stream) : ws(std::move(stream)) {}
  WebSocket ws;
  std::deque<Outgoing> outbox;
  bool writing = false;
  bool closed = false;
  std::string room;
  std::string peer;
  std::string connection_id;
  std::vector<std::string> watched;  // mailbox addresses
};

// The connections are owned by their coroutines (which end with the run time); the state only refers to them.
struct RelayState {
  std::map<std::string, std::map<std::string, std::weak_ptr<Client>>> rooms;
  std::map<std::string, std::string> tokens;  // room -> the token of its first join
  Json handshakes = Json::array();
};

awaitable<void> drain(std::shared_ptr<Client> client) {
  while (!client->outbox.empty() && !client->closed) {
    Outgoing next = std::move(client->outbox.front());
    client->outbox.pop_front();
    boost::system::error_code error;
    if (next.framing == Framing::raw) {
      std::tie(error, std::ignore) =
          co_await asio::async_write(client->ws.next_layer(), asio::buffer(next.bytes), kTuple);
    } else {
      client->ws.text(next.framing == Framing::text);
      std::tie(error, std::ignore) = co_await client->ws.async_write(asio::buffer(next.bytes), kTuple);
    }
    if (error) client->closed = true;
  }
  client->writing = false;
}

void send(const std::shared_ptr<Client>& client, std::string text, Framing framing = Framing::text) {
  if (client->closed) return;
  client->outbox.push_back(Outgoing{std::move(text), framing});
  if (client->writing) return;
  client->writing = true;
  asio::co_spawn(client->ws.get_executor(), drain(client), asio::detached);
}

bool relay_id(std::string_view text) {
  return text.size() >= 8 && text.size() <= 128 && !has_invalid_id_char(text);
}

Json event(std::string_view type, std::string_view peer, std::string_view connection) {
  return Json::object({{"type", type}, {"peerId", peer}, {"connectionId", connection}});
}

bool watch_signature_valid(const Json& request, const Client& client) {
  const std::optional<std::string_view> address = get_string(request, "address");
  const std::optional<std::string_view> key_text = get_string(request, "publicKey");
  const std::optional<std::string_view> signature_text = get_string(request, "signature");
  if (!address || !key_text || !signature_text) return false;
  Result<PublicKey> key = decode_public_key_der(*key_text, kEd25519PublicDerPrefix);
  Result<Bytes> der = decode_base64url_strict(*key_text);
  Result<Bytes> signature = decode_base64url_strict(*signature_text);
  if (!key || !der || !signature) return false;
  if (encode_base64url(sha256_digest(*der)) != *address) return false;
  const Json values = Json::array({client.room, client.peer, client.connection_id, *address});
  std::string signed_text(kWatchLabel);
  signed_text.push_back('\0');
  signed_text += compact(values);
  return ed25519_verify(*key, as_bytes(signed_text), *signature);
}

void on_send(RelayState& state, const Json& knobs, const std::shared_ptr<Client>& client,
             const std::string& text, const Json& message) {
  const Json* id = get_member(message, "id");
  const Json* packet = get_member(message, "packet");
  const std::optional<std::string_view> to = get_string(message, "to");
  const std::optional<std::string_view> to_connection = get_string(message, "toConnection");
  if (id == nullptr || !is_unsigned_integer(*id) || packet == nullptr || !to || !to_connection) return;
  std::shared_ptr<Client> target;
  if (auto room = state.rooms.find(client->room); room != state.rooms.end()) {
    if (auto found = room->second.find(std::string(*to)); found != room->second.end()) {
      std::shared_ptr<Client> candidate = found->second.lock();
      if (candidate && candidate->connection_id == *to_connection) target = std::move(candidate);
    }
  }
  if (knobs.value("rejectSends", false)) target.reset();
  const std::string packet_digest = sha256_hex(as_bytes(compact(*packet)));
  Json report = Json::object();
  report["v"] = 1;
  report["frameDigest"] =
      knobs.value("tamperReceipts", false) ? std::string(64, '0') : sha256_hex(as_bytes(text));
  report["packetDigest"] = packet_digest;
  report["receivedBytes"] = text.size();
  report["receivedAt"] = now_ms();
  Json receipt = Json::object({{"type", target ? "sent" : "rejected"}, {"id", *id}});
  if (target) {
    Json forwarded = Json::object();
    forwarded["type"] = "packet";
    forwarded["from"] = client->peer;
    forwarded["connectionId"] = client->connection_id;
    forwarded["packet"] = *packet;
    send(target, compact(forwarded));
    report["action"] = "socket-send";
    report["forwardedPacketDigest"] = sha256_hex(as_bytes(compact(forwarded["packet"])));
  } else {
    report["action"] = "peer-unavailable";
    receipt["code"] = "PEER_UNAVAILABLE";
  }
  receipt["receipt"] = std::move(report);
  send(client, compact(receipt));
}

// Waits until what was queued for the client is written (at most 5 s).
awaitable<void> flushed(const std::shared_ptr<Client>& client) {
  asio::steady_timer timer(client->ws.get_executor());
  for (int i = 0; i < 500 && client->writing && !client->closed; ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
  }
}

void drop_connection(const std::shared_ptr<Client>& client) {
  client->closed = true;
  beast::error_code ignored;
  beast::get_lowest_layer(client->ws).socket().close(ignored);
}

// The frames a client must refuse, written under the WebSocket framing.
std::string refused_frame(std::string_view how) {
  if (how == "badFrame") return std::string("\xF1\x00", 2);  // FIN, all three reserved bits, text, empty
  if (how == "invalidUtf8") return std::string("\x81\x02\xC3\x28", 4);
  // A text message announced one byte above the client's limit; its payload never follows.
  std::string header("\x81\x7F", 2);
  const std::uint64_t length = 786'433;
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
  return header;
}

// Carries out the misbehaviour `how` after what was already queued for the client; answers whether the
// connection is still there to be read until the client goes. Anything unknown does nothing.
awaitable<bool> misbehave(const std::shared_ptr<Client>& client, std::string_view how, const Json& knobs) {
  co_await flushed(client);
  if (how == "drop") {
    drop_connection(client);
    co_return false;
  }
  if (how == "close") {
    const std::string reason(get_string(knobs, "closeReason").value_or("going away"));
    auto [error] = co_await client->ws.async_close(websocket::close_reason(reason), kTuple);
    co_return !error;
  }
  if (how == "badFrame" || how == "oversize" || how == "invalidUtf8")
    send(client, refused_frame(how), Framing::raw);
  co_return true;
}

void leave(RelayState& state, const std::shared_ptr<Client>& client) {
  auto room = state.rooms.find(client->room);
  if (room == state.rooms.end()) return;
  auto found = room->second.find(client->peer);
  if (found == room->second.end() || found->second.lock() != client) return;
  room->second.erase(found);
  for (auto& [peer, other] : room->second) {
    if (auto live = other.lock())
      send(live, compact(event("peer-down", client->peer, client->connection_id)));
  }
}

awaitable<void> serve_relay(std::shared_ptr<SimUpgrade> upgrade, std::shared_ptr<RelayState> state,
                            SimContext& context) {
  Json headers = Json::array();
  for (const auto& field : upgrade->request) {
    headers.push_back(Json::array({std::string(field.name_string()), std::string(field.value())}));
  }
  state->handshakes.push_back(std::move(headers));
  const std::string_view target = upgrade->request.target();
  const std::string room_id(target.substr(kRoomPrefix.size(), target.find('?') - kRoomPrefix.size()));
  const Json knobs = context.knobs->of("relay");
  // Whether the upgrade and join misbehaviours apply to this entry host.
  bool misbehaves = true;
  if (const Json* listeners = get_member(knobs, "misbehaveListeners");
      listeners != nullptr && listeners->is_array()) {
    misbehaves = false;
    for (const Json& listener : *listeners) misbehaves = misbehaves || listener == upgrade->listener;
  }

  if (const Json* delay = get_member(knobs, "upgradeDelayMs");
      misbehaves && delay != nullptr && delay->is_number_unsigned()) {
    asio::steady_timer timer(upgrade->stream.get_executor(),
                             std::chrono::milliseconds(delay->get<std::uint64_t>()));
    co_await timer.async_wait(kTuple);
  }
  if (misbehaves && knobs.value("upgradeDrop", false)) {
    beast::error_code ignored;
    beast::get_lowest_layer(upgrade->stream).socket().close(ignored);
    co_return;
  }

  auto refuse = [&](unsigned status, std::string body) -> awaitable<void> {
    http::response<http::string_body> response{static_cast<http::status>(status), 11};
    response.set(http::field::content_type, "text/plain");
    response.body() = std::move(body);
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(upgrade->stream, response, kTuple);
    beast::error_code ignored;
    beast::get_lowest_layer(upgrade->stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  };
  if (room_id.empty() || has_invalid_id_char(room_id)) {
    co_await refuse(404, "Unknown room");
    co_return;
  }
  if (const Json* status = get_member(knobs, "upgradeStatus");
      status != nullptr && status->is_number_unsigned()) {
    const Json* listeners = get_member(knobs, "upgradeStatusListeners");
    bool applies = listeners == nullptr || !listeners->is_array();
    if (!applies) {
      for (const Json& listener : *listeners) applies = applies || listener == upgrade->listener;
    }
    if (applies) {
      co_await refuse(status->get<unsigned>(), "Relay unavailable");
      co_return;
    }
  }

  auto client = std::make_shared<Client>(std::move(upgrade->stream));
  client->ws.read_message_max(kMessageLimit);
  auto [accept_error] = co_await client->ws.async_accept(upgrade->request, kTuple);
  if (accept_error) co_return;

  beast::flat_buffer buffer;
  beast::get_lowest_layer(client->ws).expires_after(kJoinLimit);
  auto [join_error, join_bytes] = co_await client->ws.async_read(buffer, kTuple);
  (void)join_bytes;
  beast::get_lowest_layer(client->ws).expires_never();
  if (join_error) co_return;
  std::optional<Json> join = parse_json(beast::buffers_to_string(buffer.data()));
  const Json* expires = join && join->is_object() ? get_member(*join, "expiresAt") : nullptr;
  const std::optional<std::string_view> peer = expires ? get_string(*join, "peerId") : std::nullopt;
  const std::optional<std::string_view> token = expires ? get_string(*join, "token") : std::nullopt;
  if (!join || get_string(*join, "type") != "join" || get_member(*join, "v") == nullptr ||
      (*join)["v"] != 1 || get_string(*join, "roomId") != room_id || !peer || !relay_id(*peer) || !token ||
      !is_unsigned_integer(*expires)) {
    co_await client->ws.async_close(websocket::close_reason("join refused"), kTuple);
    co_return;
  }
  if (auto known = state->tokens.find(room_id); known != state->tokens.end() && known->second != *token) {
    co_await client->ws.async_close(websocket::close_reason("token refused"), kTuple);
    co_return;
  }
  state->tokens.emplace(room_id, std::string(*token));
  client->room = room_id;
  client->peer = std::string(*peer);
  client->connection_id = random_token(12);

  // Reads until the client goes.
  auto read_to_end = [&]() -> awaitable<void> {
    for (;;) {
      buffer.clear();
      auto [error, read] = co_await client->ws.async_read(buffer, kTuple);
      (void)read;
      if (error) co_return;
    }
  };
  if (const std::optional<std::string_view> answer = get_string(knobs, "joinAnswer"); misbehaves && answer) {
    if (co_await misbehave(client, *answer, knobs)) co_await read_to_end();
    co_return;
  }

  if (knobs.value("omitWelcome", false)) {
    for (;;) {
      buffer.clear();
      auto [error, read] = co_await client->ws.async_read(buffer, kTuple);
      (void)read;
      if (error) co_return;
    }
  }
  if (const Json* delay = get_member(knobs, "welcomeDelayMs");
      delay != nullptr && delay->is_number_unsigned()) {
    asio::steady_timer timer(client->ws.get_executor(),
                             std::chrono::milliseconds(delay->get<std::uint64_t>()));
    co_await timer.async_wait(kTuple);
  }

  if (const std::optional<std::string_view> raw = get_string(knobs, "welcomeText")) {
    send(client, std::string(*raw));
    for (;;) {
      buffer.clear();
      auto [error, read] = co_await client->ws.async_read(buffer, kTuple);
      (void)read;
      if (error) co_return;
    }
  }

  auto& members = state->rooms[room_id];
  if (auto previous = members.find(client->peer); previous != members.end()) {
    if (std::shared_ptr<Client> replaced = previous->second.lock()) {
      leave(*state, replaced);
      replaced->closed = true;
      beast::get_lowest_layer(replaced->ws).close();
    } else {
      members.erase(previous);
    }
  }
  Json welcome = Json::object();
  welcome["type"] = "welcome";
  welcome["v"] = 1;
  welcome["peerId"] = client->peer;
  const Json* wrong_expiry = get_member(knobs, "welcomeExpiresAt");
  welcome["expiresAt"] = wrong_expiry != nullptr ? *wrong_expiry : *expires;
  welcome["peers"] = Json::array();
  for (const auto& [other_peer, weak] : members) {
    std::shared_ptr<Client> other = weak.lock();
    if (!other) continue;
    if (welcome["peers"].size() >= kPeerLimit) break;
    welcome["peers"].push_back(
        Json::object({{"peerId", other_peer}, {"connectionId", other->connection_id}}));
  }
  welcome["connectionId"] = client->connection_id;
  const Json* capabilities = get_member(knobs, "capabilities");
  welcome["capabilities"] = capabilities != nullptr ? *capabilities : Json::array({"mailbox-ready-v1"});
  members[client->peer] = client;
  send(client, compact(welcome), knobs.value("welcomeBinary", false) ? Framing::binary : Framing::text);
  for (auto& [other_peer, weak] : members) {
    std::shared_ptr<Client> other = weak.lock();
    if (other && other != client) send(other, compact(event("peer-up", client->peer, client->connection_id)));
  }
  if (const std::optional<std::string_view> garbage = get_string(knobs, "garbage")) {
    send(client, std::string(*garbage));
  }

  // A relay that stopped reading this member: its receive buffer kept small so that the member's writes
  // back up soon.
  if (const Json* stall = get_member(knobs, "stallReadsMs");
      stall != nullptr && stall->is_number_unsigned()) {
    co_await flushed(client);
    beast::error_code ignored;
    beast::get_lowest_layer(client->ws)
        .socket()
        .set_option(asio::socket_base::receive_buffer_size(65'536), ignored);
    asio::steady_timer timer(client->ws.get_executor(),
                             std::chrono::milliseconds(stall->get<std::uint64_t>()));
    co_await timer.async_wait(kTuple);
  }
  const std::optional<std::string_view> end_session = get_string(knobs, "endSession");
  const Json* end_after = get_member(knobs, "endAfterSends");
  const std::uint64_t sends_before_end =
      end_after != nullptr && end_after->is_number_unsigned() ? end_after->get<std::uint64_t>() : 0;
  std::uint64_t sends = 0;
  bool ended = false;
  auto end_now = [&]() -> awaitable<bool> {
    ended = true;
    co_return co_await misbehave(client, *end_session, knobs);
  };
  if (end_session && sends_before_end == 0 && !co_await end_now()) {
    client->closed = true;
    leave(*state, client);
    co_return;
  }

  for (;;) {
    buffer.clear();
    auto [error, read] = co_await client->ws.async_read(buffer, kTuple);
    (void)read;
    if (error || client->closed) break;
    if (!client->ws.got_text()) continue;
    const std::string text = beast::buffers_to_string(buffer.data());
    const Json now_knobs = context.knobs->of("relay");
    if (text == "ping") {
      if (!now_knobs.value("ignorePings", false)) send(client, "pong");
      continue;
    }
    std::optional<Json> message = parse_json(text);
    if (!message || !message->is_object()) continue;
    const std::optional<std::string_view> type = get_string(*message, "type");
    if (type == "send") {
      on_send(*state, now_knobs, client, text, *message);
      if (end_session && !ended && ++sends == sends_before_end && !co_await end_now()) break;
    } else if (type == "mailbox-watch") {
      const bool valid = (*message)["v"] == 1 && watch_signature_valid(*message, *client);
      if (valid) client->watched.push_back(std::string(*get_string(*message, "address")));
      send(client, compact(Json::object(
                       {{"type", valid ? "mailbox-watching" : "mailbox-watch-unavailable"}, {"v", 1}})));
    }
  }
  client->closed = true;
  leave(*state, client);
}

}  // namespace

void register_relay_service(Router& router, SimContext& context) {
  auto state = std::make_shared<RelayState>();
  router.add_upgrade(std::string(kRoomPrefix), [state, &context](std::shared_ptr<SimUpgrade> upgrade) {
    auto executor = upgrade->stream.get_executor();
    asio::co_spawn(executor, serve_relay(std::move(upgrade), state, context), [](std::exception_ptr) {});
  });
  context.mailbox_deposited = [state](std::string_view room, std::string_view address) {
    auto found = state->rooms.find(std::string(room));
    if (found == state->rooms.end()) return;
    for (auto& [peer, weak] : found->second) {
      std::shared_ptr<Client> client = weak.lock();
      if (!client) continue;
      for (const std::string& watched : client->watched) {
        if (watched == address) {
          send(client, compact(Json::object({{"type", "mailbox-ready"}, {"v", 1}})));
          break;
        }
      }
    }
  };
  const std::string admin = "/admin/" + context.admin_token + "/relay/";
  router.add("GET", admin + "handshakes", [state](const SimRequest&) {
    SimResponse answer;
    answer.body = compact(state->handshakes);
    return answer;
  });
  router.add("GET", admin + "rooms", [state](const SimRequest&) {
    Json rooms = Json::object();
    for (const auto& [room, members] : state->rooms) {
      Json peers = Json::array();
      for (const auto& [peer, client] : members) peers.push_back(peer);
      rooms[room] = std::move(peers);
    }
    SimResponse answer;
    answer.body = compact(rooms);
    return answer;
  });
  router.add("POST", admin + "deposit", [&context](const SimRequest& request) {
    std::optional<Json> body = parse_json(request.body);
    const std::optional<std::string_view> room =
        body && body->is_object() ? get_string(*body, "roomId") : std::nullopt;
    const std::optional<std::string_view> address = room ? get_string(*body, "address") : std::nullopt;
    if (!address) return text_response(400, "Need roomId and address");
    context.mailbox_deposited(*room, *address);
    return text_response(200, "ok");
  });
}

}  // namespace morvel::sim
