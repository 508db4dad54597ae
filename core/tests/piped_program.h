// A real program that speaks JSON lines, as the tests drive it: started with arguments and extra environment,
// its standard input and output piped; bytes written whole; output lines read by a thread of their own and
// handed out with bounded waits; its exit status collected. Test code only (the helper programs' tests).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morvel/json.h"

extern char** environ;

namespace morvel::fakes {

class PipedProgram {
 public:
  // `environment` adds to (or replaces in) this process's environment. `read_output` false closes the
  // program's output at once, as a parent that went away would; `read_now` false leaves the output unread (held
  // open) until start_reading().
  PipedProgram(std::string program, std::vector<std::string> arguments,
               const std::map<std::string, std::string>& environment = {}, bool read_output = true,
               bool read_now = true) {
    // A program that exits while a test still writes must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // Everything the child needs is prepared before fork: other threads may hold the allocator's lock.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!environment.contains(std::string(text.substr(0, text.find('='))))) variables.emplace_back(text);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execve(program.c_str(), argv.data(), envp.data());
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
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;
  ~PipedProgram() {
    close_input();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
  }

  void start_reading() {
    if (!reader_.joinable()) reader_ = std::thread([this] { read_lines(); });
  }

  // Ends the program at once (a write waiting on its input then fails).
  void kill() { ::kill(pid_, SIGKILL); }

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
  bool write_line(const Json& value) { return write(compact(value) + "\n"); }

  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The first line not yet taken that `match` accepts, or nullopt when none comes within `wait` or the output
  // ended; lines before it stay for later. A line that is not one JSON object shows as
  // {"event": "UNPARSABLE", "line"}: a fault of the program.
  std::optional<Json> take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, wait, [&] {
      for (auto at = lines_.begin(); at != lines_.end(); ++at) {
        if (match(*at)) {
          found = std::move(*at);
          lines_.erase(at);
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::optional<Json> next(std::chrono::milliseconds wait) {
    return take([](const Json&) { return true; }, wait);
  }

  // True when the output ends (the program closed it) within the wait, with no line left unread.
  bool output_ends(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return ended_; }) && lines_.empty();
  }

  // The exit status, waiting at most `wait`; nullopt when the program is still running or was killed.
  std::optional<int> exit_status(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  pid_t pid() const { return pid_; }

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
  void read_lines() {
    std::string buffer;
    std::string chunk(65536, '\0');
    for (;;) {
      const ssize_t n = ::read(output_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t feed;
      while ((feed = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, feed);
        buffer.erase(0, feed + 1);
        std::optional<Json> value = parse_json(line);
        std::lock_guard lock(mutex_);
        lines_.push_back(value && value->is_object() ? *value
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
  std::deque<Json> lines_;
  bool ended_ = false;
};

}  // namespace morvel::fakes
