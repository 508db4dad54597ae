/*
 * Turns a relay's welcome into a signed watch request and folds the relay's later watch events
 * into the room's shared state. The request path reads the keys and the channel writer under the
 * records lock, signs after releasing it, and begins the new connection last, so a refusal on the
 * way leaves the state as it was. The connection number handed back must accompany each later
 * event: it is how events of a replaced connection are told apart and ignored.
 */
#include "channel/mailbox_watch.h"

#include <utility>

#include "morvel/encoding.h"
#include "rooms/domain.h"

namespace morvel {

std::pair<WatchReceiver<MailboxWatchState>, std::uint64_t> begin_mailbox_watch(
    const WatchWriter<MailboxWatchState>& state) {
  std::uint64_t connection = 0;
  state.update([&connection](MailboxWatchState& current) {
    current.connection += 1;
    current.ready_count = 0;
    current.watching = false;
    // Copied out inside the update, so the caller gets the number this very call set, even if
    // another connection begins right after. Connection 3 with 5 ready becomes connection 4 with 0
    // ready.
    connection = current.connection;
    return true;
  });
  return {state.subscribe(), connection};
}

std::optional<std::string> mailbox_watch_connection(const Json& welcome) {
  const Json* capabilities = welcome.is_object() ? get_member(welcome, "capabilities") : nullptr;
  if (capabilities == nullptr || !capabilities->is_array()) return std::nullopt;
  bool offered = false;
  for (const Json& capability : *capabilities) {
    // The type is checked first because get_ref throws on a mismatch. An entry that is not a
    // string is skipped and does not spoil the offer.
    if (capability.is_string() && capability.get_ref<const std::string&>() == kMailboxWatchCapability) {
      offered = true;
      break;
    }
  }
  if (!offered) return std::nullopt;
  const auto connection = get_string(welcome, "connectionId");
  if (!connection || connection->size() < 8 || connection->size() > 128 || has_invalid_id_char(*connection)) {
    return std::nullopt;
  }
  return std::string(*connection);
}

Json mailbox_watch_request(const OfflineKeys& keys, std::string_view relay_room_id, std::string_view peer_id,
                           std::string_view connection_id) {
  const Json capability = offline_capability(keys);
  // A reference into `capability`, which must stay alive until the request is built.
  const std::string& address = capability["address"].get_ref<const std::string&>();
  // The room, peer and connection ids are signed but not sent, so whoever checks the signature
  // must already hold the same values. Changing the order of the array changes the signed bytes.
  const Json fields = Json::array({std::string(relay_room_id), std::string(peer_id), std::string(connection_id),
                                   address});
  std::string signed_text(kMailboxWatchLabel);
  // The NUL marks where the label ends and the JSON begins.
  signed_text.push_back('\0');
  signed_text += compact(fields);
  Json request = Json::object();
  request["type"] = kMailboxWatchType;
  request["v"] = 1;
  request["address"] = address;
  request["publicKey"] = capability["signing"];
  request["signature"] = sign_text(keys, signed_text);
  return request;
}

std::optional<MailboxWatchRequest> send_mailbox_watch_request(const SharedRecords& records,
                                                              std::string_view room_id,
                                                              std::string_view relay_room_id,
                                                              std::string_view peer_id, const Json& welcome) {
  const auto connection_id = mailbox_watch_connection(welcome);
  if (!connection_id) return std::nullopt;
  // Both are filled under the lock and used after it is released.
  std::optional<OfflineKeys> keys;
  std::optional<WatchWriter<MailboxWatchState>> state;
  {
    auto locked = records->lock(kRecordsBusy);
    if (!locked) return std::nullopt;
    const LocalRecords& local = **locked;
    if (!find_room(local, room_id)) return std::nullopt;
    const auto entry = local.rooms.find(room_id);
    if (entry == local.rooms.end() || !entry->second.mailbox_watch) return std::nullopt;
    const Json& extra = entry->second.meta.extra;
    const Json* stored = extra.is_object() ? get_member(extra, "offlineKeys") : nullptr;
    if (stored == nullptr) return std::nullopt;
    auto imported = import_offline_keys(*stored);
    if (!imported) return std::nullopt;
    keys = std::move(*imported);
    state = entry->second.mailbox_watch->writer();
  }
  const Json request = mailbox_watch_request(*keys, relay_room_id, peer_id, *connection_id);
  // Nothing after this point can answer none, so a new connection is begun only when there is a
  // request to send.
  auto [receiver, connection] = begin_mailbox_watch(*state);
  return MailboxWatchRequest{std::move(receiver), connection, compact(request)};
}

bool apply_mailbox_watch_event(const WatchWriter<MailboxWatchState>& state, std::uint64_t connection,
                               const Json& message) {
  const auto type = message.is_object() ? get_string(message, "type") : std::nullopt;
  if (!type || (*type != kMailboxWatchingEvent && *type != kMailboxReadyEvent &&
                *type != kMailboxWatchUnavailableEvent)) {
    return false;
  }
  const Json* version = get_member(message, "v");
  // A watch event of another version is still consumed, so the caller does not treat it as some
  // other message.
  if (version == nullptr || safe_unsigned(*version) != std::optional<std::uint64_t>{1}) return true;
  state.update([&](MailboxWatchState& current) {
    // Answering false reports no change, so receivers are not woken.
    if (current.connection != connection) return false;
    if (*type == kMailboxWatchingEvent) {
      if (current.watching) return false;
      current.watching = true;
      return true;
    }
    // Before "mailbox-watching" the other two events have no effect: ready, watching, ready, ready
    // leaves a count of 2. Turning the watch off keeps the count, which only a new connection
    // resets.
    if (!current.watching) return false;
    if (*type == kMailboxReadyEvent) {
      current.ready_count += 1;
    } else {
      current.watching = false;
    }
    return true;
  });
  return true;
}

}  // namespace morvel
