// The local publisher double as a test starts it: `morvel-publisher-sim` as a subprocess on ports the system
// chooses, read from its ready line, with a knob file the test rewrites while it runs. Ended (SIGTERM) when
// the object goes. Integration tests only (MORVEL_PUBLISHER_SIM names the program).
#pragma once
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvel/json.h"
#include "temporary_directory.h"

extern char** environ;

namespace morvel::fakes {

// The constructor does all the waiting: it writes a knob file, spawns the program with its output
// on a pipe, and returns only once the ready line is parsed. The accessors then answer from that
// line, which does not change afterwards. The destructor's body waits for the process before the
// members go, so the directory holding the knob file outlives the program.
class PublisherSim {
 public:
  PublisherSim() {
    // Written before the program starts, so the path given as --knobs already names a whole file
    // holding an empty object.
    set_knobs(Json::object());
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = MORVEL_PUBLISHER_SIM;
    const std::string dir = (directory_.path() / "sim").string();
    const std::string knobs = knob_file().string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--dir"),
                               const_cast<char*>(dir.c_str()),     const_cast<char*>("--knobs"),
                               const_cast<char*>(knobs.c_str()),   nullptr};
    // The argument pointers refer to the local strings above, which must stay alive and unchanged
    // until this call returns. posix_spawn returns the error number itself, hence the comparison
    // with zero.
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program);
    }
    // The parent's copy of the write end is closed by now, so a program that exits early gives end
    // of file here at once instead of using up the whole wait.
    ready_ = read_ready_line(out[0]);
    ::close(out[0]);
    for (const Json& port : ready_.at("entryPorts")) entry_ports_.push_back(port.get<std::uint16_t>());
  }
  PublisherSim(const PublisherSim&) = delete;
  PublisherSim& operator=(const PublisherSim&) = delete;
  ~PublisherSim() {
    // pid_ starts at -1, and kill(-1) would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // The four entry hosts' ports in the override's relay-endpoint order (console, connect 1, connect 2,
  // relay).
  const std::vector<std::uint16_t>& entry_ports() const { return entry_ports_; }
  std::string origin(std::size_t host) const {
    return "https://127.0.0.1:" + std::to_string(entry_ports_.at(host));
  }
  std::string services_config() const { return ready_.at("servicesConfig").get<std::string>(); }
  std::string control_key() const { return ready_.at("controlKey").get<std::string>(); }
  const Json& ready() const { return ready_; }

  // Replaces the knobs; the double reads them at its next request.
  void set_knobs(const Json& knobs) {
    // The rename replaces the old file in one step within the same directory, so a reader sees the
    // old knobs or the new ones, never half a file.
    const std::filesystem::path temporary = knob_file().string() + ".tmp";
    write_file(temporary, compact(knobs));
    std::filesystem::rename(temporary, knob_file());
  }

 private:
  std::filesystem::path knob_file() const { return directory_.path() / "knobs.json"; }

  static Json read_ready_line(int fd) {
    constexpr std::string_view kPrefix = "morvel-publisher-sim ready ";
    std::string line;
    // One deadline covers the whole line however many pieces it comes in: if the first piece takes
    // 15 seconds, the rest has 5.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd, POLLIN, 0};
      // The time left is tested before poll, because a negative timeout would make poll wait
      // without limit.
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("morvel-publisher-sim printed no ready line");
      }
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("morvel-publisher-sim ended before its ready line");
      line.append(buffer, static_cast<std::size_t>(n));
    }
    // Drops the newline and anything read after it; the prefix and the JSON are both taken from
    // this first line.
    line.resize(line.find('\n'));
    if (!line.starts_with(kPrefix)) throw std::runtime_error("unexpected line: " + line);
    std::optional<Json> parsed = parse_json(std::string_view(line).substr(kPrefix.size()));
    if (!parsed) throw std::runtime_error("unreadable ready line: " + line);
    return *parsed;
  }

  TemporaryDirectory directory_;
  pid_t pid_ = -1;
  Json ready_;
  std::vector<std::uint16_t> entry_ports_;
};

}  // namespace morvel::fakes
