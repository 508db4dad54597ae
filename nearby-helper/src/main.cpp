// TovraNearby: the nearby helper program. Reads one command per line on standard input, writes one event per
// line on standard output, and runs the nearby network service on one serial executor (the main thread).
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "avahi_network.h"
#include "commands.h"
#include "loopback_network.h"
#include "nearby_bridge.h"
#include "tcp.h"

namespace asio = boost::asio;
using namespace tovra::nearby;

namespace {

constexpr int kExitNormal = 0;
constexpr int kExitOversizedLine = 2;

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Events waiting for the program to read them: at most this many bytes. A program that reads nothing while so
// much waits has gone; the helper then ends as when its output fails.
constexpr std::size_t kMaxWaitingOutput = 32 * 1024 * 1024;

// Writes event lines to the output on a thread of its own, so that the input is read and the service runs on
// while the program is busy writing to us and not reading: each side blocking its reading on its writing
// would wait on the other for ever.
class OutputWriter {
 public:
  explicit OutputWriter(std::function<void()> on_failed)
      : on_failed_(std::move(on_failed)), thread_([this] { write_loop(); }) {}
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;
  ~OutputWriter() { finish(); }

  // Queues one line; false when the output failed or too much waits (the writer then counts as failed).
  bool push(std::string line) {
    std::lock_guard lock(mutex_);
    if (failed_) return false;
    if (waiting_ + line.size() > kMaxWaitingOutput) {
      failed_ = true;
      changed_.notify_all();
      return false;
    }
    waiting_ += line.size();
    lines_.push_back(std::move(line));
    changed_.notify_all();
    return true;
  }

  // Writes what waits (unless the output failed) and ends the thread.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // Leaves the thread blocked in a write the program never takes, for a process about to exit.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.detach();
  }

 private:
  void write_loop() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || closing_ || !lines_.empty(); });
        if (failed_ || lines_.empty()) break;
        line = std::move(lines_.front());
        lines_.pop_front();
        waiting_ -= line.size();
      }
      if (!write_all(STDOUT_FILENO, line)) {
        std::lock_guard lock(mutex_);
        failed_ = true;
        break;
      }
    }
    bool failed = false;
    {
      std::lock_guard lock(mutex_);
      failed = failed_ && !closing_;
    }
    if (failed) on_failed_();
  }

  std::function<void()> on_failed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::size_t waiting_ = 0;
  bool failed_ = false;
  bool closing_ = false;
  std::thread thread_;
};

class Program {
 public:
  Program()
      : work_(asio::make_work_guard(io_)),
        scheduler_(io_),
        output_([this] { asio::post(io_, [this] { finish(kExitNormal, false); }); }) {
    if (const char* directory = std::getenv(std::string(kLoopbackVariable).c_str());
        directory != nullptr && *directory != '\0') {
      network_ = std::make_unique<LoopbackNetwork>(io_, directory);
    } else {
      network_ = make_avahi_network(io_);
    }
    bridge_ = NearbyBridge::create(*network_, scheduler_, [this](const Json& event) { emit(event); });
  }

  int run() {
    std::thread input([this] { input_loop(); });
    io_.run();
    if (ended_by_input_) {
      input.join();
      bridge_.reset();
      output_.finish();
      return status_;
    }
    // The output is gone while the input thread may still wait in read(): end without it.
    output_.abandon();
    input.detach();
    std::_Exit(status_);
  }

 private:
  // The output writer: one compact line per event; oversized or unserializable events are dropped.
  void emit(const Json& event) {
    if (output_failed_) return;
    std::string text;
    try {
      text = morvel::compact(event);
    } catch (...) {
      return;
    }
    if (text.size() > kMaxCommand) return;
    text.push_back('\n');
    if (!output_.push(std::move(text))) {
      output_failed_ = true;
      asio::post(io_, [this] { finish(kExitNormal, false); });
    }
  }

  // Shuts the service down and ends the executor. Runs on the executor.
  void finish(int status, bool by_input) {
    if (finished_) return;
    finished_ = true;
    bridge_->shutdown();
    status_ = status;
    ended_by_input_ = by_input;
    work_.reset();
    io_.stop();
  }

  // Runs `task` on the executor and waits for it.
  template <class Task>
  void on_service(Task task) {
    std::promise<void> done;
    asio::post(io_, [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  void input_loop() {
    std::string buffer;
    std::size_t scanned = 0;  // bytes of `buffer` known to hold no line feed
    std::string chunk(kInputChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        on_service([this] { finish(kExitNormal, true); });
        return;
      }
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      for (;;) {
        const std::size_t feed = buffer.find('\n', scanned);
        if (feed == std::string::npos) {
          scanned = buffer.size();
          break;
        }
        if (feed > kMaxCommand) {
          on_service([this] { finish(kExitOversizedLine, true); });
          return;
        }
        const std::string line = buffer.substr(0, feed);
        buffer.erase(0, feed + 1);
        scanned = 0;
        bool stop = false;
        on_service([&] {
          if (finished_) return;
          const auto command = morvel::parse_json(line);
          if (!command || !command->is_object()) {
            emit(Json{{"event", kEventError}, {"code", kInvalidJson}});
            return;
          }
          if (handle(
                  *bridge_, [this](const Json& event) { emit(event); }, *command) ==
              AfterCommand::exit_stopped) {
            finish(kExitNormal, true);
            stop = true;
          }
        });
        if (stop) return;
      }
      if (buffer.size() > kMaxCommand) {
        on_service([this] { finish(kExitOversizedLine, true); });
        return;
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  AsioScheduler scheduler_;
  std::unique_ptr<Network> network_;
  std::shared_ptr<NearbyBridge> bridge_;
  OutputWriter output_;
  bool output_failed_ = false;  // executor only
  bool finished_ = false;       // executor only
  bool ended_by_input_ = false;
  int status_ = kExitNormal;
};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  Program program;
  return program.run();
}
