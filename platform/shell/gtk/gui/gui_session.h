// A private desktop for one window test: an Xvfb of its own (-displayfd, no TCP), a private session bus, and
// the toolkit-shell probe on them, driven through its control channel. Skips the test, with the reason, only
// where Xvfb cannot start.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/line_reader.h"
#include "morvel/json.h"

namespace morvel::testing_shell {

namespace fs = std::filesystem;

// The null-terminated list of C strings execve takes (pointing into `texts`).
inline std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with `environment`, its output appended to `log`, keeping only descriptor `keep` (besides
// the standard three) open in it.
inline pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const fs::path& log, int keep = -1) {
  std::vector<char*> args = c_strings(argv), env = c_strings(environment);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep) ::close(fd);
  }
  ::execvpe(args[0], args.data(), env.data());
  ::_exit(127);
}

// A child whose standard input and output are pipes of the test (its errors go to `log`).
struct PipedChild {
  pid_t pid = -1;
  int input = -1, output = -1;
};

inline PipedChild start_piped(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment, const fs::path& log) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
  std::vector<char*> args = c_strings(argv), env = c_strings(environment);
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return {pid, to_child[1], from_child[0]};
}

// The longest any one wait of a window test lasts.
inline constexpr auto kGuiWait = std::chrono::seconds(90);

class GuiSession : public ::testing::Test {
 protected:
  static constexpr auto kWait = kGuiWait;

  void SetUp() override {
    // A probe that died must fail the check that wrote to it, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/morvel-gui-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    root_ = made;
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    artifacts_ = fs::path(MORVEL_TEST_ARTIFACTS);
    fs::create_directories(artifacts_);

    std::optional<std::string> display =
        start_with_fd({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                      "xvfb.log", xvfb_);
    if (!display)
      GTEST_SKIP() << "Xvfb cannot start here (scripts/install-deps installs xvfb): see " << root_;
    display_ = ":" + *display;
    // A bus that starts no service on demand: nothing the toolkit asks for (the accessibility bus) outlives
    // the test.
    const fs::path config = root_ / "bus.conf";
    {
      std::FILE* file = std::fopen(config.c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fprintf(file,
                   "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                   (root_ / "run").c_str());
      std::fclose(file);
    }
    std::optional<std::string> bus = start_with_fd({"dbus-daemon", "--config-file=" + config.string(),
                                                    "--nofork", "--nopidfile", "--print-address={fd}"},
                                                   "bus.log", bus_);
    ASSERT_TRUE(bus) << "the private session bus did not start";
    bus_address_ = *bus;
    environment_ = {
        "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + root_.string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(), "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
        "DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1", "LANG=C.UTF-8",
        // Software rendering under Xvfb, and the web process without its sandbox (tests only: the
        // sandbox cannot start as root in a container).
        "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1",
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
        // The toolkit libraries keep caches until exit; leaks are not checked in the probe.
        "ASAN_OPTIONS=detect_leaks=0", "UBSAN_OPTIONS=print_stacktrace=1",
        "MORVEL_SHELL_CONTROL=" + (root_ / "run" / "control.sock").string()};
  }

  void TearDown() override {
    if (control_ >= 0) ::close(control_);
    for (pid_t* pid : {&probe_, &bus_, &xvfb_}) {
      if (*pid > 0) {
        ::kill(*pid, SIGTERM);
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
  }

  // Starts `argv` ("{fd}" replaced by the write end of a pipe) and reads the first line it writes there.
  std::optional<std::string> start_with_fd(std::vector<std::string> argv, const char* log, pid_t& pid) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    for (std::string& arg : argv) {
      if (std::size_t at = arg.find("{fd}"); at != std::string::npos) {
        arg.replace(at, 4, std::to_string(pipe_fds[1]));
      }
    }
    pid = start_process(argv, {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + root_.string()}, root_ / log,
                        pipe_fds[1]);
    ::close(pipe_fds[1]);
    LineReader reader;
    std::optional<std::string> line = reader.read_line(pipe_fds[0]);
    ::close(pipe_fds[0]);
    if (!line || line->empty()) return std::nullopt;
    return line;
  }

  // Runs a tool of the desktop (xdotool, xprop) with the session's environment; its exit status.
  int tool(std::vector<std::string> argv) {
    pid_t pid = start_process(argv, environment_, root_ / "tools.log");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void start_probe() {
    probe_ = start_process({MORVEL_GTK_PROBE}, environment_, root_ / "probe.log");
    const fs::path socket_path = root_ / "run" / "control.sock";
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (control_ < 0 && std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(socket_path)) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          control_ = fd;
          break;
        }
        ::close(fd);
      }
      if (::waitpid(probe_, nullptr, WNOHANG) == probe_) {
        probe_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(control_, 0) << "the probe's control channel did not open; see " << root_ / "probe.log";
  }

  // One op: the whole answer line ({"id", "ok"} or {"id", "error"}).
  Json call(Json request) {
    request["id"] = ++next_id_;
    std::string line = compact(request) + "\n";
    EXPECT_EQ(::write(control_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::optional<std::string> answer = reader_.read_line(control_);
    if (!answer) return Json{{"error", "no answer"}};
    std::optional<Json> parsed = parse_json(*answer);
    return parsed ? *parsed : Json{{"error", "unreadable answer"}};
  }
  Json ok(Json request) {
    Json answer = call(request);
    EXPECT_TRUE(answer.contains("ok")) << compact(request) << " -> " << compact(answer);
    return answer.contains("ok") ? answer["ok"] : Json();
  }

  // Waits until the handlers recorded `line` (bounded); keeps what else they recorded.
  bool wait_seen(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (std::ranges::find(seen_, line) != seen_.end()) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "never seen: " << line << "; seen: " << Json(seen_).dump();
        return false;
      }
      Json more = ok({{"op", "seen"}});
      if (more.is_array()) {
        for (const Json& entry : more) seen_.push_back(entry.get<std::string>());
      }
      if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits until `check` holds of the probe's query answer (bounded).
  template <class Check>
  Json wait_query(Check check, const char* what) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      Json answer = ok({{"op", "query"}});
      if (check(answer)) return answer;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "never: " << what << "; last: " << compact(answer);
        return answer;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits until the main window's page has loaded.
  Json wait_loaded() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      Json state = ok({{"op", "state"}});
      if (!state.is_null() && !state["windows"].empty() && !state["windows"][0]["loading"].get<bool>()) {
        return state["windows"][0];
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the page never loaded: " << compact(state);
        return Json();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void script(const std::string& text) { ok({{"op", "script"}, {"window", "main"}, {"script", text}}); }

  // Runs a second launch of the probe with `arguments` and answers its exit status (bounded wait).
  int second_launch(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), MORVEL_GTK_PROBE);
    pid_t pid = start_process(arguments, environment_, root_ / "second.log");
    auto deadline = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends quit and answers the probe's exit status.
  int quit() {
    ok({{"op", "quit"}});
    int status = 0;
    ::waitpid(probe_, &status, 0);
    probe_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path root_, artifacts_;
  std::string display_, bus_address_;
  std::vector<std::string> environment_;
  pid_t xvfb_ = -1, bus_ = -1, probe_ = -1;
  int control_ = -1;
  int next_id_ = 0;
  LineReader reader_;
  std::vector<std::string> seen_;
};

}  // namespace morvel::testing_shell
