#include "bridge/window_events.h"

#include "morvel/invite.h"
#include "records/session_lock.h"

namespace morvel {
namespace {

constexpr std::string_view kBridgeBusy = "前台会话忙";
constexpr std::string_view kPendingInvitationBusy = "待处理邀请忙";

}  // namespace

std::atomic<bool>& window_active_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool window_is_active() { return window_active_flag().load(std::memory_order_acquire); }

Guarded<std::optional<std::string>>& pending_invitation() {
  static Guarded<std::optional<std::string>> slot;
  return slot;
}

std::optional<std::string> take_pending_invitation() {
  auto slot = pending_invitation().lock(kPendingInvitationBusy);
  if (!slot) return std::nullopt;
  return std::exchange(**slot, std::nullopt);
}

void emit_window_event(const PrivacyLockApp& lock, Guarded<Bridge>& bridge, EventSink& events,
                       std::string_view name, const Json& payload) {
  const bool is_true = payload.is_boolean() && payload.get<bool>();
  if (name == kRoomConcealChannel && is_true) (void)engage_privacy_lock(lock);
  if (name == kWindowActiveChannel) window_active_flag().store(is_true, std::memory_order_release);
  std::string session;
  {
    auto locked = bridge.lock(kBridgeBusy);
    if (!locked) return;
    if (name == kRoomConcealChannel) (*locked)->concealed = is_true;
    session = (*locked)->session_id;
  }
  if (!session.empty()) emit_session_event(events, session, name, payload);
}

void open_invitation_link(EventSink& events, std::string_view text, std::uint64_t now_ms) {
  Result<std::string> code = strip_invite_link(text);
  if (!code) return;
  if (!decode_room_code(*code, now_ms)) return;
  {
    auto slot = pending_invitation().lock(kPendingInvitationBusy);
    if (slot) **slot = *code;
  }
  (void)emit_native_event(events, kInvitationOpenChannel, Json(*code));
}

}  // namespace morvel
