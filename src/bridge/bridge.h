// The front-end bridge's state, its application handle and its events: `Bridge` (which front-end session is
// current, which room it has open, what it was last shown) with its session guards, `BridgeApp` and the shell
// operations it reaches through `BridgeShell`, the process-wide set of changed rooms that the room state task
// drains (`mark_room_changed`) with the signal that wakes the room event task, the pending activation and
// invitation, the main window's focus, and the publication of a room's views. The channel router and the
// room tasks build on these.
#pragma once
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/events.h"
#include "morvel/clock.h"
#include "morvel/guarded.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/records_open.h"
#include "records/session_lock.h"

namespace morvel {

// The front-end session state, behind one lock (Guarded<Bridge>). Reset: every text empty, no delivery
// states, not concealed.
struct Bridge {
  std::string session_id;       // the current front-end session token; empty when no room is open
  std::string room_id;          // the room that session has open; empty when none
  std::string state_digest;     // lower-case hex SHA-256 of the last "room-state" view sent
  std::string profiles_digest;  // lower-case hex SHA-256 of the last "room-profiles" view sent
  std::unordered_map<std::string, Json> delivery_states;  // message id -> delivery-state view last shown
  bool concealed = false;                                 // the open room is covered
};

// The session channel of a desktop notification's outcome, and its two statuses.
inline constexpr std::string_view kNotificationStatusChannel = "notification-status";
inline constexpr std::string_view kNotificationShown = "shown";
inline constexpr std::string_view kNotificationFailed = "failed";

// The flag of a change made by the room's own transport or mailbox task: the room state task then also looks
// for messages that deserve a desktop notification. A change made by the front end's own action has no flag.
inline constexpr std::uint8_t kChangedByRoomTasks = 1;

// Records the room in the process-wide set of changed rooms, OR-ing `flags` into an entry already there.
// Safe from any thread; never waits on anything but the set's own short lock (a broken lock skips it). Then
// wakes room_event_signal, also after a broken lock.
void mark_room_changed(std::string_view room, std::uint8_t flags);

// The whole set of changed rooms (room id -> flags), leaving it empty; empty also when its lock is broken.
std::map<std::string, std::uint8_t, std::less<>> take_changed_rooms();

// A `SessionEnvelope`: {"sessionId", "payload"}, in that order.
Json session_envelope(std::string_view session_id, Json payload);

// Sends `payload` as the session channel `channel` of the session `session_id` ("native-event" with a
// `SessionEnvelope`). The caller read the id from the `Bridge` and skips empty ones. Failures are ignored.
void emit_session_event(EventSink& events, std::string_view session_id, std::string_view channel,
                        Json payload);

// Tells the front end the outcome of a desktop notification ("shown" or "failed"): the session channel
// "notification-status" with {"status"}, only when `room` is the room open in the front end and a session is
// current. A broken `Bridge` lock sends nothing. Emits after releasing the lock.
void emit_notification_status(Guarded<Bridge>& bridge, EventSink& events, std::string_view room,
                              std::string_view status);

// ---- Session channels and global channels the bridge itself sends.
inline constexpr std::string_view kUnreadStateChannel = "unread-state";
inline constexpr std::string_view kSavedRoomsChangedChannel = "saved-rooms-changed";
inline constexpr std::string_view kRoomStateChannel = "room-state";
inline constexpr std::string_view kRoomProfilesChannel = "room-profiles";
inline constexpr std::string_view kRoomTransparencyChannel = "room-transparency";
inline constexpr std::string_view kInvitationOpenChannel = "invitation-open";
inline constexpr std::string_view kSavedRoomOpenChannel = "saved-room-open";
inline constexpr std::string_view kRoomConcealChannel = "room-conceal";
inline constexpr std::string_view kWindowActiveChannel = "window-active";
inline constexpr std::string_view kWindowInteractionChannel = "window-interaction";

// ---- The guards' texts.
inline constexpr std::string_view kSessionBusy = "会话忙";
inline constexpr std::string_view kSessionEnded = "会话已结束";
inline constexpr std::string_view kPrivacyLockedVerify = "聊天已锁定，请先验证身份";
inline constexpr std::string_view kFrontSessionBusy = "前台会话忙";
inline constexpr std::string_view kActivationBusy = "通知状态忙";
inline constexpr std::string_view kInvitationBusy = "邀请状态忙";

struct UpdateHost;
struct Emoji;
class AsyncSemaphore;
class WakeSignal;
class NativeServices;
class CredentialStore;

// The shell's operations that the bridge reaches (the shell is a higher layer: the program implements this
// over its own functions, tests record the calls). The waiting ones are coroutines.
class BridgeShell {
 public:
  virtual ~BridgeShell() = default;
  // Starts the room's two long-lived tasks unless they run ("连接忙" and the records' texts).
  virtual Result<void> start_room_tasks(std::string_view room) = 0;
  virtual void stop_room_tasks(std::string_view room) = 0;
  // Withdraws the desktop notifications of the room's messages that were read or withdrawn meanwhile.
  virtual void clear_settled_notifications(std::string_view room) = 0;
  virtual void clear_message_notification(std::optional<std::string> room,
                                          std::optional<std::string> message) = 0;
  virtual void start_notify_message_task(std::string room, std::string message) = 0;
  // The room's notification watermark (the arrival of the newest message already considered), kept under
  // the shell's notifications lock.
  virtual std::optional<std::int64_t> notification_cursor(std::string_view room) = 0;
  virtual void set_notification_cursor(std::string_view room, std::int64_t arrival) = 0;
  virtual void update_tray(std::uint64_t unread) = 0;
  virtual void show_main_window() = 0;
  virtual boost::asio::awaitable<Result<Json>> boot_session() = 0;
  virtual Result<Json> sound_state() = 0;
  virtual Result<Json> set_sound_enabled(bool on) = 0;
  virtual boost::asio::awaitable<Result<Json>> play_message_sound() = 0;
  virtual boost::asio::awaitable<Result<Json>> notification_status() = 0;
  virtual Result<void> open_diagnostics_window() = 0;
  virtual Result<void> copy_diagnostics() = 0;
  // Succeeds also without a main window; the toolkit's refusal is "无法移动窗口".
  virtual Result<void> start_window_drag() = 0;
  // True when the system took it, false when it declined, or the failure to start it.
  virtual Result<bool> open_address(std::string_view url) = 0;
  virtual Result<bool> reveal_file(const std::filesystem::path& path) = 0;
};

// The application handle of the bridge: everything a channel's operation may reach. Cheap to copy; every
// referenced object lives as long as the process (or the test that made it).
struct BridgeApp {
  Guarded<Bridge>& bridge;
  RecordsSlot& records;
  SessionLock& session_lock;
  PrivacyLockApp privacy;
  UpdateHost& updates;
  NativeServices& services;
  EventSink& events;
  CredentialStore& credentials;
  std::function<Result<std::filesystem::path>()> data_directory;
  const Clock& clock;
  boost::asio::any_io_executor executor;  // the async run time
  boost::asio::any_io_executor blocking;  // the blocking pool
  BridgeShell& shell;
  Emoji& emoji;                         // the emoji state, made once at start
  AsyncSemaphore& emoji_fetch_permits;  // the process-wide permits of emoji downloads (4)
};

// Puts the reset value into `bridge`: every text empty, a fresh map of delivery states, not concealed.
void reset_bridge(Bridge& bridge);

// "记录忙": the answer to a broken `LocalRecords` lock.
std::string records_busy_error();

// The guard of the emoji channels: the version gate's text, "会话忙" (broken `Bridge`), or "会话已结束"
// unless `session` is the current session of an open room. Takes no records lock.
Result<void> check_bridge_session(const BridgeApp& app, std::string_view session);

// The guard of the lock-free session channels: the current session's open room id, checked to exist, with
// both locks released again. Errors in order: the version gate's, "聊天已锁定，请先验证身份", "会话忙",
// "会话已结束", the records' ("正在打开本地记录，请稍候", "记录忙"), "记录忙", those of find_room.
Result<std::string> check_session_id(const BridgeApp& app, const Json& argument);

// Whether the user is looking at the open room right now: not concealed, the privacy lock off, this version
// allowed and the main window active. Read at the moment of use; the caller holds `bridge`.
bool user_present(const BridgeApp& app, const Bridge& bridge);

// The process-wide wake-up of the room event task: mark_room_changed wakes it; a wake while the task is busy
// is kept for its next wait.
WakeSignal& room_event_signal();

// The last notification the user clicked ({id, messageId, activationId}); a newer one replaces it.
// Errors: "通知状态忙".
Result<void> store_pending_activation(Json activation);
Result<std::optional<Json>> take_pending_activation();
// The room code of the last invitation opened from outside, leaving none. Errors: "邀请状态忙".
Result<std::optional<std::string>> take_pending_invitation();
// Stores the code of an invitation opened from outside, replacing an older one (a broken lock skips it).
void store_pending_invitation(std::string code);

// Whether the main window is active (focus); written by the "window-active" window event.
bool window_active();
void set_window_active(bool active);

// Publishes the views of `room` to the front end: "unread-state" (and the tray's count) and
// "saved-rooms-changed" always; for the room open in the current session also "room-state" and
// "room-profiles" when they differ from what was last sent, then "room-transparency". Nothing at all while
// the records are not open, their lock is broken, or this version is refused. Emits with no lock held.
void publish_room_views(const BridgeApp& app, std::string_view room);

}  // namespace morvel
