// Events toward the front end: the shell's event emission as the application's modules see it, and the
// "native-event" envelope that the privacy lock, the update state and the import send through it. The shell
// implements `EventSink`; tests record what reaches it.
#pragma once
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

// The shell event that carries a `NativeEvent` ({"channel", "envelope"}) to the front end.
inline constexpr std::string_view kNativeEvent = "native-event";

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends the shell event `event` with `payload` to the front end. Answers the shell's message when it cannot
  // deliver it (for instance while no window exists). Callers hold no application lock while they emit.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
};

// The `NativeEvent` payload: an object with `channel` and `envelope`, in that order.
Json native_event(std::string_view channel, Json envelope);

// Sends "native-event" with {channel, envelope}. Answers the shell's message when the event was not
// delivered; most callers ignore it.
Result<void> emit_native_event(EventSink& sink, std::string_view channel, Json envelope);

}  // namespace morvel
