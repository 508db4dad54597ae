// Runs the real TovraNearby program with its standard streams piped: commands are written as lines, events
// are read by a thread of their own and handed out in order, and every wait is bounded. Test code only.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvel/json.h"

namespace tovra::nearby::fakes {

using morvel::Json;
using namespace std::chrono_literals;

inline constexpr auto kEventWait = 20s;

class HelperProcess {
 public:
  // `read_output` false closes the program's output at once, as a parent that went away would; `read_now`
  // false leaves the output unread (held open) until start_reading().
  explicit HelperProcess(const std::map<std::string, std::string>& environment, bool read_output = true,
                         std::string program = TOVRA_NEARBY_PROGRAM, bool read_now = true) {
    // A helper that exits while a test still writes must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // Everything the child needs is prepared before fork: other threads may hold the allocator's lock.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto name = text.substr(0, text.find('='));
      if (!environment.contains(std::string(name))) variables.emplace_back(text);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execle(program.c_str(), program.c_str(), static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (read_output) {
      output_ = out[0];
      if (read_now) start_reading();
    } else {
      ::close(out[0]);
      ended_ = true;
    }
  }

  void start_reading() {
    if (!reader_.joinable()) reader_ = std::thread([this] { read_events(); });
  }

  // Ends the program at once (a write waiting on its input then fails).
  void kill() { ::kill(pid_, SIGKILL); }

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  ~HelperProcess() {
    close_input();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
  }

  // Writes raw bytes to the program's input. False when the program no longer reads.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(input_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool command(const Json& command) { return write(morvel::compact(command) + "\n"); }

  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next event, or nullopt when none arrives in time or the output ended.
  std::optional<Json> next(std::chrono::milliseconds wait = kEventWait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return !events_.empty() || ended_; })) return std::nullopt;
    if (events_.empty()) return std::nullopt;
    Json event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

  // The first event that `match` accepts; the events before it go to `skipped` when given.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::vector<Json>* skipped = nullptr,
                               std::chrono::milliseconds wait = kEventWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next(left);
      if (!event) return std::nullopt;
      if (match(*event)) return event;
      if (skipped) skipped->push_back(std::move(*event));
    }
  }
  std::optional<Json> wait_for_event(std::string_view name, std::vector<Json>* skipped = nullptr) {
    return wait_for([&](const Json& e) { return e.value("event", "") == name; }, skipped);
  }

  // True when the output ends (the program closed it) within the wait, with no event left unread.
  bool output_ends(std::chrono::milliseconds wait = kEventWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return ended_; }) && events_.empty();
  }

  // The exit status, waiting at most `wait`; nullopt when the program is still running or was killed.
  std::optional<int> exit_status(std::chrono::milliseconds wait = kEventWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

 private:
  void read_events() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t feed;
      while ((feed = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, feed);
        buffer.erase(0, feed + 1);
        auto event = morvel::parse_json(line);
        std::lock_guard lock(mutex_);
        // A line that is not one JSON object is a fault of the program: it shows as this marker.
        events_.push_back(event && event->is_object() ? *event
                                                      : Json{{"event", "UNPARSABLE"}, {"line", line}});
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Json> events_;
  bool ended_ = false;
};

inline Json start_command(std::string name, std::string member, std::string room = "room-tag") {
  return Json{{"command", "start"},
              {"name", std::move(name)},
              {"txt", Json{{"v", "1"}, {"r", std::move(room)}, {"p", std::move(member)}, {"m", "mac"}}}};
}

}  // namespace tovra::nearby::fakes
