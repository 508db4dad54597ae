// The room event task: the one long-lived task that turns stored changes of messages into the front end's
// session channels "room-message", "room-message-withdrawn", "room-receipt" and "room-destroy-offer". It
// never reads the network: the rooms' tasks and the channel router store every change, the records remember
// which messages of which room changed, and the task forwards those of the room the front end has open,
// comparing each message's delivery snapshot with the one the front end was last given.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/bridge.h"
#include "morvel/json.h"

namespace morvel {

inline constexpr std::string_view kRoomMessageChannel = "room-message";
inline constexpr std::string_view kRoomMessageWithdrawnChannel = "room-message-withdrawn";
inline constexpr std::string_view kRoomReceiptChannel = "room-receipt";
inline constexpr std::string_view kRoomDestroyOfferChannel = "room-destroy-offer";

// One session channel to send: its name and payload.
struct SessionEvent {
  std::string channel;
  Json payload;
};

// What one changed message gives the front end: the channels in the order they are sent, and the delivery
// snapshot to remember for it (none: the message is past its deadline and nothing of it is shown or kept).
struct RoomMessageDecision {
  std::vector<SessionEvent> events;
  std::optional<Json> snapshot;
};

// Decides one changed message: `record` (consumed) with its `arrival`, the room's member profiles, whether it
// was not stored before (`is_new`), the snapshot the front end was last given (none: never shown) and the
// wall time. A record whose `expiresAt` is a positive integer not later than `now_ms` gives nothing at all;
// otherwise, in order: "room-message-withdrawn" when it is withdrawn now and was not before; for an own
// message "room-receipt" when its receipt changed (or, never shown, unless withdrawn); "room-message" for a
// new, not own, not withdrawn message never shown; "room-destroy-offer" when its deadline is new or changed.
RoomMessageDecision room_message_events(const std::unordered_map<std::string, Json>& members, Json record,
                                        std::int64_t arrival, bool is_new,
                                        const std::optional<Json>& previous, std::uint64_t now_ms);

// One pass: forwards every pending change of the room open in the current session, in arrival order, and
// updates the `Bridge`'s delivery snapshots. Forwards nothing and keeps every pending change while this
// version is refused, the records are not open or a lock is broken, the room is concealed or the privacy lock
// on, no session is current, the open room is not the records' current room, or the room is refused by
// find_room. A change whose record cannot be read stays pending; one whose message is gone is dropped. Sends
// with `Bridge` still held, so every event carries the session that was current when the records were read.
void forward_room_messages_pass(const BridgeApp& app);

// The task: one pass after each wake of room_event_signal, for ever (a cancelled wait ends it).
boost::asio::awaitable<void> forward_room_messages(BridgeApp app);

}  // namespace morvel
