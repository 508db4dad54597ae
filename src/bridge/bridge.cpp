#include "bridge/bridge.h"

#include <mutex>
#include <optional>
#include <utility>

namespace morvel {
namespace {

// Never shown: a broken `Bridge` lock only makes the event go unsent here.
constexpr std::string_view kBridgeBusy = "前台会话忙";
constexpr std::string_view kChangedRoomsBusy = "房间变更记录忙";

using ChangedRooms = std::map<std::string, std::uint8_t, std::less<>>;

Guarded<ChangedRooms>& changed_rooms() {
  static Guarded<ChangedRooms> rooms;
  return rooms;
}

}  // namespace

void mark_room_changed(std::string_view room, std::uint8_t flags) {
  auto locked = changed_rooms().lock(kChangedRoomsBusy);
  if (!locked) return;
  ChangedRooms& rooms = **locked;
  auto entry = rooms.find(room);
  if (entry == rooms.end()) {
    rooms.emplace(std::string(room), flags);
  } else {
    entry->second = static_cast<std::uint8_t>(entry->second | flags);
  }
}

std::map<std::string, std::uint8_t, std::less<>> take_changed_rooms() {
  auto locked = changed_rooms().lock(kChangedRoomsBusy);
  if (!locked) return {};
  return std::exchange(**locked, {});
}

Json session_envelope(std::string_view session_id, Json payload) {
  Json envelope = Json::object();
  envelope["sessionId"] = std::string(session_id);
  envelope["payload"] = std::move(payload);
  return envelope;
}

void emit_session_event(EventSink& events, std::string_view session_id, std::string_view channel,
                        Json payload) {
  (void)emit_native_event(events, channel, session_envelope(session_id, std::move(payload)));
}

void emit_notification_status(Guarded<Bridge>& bridge, EventSink& events, std::string_view room,
                              std::string_view status) {
  std::optional<std::string> session;
  {
    auto locked = bridge.lock(kBridgeBusy);
    if (!locked) return;
    if ((*locked)->room_id == room && !(*locked)->session_id.empty()) session = (*locked)->session_id;
  }
  if (!session) return;
  Json payload = Json::object();
  payload["status"] = std::string(status);
  emit_session_event(events, *session, kNotificationStatusChannel, std::move(payload));
}

}  // namespace morvel
