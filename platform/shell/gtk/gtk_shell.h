// The toolkit shell: GTK 3 windows holding WebKitGTK web views on the X11 backend, the menu bar above each
// page, the tray over the application-indicator protocol and the launcher badge on the session bus. No
// toolkit header is included here; they stay inside this folder's sources.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asset_server.h"
#include "shell.h"
#if MORVEL_SHELL_DEV
#include "control_channel.h"
#endif

namespace morvel {

// Texts of the toolkit shell.
// The display cannot be opened (no X server, or GDK refused it): kDisplayUnavailable + the display's name.
inline constexpr std::string_view kDisplayUnavailable = "无法打开显示：";
// The page snapshot could not be taken or written: kScreenshotFailed + the reason.
inline constexpr std::string_view kScreenshotFailed = "无法保存窗口截图：";
// No tray icon carries the id (the same text as the headless shell's).
inline constexpr std::string_view kNoTrayIcon = "no tray icon";

struct GtkShellOptions {
  std::string product_name;
  std::string version;
  // The pages' policy with kStyleNoncePlaceholder.
  std::string policy;
  // The answers of the application scheme; serve_asset with `policy` when empty. Tests serve pages of their
  // own through it.
  std::function<AssetResponse(std::string_view path)> assets;
  // The desktop entry the launcher badge names.
  std::string desktop_entry = "morvel-desktop.desktop";
  // Developer extras (the web inspector) in the page's context menu: development builds only.
  bool developer_extras = MORVEL_SHELL_DEV != 0;
};

class GtkShell final : public Shell
#if MORVEL_SHELL_DEV
    ,
                       public ShellDriver
#endif
{
 public:
  // Opens the display on GDK's X11 backend. kDisplayUnavailable + name when there is none.
  static Result<std::unique_ptr<GtkShell>> open(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the main loop on the calling thread (the thread that opened the shell) until exit(): `setup` first
  // (an error ends the loop with status 1). Answers the exit status.
  int run(std::function<Result<void>()> setup = {});

  // Claims the program's one instance on the session bus under `application_id`. True in the first launch,
  // which from then on gets Reopen when another launch asks for it, or Opened with the URLs that launch was
  // given; false in a later launch, after it handed its `urls` (or a plain activation) to the first one, and
  // the later launch then ends. Without a session bus every launch is the first. Before run().
  bool claim_instance(std::string_view application_id, const std::vector<std::string>& urls);
  // Runs `script` in the page of `label` (the main thread); its result is dropped.
  Result<void> run_script(std::string_view label, std::string_view script);
  // The unread count docks show beside the launcher (nullopt hides it); set_badge keeps the model's text.
  Result<void> set_launcher_count(std::optional<std::int64_t> count);

  // ---- Shell ----
  bool on_main_thread() const override;
  Result<void> post(std::function<void()> fn) override;
  void exit(int status) override;
  Result<void> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<void> minimize(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<bool> is_focused(std::string_view label) const override;
  Result<bool> is_minimized(std::string_view label) const override;
  Result<bool> is_maximized(std::string_view label) const override;
  Result<bool> is_fullscreen(std::string_view label) const override;
  Result<PhysicalSize> inner_size(std::string_view label) const override;
  Result<PhysicalPosition> outer_position(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;
  Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) const override;
  Result<std::optional<MonitorInfo>> primary_monitor() const override;
  Result<void> set_inner_size(std::string_view label, LogicalSize size) override;
  Result<void> center(std::string_view label) override;
  Result<void> set_frame(std::string_view label, double x, double width) override;
  Result<void> start_drag(std::string_view label) override;
  Result<void> set_badge(std::string_view label, std::optional<std::string> text) override;
  void on_window_event(WindowEventHandler handler) override;
  void on_run_event(RunEventHandler handler) override;
  void on_menu_event(MenuEventHandler handler) override;
  void on_tray_click(TrayClickHandler handler) override;
  void on_tray_menu_event(MenuEventHandler handler) override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_capability(const std::vector<std::string>& windows) override;
  Result<void> set_menu_bar(MenuBar menu) override;
  Result<void> set_tray(TrayIcon tray) override;
  Result<void> set_tray_title(std::string_view id, std::optional<std::string> title) override;
  Result<void> set_tray_tooltip(std::string_view id, std::string tooltip) override;
  Result<void> emit(std::string_view event, const Json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  bool pointer_pressed() const override;
  FrontmostApplication frontmost_application() const override;
  Result<void> activate_application() override;

#if MORVEL_SHELL_DEV
  // ---- ShellDriver ----
  Json state() override;
  Result<Json> take_events(std::string_view label) override;
  Result<bool> navigate(std::string_view label, std::string_view url) override;
  Result<void> window_action(std::string_view label, const WindowAction& action) override;
  void invoke(std::string_view label, std::string command, Json args, Resolver::Deliver deliver) override;
  Result<void> menu_event(std::string_view id) override;
  Result<void> accelerator(std::string_view keys) override;
  Result<void> tray_click(TrayClick click) override;
  Result<void> tray_menu_event(std::string_view id) override;
  Result<void> run_event(const RunEvent& event) override;
  Result<void> screenshot(std::string_view label, std::string_view path) override;
  void eval_script(std::string_view label, std::string script, Resolver::Deliver deliver) override;
  Result<void> set_monitors(std::vector<MonitorInfo> monitors) override;
  Result<void> set_pointer(bool pressed) override;
  Result<void> set_frontmost(std::int64_t pid, bool takes_effect) override;
#endif

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvel
