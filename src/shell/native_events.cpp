/*
 * Turns one event from the native services helper into calls on the actions the program supplied.
 * The handler owns its copy of those actions, compares the event's name with the known ones, runs
 * the matching steps in order, and last of all forwards the event itself, so listeners hear of it
 * after the local steps were called.
 */
#include "shell/native_events.h"

#include "bridge/native_events.h"
#include "bridge/window_events.h"

namespace morvel {
namespace {

void call(const std::function<void()>& action) {
  if (action) action();
}

}  // namespace

NativeEventHandler native_event_handler(NativeEventActions actions) {
  return [actions = std::move(actions)](const Json& event) {
    // A value that is not an object, or whose `event` is missing or not text, gets an empty name;
    // it is still forwarded at the end.
    const Json* name_value = event.is_object() && event.contains("event") ? &event["event"] : nullptr;
    const std::string name =
        name_value != nullptr && name_value->is_string() ? name_value->get<std::string>() : "";
    if (name == kNotificationActivateEvent || name == kNotificationTestActivateEvent) {
      if (actions.show_main_window) actions.show_main_window(true);
      if (name == kNotificationActivateEvent && actions.events != nullptr) {
        record_notification_activation(*actions.events, event);
      }
    } else if (name == kScreenLockedEvent || name == kPrivacyRiskStartedEvent || name == kSystemSleepEvent) {
      if (actions.emit_window_event) actions.emit_window_event(kRoomConcealChannel, Json(true));
      if (name == kSystemSleepEvent) call(actions.begin_policy_recheck);
    } else if (name == kSystemWakeEvent) {
      call(actions.reset_service_recovery);
      call(actions.wake_all_room_transports);
      call(actions.request_policy_recheck);
    }
    if (actions.events != nullptr) (void)actions.events->emit(kNativeServiceEvent, event);
  };
}

}  // namespace morvel
