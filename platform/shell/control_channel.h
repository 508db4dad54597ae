// The shell's control channel (development builds only): a same-user Unix socket that answers JSON lines
// {"id", "op", ...} with {"id", "ok": value} or {"id", "error": text}, so a check from outside can read the
// windows, drive them as a window manager would, invoke commands as a page does and read the events pages
// got. Ops: state; invoke {window, command, args} -> {"ok"} | {"error"} as the page receives it; events
// {window}; navigate {window, url}; asset {path}; window {label, action, x?, y?, width?, height?}; menu
// {item} (the item's id: "id" is the request's own); accelerator {keys}; tray {click} | {menu}; run-event
// {kind, urls?}; screenshot {window, path}; eval {window, script} -> the script's value run as an async
// function body in the page (toolkit shell only); quit; headless only: monitors {list}, pointer {pressed},
// frontmost {pid, takesEffect}; and the ops the program adds (update-tray {unread}).
#pragma once
#if !MORVEL_SHELL_DEV
#error "the control channel exists only in development builds"
#endif
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell.h"

namespace morvel {

// The environment variable that names the channel's socket path.
inline constexpr std::string_view kShellControlVariable = "MORVEL_SHELL_CONTROL";

// Texts of the channel (for the developer reading a check's output).
inline constexpr std::string_view kControlInvalidLine = "the line is not a JSON object";
inline constexpr std::string_view kControlLineTooLong = "the line is longer than 1 MiB";
inline constexpr std::string_view kControlUnknownOp = "unknown op: ";
inline constexpr std::string_view kControlBadField = "missing or invalid field: ";
inline constexpr std::string_view kControlOtherUser = "connection refused: another user";
inline constexpr std::string_view kControlHeadlessOnly = "this op needs the headless shell";
inline constexpr std::string_view kControlToolkitOnly = "this op needs the toolkit shell";
inline constexpr std::string_view kControlInvokeTimeout = "the command did not answer within 60 s";
inline constexpr std::string_view kControlEvalTimeout = "the script did not finish within 10 s";
inline constexpr std::string_view kControlNoMenuItem = "no menu item: ";
inline constexpr std::string_view kControlNoAccelerator = "no menu item with accelerator: ";
inline constexpr std::string_view kControlNoTray = "no tray icon";

// A window manager's action on a window (logical units).
struct WindowAction {
  std::string action;  // close, focus, blur, minimize, restore, maximize, fullscreen, move, resize
  std::optional<double> x, y, width, height;
};

// What a backend offers the channel beyond `Shell`. Called on the main thread.
class ShellDriver {
 public:
  virtual ~ShellDriver() = default;
  // {"windows": [...], "tray": {...} | null, "menu": [...], "exitStatus": int | null}.
  virtual Json state() = 0;
  // The events emitted to `label` since the last call, oldest first: [{"event", "payload"}].
  virtual Result<Json> take_events(std::string_view label) = 0;
  // Runs a top-level navigation of the page of `label` through the window's filter: whether it went on.
  virtual Result<bool> navigate(std::string_view label, std::string_view url) = 0;
  virtual Result<void> window_action(std::string_view label, const WindowAction& action) = 0;
  // Sends a command as the page of `label` would; `deliver` gets what the page would receive.
  virtual void invoke(std::string_view label, std::string command, Json args, Resolver::Deliver deliver) = 0;
  virtual Result<void> menu_event(std::string_view id) = 0;
  virtual Result<void> accelerator(std::string_view keys) = 0;
  virtual Result<void> tray_click(TrayClick click) = 0;
  virtual Result<void> tray_menu_event(std::string_view id) = 0;
  virtual Result<void> run_event(const RunEvent& event) = 0;
  virtual Result<void> screenshot(std::string_view label, std::string_view path) = 0;
  // Runs `script` as the body of an async function in the page of `label`; `deliver` gets its value as JSON
  // (undefined is null) or the message it threw. Only a shell with a real page engine can; the others answer
  // kControlToolkitOnly.
  virtual void eval_script(std::string_view label, std::string script, Resolver::Deliver deliver) {
    (void)label;
    (void)script;
    deliver(std::unexpected(std::string(kControlToolkitOnly)));
  }
  // Headless only (others answer kControlHeadlessOnly).
  virtual Result<void> set_monitors(std::vector<MonitorInfo> monitors) = 0;
  virtual Result<void> set_pointer(bool pressed) = 0;
  virtual Result<void> set_frontmost(std::int64_t pid, bool takes_effect) = 0;
};

// The events a window received, the last kEventJournalLimit of each window kept. Any thread.
class EventJournal {
 public:
  static constexpr std::size_t kEventJournalLimit = 1000;
  void record(std::string_view label, std::string_view event, const Json& payload);
  // The window's events since the last call ([{"event", "payload"}]), and forgets them.
  Json take(std::string_view label);
  void forget(std::string_view label);

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<Json>, std::less<>> events_;
};

// An op the program adds (e.g. "update-tray"): gets the request object, answers the value. Runs on the
// channel's thread.
using ControlOp = std::function<Result<Json>(const Json& request)>;

struct ControlChannelOptions {
  std::string path;
  std::string policy;  // the pages' policy, for the "asset" op
  std::map<std::string, ControlOp, std::less<>> extra_ops;
  // The user whose connections are answered; the effective user of the process when absent.
  std::optional<uid_t> peer_uid;
};

class ControlChannel {
 public:
  // Creates the socket (mode 0600; its directory is created 0700 when missing and must otherwise be the
  // user's own with no access for others) and starts answering on a thread of its own. `shell` and `driver`
  // must outlive the channel.
  static Result<std::unique_ptr<ControlChannel>> open(Shell& shell, ShellDriver& driver,
                                                      ControlChannelOptions options);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Answers one request line (without its newline): the response line. Public for tests of the ops.
  std::string answer_line(std::string_view line);

  struct Impl;

 private:
  explicit ControlChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The tray and the menu bar as the "state" op shows them, alike in every backend.
Json tray_state(const std::optional<TrayIcon>& tray);
Json menu_state(const MenuBar& menu);

// The socket path from kShellControlVariable, or nullopt when it is unset or empty.
std::optional<std::string> control_channel_path_from_environment();

}  // namespace morvel
