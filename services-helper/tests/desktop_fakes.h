// What the desktop commands' tests run the helper against: child processes ended with the test, two private
// dbus-daemons (one as the session bus, one as the system bus), python3-dbusmock services on them driven over
// the mock's own interface, and a private Xvfb. Never the machine's own buses or display. Test code only.
#pragma once
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace morvel::services::fakes {

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
inline constexpr auto kStartWait = std::chrono::seconds(30);

// A child of the test with extra environment; `output` (when given) receives the read end of a pipe on its
// standard output, `keep_fd` stays open in the child. Ended with SIGTERM (then SIGKILL) and reaped.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& environment = {},
        int* output = nullptr, int keep_fd = -1) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      if (!environment.contains(text.substr(0, text.find('=')))) variables.push_back(text);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (output != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (output != nullptr) ::dup2(pipe_fds[1], STDOUT_FILENO);
      if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (output != nullptr) {
      ::close(pipe_fds[1]);
      *output = pipe_fds[0];
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int turn = 0; turn < 200; ++turn) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The first line written to `fd` within the start wait (without its line feed); closes `fd`.
inline std::string read_first_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  char byte = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    if (::read(fd, &byte, 1) != 1 || byte == '\n') break;
    line += byte;
  }
  ::close(fd);
  return line;
}

using Connection = std::unique_ptr<GDBusConnection, decltype(&g_object_unref)>;

// A blocking call that throws on an error; the reply (may be unused).
inline std::unique_ptr<GVariant, decltype(&g_variant_unref)> bus_call(GDBusConnection* bus, const char* name,
                                                                      const char* path, const char* interface,
                                                                      const char* method,
                                                                      GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, &error);
  if (reply == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(method) + " failed: " + message);
  }
  return {reply, g_variant_unref};
}

// One private bus: its daemon, its address and the test's own connection to it.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& socket) {
    int output = -1;
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socket.string(), "--print-address=1"},
        std::map<std::string, std::string>{}, &output);
    address_ = read_first_line(output);
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot connect to the private bus: " + message);
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  ~PrivateBus() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  const std::string& address() const { return address_; }
  GDBusConnection* connection() const { return connection_; }

  // Waits until `name` has an owner on this bus.
  void wait_for(const char* name) const {
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto owned = bus_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name));
      gboolean has = FALSE;
      g_variant_get(owned.get(), "(b)", &has);
      if (has) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error(std::string("no owner of ") + name + " appeared");
  }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

// A session bus and a system bus of the test's own, in a temporary directory.
class PrivateBuses {
 public:
  PrivateBuses() : root_(make_root()), session_(root_ / "session"), system_(root_ / "system") {}
  ~PrivateBuses() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PrivateBus& session() { return session_; }
  PrivateBus& system() { return system_; }
  // The variables that point a process at these buses.
  std::map<std::string, std::string> environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", session_.address()}, {"DBUS_SYSTEM_BUS_ADDRESS", system_.address()}};
  }
  // A python3-dbusmock service on these buses: a template (`--template NAME`) or a bare object (name, path,
  // interface). Started without waiting: the caller waits for its name with `wait_for`.
  std::unique_ptr<Child> mock(std::vector<std::string> arguments) {
    std::vector<std::string> argv{kPython, "-m", "dbusmock", "--logfile", "/dev/null"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<Child>(argv, environment());
  }

 private:
  static std::filesystem::path make_root() {
    char pattern[] = "/tmp/morvel-desktop-buses-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  std::filesystem::path root_;
  PrivateBus session_;
  PrivateBus system_;
};

// A private X server on a free display number (`-displayfd`), without TCP.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    server_ =
        std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]),
                                                         "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                                std::map<std::string, std::string>{}, nullptr, fds[1]);
    ::close(fds[1]);
    const std::string number = read_first_line(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display number");
    name_ = ":" + number;
  }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
};

}  // namespace morvel::services::fakes
