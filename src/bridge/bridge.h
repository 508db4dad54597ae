// The front-end bridge's state and the first of its events: `Bridge` (which front-end session is current,
// which room it has open, what it was last shown), the process-wide set of changed rooms that the room state
// task drains (`mark_room_changed`), and the "notification-status" session event of a shown or failed
// desktop notification. The channel router and the room tasks build on these.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/events.h"
#include "morvel/guarded.h"
#include "morvel/json.h"

namespace morvel {

// The front-end session state, behind one lock (Guarded<Bridge>). Reset: every text empty, no delivery
// states, not concealed.
struct Bridge {
  std::string session_id;       // the current front-end session token; empty when no room is open
  std::string room_id;          // the room that session has open; empty when none
  std::string state_digest;     // lower-case hex SHA-256 of the last "room-state" view sent
  std::string profiles_digest;  // lower-case hex SHA-256 of the last "room-profiles" view sent
  std::unordered_map<std::string, Json> delivery_states;  // message id -> delivery-state view last shown
  bool concealed = false;                                 // the open room is covered
};

// The session channel of a desktop notification's outcome, and its two statuses.
inline constexpr std::string_view kNotificationStatusChannel = "notification-status";
inline constexpr std::string_view kNotificationShown = "shown";
inline constexpr std::string_view kNotificationFailed = "failed";

// The flag of a change made by the room's own transport or mailbox task: the room state task then also looks
// for messages that deserve a desktop notification. A change made by the front end's own action has no flag.
inline constexpr std::uint8_t kChangedByRoomTasks = 1;

// Records the room in the process-wide set of changed rooms, OR-ing `flags` into an entry already there.
// Safe from any thread; never waits on anything but the set's own short lock (a broken lock skips it).
void mark_room_changed(std::string_view room, std::uint8_t flags);

// The whole set of changed rooms (room id -> flags), leaving it empty; empty also when its lock is broken.
std::map<std::string, std::uint8_t, std::less<>> take_changed_rooms();

// A `SessionEnvelope`: {"sessionId", "payload"}, in that order.
Json session_envelope(std::string_view session_id, Json payload);

// Sends `payload` as the session channel `channel` of the session `session_id` ("native-event" with a
// `SessionEnvelope`). The caller read the id from the `Bridge` and skips empty ones. Failures are ignored.
void emit_session_event(EventSink& events, std::string_view session_id, std::string_view channel,
                        Json payload);

// Tells the front end the outcome of a desktop notification ("shown" or "failed"): the session channel
// "notification-status" with {"status"}, only when `room` is the room open in the front end and a session is
// current. A broken `Bridge` lock sends nothing. Emits after releasing the lock.
void emit_notification_status(Guarded<Bridge>& bridge, EventSink& events, std::string_view room,
                              std::string_view status);

}  // namespace morvel
