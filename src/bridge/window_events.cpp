/*
 * Applies a window event's local effects, then forwards it to the current session; invitation
 * texts are checked, stored and announced without a session.
 */
#include "bridge/window_events.h"

#include "morvel/invite.h"
#include "records/session_lock.h"

namespace morvel {
namespace {

constexpr std::string_view kBridgeBusy = "前台会话忙";

}  // namespace

void emit_window_event(const PrivacyLockApp& lock, Guarded<Bridge>& bridge, EventSink& events,
                       std::string_view name, const Json& payload) {
  const bool is_true = payload.is_boolean() && payload.get<bool>();
  // Done before the bridge is locked, so a broken bridge lock cannot prevent the privacy lock.
  if (name == kRoomConcealChannel && is_true) (void)engage_privacy_lock(lock);
  if (name == kWindowActiveChannel) set_window_active(is_true);
  std::string session;
  {
    auto locked = bridge.lock(kBridgeBusy);
    if (!locked) return;
    if (name == kRoomConcealChannel) (*locked)->concealed = is_true;
    // Copied so that the event goes out after the guard is released.
    session = (*locked)->session_id;
  }
  if (!session.empty()) emit_session_event(events, session, name, payload);
}

void open_invitation_link(EventSink& events, std::string_view text, std::uint64_t now_ms) {
  Result<std::string> code = strip_invite_link(text);
  if (!code) return;
  // Decoding serves only as a check; the stripped text is what gets stored.
  if (!decode_room_code(*code, now_ms)) return;
  store_pending_invitation(*code);
  (void)emit_native_event(events, kInvitationOpenChannel, Json(*code));
}

}  // namespace morvel
