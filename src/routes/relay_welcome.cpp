/*
 * Judges what a relay reports about a room's members and turns an accepted member into a route
 * event. welcome_is_valid tests the relay's first answer as a whole and touches no state, while
 * admit_relay_peer takes one member and writes the caller's table. check_relay_peer runs the
 * admission first, then waits in post_relay_event for space in the queue, so a member can already
 * be in the table when posting fails.
 */
#include "routes/relay_welcome.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "morvel/encoding.h"

namespace morvel {

namespace asio = boost::asio;

bool relay_id_is_valid(std::string_view text) {
  return text.size() >= kRelayIdMinBytes && text.size() <= kRelayIdMaxBytes && !has_invalid_id_char(text);
}

namespace {

bool member_is_valid(const Json& member, std::string_view own_member_id) {
  if (!member.is_object()) return false;
  const std::optional<std::string_view> peer = get_string(member, "peerId");
  if (!peer || !relay_id_is_valid(*peer) || *peer == own_member_id) return false;
  const std::optional<std::string_view> connection = get_string(member, "connectionId");
  return connection && relay_id_is_valid(*connection);
}

}  // namespace

bool welcome_is_valid(const Json& message, std::uint64_t expected_expiry, std::string_view own_member_id) {
  if (!message.is_object()) return false;
  // An empty optional compares unequal to any string, so a message without a usable type fails
  // here with no separate test; the peerId comparison below relies on the same.
  if (get_string(message, "type") != kWelcomeType) return false;
  const Json* version = get_member(message, "v");
  // The kind is tested before the value is read: 1 passes, while 1.0 is a floating-point number
  // and fails.
  if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 1) return false;
  if (get_string(message, "peerId") != own_member_id) return false;
  const Json* expires = get_member(message, "expiresAt");
  // A value of -1 converted to uint64_t would become a huge number, so the sign is ruled out
  // before the comparison.
  if (expires == nullptr || !is_unsigned_integer(*expires) ||
      expires->get<std::uint64_t>() != expected_expiry)
    return false;
  const Json* peers = get_member(message, "peers");
  if (peers == nullptr || !peers->is_array() || peers->size() > kRelayPeerLimit) return false;
  for (const Json& member : *peers) {
    if (!member_is_valid(member, own_member_id)) return false;
  }
  return true;
}

Result<std::pair<std::string, std::string>> admit_relay_peer(const Json& member,
                                                             std::string_view own_member_id,
                                                             RelayPeerTable& table) {
  const std::optional<std::string_view> peer =
      member.is_object() ? get_string(member, "peerId") : std::nullopt;
  if (!peer || !relay_id_is_valid(*peer) || *peer == own_member_id) return err_text(kRelayMemberInvalid);
  const std::optional<std::string_view> connection = get_string(member, "connectionId");
  if (!connection || !relay_id_is_valid(*connection)) return err_text(kRelayConnectionInvalid);
  const auto found = table.find(*peer);
  // The lookup comes before the limit so that a full table of 63 still takes a new connection id
  // for a member it holds.
  if (found == table.end() && table.size() >= kRelayPeerLimit) return err_text(kRelayTooManyMembers);
  if (found != table.end()) {
    found->second = std::string(*connection);
  } else {
    table.emplace(std::string(*peer), std::string(*connection));
  }
  return std::pair<std::string, std::string>{std::string(*peer), std::string(*connection)};
}

asio::awaitable<bool> post_relay_event(const RouteEventSender& events, RouteEvent event) {
  for (;;) {
    switch (events.post(event)) {
      case QueueOffer::accepted:
        co_return true;
      case QueueOffer::closed:
        co_return false;
      case QueueOffer::full: {
        // Waiting on a timer suspends the coroutine and leaves the thread free for other work,
        // such as emptying the queue. The break leaves the switch, and the loop offers the event
        // again.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
        break;
      }
    }
  }
}

// The reference arguments are held across suspensions, so the caller keeps them alive until the
// awaitable finishes.
asio::awaitable<Result<void>> check_relay_peer(const Json& member, std::string_view own_member_id,
                                               RelayPeerTable& table, const LinkHandle& link,
                                               const RouteEventSender& events) {
  Result<std::pair<std::string, std::string>> admitted = admit_relay_peer(member, own_member_id, table);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  RouteEvent up = LinkUpEvent{admitted->first, std::string(kRouteInternet), admitted->second, link, true};
  const bool posted = co_await post_relay_event(events, std::move(up));
  if (!posted) co_return err_text(kRelayRoomEnded);
  co_return Result<void>{};
}

}  // namespace morvel
