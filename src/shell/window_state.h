// The main window's remembered size: the arithmetic that restores it at start (pure), `WindowState` shared
// with the side panel, the debounced save after resizes and the save on closing or exit, and the file
// `window-state.json` ({"width","height"} as floating point), always replaced whole through a temporary file
// of its own and written by one writer at a time, so it never holds half a size.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/guarded.h"
#include "morvel/result.h"
#include "shell.h"

namespace morvel {

inline constexpr std::string_view kWindowStateFile = "window-state.json";
inline constexpr double kDefaultWindowWidth = 960;
inline constexpr double kDefaultWindowHeight = 640;
inline constexpr double kMinWindowWidth = 460;
inline constexpr double kMinWindowHeight = 480;
inline constexpr double kFallbackBoundWidth = 1920;
inline constexpr double kFallbackBoundHeight = 1080;
inline constexpr std::chrono::milliseconds kWindowStateSaveDelay{300};
inline constexpr std::string_view kWindowStateBusy = "Window state unavailable";

// Runs a call after a delay on a worker thread. The program uses the async run time's timers; tests step a
// fake one by hand.
class Delays {
 public:
  virtual ~Delays() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// ---- the pure arithmetic ----

// The window size parsed from the file's text: an object with the numbers `width` and `height` (other keys
// ignored) or an array of the two. None for anything else.
std::optional<LogicalSize> parse_window_geometry(std::string_view text);

// The logical bounds a restored size may take: the monitor's physical size divided by its scale, each raised
// to at least 460 x 480; 1920 x 1080 without a monitor.
LogicalSize window_size_bounds(std::optional<LogicalSize> monitor_logical);

// The size the main window opens at: the file's size (960 x 640 when none, or when a value is not a finite
// number above 0), rounded half away from zero and clamped to 460..bound x 480..bound.
LogicalSize restore_window_size(std::optional<std::string_view> file_text,
                                std::optional<LogicalSize> monitor);

// The file's exact text: compact, both numbers written as floating point ({"width":960.0,"height":640.0}).
std::string window_state_file_text(double width, double height);

// Writes the file: its directory with missing parents, then a temporary "window-state.<token>.tmp" beside it
// (removed again after a failed write), renamed over the target.
Result<void> write_window_state_file(const std::filesystem::path& path, double width, double height);

// ---- the shared state ----

struct SidePanel {
  bool active = false;
  double start_width = 0, start_x = 0, target_width = 0, target_x = 0;
};

struct WindowState {
  Guarded<LogicalSize> geometry{LogicalSize{kDefaultWindowWidth, kDefaultWindowHeight}};
  std::atomic<std::uint64_t> save_generation{0};
  Guarded<SidePanel> side_panel;
  std::atomic<bool> tracking{false};
  std::atomic<bool> save_pending{false};
  // Serialises the file's writers (the debounced save on a worker and the save on closing or exit on the
  // main thread). Taken before the geometry lock, which is then held only to copy the size; never held while
  // waiting for the main thread.
  std::mutex file_writer;
};

// What the savers reach: the shell (window reads from a worker go through the main thread), the main window's
// label, the state, the data directory, the delays and the writer (the file by default).
struct WindowStateContext {
  Shell& shell;
  WindowState& state;
  std::function<Result<std::filesystem::path>()> data_directory;
  Delays& delays;
  std::string label = "main";
  std::function<Result<void>(const std::filesystem::path&, double, double)> write = write_window_state_file;
};

// Updates the stored size from the window when tracking is on and the window is neither full screen,
// minimised nor maximised and at least 460 x 480 (logical, rounded). Any failing read changes nothing.
void current_window_geometry(const WindowStateContext& context);

// For every resize: a new generation, and a save task when none is pending.
void schedule_window_state_save(const WindowStateContext& context);

// The save task: waits until a whole 300 ms passed without a resize, then stores the window's size and writes
// it.
void window_state_save_task(const WindowStateContext& context);

// On closing or exit: updates the size from the window, then writes it (tracking on, sound lock); failures
// are ignored.
void save_window_state_now(const WindowStateContext& context);

}  // namespace morvel
