// The program's side of the front-end bridge: `ProgramBridgeShell`, the shell operations the bridge reaches,
// over the shell's own functions (room tasks, notifications, the message sound, boot) and the window
// operations the program's set-up hands in; and the shell command `legacy`, which reads the channel and its
// arguments and answers what the channel router answers.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "shell.h"
#include "shell/app_state.h"

namespace morvel {

inline constexpr std::string_view kLegacyCommand = "legacy";
// The toolkit refused to start moving the main window.
inline constexpr std::string_view kWindowNotMovable = "无法移动窗口";
// An operation of the window set-up that the program did not hand in (a build without that part).
inline constexpr std::string_view kShellOperationMissing = "窗口功能不可用";

// The window and system operations that live with the program's set-up (tray, main window, diagnostics,
// opening addresses and files). Each may be left empty: the operation then does nothing, or answers
// "窗口功能不可用" where it answers at all.
struct WindowOperations {
  std::function<void(std::uint64_t unread)> update_tray;
  std::function<void()> show_main_window;
  std::function<Result<void>()> open_diagnostics_window;
  std::function<Result<void>()> copy_diagnostics;
  // The main window's drag; success also without a main window.
  std::function<Result<void>()> start_window_drag;
  std::function<Result<bool>(std::string_view url)> open_address;
  std::function<Result<bool>(const std::filesystem::path& path)> reveal_file;
};

class ProgramBridgeShell final : public BridgeShell {
 public:
  ProgramBridgeShell(ShellApp app, WindowOperations window)
      : app_(std::move(app)), window_(std::move(window)) {}

  Result<void> start_room_tasks(std::string_view room) override;
  void stop_room_tasks(std::string_view room) override;
  void clear_settled_notifications(std::string_view room) override;
  void clear_message_notification(std::optional<std::string> room,
                                  std::optional<std::string> message) override;
  void start_notify_message_task(std::string room, std::string message) override;
  std::optional<std::int64_t> notification_cursor(std::string_view room) override;
  void set_notification_cursor(std::string_view room, std::int64_t arrival) override;
  void update_tray(std::uint64_t unread) override;
  void show_main_window() override;
  boost::asio::awaitable<Result<Json>> boot_session() override;
  Result<Json> sound_state() override;
  Result<Json> set_sound_enabled(bool on) override;
  boost::asio::awaitable<Result<Json>> play_message_sound() override;
  boost::asio::awaitable<Result<Json>> notification_status() override;
  Result<void> open_diagnostics_window() override;
  Result<void> copy_diagnostics() override;
  Result<void> start_window_drag() override;
  Result<bool> open_address(std::string_view url) override;
  Result<bool> reveal_file(const std::filesystem::path& path) override;

 private:
  ShellApp app_;
  WindowOperations window_;
};

// Takes the command `legacy` ({"channel": text, "args": array}) and answers it, once the channel router has
// answered, through the request's resolver; leaves every other command (false). A missing or non-text
// `channel`, or an `args` that is not an array, answers the shell's argument error at once. The request runs
// on `app.executor`; `app` is copied into it.
bool take_legacy_command(CommandRequest& request, const BridgeApp& app);

}  // namespace morvel
