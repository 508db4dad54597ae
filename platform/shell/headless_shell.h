// The headless shell (development builds only): the shell's tests and the program under MORVEL_SHELL=headless
// run on it. Its own main loop; windows are records a test drives as a window manager would; monitors, the
// pointer and the frontmost application are set by the test; any operation can be told to fail; pages are
// test clients that invoke, listen, navigate and fetch through the same paths as a real page.
#pragma once
#if !MORVEL_SHELL_DEV
#error "the headless shell exists only in development builds"
#endif
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "asset_server.h"
#include "control_channel.h"
#include "page_bridge.h"
#include "shell.h"

namespace morvel {

class HeadlessShell;

// The page of a headless window, as a test sees it. Any thread; its calls wait at most the time given.
class HeadlessPage {
 public:
  struct Event {
    std::string event;
    Json payload;
  };

  // Sends a request as the page's script does and waits for its answer (kPageTimeout when none comes).
  Result<Json> invoke(std::string command, Json args, std::chrono::milliseconds wait = kDefaultWait);
  // Sends a raw request text; answers the page's answer message as read, or nullopt when the text was
  // dropped unanswered or no answer came in time.
  std::optional<Json> send(std::string text, std::chrono::milliseconds wait = kDefaultWait);
  // event.listen: the listener id.
  Result<std::uint64_t> listen(std::string_view event);
  Result<void> unlisten(std::string_view event, std::uint64_t id);
  Result<void> begin_drag();
  // The events received by listeners so far, oldest first.
  std::vector<Event> events() const;
  // Waits until at least `count` events arrived; false when the wait ran out.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds wait = kDefaultWait) const;
  // A top-level navigation through the window's filter: whether the page moved. Runs on the main loop.
  bool navigate(std::string_view url);
  // A request for a new window or a download: always refused.
  bool open_window(std::string_view url);
  bool download(std::string_view url);
  // What the page shows: its URL and the answer it loaded.
  std::string url() const;
  AssetResponse document() const;
  // A fetch of the page through the application scheme.
  AssetResponse fetch(std::string_view path) const;

  static constexpr std::chrono::milliseconds kDefaultWait{30000};
  static constexpr std::string_view kPageTimeout = "the page got no answer in time";

 private:
  friend class HeadlessShell;
  HeadlessPage(HeadlessShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  void receive(std::string message);
  void load(std::string url);

  HeadlessShell& shell_;
  std::string label_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Json> answers_;
  std::vector<Event> events_;
  std::string url_;
  AssetResponse document_;
};

class HeadlessShell final : public Shell, public ShellDriver {
 public:
  // `policy`: the pages' policy with its nonce placeholder.
  explicit HeadlessShell(std::string policy);
  ~HeadlessShell() override;

  // Runs the main loop on the calling thread until exit(): `setup` first (an error ends the loop with
  // status 1). Answers the exit status.
  int run(std::function<Result<void>()> setup = {});
  // Starts run() on a thread of its own and waits until the loop runs; join() waits for it to end.
  void start(std::function<Result<void>()> setup = {});
  int join();
  // Runs every call already queued on the main loop (and what they queued in turn, once).
  void settle();
  // The number of calls waiting in the main loop's queue.
  std::size_t queued() const;

  // Makes the operation `op` (the Shell function's name, e.g. "set_inner_size", "post", "emit") fail with
  // `text` until cleared.
  void fail(std::string op, std::string text);
  void clear_failure(std::string_view op);

  // The page of window `label` (nullptr when no such window).
  std::shared_ptr<HeadlessPage> page(std::string_view label);
  // Models as the backend shows them.
  std::optional<TrayIcon> tray() const;
  MenuBar menu_bar() const;
  std::optional<std::string> badge(std::string_view label) const;
  int drags(std::string_view label) const;
  std::optional<int> exit_status() const;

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
  Result<void> set_monitors(std::vector<MonitorInfo> monitors) override;
  Result<void> set_pointer(bool pressed) override;
  Result<void> set_frontmost(std::int64_t pid, bool takes_effect) override;

 private:
  friend class HeadlessPage;
  struct Window {
    WindowSpec spec;
    std::string title;
    double x = 0, y = 0, width = 0, height = 0;  // logical
    LogicalSize min_size;
    bool visible = false, focused = false, minimized = false, maximized = false, fullscreen = false;
    // The frame before maximising or full screen, put back by restore.
    std::optional<std::array<double, 4>> normal_frame;
    int drags = 0;
    std::optional<std::string> badge;
    std::shared_ptr<HeadlessPage> page;
  };

  Result<void> injected(std::string_view op) const;
  Window* find(std::string_view label);
  const Window* find(std::string_view label) const;
  Result<Window*> window_for(std::string_view op, std::string_view label);
  Result<const Window*> window_for(std::string_view op, std::string_view label) const;
  std::optional<MonitorInfo> monitor_of(const Window& window) const;
  double scale_of(const Window& window) const;
  // Queues a window event for the handlers (as a toolkit reports them: after the call that caused them).
  void queue_window_event(WindowEvent event);
  void queue_resized(const Window& window);
  void queue_moved(const Window& window);
  void set_focus(Window& window, bool focused);
  void close_window(std::string_view label);
  void deliver_to_page(std::string_view label, std::string_view event, const Json& payload);
  void run_page_request(std::string label, std::string text, std::function<void(std::string)> deliver);
  bool run_navigation(std::string_view label, std::string_view url);
  void request_exit(int status);

  std::string policy_;
  PageBridge bridge_;
  EventJournal journal_;

  // The loop.
  mutable std::mutex loop_mutex_;
  std::condition_variable loop_wake_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool ended_ = false;
  std::optional<int> exit_status_;
  bool exiting_ = false;  // main thread only
  std::thread::id main_thread_;
  std::thread loop_thread_;
  int loop_status_ = 0;

  // Windows and models; guarded so tests may read them from their own thread.
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<MonitorInfo> monitors_;
  bool pointer_ = false;
  std::int64_t frontmost_pid_;
  bool activation_takes_effect_ = true;
  std::optional<TrayIcon> tray_;
  MenuBar menu_;
  // Lock order: mutex_, then failures_mutex_, then loop_mutex_.
  mutable std::mutex failures_mutex_;
  std::map<std::string, std::string, std::less<>> failures_;

  // Handlers: set before the loop runs, called on the main thread.
  std::vector<WindowEventHandler> window_handlers_;
  std::vector<RunEventHandler> run_handlers_;
  MenuEventHandler menu_handler_;
  TrayClickHandler tray_click_handler_;
  MenuEventHandler tray_menu_handler_;
};

}  // namespace morvel
