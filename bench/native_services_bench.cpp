// Round trips through the native services helper's lines, beside a raw pipe echo of the same bytes in the
// same run. The client's figure: requests per second and the 50th and 99th percentile round trip of a 1 KiB
// request answered with a 1 KiB value by the tests' scripted helper, with 1 and 32 requests in flight; and
// "socket-send" of 1 KiB and 64 KiB texts through a native socket (the bridged relay sends every frame so).
// The reference: the same number of bytes written to /bin/cat and read back, the floor any line protocol over
// two pipes pays. The difference is the client's own cost (JSON, the writer and reader threads, the run
// time).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "scratch_dir.h"
#include "system/native_services.h"
#include "system/native_socket.h"

namespace morvel {
namespace {

using Steady = std::chrono::steady_clock;

// The client and a run time of two threads, with the scripted helper answering "echo" with its payload.
class Rig {
 public:
  Rig() : work_(boost::asio::make_work_guard(io_)) {
    const auto script = dir_.path() / "script.json";
    std::ofstream(script) << R"({"commands": {"echo": [{"reply": {"value": "$payload"}}]}})";
    ::setenv("MORVEL_SERVICES_HELPER", MORVEL_FAKE_SERVICES_HELPER, 1);
    ::setenv("MORVEL_FAKE_HELPER_SCRIPT", script.c_str(), 1);
    services = Services::create();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Rig() {
    services.reset();
    work_.reset();
    for (std::thread& thread : threads_) thread.join();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
  }
  std::shared_ptr<Services> services;

 private:
  bench::ScratchDir dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

void BM_NativeRequest(benchmark::State& state) {
  Rig rig;
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const Json payload(std::string(1024, 'r'));
  if (!rig.start(rig.services->native_request("echo", payload)).get()) state.SkipWithError("no helper");
  std::vector<double> micros;
  for (auto _ : state) {
    std::vector<std::future<Result<Json>>> waiting;
    std::vector<Steady::time_point> started;
    for (std::size_t i = 0; i < in_flight; ++i) {
      started.push_back(Steady::now());
      waiting.push_back(rig.start(rig.services->native_request("echo", payload)));
    }
    for (std::size_t i = 0; i < in_flight; ++i) {
      if (!waiting[i].get()) state.SkipWithError("request failed");
      micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - started[i]).count());
    }
  }
  report(state, micros);
}
BENCHMARK(BM_NativeRequest)->Arg(1)->Arg(32)->UseRealTime();

// The same bytes as a request line and its reply, through /bin/cat.
void BM_PipeEcho(benchmark::State& state) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  auto child = spawn_child("/bin/cat", {}, {.input = ChildStream::pipe, .output = ChildStream::pipe});
  if (!child) {
    state.SkipWithError("cannot start /bin/cat");
    return;
  }
  const std::string line = std::string(size - 1, 'p') + "\n";
  std::string back(size * in_flight, '\0');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = Steady::now();
    std::thread writer([&] {
      for (std::size_t i = 0; i < in_flight; ++i) {
        for (std::size_t done = 0; done < line.size();) {
          const ssize_t n = ::write(child->input, line.data() + done, line.size() - done);
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
      }
    });
    for (std::size_t done = 0; done < back.size();) {
      const ssize_t n = ::read(child->output, back.data() + done, back.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    writer.join();
    const double each = std::chrono::duration<double, std::micro>(Steady::now() - started).count();
    for (std::size_t i = 0; i < in_flight; ++i) micros.push_back(each);
  }
  ::close(child->input);
  ::close(child->output);
  ::waitpid(child->pid, nullptr, 0);
  report(state, micros);
}
// A 1 KiB request and its 1 KiB reply: about 1,100 bytes each way.
BENCHMARK(BM_PipeEcho)->Args({1, 1100})->Args({32, 1100})->Args({1, 66 * 1024})->UseRealTime();

boost::asio::awaitable<std::vector<double>> send_texts(std::shared_ptr<Services> services, std::size_t size,
                                                       std::size_t count) {
  std::vector<double> micros;
  Result<NativeSocket> socket = co_await native_socket_open(services, "wss://relay.example/r");
  if (!socket) co_return micros;
  for (std::size_t i = 0; i < count; ++i) {
    auto [sent, outcome] = make_one_shot<Result<void>>();
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    NativeSocketSend send{std::string(size, 's'), std::move(sent)};
    const auto started = Steady::now();
    const bool queued = co_await socket->outgoing.push(std::move(send));
    if (!queued) break;
    auto done = co_await outcome.receive();
    if (!done || !*done) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - started).count());
  }
  co_return micros;
}

void BM_NativeSocketSend(benchmark::State& state) {
  Rig rig;
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<double> micros;
  for (auto _ : state) {
    std::vector<double> batch = rig.start(send_texts(rig.services, size, 64)).get();
    if (batch.size() != 64) state.SkipWithError("a send failed");
    micros.insert(micros.end(), batch.begin(), batch.end());
  }
  report(state, micros);
}
BENCHMARK(BM_NativeSocketSend)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

}  // namespace
}  // namespace morvel
