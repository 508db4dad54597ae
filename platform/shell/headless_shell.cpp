// The headless shell: a main loop of its own, windows as records, pages as test clients.
#include "headless_shell.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "morvel/crypto.h"

namespace morvel {

namespace {

// Keeps windows as records under mutex_ and runs one task queue under loop_mutex_ as its main
// loop. A page request goes from HeadlessPage::send through post to the loop and the bridge, and
// returns through receive, which wakes the waiting caller. Window changes queue their events, so
// handlers run later on the loop without mutex_ held and may call the shell again. Failures set
// with fail are looked up by operation name. Where locks nest, mutex_ is taken first and
// loop_mutex_ or failures_mutex_ inside it; the reverse order could deadlock.
constexpr std::string_view kPageOrigin = "morvel-app://localhost/";

std::string window_not_found(std::string_view label) {
  std::string text(kWindowNotFound);
  text += label;
  return text;
}

// The left and top edges belong to the monitor, the right and bottom ones do not. On a monitor
// 1920 wide at 0, x = 1919.5 is inside and 1920 is outside, so neighbouring monitors never both
// claim a point.
bool contains(const MonitorInfo& monitor, double x, double y) {
  return x >= monitor.position.x && y >= monitor.position.y && x < monitor.position.x + monitor.size.width &&
         y < monitor.position.y + monitor.size.height;
}

// Rounds halves away from zero: 333 at a scale of 1.5 is 499.5 and becomes 500.
std::int32_t physical(double logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

WindowEvent window_event(WindowEventKind kind, std::string_view label) {
  WindowEvent event;
  event.kind = kind;
  event.label = label;
  return event;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// ---- the page ----

Result<Json> HeadlessPage::invoke(std::string command, Json args, std::chrono::milliseconds wait) {
  std::uint64_t id;
  {
    // The id is drawn under the lock so that calls from several threads get different ids and each
    // finds its own answer.
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  Json request = Json::object();
  request["id"] = id;
  request["command"] = std::move(command);
  request["args"] = std::move(args);
  std::optional<Json> answer = send(compact(request), wait);
  // Every way in which send comes back empty ends here, so a closed window or a refused post reads
  // as a timeout too.
  if (!answer) return err_text(kPageTimeout);
  if (const Json* error = get_member(*answer, "error"); error != nullptr) {
    return std::unexpected(error->get<std::string>());
  }
  // An answer that has neither member gives null, because indexing a missing key creates a null
  // value.
  return (*answer)["ok"];
}

// Posts the text as it is, even when it is not valid JSON, so malformed requests reach the bridge.
// Without a usable id there is no answer to wait for, and nullopt is returned at once. Calling
// this on the loop's own thread would only run out the wait, because the request sits in the queue
// behind the caller.
std::optional<Json> HeadlessPage::send(std::string text, std::chrono::milliseconds wait) {
  std::optional<std::uint64_t> id;
  if (std::optional<Json> request = parse_json(text); request && request->is_object()) {
    if (const Json* value = get_member(*request, "id"); value != nullptr) id = safe_unsigned(*value);
  }
  // The queued task and the answer callback hold weak pointers, so a window closed in the meantime
  // lets its page go. The task touches this and label_ only after lock() has succeeded.
  std::weak_ptr<HeadlessPage> self = shell_.page(label_);
  if (self.expired()) return std::nullopt;
  Result<void> posted = shell_.post([this, self, text = std::move(text)] {
    if (std::shared_ptr<HeadlessPage> page = self.lock()) {
      shell_.run_page_request(label_, text, [self](std::string message) {
        if (std::shared_ptr<HeadlessPage> page = self.lock()) page->receive(std::move(message));
      });
    }
  });
  if (!posted || !id) return std::nullopt;
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an answer that arrived between the post and this
  // line is not missed.
  if (!changed_.wait_for(lock, wait, [&] { return answers_.contains(*id); })) return std::nullopt;
  Json answer = std::move(answers_[*id]);
  // Removed once taken, so answers_ does not keep what the caller already has.
  answers_.erase(*id);
  return answer;
}

Result<std::uint64_t> HeadlessPage::listen(std::string_view event) {
  Json args = Json::object();
  args["event"] = event;
  Result<Json> id = invoke(std::string(kEventListenCommand), std::move(args));
  if (!id) return std::unexpected(id.error());
  // This is the id the bridge gave the listener; unlisten needs it together with the same event
  // name.
  return id->get<std::uint64_t>();
}

Result<void> HeadlessPage::unlisten(std::string_view event, std::uint64_t id) {
  Json args = Json::object();
  args["event"] = event;
  args["id"] = id;
  Result<Json> done = invoke(std::string(kEventUnlistenCommand), std::move(args));
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> HeadlessPage::begin_drag() {
  // Takes the same way as a real page's command: through the loop and the bridge to the hook set
  // in the constructor, which calls start_drag.
  Result<Json> done = invoke(std::string(kBeginDragCommand), Json::object());
  if (!done) return std::unexpected(done.error());
  return {};
}

std::vector<HeadlessPage::Event> HeadlessPage::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// The count is compared with everything in events_, which events() does not clear. To wait for a
// second event a caller asks for 2, not for one more.
bool HeadlessPage::wait_for_events(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return events_.size() >= count; });
}

// Runs on the main thread and waits for the outcome. False means either that the navigation was
// refused or that the loop could not run it.
bool HeadlessPage::navigate(std::string_view url) {
  Result<bool> moved =
      shell_.run_on_main([&]() -> Result<bool> { return shell_.run_navigation(label_, url); });
  return moved.value_or(false);
}

// Every request for a new window is refused and changes nothing; download below answers in the
// same way.
bool HeadlessPage::open_window(std::string_view) { return false; }

bool HeadlessPage::download(std::string_view) { return false; }

std::string HeadlessPage::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

AssetResponse HeadlessPage::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

// Serves the asset without touching url_ or document_, so a fetch does not count as a navigation.
AssetResponse HeadlessPage::fetch(std::string_view path) const { return serve_asset(path, shell_.policy_); }

// Takes both kinds of message: answers, which are filed by id for send, and events. It may run on
// the loop or on whatever thread called emit, hence the lock. Text that is not a JSON object is
// ignored.
void HeadlessPage::receive(std::string message) {
  std::optional<Json> read = parse_json(message);
  if (!read || !read->is_object()) return;
  std::lock_guard lock(mutex_);
  if (get_string(*read, "kind") == "answer") {
    std::uint64_t id = (*read)["id"].get<std::uint64_t>();
    answers_[id] = std::move(*read);
  } else {
    // One handler call for each listener the message names, as the page's script makes them.
    for (std::size_t i = 0; i < (*read)["listeners"].size(); ++i) {
      // A message naming three listeners adds three equal entries, and one with an empty list adds
      // none.
      events_.push_back({(*read)["event"].get<std::string>(), (*read)["payload"]});
    }
  }
  // Several threads may be waiting for different ids or event counts, so all are woken and each
  // tests its own condition.
  changed_.notify_all();
}

void HeadlessPage::load(std::string url) {
  AssetResponse document;
  if (url.starts_with(kPageOrigin)) {
    document = serve_asset(std::string_view(url).substr(kPageOrigin.size() - 1), shell_.policy_);
  } else {
    // Addresses outside the program's origin are not fetched; status 0 marks a document that was
    // never served.
    document.status = 0;
  }
  // Taken only after the document is ready, so readers wait briefly and never see a new url_
  // beside a document still being fetched.
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
  document_ = std::move(document);
}

// ---- the shell ----

HeadlessShell::HeadlessShell(std::string policy)
    : policy_(std::move(policy)),
      bridge_(PageBridge::Hooks{.begin_drag = [this](std::string_view label) { return start_drag(label); }}),
      monitors_{MonitorInfo{{0, 0}, {1920, 1080}, 1.0}},
      frontmost_pid_(::getpid()) {}

// Only a loop begun with start and not yet joined needs ending here. If it has already ended, the
// exit request is refused and join returns at once; if it already has a status, that one stays.
HeadlessShell::~HeadlessShell() {
  if (loop_thread_.joinable()) {
    exit(0);
    loop_thread_.join();
  }
}

int HeadlessShell::run(std::function<Result<void>()> setup) {
  {
    // The thread is recorded before setup runs, so on_main_thread is already true for whatever
    // setup calls.
    std::lock_guard lock(loop_mutex_);
    main_thread_ = std::this_thread::get_id();
    running_ = true;
  }
  loop_wake_.notify_all();
  if (setup) {
    // A failed setup still goes through the ExitRequested handlers. The loop below then ends on
    // its first turn with status 1.
    if (Result<void> ready = setup(); !ready) request_exit(1);
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(loop_mutex_);
      loop_wake_.wait(lock, [&] { return !queue_.empty() || exit_status_.has_value(); });
      // The status is looked at before the queue, so tasks still waiting when it is set are not
      // run.
      if (exit_status_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with no lock held, so a task can post more work or ask to exit.
    task();
  }
  std::deque<std::function<void()>> dropped;
  int status;
  {
    std::lock_guard lock(loop_mutex_);
    // Marking the end and emptying the queue happen in one locked step, so nobody sees an ended
    // loop that still holds tasks.
    ended_ = true;
    running_ = false;
    dropped.swap(queue_);
    status = *exit_status_;
  }
  // Released outside the lock: a dropped run_on_main call wakes its waiter as it goes.
  dropped.clear();
  return status;
}

void HeadlessShell::start(std::function<Result<void>()> setup) {
  loop_thread_ = std::thread([this, setup = std::move(setup)] { loop_status_ = run(setup); });
  std::unique_lock lock(loop_mutex_);
  // A loop that ends at once may have cleared running_ before this thread looks, so ended_ counts
  // too. The wait covers only the loop's beginning: setup may still be running when start returns.
  loop_wake_.wait(lock, [&] { return running_ || ended_; });
}

// The status is read after the thread has been joined, so its write is complete and visible here.
int HeadlessShell::join() {
  if (loop_thread_.joinable()) loop_thread_.join();
  return loop_status_;
}

// Each round waits for an empty task to pass through the queue and then looks whether the tasks
// before it posted others. The limit of 16 rounds keeps tasks that keep posting from holding the
// caller forever, so a return does not prove that the queue is empty.
void HeadlessShell::settle() {
  for (int round = 0; round < 16; ++round) {
    if (!run_on_main([] {})) return;
    std::lock_guard lock(loop_mutex_);
    if (queue_.empty()) return;
  }
}

std::size_t HeadlessShell::queued() const {
  std::lock_guard lock(loop_mutex_);
  return queue_.size();
}

// The name must be the exact text the operation passes to injected, such as "show" or "post". A
// second call for the same name replaces the text.
void HeadlessShell::fail(std::string op, std::string text) {
  std::lock_guard lock(failures_mutex_);
  failures_[std::move(op)] = std::move(text);
}

void HeadlessShell::clear_failure(std::string_view op) {
  std::lock_guard lock(failures_mutex_);
  if (auto found = failures_.find(op); found != failures_.end()) failures_.erase(found);
}

// Looks the failure up without removing it, so the operation keeps failing until clear_failure is
// called.
Result<void> HeadlessShell::injected(std::string_view op) const {
  std::lock_guard lock(failures_mutex_);
  if (auto found = failures_.find(op); found != failures_.end()) return err_text(found->second);
  return {};
}

// The shared pointer keeps the page usable after the lock is released, even if the window is
// closed right afterwards.
std::shared_ptr<HeadlessPage> HeadlessShell::page(std::string_view label) {
  std::lock_guard lock(mutex_);
  const Window* window = find(label);
  return window == nullptr ? nullptr : window->page;
}

std::optional<TrayIcon> HeadlessShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

MenuBar HeadlessShell::menu_bar() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::optional<std::string> HeadlessShell::badge(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* window = find(label);
  return window == nullptr ? std::nullopt : window->badge;
}

int HeadlessShell::drags(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* window = find(label);
  return window == nullptr ? 0 : window->drags;
}

std::optional<int> HeadlessShell::exit_status() const {
  std::lock_guard lock(loop_mutex_);
  return exit_status_;
}

// Needs running_ as well as the thread id: before run and after it no thread counts as the main
// one, even the thread that ran the loop.
bool HeadlessShell::on_main_thread() const {
  std::lock_guard lock(loop_mutex_);
  return running_ && main_thread_ == std::this_thread::get_id();
}

Result<void> HeadlessShell::post(std::function<void()> fn) {
  if (Result<void> ok = injected("post"); !ok) return ok;
  {
    std::lock_guard lock(loop_mutex_);
    // Refused as soon as a status is set, since the loop would no longer run the task. Before run
    // is called, posts are accepted and wait in the queue until setup is done.
    if (ended_ || exit_status_) return err_text(kClosedChannel);
    queue_.push_back(std::move(fn));
  }
  loop_wake_.notify_one();
  return {};
}

// From another thread the request is queued, so tasks posted earlier still run first. On the main
// thread it takes effect when the current task returns.
void HeadlessShell::exit(int status) {
  if (on_main_thread()) {
    request_exit(status);
    return;
  }
  (void)post([this, status] { request_exit(status); });
}

void HeadlessShell::request_exit(int status) {
  // A handler of ExitRequested that asks to exit again does not run the handlers a second time.
  if (exiting_) return;
  exiting_ = true;
  RunEvent event{RunEventKind::ExitRequested, {}};
  // The handlers run before the status is stored, so they find the shell still open and can post.
  // Tasks they post are accepted but not run, because the loop tests the status first.
  for (const RunEventHandler& handler : run_handlers_) handler(event);
  {
    std::lock_guard lock(loop_mutex_);
    // The first status stands; a later request cannot change what run returns.
    if (!exit_status_) exit_status_ = status;
  }
  loop_wake_.notify_all();
}

// The pointer leads into windows_ and is good only while the caller holds mutex_, since closing a
// window erases its record.
HeadlessShell::Window* HeadlessShell::find(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

const HeadlessShell::Window* HeadlessShell::find(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

// Callers hold mutex_ while they use the window.
Result<HeadlessShell::Window*> HeadlessShell::window_for(std::string_view op, std::string_view label) {
  // The injected failure is tested first, so it wins over the error for an unknown window.
  if (Result<void> ok = injected(op); !ok) return std::unexpected(ok.error());
  Window* window = find(label);
  if (window == nullptr) return std::unexpected(window_not_found(label));
  return window;
}

Result<const HeadlessShell::Window*> HeadlessShell::window_for(std::string_view op,
                                                               std::string_view label) const {
  if (Result<void> ok = injected(op); !ok) return std::unexpected(ok.error());
  const Window* window = find(label);
  if (window == nullptr) return std::unexpected(window_not_found(label));
  return window;
}

// The window's centre decides. At x = 1800 with a width of 400 the centre is 2000, so it belongs
// to the right-hand neighbour of a monitor 1920 wide. A centre outside all monitors gives nullopt.
std::optional<MonitorInfo> HeadlessShell::monitor_of(const Window& window) const {
  double cx = window.x + window.width / 2;
  double cy = window.y + window.height / 2;
  for (const MonitorInfo& monitor : monitors_) {
    if (contains(monitor, cx, cy)) return monitor;
  }
  return std::nullopt;
}

// Off every monitor the first one's scale is used, and 1.0 when there are none, so callers always
// get a factor.
double HeadlessShell::scale_of(const Window& window) const {
  if (std::optional<MonitorInfo> monitor = monitor_of(window)) return monitor->scale;
  return monitors_.empty() ? 1.0 : monitors_.front().scale;
}

// Takes the event by value because it is handled later, when the caller's window may already be
// gone. Once the loop is ending the post is refused and the event is dropped.
void HeadlessShell::queue_window_event(WindowEvent event) {
  (void)post([this, event = std::move(event)]() mutable {
    for (const WindowEventHandler& handler : window_handlers_) handler(event);
    // Tested after all handlers have seen the same event, so any of them can prevent the close,
    // whatever their order.
    if (event.kind == WindowEventKind::CloseRequested && !event.close_prevented) close_window(event.label);
  });
}

// The size is worked out now, not on delivery: a window 960 wide at a scale of 1.5 reports 1440
// even if it is resized again before the handlers run.
void HeadlessShell::queue_resized(const Window& window) {
  double scale = scale_of(window);
  WindowEvent event = window_event(WindowEventKind::Resized, window.spec.label);
  event.size = {static_cast<std::uint32_t>(physical(window.width, scale)),
                static_cast<std::uint32_t>(physical(window.height, scale))};
  queue_window_event(std::move(event));
}

void HeadlessShell::queue_moved(const Window& window) {
  double scale = scale_of(window);
  WindowEvent event = window_event(WindowEventKind::Moved, window.spec.label);
  event.position = {physical(window.x, scale), physical(window.y, scale)};
  queue_window_event(std::move(event));
}

// Caller holds mutex_.
void HeadlessShell::set_focus(Window& window, bool focused) {
  if (focused) {
    for (auto& [label, other] : windows_) {
      // The inner call passes false and so goes no deeper. It also puts the loss of focus in the
      // queue before the gain, which keeps one window focused at a time.
      if (&other != &window && other.focused) set_focus(other, false);
    }
  }
  // Without a change there is no event, so hiding or minimizing an unfocused window stays silent.
  if (window.focused == focused) return;
  window.focused = focused;
  WindowEvent event = window_event(WindowEventKind::Focused, window.spec.label);
  event.focused = focused;
  queue_window_event(std::move(event));
}

// The label must not point into the record being erased, because it is used again afterwards; the
// queued close passes the event's own copy.
void HeadlessShell::close_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    Window* window = find(label);
    if (window == nullptr) return;
    // Done while the record still exists, since the event takes its label from there. Handlers
    // then hear of the lost focus after the window is gone.
    if (window->focused) set_focus(*window, false);
    windows_.erase(windows_.find(label));
  }
  // Drops the closed label's state in the bridge and the journal, so a later window with the same
  // label does not inherit it.
  bridge_.forget(label);
  journal_.forget(label);
}

Result<void> HeadlessShell::create_window(const WindowSpec& spec) {
  std::shared_ptr<HeadlessPage> page;
  {
    std::lock_guard lock(mutex_);
    if (Result<void> ok = injected("create_window"); !ok) return ok;
    // Labels are unique: a second window of the same name is refused and the first stays as it
    // was.
    if (find(spec.label) != nullptr) return std::unexpected(std::string(kWindowExists) + spec.label);
    Window window;
    window.spec = spec;
    window.title = spec.title;
    window.min_size = spec.min_size;
    // The requested size is raised to the minimum where it is smaller: 300 with a minimum of 460
    // gives 460.
    window.width = std::max(spec.size.width, spec.min_size.width);
    window.height = std::max(spec.size.height, spec.min_size.height);
    MonitorInfo primary = monitors_.empty() ? MonitorInfo{{0, 0}, {1920, 1080}, 1.0} : monitors_.front();
    if (spec.position) {
      window.x = spec.position->x;
      window.y = spec.position->y;
    } else if (spec.center) {
      // Centres on the first monitor. With 1920 x 1080 and a window of 960 x 640 this gives x =
      // 480 and y = 220.
      window.x = primary.position.x + (primary.size.width - window.width) / 2;
      window.y = primary.position.y + (primary.size.height - window.height) / 2;
    } else {
      window.x = primary.position.x;
      window.y = primary.position.y;
    }
    window.visible = spec.visible;
    window.page = std::shared_ptr<HeadlessPage>(new HeadlessPage(*this, spec.label));
    page = window.page;
    windows_.emplace(spec.label, std::move(window));
  }
  // Loaded after mutex_ is released, so other callers are not held up while the document is
  // served; the local pointer keeps the page alive meanwhile.
  page->load(std::string(kPageOrigin) + spec.page);
  return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return find(label) != nullptr;
}

// Only makes the window visible. It neither focuses it nor brings it back from being minimized.
Result<void> HeadlessShell::show(std::string_view label) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("show", label);
  if (!window) return std::unexpected(window.error());
  (*window)->visible = true;
  return {};
}

Result<void> HeadlessShell::hide(std::string_view label) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("hide", label);
  if (!window) return std::unexpected(window.error());
  (*window)->visible = false;
  // A hidden window cannot keep the focus; handlers hear of it only if the window had it.
  set_focus(**window, false);
  return {};
}

Result<void> HeadlessShell::focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("focus", label);
  if (!window) return std::unexpected(window.error());
  // As on a desktop that refuses to hand focus to a program in the background: the call succeeds, nothing
  // changes.
  if (!activation_takes_effect_) return {};
  // Focusing a window also brings the program to the front, so frontmost_application agrees with
  // the focused window.
  frontmost_pid_ = ::getpid();
  set_focus(**window, true);
  return {};
}

Result<void> HeadlessShell::minimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("minimize", label);
  if (!window) return std::unexpected(window.error());
  (*window)->minimized = true;
  set_focus(**window, false);
  return {};
}

// Clears the flag and nothing more: the focus that minimize took away does not come back by
// itself.
Result<void> HeadlessShell::unminimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("unminimize", label);
  if (!window) return std::unexpected(window.error());
  (*window)->minimized = false;
  return {};
}

// Defines one locked yes-or-no query for each flag of the window record. The method's name doubles
// as the name for injected failures, so fail("is_visible", ...) affects is_visible alone.
#define MORVEL_HEADLESS_QUESTION(name, member)                     \
  Result<bool> HeadlessShell::name(std::string_view label) const { \
    std::lock_guard lock(mutex_);                                  \
    Result<const Window*> window = window_for(#name, label);       \
    if (!window) return std::unexpected(window.error());           \
    return (*window)->member;                                      \
  }
MORVEL_HEADLESS_QUESTION(is_visible, visible)
MORVEL_HEADLESS_QUESTION(is_focused, focused)
MORVEL_HEADLESS_QUESTION(is_minimized, minimized)
MORVEL_HEADLESS_QUESTION(is_maximized, maximized)
MORVEL_HEADLESS_QUESTION(is_fullscreen, fullscreen)
#undef MORVEL_HEADLESS_QUESTION

Result<PhysicalSize> HeadlessShell::inner_size(std::string_view label) const {
  std::lock_guard lock(mutex_);
  Result<const Window*> window = window_for("inner_size", label);
  if (!window) return std::unexpected(window.error());
  // Records hold logical units. The answer is scaled by the monitor the window is on at this
  // moment, so it can change without the window being resized.
  double scale = scale_of(**window);
  return PhysicalSize{static_cast<std::uint32_t>(physical((*window)->width, scale)),
                      static_cast<std::uint32_t>(physical((*window)->height, scale))};
}

Result<PhysicalPosition> HeadlessShell::outer_position(std::string_view label) const {
  std::lock_guard lock(mutex_);
  Result<const Window*> window = window_for("outer_position", label);
  if (!window) return std::unexpected(window.error());
  double scale = scale_of(**window);
  return PhysicalPosition{physical((*window)->x, scale), physical((*window)->y, scale)};
}

Result<double> HeadlessShell::scale_factor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  Result<const Window*> window = window_for("scale_factor", label);
  if (!window) return std::unexpected(window.error());
  return scale_of(**window);
}

Result<std::optional<MonitorInfo>> HeadlessShell::current_monitor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  Result<const Window*> window = window_for("current_monitor", label);
  if (!window) return std::unexpected(window.error());
  // A window lying off every monitor is a success with an empty optional, not an error.
  return monitor_of(**window);
}

Result<std::optional<MonitorInfo>> HeadlessShell::primary_monitor() const {
  if (Result<void> ok = injected("primary_monitor"); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  // The first monitor in the list is the primary one; an empty list is a valid setup and gives an
  // empty optional.
  if (monitors_.empty()) return std::optional<MonitorInfo>();
  return std::optional<MonitorInfo>(monitors_.front());
}

Result<void> HeadlessShell::set_inner_size(std::string_view label, LogicalSize size) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("set_inner_size", label);
  if (!window) return std::unexpected(window.error());
  Window& w = **window;
  w.width = std::max(size.width, w.min_size.width);
  w.height = std::max(size.height, w.min_size.height);
  // Queued even when the size is the same as before, so a caller sees one Resized for each
  // successful call.
  queue_resized(w);
  return {};
}

Result<void> HeadlessShell::center(std::string_view label) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("center", label);
  if (!window) return std::unexpected(window.error());
  Window& w = **window;
  std::optional<MonitorInfo> monitor = monitor_of(w);
  // A window that was moved off every monitor is brought back to the first one. With no monitors
  // at all the call succeeds and changes nothing.
  if (!monitor && !monitors_.empty()) monitor = monitors_.front();
  if (!monitor) return {};
  w.x = monitor->position.x + (monitor->size.width - w.width) / 2;
  w.y = monitor->position.y + (monitor->size.height - w.height) / 2;
  queue_moved(w);
  return {};
}

Result<void> HeadlessShell::set_frame(std::string_view label, double x, double width) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("set_frame", label);
  if (!window) return std::unexpected(window.error());
  Window& w = **window;
  w.x = x;
  w.width = std::max(width, w.min_size.width);
  // Both events are queued on each call, the move first, even if only one of the values changed.
  // The vertical position and the height stay as they are.
  queue_moved(w);
  queue_resized(w);
  return {};
}

Result<void> HeadlessShell::start_drag(std::string_view label) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("start_drag", label);
  if (!window) return std::unexpected(window.error());
  // No movement is simulated; the count read through drags() is the whole effect.
  ++(*window)->drags;
  return {};
}

Result<void> HeadlessShell::set_badge(std::string_view label, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  Result<Window*> window = window_for("set_badge", label);
  if (!window) return std::unexpected(window.error());
  (*window)->badge = std::move(text);
  return {};
}

// Window and run handlers add up and are called in the order they were registered. Their lists
// have no lock and are walked while handlers run, so register them before the loop starts and not
// from inside a handler.
void HeadlessShell::on_window_event(WindowEventHandler handler) {
  window_handlers_.push_back(std::move(handler));
}
void HeadlessShell::on_run_event(RunEventHandler handler) { run_handlers_.push_back(std::move(handler)); }
// Unlike the two lists above, a second call replaces the menu handler; the tray handlers below
// work the same way.
void HeadlessShell::on_menu_event(MenuEventHandler handler) { menu_handler_ = std::move(handler); }
void HeadlessShell::on_tray_click(TrayClickHandler handler) { tray_click_handler_ = std::move(handler); }
void HeadlessShell::on_tray_menu_event(MenuEventHandler handler) { tray_menu_handler_ = std::move(handler); }
void HeadlessShell::set_invoke_handler(InvokeHandler handler) {
  bridge_.set_invoke_handler(std::move(handler));
}
void HeadlessShell::set_capability(const std::vector<std::string>& windows) {
  bridge_.set_capability(windows);
}

Result<void> HeadlessShell::set_menu_bar(MenuBar menu) {
  if (Result<void> ok = injected("set_menu_bar"); !ok) return ok;
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  return {};
}

Result<void> HeadlessShell::set_tray(TrayIcon tray) {
  if (Result<void> ok = injected("set_tray"); !ok) return ok;
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
  return {};
}

Result<void> HeadlessShell::set_tray_title(std::string_view id, std::optional<std::string> title) {
  if (Result<void> ok = injected("set_tray_title"); !ok) return ok;
  std::lock_guard lock(mutex_);
  // A tray under another id is treated like no tray at all and gets the same error.
  if (!tray_ || tray_->id != id) return err_text(kControlNoTray);
  tray_->title = std::move(title);
  return {};
}

Result<void> HeadlessShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  if (Result<void> ok = injected("set_tray_tooltip"); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return err_text(kControlNoTray);
  tray_->tooltip = std::move(tooltip);
  return {};
}

void HeadlessShell::deliver_to_page(std::string_view label, std::string_view event, const Json& payload) {
  // Recorded before the bridge is asked, so the journal also holds events that the page does not
  // listen to.
  journal_.record(label, event, payload);
  std::optional<std::string> message = bridge_.event_message(label, event, payload);
  if (!message) return;
  // The page is looked up again here; if the window has closed since, the event goes no further.
  if (std::shared_ptr<HeadlessPage> target = page(label)) target->receive(std::move(*message));
}

Result<void> HeadlessShell::emit(std::string_view event, const Json& payload) {
  if (Result<void> ok = injected("emit"); !ok) return ok;
  {
    std::lock_guard lock(loop_mutex_);
    if (ended_) return err_text(kClosedChannel);
  }
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    // Only the labels are copied under the lock, because deliver_to_page takes mutex_ again
    // through page(). Delivery then happens on the calling thread, not through the queue.
    for (const auto& [label, window] : windows_) labels.push_back(label);
  }
  if (labels.empty()) return err_text(kNoWindow);
  for (const std::string& label : labels) deliver_to_page(label, event, payload);
  return {};
}

Result<void> HeadlessShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (Result<void> ok = injected("emit_to"); !ok) return ok;
  {
    std::lock_guard lock(loop_mutex_);
    if (ended_) return err_text(kClosedChannel);
  }
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  deliver_to_page(label, event, payload);
  return {};
}

bool HeadlessShell::pointer_pressed() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

FrontmostApplication HeadlessShell::frontmost_application() const {
  std::lock_guard lock(mutex_);
  return {frontmost_pid_, frontmost_pid_ == ::getpid()};
}

Result<void> HeadlessShell::activate_application() {
  if (Result<void> ok = injected("activate_application"); !ok) return ok;
  std::lock_guard lock(mutex_);
  // When activation is set to have no effect the call still succeeds, so a caller must ask
  // frontmost_application to learn the outcome.
  if (activation_takes_effect_) frontmost_pid_ = ::getpid();
  return {};
}

void HeadlessShell::run_page_request(std::string label, std::string text,
                                     std::function<void(std::string)> deliver) {
  // The window may have closed while the request was queued. The request is then dropped without
  // an answer and the sender's wait runs out.
  if (!has_window(label)) return;
  bridge_.handle_request(label, text, std::move(deliver));
}

bool HeadlessShell::run_navigation(std::string_view label, std::string_view url) {
  NavigationFilter filter;
  std::shared_ptr<HeadlessPage> target;
  {
    std::lock_guard lock(mutex_);
    const Window* window = find(label);
    if (window == nullptr) return false;
    // The filter is copied so that it can run without the lock and may itself call the shell.
    filter = window->spec.navigation_filter;
    target = window->page;
  }
  // A window without a filter refuses every navigation. A refusal leaves the page, its address and
  // its listeners untouched.
  if (!filter || !filter(url)) return false;
  // A new document: the old page's listeners go with it.
  bridge_.forget(label);
  target->load(std::string(url));
  return true;
}

// ---- the driver ----

Json HeadlessShell::state() {
  // One lock covers the windows, tray and menu, so the snapshot is consistent among them.
  // Positions and sizes are in logical units, with the scale given beside them.
  std::lock_guard lock(mutex_);
  Json windows = Json::array();
  for (const auto& [label, window] : windows_) {
    Json entry = Json::object();
    entry["label"] = label;
    entry["page"] = window.spec.page;
    entry["title"] = window.title;
    entry["visible"] = window.visible;
    entry["focused"] = window.focused;
    entry["minimized"] = window.minimized;
    entry["maximized"] = window.maximized;
    entry["fullscreen"] = window.fullscreen;
    entry["x"] = window.x;
    entry["y"] = window.y;
    entry["width"] = window.width;
    entry["height"] = window.height;
    entry["scale"] = scale_of(window);
    entry["minWidth"] = window.min_size.width;
    entry["minHeight"] = window.min_size.height;
    entry["badge"] = optional_text(window.badge);
    windows.push_back(std::move(entry));
  }
  Json tray = nullptr;
  if (tray_) {
    tray = Json::object();
    tray["id"] = tray_->id;
    tray["title"] = optional_text(tray_->title);
    tray["tooltip"] = tray_->tooltip;
    // The hash stands for the pixels, so the snapshot stays short and a changed icon still shows.
    tray["iconSha256"] = sha256_hex(tray_->icon.pixels);
    Json items = Json::array();
    for (const MenuItem& item : tray_->menu) {
      if (item.separator) continue;
      items.push_back(Json{{"id", optional_text(item.id)}, {"text", item.text}});
    }
    tray["menu"] = std::move(items);
  }
  Json menu = Json::array();
  for (const Submenu& submenu : menu_) {
    Json items = Json::array();
    for (const MenuItem& item : submenu.items) {
      // Separators stay in the menu bar's list as entries without an id, whereas the tray's list
      // above leaves them out. Positions in the two lists therefore count differently.
      items.push_back(Json{{"id", optional_text(item.id)},
                           {"text", item.text},
                           {"accelerator", optional_text(item.accelerator)}});
    }
    menu.push_back(Json{{"title", submenu.title}, {"items", std::move(items)}});
  }
  Json state = Json::object();
  state["windows"] = std::move(windows);
  state["tray"] = std::move(tray);
  state["menu"] = std::move(menu);
  // Takes loop_mutex_ while mutex_ is held, which is the nesting order used in the rest of the
  // shell.
  std::optional<int> status = exit_status();
  state["exitStatus"] = status ? Json(*status) : Json(nullptr);
  return state;
}

Result<Json> HeadlessShell::take_events(std::string_view label) {
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  return journal_.take(label);
}

// An unknown window is an error, a refused address is a plain false. This runs on the calling
// thread, while the page's own navigate goes through the loop.
Result<bool> HeadlessShell::navigate(std::string_view label, std::string_view url) {
  if (!has_window(label)) return std::unexpected(window_not_found(label));
  return run_navigation(label, url);
}

Result<void> HeadlessShell::window_action(std::string_view label, const WindowAction& action) {
  // Stands for what a user does to the window, so it looks the window up with find and ignores
  // failures injected for the program's own calls.
  std::lock_guard lock(mutex_);
  Window* window = find(label);
  if (window == nullptr) return std::unexpected(window_not_found(label));
  Window& w = *window;
  const std::string& name = action.action;
  auto bad = [](std::string_view field) {
    return std::unexpected(std::string(kControlBadField) + std::string(field));
  };
  auto fill = [&](bool fullscreen) {
    std::optional<MonitorInfo> monitor = monitor_of(w);
    if (!monitor && !monitors_.empty()) monitor = monitors_.front();
    // Kept only the first time: maximizing and then going fullscreen still remembers the original
    // frame, so one restore returns to it.
    if (!w.normal_frame) w.normal_frame = std::array<double, 4>{w.x, w.y, w.width, w.height};
    if (monitor) {
      w.x = monitor->position.x;
      w.y = monitor->position.y;
      w.width = monitor->size.width;
      w.height = monitor->size.height;
    }
    (fullscreen ? w.fullscreen : w.maximized) = true;
    queue_moved(w);
    queue_resized(w);
  };
  if (name == "close") {
    // Goes through the event queue like a real request, so handlers can prevent it. The window
    // still exists when this call returns.
    queue_window_event(window_event(WindowEventKind::CloseRequested, label));
  } else if (name == "focus") {
    // A user's click always takes effect, so activation_takes_effect_ is not consulted here as it
    // is in focus.
    frontmost_pid_ = ::getpid();
    set_focus(w, true);
  } else if (name == "blur") {
    set_focus(w, false);
  } else if (name == "minimize") {
    w.minimized = true;
    set_focus(w, false);
  } else if (name == "restore") {
    // Being minimized is undone first, so a window that is both maximized and minimized needs two
    // restores to get its normal frame back.
    if (w.minimized) {
      w.minimized = false;
    } else if ((w.fullscreen || w.maximized) && w.normal_frame) {
      std::array<double, 4> frame = *w.normal_frame;
      w.normal_frame.reset();
      w.x = frame[0];
      w.y = frame[1];
      w.width = frame[2];
      w.height = frame[3];
      w.fullscreen = false;
      w.maximized = false;
      queue_moved(w);
      queue_resized(w);
    }
  } else if (name == "maximize") {
    fill(false);
  } else if (name == "fullscreen") {
    fill(true);
  } else if (name == "move") {
    // Both fields are checked before either is stored, so a rejected move leaves the window where
    // it was.
    if (!action.x) return bad("x");
    if (!action.y) return bad("y");
    w.x = *action.x;
    w.y = *action.y;
    queue_moved(w);
  } else if (name == "resize") {
    // Zero and negative sizes are refused as bad fields, while a positive size below the minimum
    // is accepted and raised to it.
    if (!action.width || *action.width <= 0) return bad("width");
    if (!action.height || *action.height <= 0) return bad("height");
    // The user cannot make the window smaller than its minimum.
    w.width = std::max(*action.width, w.min_size.width);
    w.height = std::max(*action.height, w.min_size.height);
    queue_resized(w);
  } else {
    return bad("action");
  }
  return {};
}

void HeadlessShell::invoke(std::string_view label, std::string command, Json args,
                           Resolver::Deliver deliver) {
  // An unknown window is answered at once through deliver, on the calling thread, so the caller
  // gets its error the same way as other answers.
  if (!has_window(label)) {
    deliver(std::unexpected(window_not_found(label)));
    return;
  }
  bridge_.dispatch(label, std::move(command), std::move(args), std::move(deliver));
}

Result<void> HeadlessShell::menu_event(std::string_view id) {
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    for (const Submenu& submenu : menu_) {
      // A disabled item counts as not found, and so does a standard item or a separator, which has
      // no id to compare.
      for (const MenuItem& item : submenu.items) found = found || (item.id == id && item.enabled);
    }
  }
  if (!found) return std::unexpected(std::string(kControlNoMenuItem) + std::string(id));
  // Called after the lock is released, so the handler may change the menu. Without a handler the
  // call still succeeds.
  if (menu_handler_) menu_handler_(id);
  return {};
}

Result<void> HeadlessShell::accelerator(std::string_view keys) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    for (const Submenu& submenu : menu_) {
      for (const MenuItem& item : submenu.items) {
        // The first enabled match wins. The texts are compared as written, so "Ctrl+Shift+D" does
        // not find an item stored as "CmdOrCtrl+Shift+D".
        if (!id && item.id && item.enabled && item.accelerator == keys) id = item.id;
      }
    }
  }
  if (!id) return std::unexpected(std::string(kControlNoAccelerator) + std::string(keys));
  if (menu_handler_) menu_handler_(*id);
  return {};
}

Result<void> HeadlessShell::tray_click(TrayClick click) {
  if (!tray()) return err_text(kControlNoTray);
  if (tray_click_handler_) tray_click_handler_(click);
  return {};
}

Result<void> HeadlessShell::tray_menu_event(std::string_view id) {
  // Works on a copy, so the handler can replace the tray while the item is still being looked at.
  std::optional<TrayIcon> icon = tray();
  if (!icon) return err_text(kControlNoTray);
  bool found =
      std::ranges::any_of(icon->menu, [&](const MenuItem& item) { return item.id == id && item.enabled; });
  if (!found) return std::unexpected(std::string(kControlNoMenuItem) + std::string(id));
  if (tray_menu_handler_) tray_menu_handler_(id);
  return {};
}

Result<void> HeadlessShell::run_event(const RunEvent& event) {
  if (event.kind == RunEventKind::ExitRequested) {
    // The system asks the program to end (a log-out): the handlers run, then the loop ends.
    request_exit(0);
    return {};
  }
  // Other events only pass through the handlers, on the calling thread, and leave the loop
  // running.
  for (const RunEventHandler& handler : run_handlers_) handler(event);
  return {};
}

Result<void> HeadlessShell::screenshot(std::string_view, std::string_view) {
  // Windows are only records here, so there are no pixels to capture.
  return err_text(kControlToolkitOnly);
}

// Windows keep their frames and no events are sent. Scale and current monitor are worked out on
// demand, so the next query already reflects the new list.
Result<void> HeadlessShell::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  return {};
}

Result<void> HeadlessShell::set_pointer(bool pressed) {
  std::lock_guard lock(mutex_);
  pointer_ = pressed;
  return {};
}

// With takes_effect false, later calls to focus and activate_application succeed but leave this
// pid in place, as on a desktop that refuses to hand over the focus.
Result<void> HeadlessShell::set_frontmost(std::int64_t pid, bool takes_effect) {
  std::lock_guard lock(mutex_);
  frontmost_pid_ = pid;
  activation_takes_effect_ = takes_effect;
  return {};
}

}  // namespace morvel
