// Bringing the main window to the front: show, de-iconify, present and activate it; and, when the system
// visibly did not hand over the focus shortly afterwards (another program still frontmost, this one
// inactive), ask the native services helper once to activate this process from outside. The retry rule is a
// pure predicate; the counter and the in-flight flag are atomics, so only the newest attempt may ask and at
// most one request runs, for 3 s at most.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "shell.h"
#include "shell/window_state.h"

namespace morvel {

inline constexpr std::chrono::milliseconds kActivationCheckDelay{120};
inline constexpr std::chrono::milliseconds kActivationCheckWindow{1000};
inline constexpr std::chrono::milliseconds kHelperActivationLimit{3000};
inline constexpr std::string_view kActivateMainCommand = "activate-main";

struct ActivationState {
  std::atomic<std::uint64_t> counter{0};
  std::atomic<bool> in_flight{false};
  // Which helper request the flag belongs to: a late end of an older request never clears a newer one's flag.
  std::atomic<std::uint64_t> flight{0};
};

// One attempt, carried to its check.
struct ActivationAttempt {
  std::uint64_t counter = 0;
  std::int64_t pid = 0;  // the frontmost program before the attempt; 0 when none or not known
  MonoInstant at{};
};
// The system as the check reads it.
struct ActivationNow {
  std::uint64_t counter = 0;
  std::int64_t pid = 0;
  bool active = false;  // this program is the active one
  MonoInstant at{};
};

// Whether the helper is asked: the same program still frontmost, no newer attempt, this program inactive, a
// known frontmost program, at most 1,000 ms since the attempt, and no request in flight.
bool check_activation(const ActivationAttempt& attempt, const ActivationNow& now, bool in_flight);

// Sends "activate-main" with `payload`; calls `done` once the reply or a failure came.
using HelperActivation = std::function<void(Json payload, std::function<void()> done)>;

struct ActivationContext {
  Shell& shell;
  ActivationState& state;
  Delays& delays;
  const Clock& clock;
  HelperActivation ask_helper;
  std::int64_t own_pid = 0;
  std::string label = "main";
};

// Hands activate_main_window to the main thread and returns at once (a failure to hand over is ignored).
void show_main_window(const ActivationContext& context, bool retry);
// On the main thread: one attempt; with `retry`, its check 120 ms later (unless a request is in flight).
void activate_main_window(const ActivationContext& context, bool retry);
// On the main thread: the check of one attempt, starting the helper request when check_activation says so.
void check_activation_now(const ActivationContext& context, const ActivationAttempt& attempt);
// The helper request, clearing the in-flight flag on its end or after 3 s, whichever comes first.
void activate_via_services(const ActivationContext& context);

}  // namespace morvel
