/*
 * Wraps a channel name and its envelope in one JSON object and passes it to the sink as a
 * `kNativeEvent`, answering the sink's result.
 */
#include "common/events.h"

#include <string>
#include <utility>

namespace morvel {

Json native_event(std::string_view channel, Json envelope) {
  Json event = Json::object();
  event["channel"] = std::string(channel);
  event["envelope"] = std::move(envelope);
  return event;
}

Result<void> emit_native_event(EventSink& sink, std::string_view channel, Json envelope) {
  return sink.emit(kNativeEvent, native_event(channel, std::move(envelope)));
}

}  // namespace morvel
