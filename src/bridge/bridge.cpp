#include "bridge/bridge.h"

#include <mutex>
#include <optional>
#include <utility>

#include "bridge/app_views.h"
#include "bridge/room_views.h"
#include "common/signals.h"
#include "control/policy.h"
#include "morvel/crypto.h"
#include "records/model.h"
#include "rooms/domain.h"
#include "system/transparency.h"

namespace morvel {
namespace {

// Never shown: a broken `Bridge` lock only makes the event go unsent here.
constexpr std::string_view kBridgeBusy = kFrontSessionBusy;
constexpr std::string_view kChangedRoomsBusy = "房间变更记录忙";

using ChangedRooms = std::map<std::string, std::uint8_t, std::less<>>;

Guarded<ChangedRooms>& changed_rooms() {
  static Guarded<ChangedRooms> rooms;
  return rooms;
}

Guarded<std::optional<Json>>& pending_activation() {
  static Guarded<std::optional<Json>> activation;
  return activation;
}

Guarded<std::optional<std::string>>& pending_invitation() {
  static Guarded<std::optional<std::string>> invitation;
  return invitation;
}

std::atomic<bool>& window_active_flag() {
  static std::atomic<bool> active{false};
  return active;
}

std::string digest_of(const Json& view) {
  const std::string text = compact(view);
  return sha256_hex(as_bytes(text));
}

}  // namespace

WakeSignal& room_event_signal() {
  static WakeSignal signal;
  return signal;
}

void reset_bridge(Bridge& bridge) { bridge = Bridge{}; }

std::string records_busy_error() { return std::string(kRecordsBusy); }

Result<void> check_bridge_session(const BridgeApp& app, std::string_view session) {
  if (auto allowed = ensure_version_allowed(); !allowed) return std::unexpected(allowed.error());
  auto locked = app.bridge.lock(kSessionBusy);
  if (!locked) return std::unexpected(locked.error());
  if ((*locked)->room_id.empty() || (*locked)->session_id != session) return err_text(kSessionEnded);
  return {};
}

Result<std::string> check_session_id(const BridgeApp& app, const Json& argument) {
  if (auto allowed = ensure_version_allowed(); !allowed) return std::unexpected(allowed.error());
  if (privacy_locked(app.session_lock)) return err_text(kPrivacyLockedVerify);
  auto bridge = app.bridge.lock(kSessionBusy);
  if (!bridge) return std::unexpected(bridge.error());
  const Json* session =
      argument.is_object() && argument.contains("sessionId") ? &argument["sessionId"] : nullptr;
  if ((*bridge)->session_id.empty() || session == nullptr || !session->is_string() ||
      session->get_ref<const std::string&>() != (*bridge)->session_id) {
    return err_text(kSessionEnded);
  }
  Result<SharedRecords> shared = records_unavailable_error(app.records);
  if (!shared) return std::unexpected(shared.error());
  auto records = (*shared)->lock(kRecordsBusy);
  if (!records) return std::unexpected(records_busy_error());
  if (auto found = find_room(**records, (*bridge)->room_id, app.clock); !found) {
    return std::unexpected(found.error());
  }
  std::string room = (*bridge)->room_id;
  return room;  // `records` is released before `bridge`: declared after it
}

bool user_present(const BridgeApp& app, const Bridge& bridge) {
  return !bridge.concealed && !privacy_locked(app.session_lock) && ensure_version_allowed().has_value() &&
         window_active();
}

Result<void> store_pending_activation(Json activation) {
  auto locked = pending_activation().lock(kActivationBusy);
  if (!locked) return std::unexpected(locked.error());
  **locked = std::move(activation);
  return {};
}

Result<std::optional<Json>> take_pending_activation() {
  auto locked = pending_activation().lock(kActivationBusy);
  if (!locked) return std::unexpected(locked.error());
  return std::exchange(**locked, std::nullopt);
}

Result<std::optional<std::string>> take_pending_invitation() {
  auto locked = pending_invitation().lock(kInvitationBusy);
  if (!locked) return std::unexpected(locked.error());
  return std::exchange(**locked, std::nullopt);
}

void store_pending_invitation(std::string code) {
  auto locked = pending_invitation().lock(kInvitationBusy);
  if (locked) **locked = std::move(code);
}

bool window_active() { return window_active_flag().load(std::memory_order_acquire); }
void set_window_active(bool active) { window_active_flag().store(active, std::memory_order_release); }

void publish_room_views(const BridgeApp& app, std::string_view room) {
  SharedRecords shared;
  {
    auto slot = app.records.lock(kRecordsBusy);
    if (!slot || **slot == nullptr) return;
    shared = **slot;
  }
  Json unread;
  {
    auto records = shared->lock(kRecordsBusy);
    if (!records || !ensure_version_allowed()) return;
    unread = unread_state_view(**records);
  }
  const Json* total = unread.is_object() && unread.contains("total") ? &unread["total"] : nullptr;
  const std::uint64_t count =
      total != nullptr && total->is_number_unsigned() ? total->get<std::uint64_t>() : 0;
  (void)emit_native_event(app.events, kUnreadStateChannel, std::move(unread));
  app.shell.update_tray(count);
  (void)emit_native_event(app.events, kSavedRoomsChangedChannel, Json());

  std::vector<std::pair<std::string_view, Json>> queued;
  std::string session;
  {
    auto bridge = app.bridge.lock(kBridgeBusy);
    if (!bridge) return;
    Bridge& state = **bridge;
    if (state.room_id != room || state.session_id.empty()) return;
    auto records = shared->lock(kRecordsBusy);
    if (!records || !(*records)->rooms.contains(room)) return;
    Json status = room_status_view(**records, room, connectivity_gates());
    if (std::string digest = digest_of(status); digest != state.state_digest) {
      state.state_digest = std::move(digest);
      queued.emplace_back(kRoomStateChannel, std::move(status));
    }
    Json profiles = profiles_view(**records, room);
    if (std::string digest = digest_of(profiles); digest != state.profiles_digest) {
      state.profiles_digest = std::move(digest);
      queued.emplace_back(kRoomProfilesChannel, std::move(profiles));
    }
    session = state.session_id;
  }
  for (auto& [channel, view] : queued) emit_session_event(app.events, session, channel, std::move(view));
  emit_session_event(app.events, session, kRoomTransparencyChannel, transparency_summary(room));
}

void mark_room_changed(std::string_view room, std::uint8_t flags) {
  {
    auto locked = changed_rooms().lock(kChangedRoomsBusy);
    if (locked) {
      ChangedRooms& rooms = **locked;
      auto entry = rooms.find(room);
      if (entry == rooms.end()) {
        rooms.emplace(std::string(room), flags);
      } else {
        entry->second = static_cast<std::uint8_t>(entry->second | flags);
      }
    }
  }
  // After the lock: the woken task drains the set under that same lock.
  room_event_signal().notify();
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
