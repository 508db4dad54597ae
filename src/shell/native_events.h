// What the program does with the native services helper's own events (the client's reader hands them over on
// its thread): notification clicks bring the main window forward (a click on a message also records and
// announces the activation), a locked screen, a privacy risk or sleep conceal the open room and engage the
// privacy lock, sleep also closes the usage gate until a recheck, and waking resets the network recovery,
// wakes every room's transport and asks for a policy recheck. Every event is also passed on unchanged as
// "native-service-event".
#pragma once
#include <functional>
#include <string_view>

#include "common/events.h"
#include "morvel/json.h"
#include "system/native_services.h"

namespace morvel {

inline constexpr std::string_view kNativeServiceEvent = "native-service-event";
inline constexpr std::string_view kNotificationActivateEvent = "notification-activate";
inline constexpr std::string_view kNotificationTestActivateEvent = "notification-test-activate";
inline constexpr std::string_view kScreenLockedEvent = "screen-locked";
inline constexpr std::string_view kPrivacyRiskStartedEvent = "privacy-risk-started";
inline constexpr std::string_view kSystemSleepEvent = "system-sleep";
inline constexpr std::string_view kSystemWakeEvent = "system-wake";

// The program's answers to the events; each must return without waiting.
struct NativeEventActions {
  std::function<void(bool retry)> show_main_window;
  std::function<void(std::string_view name, const Json& payload)> emit_window_event;
  std::function<void()> begin_policy_recheck;
  std::function<void()> reset_service_recovery;
  std::function<void()> wake_all_room_transports;
  std::function<void()> request_policy_recheck;
  EventSink* events = nullptr;
};

// The handler given to the client's reader.
NativeEventHandler native_event_handler(NativeEventActions actions);

}  // namespace morvel
