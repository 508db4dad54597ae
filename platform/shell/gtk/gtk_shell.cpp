// The toolkit shell's loop, its posted calls and the shell calls that do not touch a window's page.
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "gtk_internal.h"
#include "x11_queries.h"

namespace morvel {

// Runs the main loop and turns calls on the shell into GTK calls on its windows. After open has
// set up GTK, run takes over the calling thread. Any thread may post: tasks queue under loop_mutex
// and one idle source drains them on the loop. Setting exit_status closes the queue and ends the
// drain, and run then drops what is left. Calls for a window resolve its label on the main thread,
// while other threads see only the copied list of labels. Size and position queries answer in
// physical pixels, whereas the setters take logical units.
std::string window_not_found(std::string_view label) {
  std::string text(kWindowNotFound);
  text += label;
  return text;
}

namespace {

// Negative lengths become 0 before the conversion to unsigned, where they would wrap to huge
// values. A width of 800 at scale 2 gives 1600.
std::uint32_t physical(int logical, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(logical, 0) * scale));
}

// Keeps the sign, since a window can lie left of or above the origin: -100 at scale 2 gives -200.
std::int32_t physical_signed(int logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  // GDK gives a monitor's geometry in logical units already.
  return MonitorInfo{{static_cast<double>(area.x), static_cast<double>(area.y)},
                     {static_cast<double>(area.width), static_cast<double>(area.height)},
                     static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
}

// A window that is not realized reports no state bits, so it counts as neither minimized nor
// fullscreen.
GdkWindowState window_state(const ShellWindow& window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window.window);
  return gdk_window == nullptr ? GdkWindowState(0) : gdk_window_get_state(gdk_window);
}

}  // namespace

// The drag hook captures this, so the Impl must stay at one address; the shell holds it by
// unique_ptr. The hook looks the window up at each drag and uses its last recorded button press,
// which the window manager needs to take the drag over.
GtkShell::Impl::Impl(GtkShellOptions o)
    : options(std::move(o)), bridge(PageBridge::Hooks{.begin_drag = [this](std::string_view label) {
        Result<ShellWindow*> window = window_for(label);
        if (!window) return Result<void>(std::unexpected(window.error()));
        gtk_window_begin_move_drag(GTK_WINDOW((*window)->window), static_cast<gint>((*window)->press_button),
                                   static_cast<gint>((*window)->press_x),
                                   static_cast<gint>((*window)->press_y), (*window)->press_time);
        return Result<void>();
      }}) {
  // Without an asset source from the caller, assets are served under the policy, of which the
  // lambda keeps its own copy.
  if (!options.assets) {
    options.assets = [policy = options.policy](std::string_view path) { return serve_asset(path, policy); };
  }
}

// The pointer is borrowed from the map and holds only until that window is erased; null means
// there is no such label.
ShellWindow* GtkShell::Impl::find(std::string_view label) {
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.get();
}

Result<ShellWindow*> GtkShell::Impl::window_for(std::string_view label) {
  ShellWindow* window = find(label);
  if (window == nullptr) return std::unexpected(window_not_found(label));
  return window;
}

// Must follow each change to the window map, since has_window and emit read this copy and not the
// map.
void GtkShell::Impl::sync_labels() {
  std::lock_guard lock(labels_mutex);
  labels.clear();
  for (const auto& [label, window] : windows) labels.push_back(label);
}

Result<void> GtkShell::Impl::post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(loop_mutex);
    // Once an exit status is set or run has ended, the task is refused and destroyed without
    // running, and the caller gets an error.
    if (ended || exit_status) return err_text(kClosedChannel);
    queue.push_back(std::move(fn));
    // Only the first post since the last drain adds an idle source: three posts in a row share one
    // drain.
    schedule = !drain_scheduled;
    drain_scheduled = true;
  }
  if (schedule) {
    // Idle sources normally run below redraws; this priority puts posted tasks level with ordinary
    // events.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  return {};
}

void GtkShell::Impl::drain() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(loop_mutex);
    // The whole queue is taken at once so that tasks run without the lock and may post themselves.
    // With the flag cleared, such a post schedules a further drain instead of extending this one.
    tasks.swap(queue);
    drain_scheduled = false;
  }
  for (std::function<void()>& task : tasks) {
    {
      std::lock_guard lock(loop_mutex);
      // Checked before each task, so an exit requested by one task stops those behind it. They are
      // destroyed unrun when the function returns.
      if (exit_status) break;
    }
    task();
  }
}

void GtkShell::Impl::request_exit(int status) {
  {
    std::lock_guard lock(loop_mutex);
    // The first status wins: once it is set, later requests return without calling the handlers
    // again.
    if (exit_status) return;
  }
  RunEvent event{RunEventKind::ExitRequested, {}};
  for (const RunEventHandler& handler : run_handlers) handler(event);
  {
    std::lock_guard lock(loop_mutex);
    // Set after the handlers have run outside the lock, so a handler can call post or
    // on_main_thread, which take the same mutex.
    exit_status = status;
  }
  if (loop != nullptr) g_main_loop_quit(loop);
}

void GtkShell::Impl::window_event(WindowEvent event) {
  for (const WindowEventHandler& handler : window_handlers) handler(event);
  // The veto is read after the last handler has returned. Only an unprevented close request closes
  // the window; other events are just reported.
  if (event.kind == WindowEventKind::CloseRequested && !event.close_prevented) close_window(event.label);
}

// Widgets are destroyed while their ShellWindow records still exist, because menu actions point
// into those records. The context, application and loop are released after the windows.
GtkShell::Impl::~Impl() {
  for (auto& [label, window] : windows) {
    if (window->window != nullptr) gtk_widget_destroy(window->window);
    if (window->accel_group != nullptr) g_object_unref(window->accel_group);
  }
  windows.clear();
  if (context != nullptr) g_object_unref(context);
  if (application != nullptr) g_object_unref(application);
  if (loop != nullptr) g_main_loop_unref(loop);
}

// ---- the shell ----

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() = default;

Result<std::unique_ptr<GtkShell>> GtkShell::open(GtkShellOptions options) {
  // The side panel reads and sets the window's x, asks the global button state and the frontmost window:
  // none of which a Wayland client may do, so GDK runs on X11 (XWayland on a Wayland desktop).
  gdk_set_allowed_backends("x11");
  // The backend must be chosen before this call, which opens the display. Unlike gtk_init, it
  // returns on failure, so the caller gets an error that names the display.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(std::string(kDisplayUnavailable) + (name == nullptr ? "" : name));
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->main_thread = std::this_thread::get_id();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run(std::function<Result<void>()> setup) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.loop_mutex);
    // The thread that calls run becomes the main thread, whichever one called open.
    impl.main_thread = std::this_thread::get_id();
    impl.running = true;
  }
  if (setup) {
    // A failed setup ends the program with status 1, unless setup had already requested an exit,
    // whose status then stays.
    if (Result<void> ready = setup(); !ready) impl.request_exit(1);
  }
  bool stop;
  {
    std::lock_guard lock(impl.loop_mutex);
    // Quitting a loop that has not started has no effect on a later run, so an exit requested
    // during setup must be caught here or the loop would not end.
    stop = impl.exit_status.has_value();
  }
  if (!stop) g_main_loop_run(impl.loop);
  std::deque<std::function<void()>> dropped;
  int status;
  {
    std::lock_guard lock(impl.loop_mutex);
    // Marked as ended under the same lock that empties the queue, so no task can slip in between
    // and wait for a loop that is gone.
    impl.ended = true;
    impl.running = false;
    dropped.swap(impl.queue);
    status = impl.exit_status.value_or(0);
  }
  // Released outside the lock: a dropped run_on_main call wakes its waiter as it goes.
  dropped.clear();
  return status;
}

namespace {

// Runs in the first instance when a later launch brings no URLs.
void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  RunEvent event{RunEventKind::Reopen, {}};
  for (const RunEventHandler& handler : impl->run_handlers) handler(event);
}

// Runs in the first instance when a later launch hands over URLs; all of them travel in one event.
void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  RunEvent event{RunEventKind::Opened, {}};
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri != nullptr) event.urls.emplace_back(uri);
    g_free(uri);
  }
  for (const RunEventHandler& handler : impl->run_handlers) handler(event);
}

}  // namespace

// True means this process should carry on; false means another instance holds the id and has been
// told of this launch. When no claim is possible, the answer is also true, so the program still
// starts.
bool GtkShell::claim_instance(std::string_view application_id, const std::vector<std::string>& urls) {
  Impl& impl = *impl_;
  if (impl.application != nullptr) return true;
  std::string id(application_id);
  // An id GLib does not accept cannot be claimed, so the program runs without the one-instance
  // check.
  if (!g_application_id_is_valid(id.c_str())) return true;
  GApplication* application = g_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    // No session bus: nothing to meet another launch on.
    if (error != nullptr) g_error_free(error);
    g_object_unref(application);
    return true;
  }
  if (!g_application_get_is_remote(application)) {
    // The signals carry a pointer to Impl, and Impl releases the application in its destructor.
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &impl);
    g_signal_connect(application, "open", G_CALLBACK(on_open), &impl);
    impl.application = application;
    return true;
  }
  if (urls.empty()) {
    g_application_activate(application);
  } else {
    std::vector<GFile*> files;
    for (const std::string& url : urls) files.push_back(g_file_new_for_uri(url.c_str()));
    g_application_open(application, files.data(), static_cast<gint>(files.size()), "");
    for (GFile* file : files) g_object_unref(file);
  }
  if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
    // Messages leave the bus connection asynchronously, so they are flushed here: a caller that
    // exits on false could otherwise end before they are sent.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(application);
  return false;
}

// False before run has started and after it has ended, even on the thread that runs it.
bool GtkShell::on_main_thread() const {
  std::lock_guard lock(impl_->loop_mutex);
  return impl_->running && impl_->main_thread == std::this_thread::get_id();
}

Result<void> GtkShell::post(std::function<void()> fn) { return impl_->post(std::move(fn)); }

void GtkShell::exit(int status) {
  // On the main thread the exit takes effect before this returns. Elsewhere it is queued, and a
  // refused post can be ignored because it means the shell is already ending.
  if (on_main_thread()) {
    impl_->request_exit(status);
    return;
  }
  (void)impl_->post([this, status] { impl_->request_exit(status); });
}

// Reads the copied labels under their own mutex, so it can be called from any thread, unlike the
// lookups in the window map.
bool GtkShell::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->labels_mutex);
  return std::ranges::find(impl_->labels, label) != impl_->labels.end();
}

Result<void> GtkShell::show(std::string_view label) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  gtk_widget_show((*window)->window);
  return {};
}

Result<void> GtkShell::hide(std::string_view label) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  gtk_widget_hide((*window)->window);
  return {};
}

Result<void> GtkShell::focus(std::string_view label) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  x11_present(GTK_WINDOW((*window)->window));
  return {};
}

Result<void> GtkShell::minimize(std::string_view label) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  gtk_window_iconify(GTK_WINDOW((*window)->window));
  return {};
}

Result<void> GtkShell::unminimize(std::string_view label) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  gtk_window_deiconify(GTK_WINDOW((*window)->window));
  return {};
}

Result<bool> GtkShell::is_visible(std::string_view label) const {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  return gtk_widget_get_visible((*window)->window) != FALSE;
}

Result<bool> GtkShell::is_focused(std::string_view label) const {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  return (*window)->focused;
}

Result<bool> GtkShell::is_minimized(std::string_view label) const {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  return (window_state(**window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> GtkShell::is_maximized(std::string_view label) const {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  return gtk_window_is_maximized(GTK_WINDOW((*window)->window)) != FALSE;
}

Result<bool> GtkShell::is_fullscreen(std::string_view label) const {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  return (window_state(**window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Result<PhysicalSize> GtkShell::inner_size(std::string_view label) const {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW((*window)->window), &width, &height);
  // GTK reports logical units, so 400 by 300 at scale 2 becomes 800 by 600.
  double scale = gtk_widget_get_scale_factor((*window)->window);
  return PhysicalSize{physical(width, scale), physical(height, scale)};
}

Result<PhysicalPosition> GtkShell::outer_position(std::string_view label) const {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  double scale = gtk_widget_get_scale_factor((*window)->window);
  GdkWindow* gdk_window = gtk_widget_get_window((*window)->window);
  // Before the window is realized there is no frame to measure, so GTK's own idea of the position
  // is used.
  if (gdk_window == nullptr) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW((*window)->window), &x, &y);
    return PhysicalPosition{physical_signed(x, scale), physical_signed(y, scale)};
  }
  // The frame's corner as the window manager placed it.
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  return PhysicalPosition{physical_signed(frame.x, scale), physical_signed(frame.y, scale)};
}

Result<double> GtkShell::scale_factor(std::string_view label) const {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  return static_cast<double>(gtk_widget_get_scale_factor((*window)->window));
}

Result<std::optional<MonitorInfo>> GtkShell::current_monitor(std::string_view label) const {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  GdkWindow* gdk_window = gtk_widget_get_window((*window)->window);
  // An empty optional is a success: the window exists but is not on a monitor yet.
  if (gdk_window == nullptr) return std::optional<MonitorInfo>();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk_window);
  if (monitor == nullptr) return std::optional<MonitorInfo>();
  return std::optional<MonitorInfo>(monitor_info(monitor));
}

Result<std::optional<MonitorInfo>> GtkShell::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display without a primary output (a bare X server) counts its first monitor as the primary one.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::optional<MonitorInfo>();
  return std::optional<MonitorInfo>(monitor_info(monitor));
}

Result<void> GtkShell::set_inner_size(std::string_view label, LogicalSize size) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  const WindowSpec& spec = (*window)->spec;
  // The window's minimum applies first, then a floor of 1, because GTK refuses a size of 0. With a
  // minimum of 320, a request for 200 gives 320; with a minimum of 0, a request for 0.3 rounds to
  // 0 and gives 1.
  int width = static_cast<int>(std::lround(std::max(size.width, spec.min_size.width)));
  int height = static_cast<int>(std::lround(std::max(size.height, spec.min_size.height)));
  gtk_window_resize(GTK_WINDOW((*window)->window), std::max(width, 1), std::max(height, 1));
  return {};
}

Result<void> GtkShell::center(std::string_view label) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  Result<std::optional<MonitorInfo>> monitor = current_monitor(label);
  // Falls back to the primary monitor. If there is none either, the window stays where it is and
  // the call still succeeds.
  if (!monitor || !*monitor) monitor = primary_monitor();
  if (!monitor || !*monitor) return {};
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW((*window)->window), &width, &height);
  const MonitorInfo& area = **monitor;
  // Half of the free space goes on each side. An 800 wide window on a 1920 wide monitor that
  // starts at x 1920 goes to 1920 + 1120 / 2 = 2480. A window wider than the monitor starts left
  // of its edge.
  gtk_window_move(GTK_WINDOW((*window)->window),
                  static_cast<int>(std::lround(area.position.x + (area.size.width - width) / 2)),
                  static_cast<int>(std::lround(area.position.y + (area.size.height - height) / 2)));
  return {};
}

Result<void> GtkShell::set_frame(std::string_view label, double x, double width) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  GtkWindow* top = GTK_WINDOW((*window)->window);
  int old_x = 0, y = 0, old_width = 0, height = 0;
  // Only x and the width change, so the current y and height are read back and sent again as they
  // are.
  gtk_window_get_position(top, &old_x, &y);
  gtk_window_get_size(top, &old_width, &height);
  int new_width = static_cast<int>(std::lround(std::max(width, (*window)->spec.min_size.width)));
  // GTK sends the move and the resize to the window manager as one configure request.
  gtk_window_move(top, static_cast<int>(std::lround(x)), y);
  gtk_window_resize(top, std::max(new_width, 1), height);
  return {};
}

Result<void> GtkShell::start_drag(std::string_view label) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  ShellWindow& w = **window;
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(w.press_button),
                             static_cast<gint>(w.press_x), static_cast<gint>(w.press_y), w.press_time);
  return {};
}

Result<void> GtkShell::set_badge(std::string_view label, std::optional<std::string> text) {
  if (Result<ShellWindow*> window = impl_->window_for(label); !window) return std::unexpected(window.error());
  // No text takes the count off the launcher, which differs from showing 0.
  if (!text) {
    impl_->send_launcher_entry(std::nullopt);
    return {};
  }
  // Docks show a number: the text itself when it is one, else the exact count given last ("99+" → 150).
  std::int64_t count = 0;
  // Allowing digits only, and at most 15 of them, keeps std::stoll within range, so it cannot
  // throw.
  bool number = !text->empty() && text->size() < 16 &&
                std::ranges::all_of(*text, [](char c) { return c >= '0' && c <= '9'; });
  if (number) {
    count = std::stoll(*text);
  } else if (impl_->launcher_count) {
    count = *impl_->launcher_count;
  } else {
    // Reads the leading digits when no count was stored: "99+" gives 99, and text without any
    // gives 0.
    count = std::strtoll(text->c_str(), nullptr, 10);
  }
  impl_->send_launcher_entry(count);
  return {};
}

Result<void> GtkShell::set_launcher_count(std::optional<std::int64_t> count) {
  // Only stores the number; the launcher changes at the next set_badge, so this must be called
  // before it.
  impl_->launcher_count = count;
  return {};
}

void GtkShell::on_window_event(WindowEventHandler handler) {
  // Window and run handlers add up and are called in the order they were added. The menu, tray
  // click and tray menu setters below keep a single handler, which a new one replaces.
  impl_->window_handlers.push_back(std::move(handler));
}
void GtkShell::on_run_event(RunEventHandler handler) { impl_->run_handlers.push_back(std::move(handler)); }
void GtkShell::on_menu_event(MenuEventHandler handler) { impl_->menu_handler = std::move(handler); }
void GtkShell::on_tray_click(TrayClickHandler handler) { impl_->tray_click_handler = std::move(handler); }
void GtkShell::on_tray_menu_event(MenuEventHandler handler) { impl_->tray_menu_handler = std::move(handler); }
void GtkShell::set_invoke_handler(InvokeHandler handler) {
  impl_->bridge.set_invoke_handler(std::move(handler));
}
void GtkShell::set_capability(const std::vector<std::string>& windows) {
  impl_->bridge.set_capability(windows);
}

Result<void> GtkShell::set_menu_bar(MenuBar menu) {
  // The model is stored before the rebuild because build_menu_bar reads it from Impl.
  impl_->menu = std::move(menu);
  for (auto& [label, window] : impl_->windows) impl_->build_menu_bar(*window);
  return {};
}

Result<void> GtkShell::set_tray(TrayIcon tray) { return impl_->apply_tray(std::move(tray)); }

Result<void> GtkShell::set_tray_title(std::string_view id, std::optional<std::string> title) {
  return impl_->tray_title(id, std::move(title));
}

Result<void> GtkShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  return impl_->tray_tooltip(id, std::move(tooltip));
}

Result<void> GtkShell::emit(std::string_view event, const Json& payload) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(impl_->labels_mutex);
    // The receivers are fixed at the time of the call, so a window opened before delivery does not
    // get the event. Copying them lets the lock go before post takes its own.
    labels = impl_->labels;
  }
  if (labels.empty()) return err_text(kNoWindow);
  // Success means that the delivery was queued. The task holds copies of the labels, name and
  // payload, since the caller's may be gone when it runs.
  return impl_->post([impl = impl_.get(), labels = std::move(labels), event = std::string(event), payload] {
    for (const std::string& label : labels) impl->deliver_to_page(label, event, payload);
  });
}

Result<void> GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  // Carries the label and not a window pointer, because the window may close before the task runs.
  return impl_->post([impl = impl_.get(), label = std::string(label), event = std::string(event), payload] {
    impl->deliver_to_page(label, event, payload);
  });
}

bool GtkShell::pointer_pressed() const { return x11_pointer_first_button(); }

FrontmostApplication GtkShell::frontmost_application() const {
  std::int64_t pid = x11_active_window_pid();
  // A pid of 0 stands for no known active window and is not matched against this process.
  return {pid, pid != 0 && pid == ::getpid()};
}

Result<void> GtkShell::activate_application() {
  for (auto& [label, window] : impl_->windows) {
    // Presents only the first visible window in label order; with none visible, nothing happens
    // and the call succeeds.
    if (gtk_widget_get_visible(window->window)) {
      x11_present(GTK_WINDOW(window->window));
      return {};
    }
  }
  return {};
}

}  // namespace morvel
