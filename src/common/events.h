// Events toward the front end: the shell's event emission as the application's modules see it, and the
// "native-event" envelope that the privacy lock, the update state and the import send through it. The sink
// itself is the shell's (platform/event_sink.h).
#pragma once
#include <string_view>

#include "event_sink.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

// The shell event that carries a `NativeEvent` ({"channel", "envelope"}) to the front end.
inline constexpr std::string_view kNativeEvent = "native-event";

// The `NativeEvent` payload: an object with `channel` and `envelope`, in that order.
Json native_event(std::string_view channel, Json envelope);

// Sends "native-event" with {channel, envelope}. Answers the shell's message when the event was not
// delivered; most callers ignore it.
Result<void> emit_native_event(EventSink& sink, std::string_view channel, Json envelope);

}  // namespace morvel
