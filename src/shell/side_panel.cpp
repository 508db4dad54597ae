/*
 * Works out and applies the frames that widen a window for a panel and narrow it again. A prepare
 * or restore command reads the window and stores a start and a target frame in the shared record;
 * progress commands then set the frame lying at a fraction between the two, 0 being the closed end
 * and 1 the open one. Both directions use the same record, closing by running the fraction down to
 * 0. The commands work on a copy of the record, so its lock is not held while they wait for the
 * main thread.
 */
#include "shell/side_panel.h"

#include <algorithm>
#include <cmath>

namespace morvel {

Result<PanelStep> side_panel_prepare(double extra, const SidePanel& panel, const PanelWindow& window,
                                     std::optional<PanelMonitor> monitor) {
  // NaN would slip through both range comparisons, which are false for it, hence the separate test
  // for a finite number.
  if (!std::isfinite(extra) || extra < kMinPanelExtra || extra > kMaxPanelExtra)
    return err_text(kInvalidPanelWidth);
  if (window.fullscreen || window.maximized) return PanelStep{Json(0), panel, std::nullopt};
  if (!monitor) return err_text(kNoMonitor);
  const double target_width = std::min(window.width + extra, monitor->width);
  // The left edge moves only as far as the wider window needs. On a monitor from 0 to 1440, a
  // window 1000 wide at x 300 with 300 extra becomes 1300 wide; the largest x that fits is 1440 -
  // 1300 = 140, so it shifts there.
  const double target_x =
      std::max(monitor->x, std::min(window.x, monitor->x + monitor->width - target_width));
  SidePanel next{.active = true,
                 .start_width = window.width,
                 .start_x = window.x,
                 .target_width = target_width,
                 .target_x = target_x};
  // The answer is the width really gained, which the monitor can cut short: 1300 plus 300 on a
  // 1440 monitor gives 140.
  return PanelStep{Json(target_width - window.width), next, std::nullopt};
}

Result<PanelStep> side_panel_restore(const SidePanel& panel, const PanelWindow& window,
                                     std::optional<PanelMonitor> monitor) {
  if (!panel.active) return PanelStep{Json(0), panel, std::nullopt};
  // A width more than the slack away from the target, say 1304 against 1300, no longer is the one
  // the panel gave, so the window keeps it and only the record ends.
  if (window.fullscreen || window.maximized || std::abs(window.width - panel.target_width) > kPanelSlack) {
    SidePanel inactive = panel;
    inactive.active = false;
    return PanelStep{Json(0), inactive, std::nullopt};
  }
  if (!monitor) return err_text(kNoMonitor);
  const double restored_width = std::min(panel.start_width, monitor->width);
  const bool moved = std::abs(window.x - panel.target_x) > kPanelSlack;
  // A window still at the target x travels back to its start x. One that was moved takes its
  // present x for both ends, so only the width changes unless the clamp below steps in: at x 500
  // and 1000 wide on a 1440 monitor, the closed end becomes 440.
  const double from_x = moved ? window.x : panel.target_x;
  const double back_x = moved ? window.x : panel.start_x;
  // std::clamp needs an upper bound that is not below the lower one; the inner max guarantees it.
  const double restored_x =
      std::clamp(back_x, monitor->x, std::max(monitor->x, monitor->x + monitor->width - restored_width));
  // The record stays active here, because the progress steps that follow still need it; the
  // closing step at 0 ends it.
  SidePanel next{.active = true,
                 .start_width = restored_width,
                 .start_x = restored_x,
                 .target_width = panel.target_width,
                 .target_x = from_x};
  return PanelStep{Json(panel.target_width - restored_width), next, std::nullopt};
}

Result<PanelStep> side_panel_progress(double progress, bool restoring, const SidePanel& panel) {
  if (!std::isfinite(progress) || progress < 0 || progress > 1) return err_text(kInvalidAnimationProgress);
  if (!panel.active) return PanelStep{Json(nullptr), panel, std::nullopt};
  // Halfway between 1000 wide at x 300 and 1300 wide at x 140, the frame is 1150 wide at x 220.
  PanelFrame frame{.width = panel.start_width + progress * (panel.target_width - panel.start_width),
                   .x = panel.start_x + progress * (panel.target_x - panel.start_x)};
  SidePanel next = panel;
  // Opening passes through 0 as well, so 0 ends the record only when restoring. The frame is still
  // returned, which puts the window exactly on its closed place.
  if (progress == 0 && restoring) next.active = false;
  return PanelStep{Json(nullptr), next, frame};
}

namespace {

struct FrameReading {
  double scale = 1;
  PhysicalSize inner;
  PhysicalPosition outer;
};

// The scale factor, the inner size and the outer position (main thread); the shell's error text on a failure.
Result<FrameReading> read_frame(Shell& shell, std::string_view label) {
  FrameReading out;
  Result<double> scale = shell.scale_factor(label);
  if (!scale) return std::unexpected(scale.error());
  Result<PhysicalSize> inner = shell.inner_size(label);
  if (!inner) return std::unexpected(inner.error());
  Result<PhysicalPosition> outer = shell.outer_position(label);
  if (!outer) return std::unexpected(outer.error());
  out.scale = *scale;
  out.inner = *inner;
  out.outer = *outer;
  return out;
}

struct WindowReading {
  PanelWindow window;
  std::optional<PanelMonitor> monitor;
};

// Reads the window (and its monitor when asked) on the main thread; the shell's error text on a failing read.
Result<WindowReading> read_window(Shell& shell, std::string_view label, bool with_monitor) {
  return shell.run_on_main([&]() -> Result<WindowReading> {
    WindowReading out;
    Result<bool> fullscreen = shell.is_fullscreen(label);
    if (!fullscreen) return std::unexpected(fullscreen.error());
    Result<bool> maximized = shell.is_maximized(label);
    if (!maximized) return std::unexpected(maximized.error());
    out.window.fullscreen = *fullscreen;
    out.window.maximized = *maximized;
    // Width and x stay 0 and the monitor stays empty in this case, so callers must look at the two
    // flags before using them.
    if (out.window.fullscreen || out.window.maximized) return out;
    Result<FrameReading> frame = read_frame(shell, label);
    if (!frame) return std::unexpected(frame.error());
    // The shell reports physical pixels while the panel record is in logical points: 2000 pixels
    // at scale 2 are 1000 points.
    out.window.width = frame->inner.width / frame->scale;
    out.window.x = frame->outer.x / frame->scale;
    if (with_monitor) {
      Result<std::optional<MonitorInfo>> monitor = shell.current_monitor(label);
      if (!monitor) return std::unexpected(monitor.error());
      if (*monitor) out.monitor = PanelMonitor{(*monitor)->position.x, (*monitor)->size.width};
    }
    return out;
  });
}

// Returns a copy; the guard releases the lock on return, before the caller turns to the main
// thread.
Result<SidePanel> read_panel(WindowState& state) {
  Result<Guarded<SidePanel>::Guard> panel = state.side_panel.lock(kWindowStateBusy);
  if (!panel) return std::unexpected(panel.error());
  return **panel;
}

// Only the flag changes: a record moved meanwhile keeps its other fields.
Result<void> deactivate_panel(WindowState& state) {
  Result<Guarded<SidePanel>::Guard> panel = state.side_panel.lock(kWindowStateBusy);
  if (!panel) return std::unexpected(panel.error());
  (*panel)->active = false;
  return {};
}

Result<void> store_panel(WindowState& state, const SidePanel& next) {
  Result<Guarded<SidePanel>::Guard> panel = state.side_panel.lock(kWindowStateBusy);
  if (!panel) return std::unexpected(panel.error());
  **panel = next;
  return {};
}

}  // namespace

Result<Json> prepare_side_panel(Shell& shell, WindowState& state, std::string_view label, double extra) {
  // Tested before the window is read, so a bad width is an error even for a full-screen window,
  // which would otherwise answer 0.
  if (!std::isfinite(extra) || extra < kMinPanelExtra || extra > kMaxPanelExtra)
    return err_text(kInvalidPanelWidth);
  Result<WindowReading> reading = read_window(shell, label, true);
  if (!reading) return std::unexpected(reading.error());
  // Must come before the store: for such a window side_panel_prepare hands back the blank record
  // passed to it, and storing that would wipe the remembered one.
  if (reading->window.fullscreen || reading->window.maximized) return Json(0);
  Result<PanelStep> step = side_panel_prepare(extra, SidePanel{}, reading->window, reading->monitor);
  if (!step) return std::unexpected(step.error());
  if (Result<void> stored = store_panel(state, step->panel); !stored) return std::unexpected(stored.error());
  return step->answer;
}

Result<Json> prepare_side_panel_restore(Shell& shell, WindowState& state, std::string_view label) {
  Result<SidePanel> panel = read_panel(state);
  if (!panel) return std::unexpected(panel.error());
  if (!panel->active) return Json(0);
  Result<WindowReading> reading = read_window(shell, label, true);
  if (!reading) return std::unexpected(reading.error());
  Result<PanelStep> step = side_panel_restore(*panel, reading->window, reading->monitor);
  if (!step) return std::unexpected(step.error());
  // The window was read without the lock, so an ending record has just its flag cleared, while a
  // new way back replaces the whole record.
  Result<void> stored = step->panel.active ? store_panel(state, step->panel) : deactivate_panel(state);
  if (!stored) return std::unexpected(stored.error());
  return step->answer;
}

Result<Json> set_side_panel_progress(Shell& shell, WindowState& state, std::string_view label,
                                     double progress, bool restoring) {
  if (!std::isfinite(progress) || progress < 0 || progress > 1) return err_text(kInvalidAnimationProgress);
  Result<SidePanel> panel = read_panel(state);
  if (!panel) return std::unexpected(panel.error());
  Result<PanelStep> step = side_panel_progress(progress, restoring, *panel);
  if (!step) return std::unexpected(step.error());
  if (!step->frame) return step->answer;
  const PanelFrame frame = *step->frame;
  if (Result<void> resized = shell.run_on_main(
          [&]() -> Result<void> { return resize_side_panel_window(shell, label, frame.width, frame.x); });
      !resized) {
    return std::unexpected(resized.error());
  }
  // Cleared only after the resize succeeded; after a failure the record is still active and the
  // last step can be sent again.
  if (!step->panel.active) {
    if (Result<void> dropped = deactivate_panel(state); !dropped) return std::unexpected(dropped.error());
  }
  return step->answer;
}

Result<void> resize_side_panel_window(Shell& shell, std::string_view label, double width, double x) {
  // The reads only prove the window is there and readable; the backend keeps top and height.
  if (Result<FrameReading> frame = read_frame(shell, label); !frame) return std::unexpected(frame.error());
  // The shell takes x before width, the reverse of this function's own parameters.
  return shell.set_frame(label, x, width);
}

Result<Json> window_pointer_pressed(Shell& shell) {
  return shell.run_on_main([&]() -> Result<Json> { return Json(shell.pointer_pressed()); });
}

}  // namespace morvel
