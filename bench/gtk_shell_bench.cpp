// The shell's page path in a real web view (the toolkit shell, run by hand under an X server: DISPLAY set,
// e.g. `xvfb-run -a build/release/bench/gtk_shell_bench`), each beside the headless shell's same path
// measured in the same iterations:
// - Invoke: K commands that answer at once, awaited one after another by the page's own script, through the
//   script-message handler, the bridge, the handler and the answer evaluated back in the page; beside K
//   awaited invokes of a headless page. `ratio` is web view / headless.
// - Events: N events of a payload to one listening page through `emit_to`, until the page's listener counted
//   them all; beside N events to a listening headless page. `ratio` is web view / headless.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "gtk_shell.h"
#include "headless_fixture.h"
#include "headless_shell.h"

namespace morvel {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

Json payload_of(std::size_t bytes) { return Json{{"text", std::string(bytes, 'x')}}; }

// The toolkit shell on a thread of its own (all its toolkit calls stay there), with a page whose script
// reports "done" through a command the benchmark waits for.
class WebViewShell {
 public:
  WebViewShell() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  ~WebViewShell() {
    if (shell_ != nullptr) shell_->exit(0);
    thread_.join();
  }
  bool ready() const { return shell_ != nullptr; }
  const std::string& error() const { return error_; }

  // Runs `script` in the page and waits until it invoked "done" (false after 60 s).
  bool run_until_done(const std::string& script) {
    std::uint64_t before = done_count();
    (void)shell_->run_on_main([&] { return shell_->run_script("main", script); });
    return wait_done(before + 1);
  }
  // Waits until the page invoked "done" `count` times in all.
  bool wait_done(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ >= count; });
  }
  std::uint64_t done_count() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  GtkShell& shell() { return *shell_; }

 private:
  void run() {
    GtkShellOptions options;
    options.product_name = "Ro Kalmet";
    options.version = "0.1.0";
    options.policy = testing_shell::kTestPolicy;
    Result<std::unique_ptr<GtkShell>> opened = GtkShell::open(std::move(options));
    if (!opened) {
      error_ = opened.error();
      signal_started();
      return;
    }
    std::unique_ptr<GtkShell> shell = std::move(*opened);
    shell->set_invoke_handler([this](CommandRequest& request) {
      if (request.command == "echo") {
        request.resolver.resolve(request.args);
        return true;
      }
      if (request.command == "done") {
        request.resolver.resolve(nullptr);
        std::lock_guard lock(mutex_);
        ++done_;
        changed_.notify_all();
        return true;
      }
      return false;
    });
    shell->set_capability({"main"});
    shell_ = shell.get();
    shell->run([&]() -> Result<void> {
      Result<void> made = shell->create_window(testing_shell::window_spec("main"));
      signal_started();
      return made;
    });
    shell_ = nullptr;
  }
  void signal_started() {
    std::lock_guard lock(mutex_);
    started_ = true;
    changed_.notify_all();
  }

  std::thread thread_;
  GtkShell* shell_ = nullptr;
  std::string error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::uint64_t done_ = 0;
};

WebViewShell* web_view() {
  static std::unique_ptr<WebViewShell> shell = [] {
    auto made = std::make_unique<WebViewShell>();
    // The page answers once it has loaded and carries the bridge.
    if (made->ready()) {
      for (int attempt = 0; attempt < 600; ++attempt) {
        std::uint64_t before = made->done_count();
        (void)made->shell().run_on_main(
            [&] { return made->shell().run_script("main", "morvelShell.core.invoke('done', {});"); });
        if (made->wait_done(before + 1)) break;
      }
    }
    return made;
  }();
  return shell.get();
}

struct HeadlessPageShell {
  HeadlessPageShell() {
    shell.set_invoke_handler([](CommandRequest& request) {
      if (request.command != "echo") return false;
      request.resolver.resolve(request.args);
      return true;
    });
    shell.set_capability({"main"});
    shell.start();
    (void)shell.run_on_main([&] { return shell.create_window(testing_shell::window_spec("main")); });
    page = shell.page("main");
  }
  ~HeadlessPageShell() {
    shell.exit(0);
    shell.join();
  }
  HeadlessShell shell{std::string(testing_shell::kTestPolicy)};
  std::shared_ptr<HeadlessPage> page;
};

bool skip_without_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X server: run under xvfb-run or a desktop session");
    return true;
  }
  if (!web_view()->ready()) {
    state.SkipWithError(web_view()->error().c_str());
    return true;
  }
  return false;
}

void Invoke(benchmark::State& state) {
  if (skip_without_display(state)) return;
  const auto count = static_cast<std::size_t>(state.range(0));
  const Json args = payload_of(static_cast<std::size_t>(state.range(1)));
  const std::string script = "(async () => { const a = " + compact(args) + "; for (let i = 0; i < " +
                             std::to_string(count) +
                             "; i++) await morvelShell.core.invoke('echo', a);"
                             " morvelShell.core.invoke('done', {}); })();";
  HeadlessPageShell headless;
  Seconds view_time{}, headless_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    if (!web_view()->run_until_done(script)) state.SkipWithError("the page did not finish");
    auto viewed = Clock::now();
    for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(headless.page->invoke("echo", args));
    auto done = Clock::now();
    view_time += viewed - start;
    headless_time += done - viewed;
    state.SetIterationTime(Seconds(viewed - start).count());
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(count);
  state.counters["view_us"] = view_time.count() / n * 1e6;
  state.counters["headless_us"] = headless_time.count() / n * 1e6;
  state.counters["ratio"] = view_time.count() / headless_time.count();
}
BENCHMARK(Invoke)
    ->Args({100, 16})
    ->Args({100, 4096})
    ->Args({20, 262144})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void Events(benchmark::State& state) {
  if (skip_without_display(state)) return;
  const auto count = static_cast<std::size_t>(state.range(0));
  const Json payload = payload_of(static_cast<std::size_t>(state.range(1)));
  WebViewShell& view = *web_view();
  const std::string listen =
      "window.__ticks = 0; window.__unlisten && window.__unlisten();"
      "morvelShell.event.listen('tick', () => { if (++window.__ticks === " +
      std::to_string(count) +
      ") { window.__ticks = 0; morvelShell.core.invoke('done', {}); } })"
      ".then(u => { window.__unlisten = u; morvelShell.core.invoke('done', {}); });";
  if (!view.run_until_done(listen)) state.SkipWithError("the page did not listen");
  HeadlessPageShell headless;
  (void)headless.page->listen("tick");
  std::size_t headless_seen = 0;
  Seconds view_time{}, headless_time{};
  for (auto _ : state) {
    std::uint64_t before = view.done_count();
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) (void)view.shell().emit_to("main", "tick", payload);
    if (!view.wait_done(before + 1)) state.SkipWithError("events lost in the page");
    auto viewed = Clock::now();
    for (std::size_t i = 0; i < count; ++i) (void)headless.shell.emit_to("main", "tick", payload);
    headless_seen += count;
    if (!headless.page->wait_for_events(headless_seen))
      state.SkipWithError("events lost in the headless page");
    auto done = Clock::now();
    view_time += viewed - start;
    headless_time += done - viewed;
    state.SetIterationTime(Seconds(viewed - start).count());
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(count);
  state.counters["view_per_s"] = n / view_time.count();
  state.counters["headless_per_s"] = n / headless_time.count();
  state.counters["ratio"] = view_time.count() / headless_time.count();
}
BENCHMARK(Events)
    ->Args({100, 64})
    ->Args({1000, 64})
    ->Args({1000, 4096})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
