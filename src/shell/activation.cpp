/*
 * Brings the window forward in steps linked by callbacks. An attempt on the main thread notes a
 * fresh counter value and the frontmost pid, then a delay and a second post carry them by value to
 * the check. The check compares them with a new reading, and a match leads to the helper. The
 * copied contexts hold references, so shell, state, delays and clock must outlive pending
 * callbacks.
 */
#include "shell/activation.h"

#include <memory>

namespace morvel {

bool check_activation(const ActivationAttempt& attempt, const ActivationNow& now, bool in_flight) {
  return now.pid == attempt.pid && now.counter == attempt.counter && !now.active && attempt.pid >= 1 &&
         now.at - attempt.at <= kActivationCheckWindow && !in_flight;
}

void show_main_window(const ActivationContext& context, bool retry) {
  (void)context.shell.post([context, retry] { activate_main_window(context, retry); });
}

void activate_main_window(const ActivationContext& context, bool retry) {
  Shell& shell = context.shell;
  if (!shell.on_main_thread() || !shell.has_window(context.label)) return;
  const std::uint64_t counter = context.state.counter.fetch_add(1) + 1;
  const MonoInstant at = context.clock.monotonic();
  // Read before the window is shown and focused; later it could already name this program, and the
  // check would compare against the wrong pid.
  const FrontmostApplication frontmost = shell.frontmost_application();
  if (Result<bool> minimized = shell.is_minimized(context.label); minimized && *minimized) {
    (void)shell.unminimize(context.label);
  }
  (void)shell.show(context.label);
  (void)shell.focus(context.label);
  (void)shell.activate_application();
  // The counter has already moved, so even an attempt without `retry` invalidates an older one's
  // pending check.
  if (!retry || context.state.in_flight.load()) return;
  const ActivationAttempt attempt{.counter = counter, .pid = frontmost.pid, .at = at};
  context.delays.after(kActivationCheckDelay, [context, attempt] {
    (void)context.shell.post([context, attempt] { check_activation_now(context, attempt); });
  });
}

void check_activation_now(const ActivationContext& context, const ActivationAttempt& attempt) {
  Shell& shell = context.shell;
  if (!shell.on_main_thread()) return;
  const FrontmostApplication frontmost = shell.frontmost_application();
  const ActivationNow now{.counter = context.state.counter.load(),
                          .pid = frontmost.pid,
                          .active = frontmost.this_program,
                          .at = context.clock.monotonic()};
  // Passes false because the exchange below tests and sets the flag itself.
  if (!check_activation(attempt, now, false)) return;
  // Taken in one atomic step: two checks never both ask.
  if (context.state.in_flight.exchange(true)) return;
  activate_via_services(context);
}

void activate_via_services(const ActivationContext& context) {
  ActivationState& state = context.state;
  const std::uint64_t flight = state.flight.fetch_add(1) + 1;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The timer and the helper's reply hold copies sharing one `ended`, so the later call returns at
  // once.
  auto end = [&state, flight, ended] {
    if (ended->exchange(true)) return;
    if (state.flight.load() == flight) state.in_flight.store(false);
  };
  context.delays.after(kHelperActivationLimit, end);
  if (!context.ask_helper) {
    end();
    return;
  }
  context.ask_helper(Json{{"pid", context.own_pid}}, end);
}

}  // namespace morvel
