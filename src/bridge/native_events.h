// What the bridge makes of the native services helper's notification clicks: the activation record the front
// end opens the clicked message's room with, kept as the pending activation and announced at once.
#pragma once
#include <optional>
#include <string_view>

#include "common/events.h"
#include "morvel/json.h"

namespace morvel {

inline constexpr std::size_t kMaxActivationRoomBytes = 128;
inline constexpr std::size_t kMaxActivationMessageBytes = 64;
// Random bytes behind each activation id (16 characters of URL-safe base64).
inline constexpr std::size_t kActivationIdBytes = 12;

// {id, messageId, activationId} of a "notification-activate" event whose `room` is a text of 1 to 128 bytes
// and `messageId` a text of 1 to 64 bytes, with a fresh activation id; none for any other event.
std::optional<Json> notification_activation(const Json& event);

// Records and announces a click: the activation record stored as the pending activation (replacing an older
// one; a broken lock skips the store) and emitted as the global channel "saved-room-open". Any event
// notification_activation refuses does nothing.
void record_notification_activation(EventSink& events, const Json& event);

}  // namespace morvel
