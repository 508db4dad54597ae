// The room state task: the bridge's application-wide housekeeping. Every period it publishes the views of
// the rooms that changed, looks for incoming messages that deserve a desktop notification, keeps the front
// end's safety state current (ending the session when the publisher disables this version), and advances the
// rooms' delivery states and deadlines, telling the front end about expired messages and rooms. Every job
// interval it also tells the native services helper whether there is live work in the background and stores
// the policy checkpoint. It starts the room event task once and runs until the process ends.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "bridge/bridge.h"
#include "morvel/clock.h"
#include "morvel/json.h"

namespace morvel {

inline constexpr std::string_view kRoomDisabledChannel = "room-disabled";
inline constexpr std::string_view kRoomExpiredChannel = "room-expired";
inline constexpr std::string_view kRoomMessageExpiredChannel = "room-message-expired";
inline constexpr std::string_view kSafetyStateChannel = "safety-state";
inline constexpr std::string_view kBackgroundActivityCommand = "background-activity";
// A notification scan considers at most this many of a room's newest messages.
inline constexpr std::uint64_t kNotificationScanLimit = 100;

struct RoomStateTiming {
  // The plain delay between two passes (the period is this plus the time a pass takes).
  std::chrono::milliseconds period{100};
  // The interval of the background-activity check and of the policy checkpoint.
  std::chrono::milliseconds job_interval{15'000};
};

// Tells the helper whether the application has live work in the background ({"enabled"}); the reply and any
// error are ignored.
boost::asio::awaitable<void> report_background_activity(NativeServices& services, bool enabled);

// The task's state between passes, and one pass. Started with the job instants one interval in the past, so
// both jobs run in the first pass, and with nothing sent or reported yet.
class RoomStateTask {
 public:
  // `report` starts a background-activity report without waiting; none: report_background_activity as a
  // task of its own on the application's run time.
  RoomStateTask(BridgeApp app, RoomStateTiming timing = {}, std::function<void(bool enabled)> report = {});

  // One pass: changed rooms, background activity, policy checkpoint, safety state, delivery states.
  void pass();

 private:
  void publish_changed_rooms();
  void notification_scan(std::string_view room);
  void check_background_activity();
  void sync_checkpoint();
  void publish_safety_state();
  void disable_front_end();
  void advance_delivery_states();

  BridgeApp app_;
  RoomStateTiming timing_;
  std::function<void(bool)> report_;
  Json last_safety_state_;
  std::optional<bool> last_background_activity_;
  MonoInstant activity_checked_at_;
  MonoInstant checkpoint_synced_at_;
};

// The task: starts forward_room_messages once on a strand of its own executor, then waits one period, makes a
// pass, and so on. Cancelling it (a cancelled wait) also cancels the room event task.
boost::asio::awaitable<void> publish_room_changes(BridgeApp app, RoomStateTiming timing = {});

}  // namespace morvel
