// The shell's page path on the headless backend, each beside its floor measured in the same iterations:
// - Invoke: a page's command that answers at once, from the page's request text through the main loop, the
//   bridge and the handler back to the page's answer, beside the bare call of the same handler with a
//   resolver that delivers in place. `ratio` is page path / bare handler.
// - Events: N events of a payload to one listening window through `emit_to` (journal, the page message and
//   the page's reading of it), beside the same N events into a bare sink that only keeps them. `ratio` is
//   shell / bare sink.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "headless_fixture.h"
#include "headless_shell.h"

namespace morvel {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

bool answer_at_once(CommandRequest& request) {
  if (request.command != "echo") return false;
  request.resolver.resolve(request.args);
  return true;
}

struct RunningShell {
  RunningShell() {
    shell.set_invoke_handler(answer_at_once);
    shell.set_capability({"main"});
    shell.start();
    (void)shell.run_on_main([&] { return shell.create_window(testing_shell::window_spec("main")); });
    page = shell.page("main");
  }
  ~RunningShell() {
    shell.exit(0);
    shell.join();
  }
  HeadlessShell shell{std::string(testing_shell::kTestPolicy)};
  std::shared_ptr<HeadlessPage> page;
};

Json payload_of(std::size_t bytes) { return Json{{"text", std::string(bytes, 'x')}}; }

void Invoke(benchmark::State& state) {
  RunningShell running;
  const Json args = payload_of(static_cast<std::size_t>(state.range(0)));
  Seconds page_time{}, bare_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    Result<Json> answer = running.page->invoke("echo", args);
    auto answered = Clock::now();
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
    Json bare;
    CommandRequest request{"echo", args, "main",
                           Resolver([&](Result<Json> result) { bare = std::move(*result); })};
    answer_at_once(request);
    benchmark::DoNotOptimize(bare);
    auto done = Clock::now();
    page_time += answered - start;
    bare_time += done - answered;
    state.SetIterationTime(Seconds(answered - start).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["page_us"] = page_time.count() / n * 1e6;
  state.counters["bare_us"] = bare_time.count() / n * 1e6;
  state.counters["ratio"] = page_time.count() / bare_time.count();
}
BENCHMARK(Invoke)->Arg(16)->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMicrosecond);

class BareSink final : public EventSink {
 public:
  Result<void> emit(std::string_view event, const Json& payload) override {
    events.emplace_back(std::string(event), payload);
    return {};
  }
  std::vector<std::pair<std::string, Json>> events;
};

void Events(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const Json payload = payload_of(static_cast<std::size_t>(state.range(1)));
  Seconds shell_time{}, bare_time{};
  for (auto _ : state) {
    RunningShell running;
    (void)running.page->listen("tick");
    BareSink sink;
    sink.events.reserve(count);
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) (void)running.shell.emit_to("main", "tick", payload);
    if (!running.page->wait_for_events(count)) state.SkipWithError("events lost");
    auto emitted = Clock::now();
    for (std::size_t i = 0; i < count; ++i) (void)sink.emit("tick", payload);
    benchmark::DoNotOptimize(sink.events);
    auto done = Clock::now();
    shell_time += emitted - start;
    bare_time += done - emitted;
    state.SetIterationTime(Seconds(emitted - start).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["shell_ms"] = shell_time.count() / n * 1e3;
  state.counters["bare_ms"] = bare_time.count() / n * 1e3;
  state.counters["ratio"] = shell_time.count() / bare_time.count();
  state.counters["events_per_s"] = static_cast<double>(count) * n / shell_time.count();
}
BENCHMARK(Events)
    ->Args({1000, 1024})
    ->Args({10000, 1024})
    ->Args({10000, 64})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
