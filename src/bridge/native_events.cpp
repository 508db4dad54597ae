/*
 * Turns a notification click into an activation record, stores it, then emits it. Both ids are
 * checked first, so a refused event leaves no trace.
 */
#include "bridge/native_events.h"

#include <string>

#include "bridge/bridge.h"
#include "morvel/random.h"

namespace morvel {
namespace {

// The limit counts bytes, not characters: 64 bytes hold at most 21 three-byte UTF-8 characters.
bool text_within(const Json& event, std::string_view key, std::size_t max) {
  const std::optional<std::string_view> text = get_string(event, key);
  return text && !text->empty() && text->size() <= max;
}

}  // namespace

std::optional<Json> notification_activation(const Json& event) {
  if (!text_within(event, "room", kMaxActivationRoomBytes) ||
      !text_within(event, "messageId", kMaxActivationMessageBytes)) {
    return std::nullopt;
  }
  Json activation = Json::object();
  // Indexing a const object needs the key to exist, which the checks above guarantee.
  activation["id"] = event["room"];
  activation["messageId"] = event["messageId"];
  activation["activationId"] = random_token(kActivationIdBytes);
  return activation;
}

void record_notification_activation(EventSink& events, const Json& event) {
  std::optional<Json> activation = notification_activation(event);
  if (!activation) return;
  (void)store_pending_activation(*activation);
  (void)emit_native_event(events, kSavedRoomOpenChannel, std::move(*activation));
}

}  // namespace morvel
