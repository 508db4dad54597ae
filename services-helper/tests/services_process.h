// The real MorvelServices program as the tests drive it: started with its arguments and environment, its
// standard input and output piped; lines written whole, output lines read by a thread of their own and handed
// out with bounded waits; and a blocking HTTPS request of the tests' own to the publisher double's admin
// paths. Test code only.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morvel/json.h"
#include "network/http_transfer.h"

namespace morvel::services::fakes {

using namespace std::chrono_literals;

// Generous: a sanitizer build on a loaded machine may take seconds for TLS.
inline constexpr auto kLineWait = 30s;

class ServicesProcess {
 public:
  // `read_output` false closes the program's output at once, as a parent that went away would.
  explicit ServicesProcess(std::vector<std::string> arguments, bool read_output = true) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = MORVEL_SERVICES_PROGRAM;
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
    output_ = out[0];
    if (!read_output) {
      ::close(output_);
      output_ = -1;
    }
    reader_ = std::thread([this] { read_lines(); });
  }
  ServicesProcess(const ServicesProcess&) = delete;
  ServicesProcess& operator=(const ServicesProcess&) = delete;
  ~ServicesProcess() {
    close_input();
    if (!status_ && !exit_status(5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    if (output_ >= 0) ::close(output_);
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(input_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Writes {"id", "command", "payload"} as one line.
  void request(std::string_view id, std::string_view command, Json payload) {
    Json line = Json::object();
    line["id"] = id;
    line["command"] = command;
    line["payload"] = std::move(payload);
    write(compact(line) + "\n");
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The first line not yet taken that `match` accepts; lines before it stay for later.
  std::optional<Json> take(const std::function<bool(const Json&)>& match,
                           std::chrono::milliseconds wait = kLineWait) {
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
  std::optional<Json> reply(std::string_view id, std::chrono::milliseconds wait = kLineWait) {
    return take([id](const Json& line) { return line.is_object() && get_string(line, "id") == id; }, wait);
  }
  std::optional<Json> event(std::string_view name, std::string_view socket_id,
                            std::chrono::milliseconds wait = kLineWait) {
    return take(
        [&](const Json& line) {
          return line.is_object() && get_string(line, "event") == name &&
                 get_string(line, "socketId") == socket_id;
        },
        wait);
  }
  // The next line, whatever it is.
  std::optional<Json> next(std::chrono::milliseconds wait = kLineWait) {
    return take([](const Json&) { return true; }, wait);
  }

  std::optional<int> exit_status(std::chrono::milliseconds wait = kLineWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  void read_lines() {
    if (output_ < 0) {
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
      return;
    }
    std::string buffer;
    std::string chunk(65536, '\0');
    for (;;) {
      const ssize_t n = ::read(output_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t feed;
      while ((feed = buffer.find('\n')) != std::string::npos) {
        std::optional<Json> line = parse_json(std::string_view(buffer).substr(0, feed));
        buffer.erase(0, feed + 1);
        std::lock_guard lock(mutex_);
        // A line that is not one JSON object is a fault of the program: it shows as this marker.
        lines_.push_back(line && line->is_object() ? *line : Json::object({{"UNPARSABLE", true}}));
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

// A blocking request of the test's own (the test process trusts the double's CA through its override).
inline Json admin_request(const std::string& url, std::string method = "GET",
                          std::optional<std::string> body = std::nullopt) {
  http_global_init();
  HttpTransfer transfer(HttpRequest{url, std::move(method), std::move(body), 1 << 20, 30}, 30s);
  Result<HttpAnswer> answer = transfer.perform(nullptr);
  if (!answer) throw std::runtime_error("admin request failed: " + answer.error());
  std::optional<Json> parsed = parse_json(answer->body);
  if (!parsed) throw std::runtime_error("admin answer is not JSON: " + answer->body);
  return *parsed;
}

}  // namespace morvel::services::fakes
