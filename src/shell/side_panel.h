// The side panel: the main window widens smoothly when the front end opens a panel and narrows again when it
// closes. The arithmetic of each step is a pure function of the panel record, the window and its monitor; the
// commands read the window through the main thread, keep the side-panel lock only around the record, and
// move the window's frame on the main thread.
#pragma once
#include <optional>
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"
#include "shell/window_state.h"

namespace morvel {

inline constexpr std::string_view kInvalidPanelWidth = "Invalid panel width";
inline constexpr std::string_view kInvalidAnimationProgress = "Invalid animation progress";
inline constexpr std::string_view kNoMonitor = "No monitor";
inline constexpr double kMinPanelExtra = 1;
inline constexpr double kMaxPanelExtra = 470;
// A width or position within this many points counts as unchanged since the panel opened.
inline constexpr double kPanelSlack = 2;

// The window as the side panel sees it (logical points).
struct PanelWindow {
  double width = 0, x = 0;
  bool fullscreen = false, maximized = false;
};
struct PanelMonitor {
  double x = 0, width = 0;
};
struct PanelFrame {
  double width = 0, x = 0;
};

// One step's outcome: the answer (a number, or null for a progress step), the record afterwards and, for a
// progress step of an active panel, the frame to set.
struct PanelStep {
  Json answer;
  SidePanel panel;
  std::optional<PanelFrame> frame;
};

// prepare: "Invalid panel width" unless 1 <= extra <= 470; full screen or maximised answer 0 unchanged;
// "No monitor"; else the panel widens to min(w + extra, monitor width), kept on the monitor.
Result<PanelStep> side_panel_prepare(double extra, const SidePanel& panel, const PanelWindow& window,
                                     std::optional<PanelMonitor> monitor);
// restore: 0 when inactive; 0 and inactive when full screen, maximised or resized by hand; "No monitor";
// else the way back (from the target x to the start x, or staying at a position the user moved it to).
Result<PanelStep> side_panel_restore(const SidePanel& panel, const PanelWindow& window,
                                     std::optional<PanelMonitor> monitor);
// progress: "Invalid animation progress" unless 0 <= progress <= 1; null without a frame when inactive; else
// the interpolated frame, and inactive afterwards when closing reached 0.
Result<PanelStep> side_panel_progress(double progress, bool restoring, const SidePanel& panel);

// ---- the commands ----

// Run on the requesting thread; the window is read through the main thread.
Result<Json> prepare_side_panel(Shell& shell, WindowState& state, std::string_view label, double extra);
Result<Json> prepare_side_panel_restore(Shell& shell, WindowState& state, std::string_view label);
// Runs on a worker: the resize waits for the main thread ("receiving on a closed channel" once its loop
// ended).
Result<Json> set_side_panel_progress(Shell& shell, WindowState& state, std::string_view label,
                                     double progress, bool restoring);
// On the main thread: moves the left edge to `x` and sets the width, top and height kept.
Result<void> resize_side_panel_window(Shell& shell, std::string_view label, double width, double x);
// Whether the pointer's first button is held anywhere on the screen.
Result<Json> window_pointer_pressed(Shell& shell);

}  // namespace morvel
