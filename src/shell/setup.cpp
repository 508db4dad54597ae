/*
 * Brings the desktop program up over a shell backend and then routes the backend's events to the
 * window, tray, activation and privacy code. register_handlers connects the window and run events,
 * setup_app performs the start-up steps in order, and small builder methods gather this object's
 * state for the free functions that do the work. The callbacks capture `this`, so the DesktopShell
 * must stay alive and in place for as long as the shell can call them.
 */
#include "shell/setup.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <fstream>
#include <sstream>

#include "asset_server.h"
#include "bridge/room_cards.h"
#include "bridge/window_events.h"
#include "channel/transport_registry.h"
#include "control/control_task.h"
#include "control/policy.h"
#include "control/policy_cache.h"
#include "records/records_open.h"
#include "records/session_lock.h"
#include "shell/app_config.h"
#include "shell/native_events.h"
#include "shell/tray.h"
#include "system/hooks.h"
#include "system/recovery.h"
#include "system/services.h"

namespace morvel {
namespace {

constexpr std::string_view kAssetScheme = "asset";

// The URL's scheme, lower-cased; empty when the text has none.
std::string url_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    // The cast is required: isalpha and tolower are undefined for negative values, which the bytes
    // of non-ASCII text can be where char is signed.
    const auto c = static_cast<unsigned char>(url[i]);
    const bool allowed =
        std::isalpha(c) != 0 || (i > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.'));
    if (!allowed) return {};
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

// A file that cannot be opened gives none. An empty file gives an empty text, because inserting
// zero characters marks only the output stream as failed.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

void AsioDelays::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, delay);
  // The callback holds the shared pointer to its own timer. Without it the timer would be
  // destroyed when this function returns, which cancels the wait, and a cancelled wait arrives
  // with an error and does not run `fn`.
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& error) {
    if (!error) fn();
  });
}

// Captures `services` by reference, so neither the returned function nor a request it started may
// outlive them. `done` runs once the helper's reply is in, whether that is a success or an error,
// so the caller can go on after a failed request too.
HelperActivation helper_activation(NativeServices& services, boost::asio::any_io_executor executor) {
  return [&services, executor](Json payload, std::function<void()> done) {
    boost::asio::co_spawn(
        executor,
        [&services, payload = std::move(payload), done]() -> boost::asio::awaitable<void> {
          (void)co_await services.native_request(std::string(kActivateMainCommand), payload);
          done();
        },
        boost::asio::detached);
  };
}

bool is_app_url(std::string_view url) {
  const std::string scheme = url_scheme(url);
  return scheme == kAppScheme || scheme == kAssetScheme;
}

// Fills in the steps that DesktopShell reaches through its options. An empty function there is
// skipped or replaced by a default, except `data_directory`, without which setup_app ends with an
// error.
SetupOptions program_setup_options(std::shared_ptr<Services> native) {
  return SetupOptions{
      .data_directory = application_data_directory,
      .native = std::move(native),
      .tray_png = tray_icon_png(),
      .nudge_route_tasks = [] { nudge_route_tasks(); },
      // The diagnostics window comes with the command dispatcher; until then the menu item does nothing.
      .open_diagnostics_window = []() -> Result<void> { return {}; },
      .run_control_task =
          [](const ShellApp& app, std::filesystem::path cache) {
            // Detached: setup_app goes on at once, and nothing here learns how the task ends.
            boost::asio::co_spawn(app.executor, morvel::run_control_task(app.events, std::move(cache)),
                                  boost::asio::detached);
          },
      // The card art prefetch warms the art cache in the background; start-up never waits for it.
      .prefetch_card_art =
          [](const ShellApp& app) {
            boost::asio::co_spawn(
                app.executor, prefetch_card_art(program_card_art_app(application_data_directory, *app.clock)),
                boost::asio::detached);
          },
      // The room change publisher needs the bridge's handle, which the program sets (app_main).
      .publish_room_changes = [](const ShellApp&) {},
      .now_ms = [] { return morvel::now_ms(); },
      .own_pid = static_cast<std::int64_t>(::getpid()),
      .launch_urls = {},
  };
}

// Keeps a reference to the shell and takes over the other arguments. Nothing is connected or shown
// yet; that is left to register_handlers and setup_app.
DesktopShell::DesktopShell(Shell& shell, ShellApp app, SetupOptions options, std::unique_ptr<Delays> delays)
    : shell_(shell), app_(std::move(app)), options_(std::move(options)), delays_(std::move(delays)) {}

// Refers to this object's one window_state_, so a scheduled save and an immediate one work on the
// same geometry and tracking flag.
WindowStateContext DesktopShell::window_state_context() {
  return WindowStateContext{.shell = shell_,
                            .state = window_state_,
                            .data_directory = options_.data_directory,
                            .delays = *delays_,
                            .label = std::string(kMainWindowLabel)};
}

ActivationContext DesktopShell::activation_context() {
  HelperActivation ask;
  // Without an executor there is nothing to run the request on, so `ask` stays empty.
  if (app_.executor) ask = helper_activation(app_.services, app_.executor);
  return ActivationContext{.shell = shell_,
                           .state = activation_,
                           .delays = *delays_,
                           .clock = *app_.clock,
                           .ask_helper = std::move(ask),
                           .own_pid = options_.own_pid,
                           .label = std::string(kMainWindowLabel)};
}

// Serves both the restore at start-up and each window event sent later, so both work on the same
// session lock.
PrivacyLockApp DesktopShell::privacy_lock_app() {
  return PrivacyLockApp{.lock = app_.session_lock,
                        .data_directory = options_.data_directory,
                        .events = app_.events,
                        .services = app_.services};
}

// Menu and tray events are not connected here but in setup_app, once the menu bar and the tray
// they come from exist.
void DesktopShell::register_handlers() {
  // The one capability: which windows' pages may listen for events and drag their window.
  shell_.set_capability(app_config().capability.windows);
  shell_.on_window_event([this](WindowEvent& event) { on_window_event(event); });
  shell_.on_run_event([this](const RunEvent& event) { on_run_event(event); });
}

// A failing step that returns its error ends the set-up; later steps do not run and earlier ones
// are not undone. The privacy lock is restored before the window is created, so no page loads
// before the lock state is known.
Result<void> DesktopShell::setup_app() {
  // 1. The privacy lock as the marker says (no marker: unlocked; any doubt: locked).
  if (Result<void> restored = restore_privacy_lock(privacy_lock_app()); !restored) return restored;
  // 2-3. The handle slot and the two native hooks.
  if (options_.native) install_native_hooks(options_.native);
  // 4. The main window from the template; only the front end's own pages may load in it.
  const AppConfig& config = app_config();
  // Needs at least one window in the configuration, as front() of an empty list is undefined.
  const WindowTemplate& main = config.windows.front();
  if (Result<void> created = shell_.create_window(main.spec(is_app_url)); !created) return created;
  // 5. The remembered size, within the monitor.
  std::optional<std::string> file;
  // A failure here only leaves `file` empty, and start-up goes on without a remembered size. Step
  // 11 asks for the same directory again, and there a failure does end the set-up.
  if (options_.data_directory) {
    if (Result<std::filesystem::path> directory = options_.data_directory(); directory) {
      file = read_small_file(*directory / kWindowStateFile);
    }
  }
  std::optional<LogicalSize> monitor;
  // The window's own monitor is preferred, then the primary one; with neither, restore_window_size
  // is given no monitor size.
  if (Result<std::optional<MonitorInfo>> current = shell_.current_monitor(main.label); current && *current) {
    monitor = (*current)->size;
  } else if (Result<std::optional<MonitorInfo>> primary = shell_.primary_monitor(); primary && *primary) {
    monitor = (*primary)->size;
  }
  const LogicalSize size =
      restore_window_size(file ? std::optional<std::string_view>(*file) : std::nullopt, monitor);
  (void)shell_.set_inner_size(main.label, size);
  (void)shell_.center(main.label);
  // The size is recorded before tracking is turned on, so the state already holds the restored
  // size by then. A broken lock skips only this record.
  if (auto geometry = window_state_.geometry.lock(kWindowStateBusy); geometry) **geometry = size;
  window_state_.tracking.store(true);
  // 6. The activation policy: a regular program with its window and menu bar, which is all Linux knows.
  // 7. The menu bar.
  if (Result<void> menu = shell_.set_menu_bar(application_menu_bar()); !menu) return menu;
  shell_.on_menu_event([this](std::string_view id) { on_menu_event(id); });
  // 8-9. The tray icon with its menu.
  Result<RgbaImage> icon = decode_tray_icon(options_.tray_png);
  if (!icon) return std::unexpected(icon.error());
  if (Result<void> tray = shell_.set_tray(tray_icon(std::move(*icon))); !tray) return tray;
  shell_.on_tray_click([this](TrayClick click) { on_tray_click(click); });
  shell_.on_tray_menu_event([this](std::string_view id) { on_tray_menu_event(id); });
  // 10. Show the window.
  if (Result<void> shown = shell_.show(main.label); !shown) return shown;
  // 11. The data directory and the cached control document.
  if (!options_.data_directory) return err_text(kCannotReadLockState);
  Result<std::filesystem::path> directory = options_.data_directory();
  if (!directory) return std::unexpected(directory.error());
  std::error_code error;
  // An existing directory is no error for create_directories, so later launches pass here too.
  std::filesystem::create_directories(*directory, error);
  if (error) return err_text("cannot create " + directory->string() + ": " + error.message());
  const std::filesystem::path cache = *directory / kPolicyCacheFile;
  // Comes before the control task is started with the same path, so the cached state is in place
  // first.
  load_policy_cache(cache);
  // 12. The checkpoint hook: brings the permit into the records after each confirmed document.
  set_checkpoint_hook(std::make_shared<CheckpointHook>([app = app_]() -> Result<bool> {
    // The hook works on its own copy of the app, because it is called after this function has
    // returned.
    return sync_checkpoint_with_records(policy_state(), app.state.records);
  }));
  // 13. The application-wide tasks.
  if (options_.run_control_task) options_.run_control_task(app_, cache);
  if (options_.prefetch_card_art) options_.prefetch_card_art(app_);
  if (options_.publish_room_changes) options_.publish_room_changes(app_);
  // The first launch's links, as the system would open them, after the hook.
  if (!options_.launch_urls.empty()) {
    (void)shell_.post([this, urls = options_.launch_urls] {
      // Goes through on_run_event so that the first links are handled just like links opened
      // later.
      on_run_event(RunEvent{RunEventKind::Opened, urls});
    });
  }
  return {};
}

void DesktopShell::on_window_event(WindowEvent& event) {
  // Events of other windows are ignored, so closing one of them is not prevented here.
  if (event.label != kMainWindowLabel) return;
  switch (event.kind) {
    case WindowEventKind::Resized:
      schedule_window_state_save(window_state_context());
      break;
    case WindowEventKind::Moved:
      // A window can also move without the user's hand, for instance when setup_app centres it;
      // only a move with the pointer pressed is told to the front end.
      if (shell_.pointer_pressed()) emit_window_event(kWindowInteractionChannel, Json(nullptr));
      break;
    case WindowEventKind::CloseRequested:
      // Closing only hides: the window comes back from the tray or a second launch.
      event.prevent_close();
      schedule_window_state_save(window_state_context());
      save_window_state_now(window_state_context());
      // Sent explicitly before hiding, so the front end is told even if hiding brings no focus
      // event.
      emit_window_event(kWindowActiveChannel, Json(false));
      (void)shell_.hide(event.label);
      break;
    case WindowEventKind::Focused:
      // Only gaining the focus nudges the route tasks, while both gaining and losing it are
      // announced to the front end.
      if (event.focused && options_.nudge_route_tasks) options_.nudge_route_tasks();
      emit_window_event(kWindowActiveChannel, Json(event.focused));
      break;
  }
}

void DesktopShell::on_run_event(const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::ExitRequested:
      // Saved at once, because a delayed save might not run before the program ends.
      save_window_state_now(window_state_context());
      break;
    case RunEventKind::Opened:
      // Every link is handled before the window comes forward; with an empty list the window is
      // still shown.
      for (const std::string& url : event.urls) open_invitation_link(url);
      show_main_window(true);
      break;
    case RunEventKind::Reopen:
      show_main_window(false);
      break;
  }
}

void DesktopShell::on_menu_event(std::string_view id) {
  if (id == kMenuDiagnostics && options_.open_diagnostics_window) (void)options_.open_diagnostics_window();
}

void DesktopShell::on_tray_click(TrayClick click) {
  // Acts on the release of the left button alone, so pressing and releasing it does not show the
  // window twice.
  if (click == TrayClick::LeftUp) show_main_window(true);
}

void DesktopShell::on_tray_menu_event(std::string_view id) {
  if (id == kTrayOpen) {
    show_main_window(true);
  } else if (id == kTrayQuit) {
    // Unlike closing the window, which only hides it, this asks the shell to exit, with code 0.
    shell_.exit(0);
  }
}

// The morvel:: prefix, here and in the methods below, reaches the free function; the plain name
// would find the member first.
void DesktopShell::update_tray(std::uint64_t unread) { morvel::update_tray(shell_, unread); }

NativeEventHandler DesktopShell::native_event_handler() {
  // The client's reader calls the handler on its own thread, and the actions hold `this`, so the
  // DesktopShell must outlive the reader.
  return morvel::native_event_handler(NativeEventActions{
      .show_main_window = [this](bool retry) { show_main_window(retry); },
      .emit_window_event = [this](std::string_view name,
                                  const Json& payload) { emit_window_event(name, payload); },
      .begin_policy_recheck = [] { morvel::begin_policy_recheck(); },
      .reset_service_recovery = [] { morvel::reset_service_recovery(); },
      .wake_all_room_transports = [] { morvel::wake_all_room_transports(); },
      .request_policy_recheck = [] { morvel::request_policy_recheck(); },
      .events = &app_.events,
  });
}

void DesktopShell::show_main_window(bool retry) { morvel::show_main_window(activation_context(), retry); }

void DesktopShell::emit_window_event(std::string_view name, const Json& payload) {
  // The privacy lock is handed over with every window event, so a conceal sent from
  // native_event_handler takes the same path as the window's own events.
  morvel::emit_window_event(privacy_lock_app(), app_.bridge, app_.events, name, payload);
}

void DesktopShell::open_invitation_link(std::string_view text) {
  // An empty `now_ms` in the options is allowed; the program's own clock is used then.
  morvel::open_invitation_link(app_.events, text, options_.now_ms ? options_.now_ms() : morvel::now_ms());
}

}  // namespace morvel
