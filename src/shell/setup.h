// The program's set-up hook, run once when the shell's loop has started: the privacy lock as remembered, the
// native hooks, the main window at its remembered size, the menu bar, the tray, the cached control document
// and the application-wide tasks; and the handlers it and the program's builder register: window and run
// events of the main window, the menu and tray callbacks, the main window's navigation filter, and the
// answers to the native services helper's events.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/result.h"
#include "shell.h"
#include "shell/activation.h"
#include "shell/app_state.h"
#include "shell/window_state.h"
#include "system/native_services.h"

namespace morvel {

class Services;         // system/native_services.h
struct PrivacyLockApp;  // records/session_lock.h

// Delays on `executor`'s steady timers (the program's timers for the window-size save and activation).
class AsioDelays final : public Delays {
 public:
  explicit AsioDelays(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  boost::asio::any_io_executor executor_;
};

// The helper's "activate-main" request through `services` on `executor`.
HelperActivation helper_activation(NativeServices& services, boost::asio::any_io_executor executor);

// Whether a top-level navigation may load: only the shell's own scheme (the embedded front end) and "asset".
// The shell serves nothing over HTTP, so no host name passes.
bool is_app_url(std::string_view url);

// What the hook needs besides the application handle. The defaults are the program's; tests replace the
// tasks, the spies and the timers.
struct SetupOptions {
  std::function<Result<std::filesystem::path>()> data_directory;
  // The helper's client for the native hooks; none leaves the hooks empty.
  std::shared_ptr<Services> native;
  std::span<const std::uint8_t> tray_png;
  std::function<void()> nudge_route_tasks;
  std::function<Result<void>()> open_diagnostics_window;
  // Step 13's three tasks, started in this order and detached.
  std::function<void(const ShellApp&, std::filesystem::path control_cache)> run_control_task;
  std::function<void(const ShellApp&)> prefetch_card_art;
  std::function<void(const ShellApp&)> publish_room_changes;
  // The time invitation links are decoded at.
  std::function<std::uint64_t()> now_ms;
  std::int64_t own_pid = 0;
  // The links given on the first launch's command line: handed to on_run_event as one Opened event once the
  // hook has run (links opened while the program runs arrive as a second launch instead).
  std::vector<std::string> launch_urls;
};

// The program's options: the application data directory, the compiled-in tray icon, the real nudge and
// control task, the diagnostics window (not built yet: a stub), the card art prefetch, an empty placeholder
// for the room state task (the program puts the task in once it has the bridge's handle), this process's
// id.
SetupOptions program_setup_options(std::shared_ptr<Services> native);

// The shell side of the program: owns the window and activation states and the timers; lives as long as the
// shell's loop.
class DesktopShell {
 public:
  DesktopShell(Shell& shell, ShellApp app, SetupOptions options, std::unique_ptr<Delays> delays);
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // The builder's part, before the loop runs: the capability and the window and run event handlers.
  void register_handlers();
  // The set-up hook (on the main thread).
  Result<void> setup_app();

  void on_window_event(WindowEvent& event);
  void on_run_event(const RunEvent& event);
  void on_menu_event(std::string_view id);
  void on_tray_click(TrayClick click);
  void on_tray_menu_event(std::string_view id);
  // The unread count in the tray and the badge (any thread).
  void update_tray(std::uint64_t unread);
  // The handler for the services client's reader.
  NativeEventHandler native_event_handler();

  void show_main_window(bool retry);
  void emit_window_event(std::string_view name, const Json& payload);
  void open_invitation_link(std::string_view text);

  WindowState& window_state() { return window_state_; }
  ActivationState& activation_state() { return activation_; }
  WindowStateContext window_state_context();
  ActivationContext activation_context();
  PrivacyLockApp privacy_lock_app();

 private:
  Shell& shell_;
  ShellApp app_;
  SetupOptions options_;
  std::unique_ptr<Delays> delays_;
  WindowState window_state_;
  ActivationState activation_;
};

}  // namespace morvel
