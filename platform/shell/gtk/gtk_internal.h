// The toolkit shell's state, shared by this folder's sources only: the one place besides them where GTK and
// WebKit headers are included. Everything here runs on the main thread unless a member says otherwise.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtk_shell.h"
#include "page_bridge.h"

namespace morvel {

struct ShellWindow {
  GtkShell::Impl* impl = nullptr;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* accel_group = nullptr;
  WebKitWebView* view = nullptr;
  // The last geometry the window manager reported (logical), to tell a resize from a move.
  std::optional<std::array<int, 4>> geometry;
  bool focused = false;
  // The shell's own load of the window's page, let through the navigation filter once.
  std::optional<std::string> own_load;
  // Counts the documents the view committed: an answer goes only to the document that asked.
  std::uint64_t generation = 0;
  // The last button press on the web view, where a window drag starts.
  guint press_button = 1;
  double press_x = 0, press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
};

struct TrayState;
// Releases the tray (gtk_tray.cpp), so only that source needs the indicator's header.
struct TrayDeleter {
  void operator()(TrayState* tray) const;
};

struct GtkShell::Impl {
  explicit Impl(GtkShellOptions o);
  ~Impl();

  GtkShellOptions options;
  PageBridge bridge;
#if MORVEL_SHELL_DEV
  EventJournal journal;
#endif
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;  // per window; this one is unused until a window exists

  // The loop. Guarded by loop_mutex: any thread posts.
  mutable std::mutex loop_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  bool running = false;
  bool ended = false;
  std::optional<int> exit_status;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  GApplication* application = nullptr;  // the one-instance claim

  // Windows: the main thread only (has_window from another thread reads `labels`).
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
  mutable std::mutex labels_mutex;
  std::vector<std::string> labels;

  MenuBar menu;
  std::unique_ptr<TrayState, TrayDeleter> tray;
  std::optional<std::int64_t> launcher_count;

  std::vector<WindowEventHandler> window_handlers;
  std::vector<RunEventHandler> run_handlers;
  MenuEventHandler menu_handler;
  TrayClickHandler tray_click_handler;
  MenuEventHandler tray_menu_handler;

  ShellWindow* find(std::string_view label);
  Result<ShellWindow*> window_for(std::string_view label);
  void sync_labels();
  Result<void> post(std::function<void()> fn);
  void drain();
  void request_exit(int status);
  void deliver_to_page(std::string_view label, std::string_view event, const Json& payload);
  void evaluate(ShellWindow& window, const std::string& script);
  void close_window(std::string_view label);
  void window_event(WindowEvent event);

  // gtk_menu.cpp
  void build_menu_bar(ShellWindow& window);
  void menu_activated(const std::string& id);
  void standard_activated(ShellWindow& window, std::string_view role);
  void send_delete(ShellWindow& window);
  // gtk_tray.cpp
  Result<void> apply_tray(TrayIcon icon);
  Result<void> tray_title(std::string_view id, std::optional<std::string> title);
  Result<void> tray_tooltip(std::string_view id, std::string tooltip);
  std::optional<TrayIcon> tray_model() const;
  void send_launcher_entry(std::optional<std::int64_t> count);
};

std::string window_not_found(std::string_view label);

}  // namespace morvel
