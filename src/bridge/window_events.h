// The window and privacy channels toward the front end ("room-conceal", "window-active",
// "window-interaction") with the window-active flag they keep, and invitation links opened from outside the
// program (the system's opened URLs, a second launch): the last valid code waits in `pending_invitation` and
// the front end hears "invitation-open".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "common/events.h"
#include "morvel/guarded.h"
#include "morvel/json.h"

namespace morvel {

struct PrivacyLockApp;  // records/session_lock.h

// The channel names, the window-active flag (`window_active`) and the pending invitation
// (`take_pending_invitation`) are the bridge state's own (bridge/bridge.h).

// The single entry of the window and privacy channels. "room-conceal" with true engages the privacy lock (its
// error ignored) and marks the session concealed; "window-active" stores the flag; then the payload goes to
// the current front-end session, when one exists, as the session channel `name`. A broken `Bridge` lock drops
// it.
void emit_window_event(const PrivacyLockApp& lock, Guarded<Bridge>& bridge, EventSink& events,
                       std::string_view name, const Json& payload);

// An invitation link or room code from outside: stripped and decoded at `now_ms` (anything that does not
// decode is dropped silently), then the bare code replaces the pending one and goes out as the global channel
// "invitation-open".
void open_invitation_link(EventSink& events, std::string_view text, std::uint64_t now_ms);

}  // namespace morvel
