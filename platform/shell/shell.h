// The webview shell as the program's shell code sees it: the main thread, windows by label, window and run
// events, the menu bar and the tray as models, commands from pages and events to pages. Backends (the toolkit
// one and the headless one the tests drive) implement it; no toolkit or network header is included here.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "event_sink.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

// The shell's own texts.
// A page (or the control channel) invoked a command no handler took: kCommandNotFound + name.
inline constexpr std::string_view kCommandNotFound = "命令不存在：";
// An argument of a command is missing or of the wrong type: kCommandArgsInvalid + command + "." + key, or
// kCommandArgsInvalid + command alone when the arguments are not a JSON object.
inline constexpr std::string_view kCommandArgsInvalid = "命令参数无效：";
// A command's resolver was released without an answer.
inline constexpr std::string_view kCommandUnanswered = "命令未作答";
// The main loop ended before a posted or awaited call ran.
inline constexpr std::string_view kClosedChannel = "receiving on a closed channel";
// No window carries the label: kWindowNotFound + label.
inline constexpr std::string_view kWindowNotFound = "窗口不存在：";
// A window with the label exists already: kWindowExists + label.
inline constexpr std::string_view kWindowExists = "窗口已存在：";
// An event to all windows while none exists.
inline constexpr std::string_view kNoWindow = "没有窗口";

// The page-side commands of the shell itself that a page may call (its capability); every other name
// beginning with kShellCommandPrefix answers kCommandNotFound.
inline constexpr std::string_view kShellCommandPrefix = "shell:";
inline constexpr std::string_view kEventListenCommand = "shell:event.listen";
inline constexpr std::string_view kEventUnlistenCommand = "shell:event.unlisten";
inline constexpr std::string_view kBeginDragCommand = "shell:window.beginDrag";

// The argument error of `command`'s `key` (or of the whole argument value when `key` is empty).
std::string invalid_argument_text(std::string_view command, std::string_view key = {});

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};

// A monitor in logical units (physical divided by its scale).
struct MonitorInfo {
  LogicalPosition position;
  LogicalSize size;
  double scale = 1.0;
};

// Decides whether a top-level navigation of a window's page to `url` may go on; false keeps the page.
using NavigationFilter = std::function<bool(std::string_view url)>;

struct WindowSpec {
  std::string label;
  std::string page;  // a path of the embedded front end, e.g. "index.html"
  std::string title;
  LogicalSize size{960, 640};
  LogicalSize min_size{0, 0};
  Rgba background{255, 255, 255, 255};
  bool resizable = true;
  bool center = false;
  std::optional<LogicalPosition> position;
  bool visible = true;
  NavigationFilter navigation_filter;  // empty: every navigation is refused
};

enum class WindowEventKind { Resized, Moved, CloseRequested, Focused };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  std::string label;
  PhysicalSize size;          // Resized
  PhysicalPosition position;  // Moved
  bool focused = false;       // Focused
  // CloseRequested: a handler keeps the window open by calling prevent_close().
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

enum class RunEventKind { ExitRequested, Opened, Reopen };

struct RunEvent {
  RunEventKind kind = RunEventKind::ExitRequested;
  std::vector<std::string> urls;  // Opened
};

// A menu entry: an item with an id, a standard item of the backend (no id), or a separator.
struct MenuItem {
  std::optional<std::string> id;
  std::string text;
  std::optional<std::string> accelerator;  // e.g. "CmdOrCtrl+Shift+D"
  bool enabled = true;
  bool separator = false;
};
struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};
using MenuBar = std::vector<Submenu>;

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

struct TrayIcon {
  std::string id;
  RgbaImage icon;
  bool template_image = false;
  std::optional<std::string> title;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
};

enum class TrayClick { LeftUp, LeftDown, RightUp, Double };

struct FrontmostApplication {
  std::int64_t pid = 0;
  bool this_program = false;
};

// Answers one command exactly once. Copies share one answer: the first answer counts, later ones are dropped,
// and when the last copy is released unanswered the page receives kCommandUnanswered. Any thread may answer.
class Resolver {
 public:
  using Deliver = std::function<void(Result<Json>)>;
  explicit Resolver(Deliver deliver);
  void resolve(Json value) const;
  void reject(std::string text) const;
  void answer(Result<Json> result) const;
  // True once an answer was given (by any copy).
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A command from a page: what the program's invoke handler receives.
struct CommandRequest {
  std::string command;
  Json args;  // always an object
  std::string window;
  Resolver resolver;

  // Readers of arguments: the value, or the argument error of `key`.
  Result<std::string> string_arg(std::string_view key) const;
  Result<bool> bool_arg(std::string_view key) const;
  Result<double> number_arg(std::string_view key) const;
  Result<std::int64_t> integer_arg(std::string_view key) const;
  // Absent or null gives nullopt; present with the wrong type gives the argument error.
  Result<std::optional<std::string>> optional_string_arg(std::string_view key) const;
};

// Takes a command, or leaves it (returns false): a request no handler takes answers kCommandNotFound.
using InvokeHandler = std::function<bool(CommandRequest&)>;
using WindowEventHandler = std::function<void(WindowEvent&)>;
using RunEventHandler = std::function<void(const RunEvent&)>;
using MenuEventHandler = std::function<void(std::string_view id)>;
using TrayClickHandler = std::function<void(TrayClick)>;

class Shell : public EventSink {
 public:
  ~Shell() override = default;

  // ---- the main thread ----
  // True on the thread that runs the shell's loop.
  virtual bool on_main_thread() const = 0;
  // Queues `fn` for the main loop. kClosedChannel once the loop has ended.
  virtual Result<void> post(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread and waits for it: in place when called there (so a call that reads a window
  // never waits for itself), otherwise posted. kClosedChannel when the loop ends before it ran.
  Result<void> run_on_main(std::function<void()> fn);
  // The same for a call that answers a Result: its answer, or kClosedChannel.
  template <class F>
  requires requires(F f) { f().has_value(); }
  std::invoke_result_t<F> run_on_main(F&& fn) {
    std::optional<std::invoke_result_t<F>> out;
    if (Result<void> ran = run_on_main(std::function<void()>([&] { out.emplace(fn()); })); !ran) {
      return std::unexpected(ran.error());
    }
    return std::move(*out);
  }
  // Asks the loop to end with `status` (ExitRequested reaches the run handlers first).
  virtual void exit(int status) = 0;

  // ---- windows (main thread) ----
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  virtual Result<void> minimize(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  virtual Result<bool> is_focused(std::string_view label) const = 0;
  virtual Result<bool> is_minimized(std::string_view label) const = 0;
  virtual Result<bool> is_maximized(std::string_view label) const = 0;
  virtual Result<bool> is_fullscreen(std::string_view label) const = 0;
  virtual Result<PhysicalSize> inner_size(std::string_view label) const = 0;
  virtual Result<PhysicalPosition> outer_position(std::string_view label) const = 0;
  virtual Result<double> scale_factor(std::string_view label) const = 0;
  virtual Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) const = 0;
  virtual Result<std::optional<MonitorInfo>> primary_monitor() const = 0;
  virtual Result<void> set_inner_size(std::string_view label, LogicalSize size) = 0;
  virtual Result<void> center(std::string_view label) = 0;
  // Moves the left edge to `x` and sets the width (logical); top and height are kept.
  virtual Result<void> set_frame(std::string_view label, double x, double width) = 0;
  virtual Result<void> start_drag(std::string_view label) = 0;
  // The badge beside the program's icon; nullopt removes it.
  virtual Result<void> set_badge(std::string_view label, std::optional<std::string> text) = 0;

  // ---- handlers (set before the loop runs; called on the main thread) ----
  virtual void on_window_event(WindowEventHandler handler) = 0;
  virtual void on_run_event(RunEventHandler handler) = 0;
  virtual void on_menu_event(MenuEventHandler handler) = 0;
  virtual void on_tray_click(TrayClickHandler handler) = 0;
  virtual void on_tray_menu_event(MenuEventHandler handler) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // The windows whose pages may listen for events and start a window drag (the application's capability);
  // no page may until it is set.
  virtual void set_capability(const std::vector<std::string>& windows) = 0;

  // ---- menu bar and tray (main thread) ----
  virtual Result<void> set_menu_bar(MenuBar menu) = 0;
  virtual Result<void> set_tray(TrayIcon tray) = 0;
  // Changes the title (nullopt removes it) or the tooltip of the tray icon `id`; kWindowNotFound-like errors
  // are the backend's when no such icon exists.
  virtual Result<void> set_tray_title(std::string_view id, std::optional<std::string> title) = 0;
  virtual Result<void> set_tray_tooltip(std::string_view id, std::string tooltip) = 0;

  // ---- events to pages (any thread; never waits) ----
  // To every window. kNoWindow while none exists.
  Result<void> emit(std::string_view event, const Json& payload) override = 0;
  // To the window `label`. kWindowNotFound + label when it does not exist.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // ---- the system (main thread) ----
  // Whether the pointer's first button is held down now.
  virtual bool pointer_pressed() const = 0;
  virtual FrontmostApplication frontmost_application() const = 0;
  // Asks the system to make this program the active one (it may not take effect).
  virtual Result<void> activate_application() = 0;
};

}  // namespace morvel
