// TovraNearby: the nearby helper program. Reads one command per line on standard input, writes one event per
// line on standard output, and runs the nearby network service on one serial executor (the main thread).
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <cstdlib>
#include <future>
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

class Program {
 public:
  Program() : work_(asio::make_work_guard(io_)), scheduler_(io_) {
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
      return status_;
    }
    // The output is gone while the input thread may still wait in read(): end without it.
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
    if (!write_all(STDOUT_FILENO, text)) {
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
