// The mailbox watch: when a relay link's welcome offers "mailbox-ready-v1", the relay session asks the relay to
// watch this device's mailbox in the room, and the relay's watch events reach the room's mailbox task through
// the room entry's latest-value channel of MailboxWatchState. The relay connect step sends the request, the
// relay session applies the events, the mailbox task reads the state. Nothing here waits.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/signals.h"
#include "morvel/json.h"
#include "morvel/offline.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kMailboxWatchCapability = "mailbox-ready-v1";
inline constexpr std::string_view kMailboxWatchType = "mailbox-watch";
inline constexpr std::string_view kMailboxWatchLabel = "Morvel-mailbox-watch-v1";
inline constexpr std::string_view kMailboxWatchingEvent = "mailbox-watching";
inline constexpr std::string_view kMailboxReadyEvent = "mailbox-ready";
inline constexpr std::string_view kMailboxWatchUnavailableEvent = "mailbox-watch-unavailable";

// What the relay connect step keeps for the session after sending a watch request.
struct MailboxWatchRequest {
  WatchReceiver<MailboxWatchState> receiver;  // has seen the state the request began
  std::uint64_t connection = 0;               // the session's connection number
  std::string text;                           // the request, compact JSON: one WebSocket text message
};

// Starts a new connection's watch on the room's channel: `connection` + 1, `ready_count` 0, not watching; every
// receiver wakes. Answers a new receiver (which has seen this state) and the new connection number.
std::pair<WatchReceiver<MailboxWatchState>, std::uint64_t> begin_mailbox_watch(
    const WatchWriter<MailboxWatchState>& state);

// The welcome's connection id when the welcome lets this device ask for a watch: its `capabilities` is an array
// holding "mailbox-ready-v1" and its `connectionId` is 8 to 128 bytes of ASCII letters, digits, '-' and '_'.
std::optional<std::string> mailbox_watch_connection(const Json& welcome);

// The request object, keys type, v, address, publicKey, signature: signed with the room's offline signing key
// over "Morvel-mailbox-watch-v1", NUL, and the compact JSON array [relay room id, own peer id, connection id,
// address].
Json mailbox_watch_request(const OfflineKeys& keys, std::string_view relay_room_id, std::string_view peer_id,
                           std::string_view connection_id);

// The watch request for a room after a valid welcome, or none: when the welcome does not offer the watch, the
// room is not found or has no entry channel, or its offline keys do not import. Takes and releases the records
// lock (a busy lock also answers none); on success the room's state has begun a new connection. The caller
// asks this only while the usage confirmation holds, sends the text as one text message and records it.
std::optional<MailboxWatchRequest> send_mailbox_watch_request(const SharedRecords& records,
                                                              std::string_view room_id,
                                                              std::string_view relay_room_id,
                                                              std::string_view peer_id, const Json& welcome);

// Offers one incoming relay message to the watch of the session's connection. False when the message is not a
// watch event (its `type` is not one of the three); true otherwise, consumed, whatever its effect: a `v` other
// than the integer 1, or a connection that a newer one replaced, changes nothing; "mailbox-watching" turns the
// watch on, "mailbox-ready" counts while watching, "mailbox-watch-unavailable" turns it off. Only a change
// wakes the receivers.
bool apply_mailbox_watch_event(const WatchWriter<MailboxWatchState>& state, std::uint64_t connection,
                               const Json& message);

}  // namespace morvel
