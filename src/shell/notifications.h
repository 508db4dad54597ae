// Desktop notifications of incoming messages: the "desktop-notifications" setting, the `Notifications` state
// (the per-room watermark, the notifications shown and not yet withdrawn, the sound player and its stop
// signal), the task that handles one incoming message, and the withdrawal of notifications whose messages
// were read, withdrawn or pushed out. The native services helper shows and removes the notifications.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/signals.h"
#include "morvel/guarded.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "shell/app_state.h"
#include "shell/message_sound.h"

namespace morvel {

// Never shown: a broken watermark or notified lock only skips its step.
inline constexpr std::string_view kNotificationsBusy = "通知状态忙";

// The vault item of the setting: {"enabled": boolean}; absent means on.
inline constexpr std::string_view kDesktopNotificationsItem = "desktop-notifications";
// At most this many notifications of one room are remembered; a newer one pushes the oldest out.
inline constexpr std::size_t kMaxNotifiedPerRoom = 20;

struct NotifiedPair {
  std::string room;
  std::string message;
  friend bool operator==(const NotifiedPair&, const NotifiedPair&) = default;
};

// Registered once at start-up; each part has its own lock.
struct Notifications {
  // room id -> arrival of the newest stored message that must not be notified any more.
  Guarded<std::map<std::string, std::int64_t, std::less<>>> watermark;
  // The notifications shown, oldest first; a pair at most once, at most 20 of one room.
  Guarded<std::deque<NotifiedPair>> notified;
  Guarded<PlayerState> player;
  // Stops the sound being played (one stored wake; a sound clears a stale one when it starts).
  WakeSignal stop;
};

// Remembers (room, message) unless it is already remembered, then forgets the oldest pairs of that room
// while more than 20 of it are remembered; answers the pairs forgotten, oldest first. Other rooms' pairs
// keep their places.
std::vector<NotifiedPair> remember_notification(std::deque<NotifiedPair>& queue, std::string_view room,
                                                std::string_view message);

// The "desktop-notifications" setting. Errors: those of records_unavailable_error, "记录忙", the vault's.
Result<bool> desktop_notification_setting(const ShellApp& app);

// The helper's "notification-status" reply with `enabled` set to the setting; a null reply, or one that is
// not an object, becomes {"enabled"}. Errors: the request's, then the setting's.
boost::asio::awaitable<Result<Json>> notification_status(ShellApp app);

// Handles one incoming message: plays the sound, shows a notification when the message is still unread and
// the setting is on, remembers it, and tells the open room's session "shown" or "failed". Reports nothing.
boost::asio::awaitable<void> notify_message_task(ShellApp app, std::string room, std::string message);

// Forgets the remembered pairs matching the given room and message id (each none: any) and starts the
// helper's "notifications-clear" with {"room", "messageId"} (null where none is given).
void clear_message_notification(const ShellApp& app, std::optional<std::string> room,
                                std::optional<std::string> message);

// Withdraws the room's notifications that need not stay: all of them, except those whose message exists and
// is neither withdrawn nor read while the software is usable and the room open.
void clear_settled_notifications(const ShellApp& app, std::string_view room);

// Asks the helper "notifications-clear" and ignores the outcome.
boost::asio::awaitable<void> clear_notifications_task(ShellApp app, std::optional<std::string> room,
                                                      std::optional<std::string> message);

}  // namespace morvel
