// Test helper: the real program, `morvel-desktop` (MORVEL_DESKTOP names it), started with a profile of its
// own under a test folder (XDG data and config folders, HOME) and its control channel; and the control
// channel's client alone (ControlConnection), which sends JSON lines over it with bounded waits.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morvel/json.h"

extern char** environ;

namespace morvel::testing_desktop {

using namespace std::chrono_literals;

// The exit status of child `pid` once it ended within `wait` (-1 for a signal), kept in `status`; `pid`
// becomes -1 once it is reaped.
inline std::optional<int> reap(pid_t& pid, std::optional<int>& status, std::chrono::milliseconds wait) {
  if (status) return status;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    int raw = 0;
    if (pid > 0 && ::waitpid(pid, &raw, WNOHANG) == pid) {
      pid = -1;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return status;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// This process's environment with HOME and the XDG data and config folders moved into the profile under
// `root` (created when missing).
inline std::map<std::string, std::string> profile_environment(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "config");
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  variables["HOME"] = root.string();
  variables["XDG_DATA_HOME"] = (root / "data").string();
  variables["XDG_CONFIG_HOME"] = (root / "config").string();
  return variables;
}

// What a helper program printed (standard output and error) and its exit status (none when it did not end
// in time).
struct ToolRun {
  std::optional<int> status;
  std::string output;
};

// Runs `program` with `arguments` in the profile under `root` (its XDG data and config folders and HOME, as
// DesktopProcess gives the program) plus `extra` variables; ended after `wait` at most.
inline ToolRun run_in_profile(const std::filesystem::path& root, const std::string& program,
                              std::vector<std::string> arguments,
                              const std::map<std::string, std::string>& extra = {},
                              std::chrono::seconds wait = std::chrono::seconds(120)) {
  std::map<std::string, std::string> variables = profile_environment(root);
  for (const auto& [key, value] : extra) variables[key] = value;
  std::vector<std::string> texts;
  for (const auto& [key, value] : variables) texts.push_back(key + "=" + value);
  std::vector<char*> env;
  for (std::string& text : texts) env.push_back(text.data());
  env.push_back(nullptr);
  const std::string out = (root / "tool.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ToolRun run;
  if (spawned != 0) return run;
  (void)reap(pid, run.status, wait);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

// A client of a program's control channel (a Unix socket of JSON lines), with bounded waits.
class ControlConnection {
 public:
  explicit ControlConnection(std::string path) : path_(std::move(path)) {}
  ~ControlConnection() {
    if (socket_ >= 0) ::close(socket_);
  }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Connects once the program has opened its socket; `gone` answering true (the program ended) stops the
  // wait.
  bool connect(std::chrono::seconds wait, const std::function<bool()>& gone = {}) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path_.copy(address.sun_path, sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        if (socket_ >= 0) ::close(socket_);
        socket_ = fd;
        return true;
      }
      ::close(fd);
      if (gone && gone()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // One request line; its answer (null when none came in time).
  Json request(Json line, std::chrono::seconds wait = 90s) {
    line["id"] = ++next_id_;
    const std::string text = compact(line) + "\n";
    if (::send(socket_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      return {};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        const std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return parse_json(answer).value_or(Json());
      }
      pollfd entry{socket_, POLLIN, 0};
      if (::poll(&entry, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(socket_, chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return {};
  }

 private:
  std::string path_;
  int socket_ = -1;
  std::string buffer_;
  int next_id_ = 0;
};

// The program under test with its own profile folders and control socket.
class DesktopProcess {
 public:
  DesktopProcess(const std::filesystem::path& root, std::map<std::string, std::string> extra,
                 std::vector<std::string> arguments = {}, std::string program = MORVEL_DESKTOP) {
    const std::string control = (root / "run" / "control.sock").string();
    stderr_path_ = root / "stderr.txt";
    std::map<std::string, std::string> variables = profile_environment(root);
    variables["MORVEL_SHELL"] = "headless";
    variables["MORVEL_SHELL_CONTROL"] = control;
    control_ = std::make_unique<ControlConnection>(control);
    // An empty value in `extra` removes the variable.
    for (auto& [key, value] : extra) {
      if (value.empty()) {
        variables.erase(key);
      } else {
        variables[key] = value;
      }
    }
    std::vector<std::string> texts;
    for (const auto& [key, value] : variables) texts.push_back(key + "=" + value);
    std::vector<char*> env;
    for (std::string& text : texts) env.push_back(text.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
  }
  ~DesktopProcess() {
    control_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // Connects to the control channel once the program has opened it (bounded wait).
  // `own`: the program is this process (not one it handed over to), so its end stops the wait.
  bool connect(std::chrono::seconds wait = 60s, bool own = true) {
    return control_->connect(wait, [&] { return own && exited(0ms).has_value(); });
  }

  // One request line; its answer (null when none came in time).
  Json request(Json line, std::chrono::seconds wait = 90s) {
    return control_->request(std::move(line), wait);
  }

  // A channel of the program's page ("legacy" command): {"ok": value} or {"error": text}.
  Json legacy(std::string_view channel, Json argument) {
    const Json reply =
        request(Json{{"op", "invoke"},
                     {"window", "main"},
                     {"command", "legacy"},
                     {"args", Json{{"channel", channel}, {"args", Json::array({std::move(argument)})}}}});
    return reply.value("ok", Json{{"error", compact(reply)}});
  }

  // Asks the channel every 200 ms until `done` holds for its answer (`wait` at most); the last answer.
  Json legacy_until(std::string_view channel, const Json& argument,
                    const std::function<bool(const Json&)>& done, std::chrono::seconds wait = 90s) {
    Json answer;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int round = 0; round < 3000; ++round) {
      answer = legacy(channel, argument);
      if (done(answer) || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(200ms);
    }
    return answer;
  }

  // The exit status once the process ended within `wait` (-1 for a signal).
  std::optional<int> exited(std::chrono::milliseconds wait) { return reap(pid_, status_, wait); }

  // The running program's process id (-1 once it ended and was reaped).
  pid_t pid() const { return pid_; }

  std::string standard_error() const {
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<ControlConnection> control_;
  std::filesystem::path stderr_path_;
  std::optional<int> status_;
};

// Makes a profile under `root` with the profile tool `devtool`, starts the program on it against the
// services override `services_config` (leak checks off: the program's exit path is not under test) and boots
// it as its page would. Answers the started program, or why it could not be started.
inline std::expected<std::unique_ptr<DesktopProcess>, std::string> start_booted_program(
    const std::filesystem::path& root, const std::string& devtool, const std::string& services_config) {
  const ToolRun init = run_in_profile(root, devtool, {"profile-init"});
  if (init.status != 0) return std::unexpected("profile-init: " + init.output);
  auto program = std::make_unique<DesktopProcess>(
      root, std::map<std::string, std::string>{{"MORVEL_SERVICES_CONFIG", services_config},
                                               {"ASAN_OPTIONS", "detect_leaks=0"}});
  if (!program->connect(std::chrono::seconds(120))) return std::unexpected(program->standard_error());
  const Json booted = program->request(
      Json{{"op", "invoke"}, {"window", "main"}, {"command", "boot"}, {"args", Json::object()}});
  if (!booted.contains("ok")) return std::unexpected("boot: " + compact(booted));
  return program;
}

}  // namespace morvel::testing_desktop
