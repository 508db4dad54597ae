/*
 * Lets one process per data directory run and hands the arguments of later launches to it. A file
 * lock decides who is first: its holder binds a Unix socket, and a process that finds the lock
 * taken connects there, sends one line of JSON and waits for a line back. Launches that connect
 * before listening begins wait in the socket's queue. The listening thread then serves them one at
 * a time until a byte in the stop pipe ends it.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "morvel/bytes.h"
#include "morvel/crypto.h"
#include "morvel/json.h"
#include "records/records_open.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Reads errno, so it has to run before another call can change it.
std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::unexpected<std::string> unavailable(std::string_view reason) {
  return std::unexpected(std::string(kInstanceUnavailable) + std::string(reason));
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // A path exactly as long as sun_path is refused too, which leaves room for the terminating zero
  // that the cleared struct provides.
  if (text.size() >= sizeof address.sun_path) return unavailable("socket path too long");
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// Waits until `fd` is readable or writable (per `events`) until `deadline`.
bool wait_ready(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    // Recomputed on every round, so interrupted waits do not add up beyond the deadline. Less than
    // a millisecond left rounds to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads one line (without its newline) of at most `limit` bytes before `deadline`.
std::optional<std::string> read_line(int fd, std::size_t limit, Steady::time_point deadline) {
  std::string line;
  char chunk[4096];
  for (;;) {
    // A line may arrive in several pieces, so the search comes before each further read. Bytes
    // after the newline are dropped.
    if (const std::size_t end = line.find('\n'); end != std::string::npos) {
      if (end > limit) return std::nullopt;
      line.resize(end);
      return line;
    }
    // Without a newline in sight the buffer stops growing here, at no more than the limit plus one
    // chunk.
    if (line.size() > limit) return std::nullopt;
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // An end of stream before the newline gives no line, so a message cut short is not taken for a
    // whole one.
    if (got <= 0) return std::nullopt;
    line.append(chunk, static_cast<std::size_t>(got));
  }
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a plain write would raise SIGPIPE,
    // which ends the process by default.
    const ssize_t wrote = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// All or nothing: one argument that is not a string rejects the whole message.
std::optional<SecondLaunch> read_launch(std::string_view line) {
  std::optional<Json> parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& argv = (*parsed)["argv"];
  const Json& cwd = (*parsed)["cwd"];
  if (!argv.is_array() || !cwd.is_string()) return std::nullopt;
  SecondLaunch launch;
  for (const Json& arg : argv) {
    if (!arg.is_string()) return std::nullopt;
    launch.argv.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd.get<std::string>();
  return launch;
}

// The user's own 0700 folder under the temporary directory (made when missing; refused when it is not a
// directory of the user's with no access for others).
Result<fs::path> private_temporary_folder() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  const fs::path folder = base / ("morvel-" + std::to_string(::geteuid()));
  // An existing folder is accepted at this point and judged by the checks below, since the name
  // may have been taken by another user.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return unavailable(system_error(folder.string()));
  struct stat info {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test. The
  // mask refuses any group or other bit: mode 0750 leaves 0050.
  if (::lstat(folder.c_str(), &info) != 0) return unavailable(system_error(folder.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
    return unavailable(folder.string() + " is not the user's private folder");
  }
  return folder;
}

}  // namespace

Result<fs::path> instance_socket_path(const fs::path& data_directory) {
  // Hashing keeps the name at 28 characters however long the directory is, as socket paths have a
  // small limit. The path's text is hashed as given, so launches must spell the directory alike to
  // meet at one socket.
  const std::string name = "morvel-" + sha256_hex(as_bytes(data_directory.string())).substr(0, 16) + ".sock";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return fs::path(runtime) / name;
  }
  Result<fs::path> folder = private_temporary_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / name;
}

// Owns the descriptors, with -1 for one not opened, so a claim that fails halfway closes just what
// it had opened.
struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  fs::path socket_path;
  std::thread thread;

  // The byte wakes the thread's poll; the join then waits for a connection being served. It is not
  // read back, so a later listen would end at once. Must not be called from the handler, as a
  // thread cannot join itself.
  void stop() {
    if (thread.joinable()) {
      const char byte = 0;
      (void)!::write(stop_pipe[1], &byte, 1);
      thread.join();
    }
  }

  // The thread ends before its descriptors are closed. The socket file goes only if this process
  // made a listening socket, so a later launch leaves the holder's alone, and the lock goes last,
  // so no successor can have bound the path before the unlink.
  ~Impl() {
    stop();
    for (int fd : {listen_fd, stop_pipe[0], stop_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (listen_fd >= 0) ::unlink(socket_path.c_str());
    if (lock_fd >= 0) ::close(lock_fd);
  }

  void serve(int connection, const SecondLaunchHandler& handler, uid_t peer_uid) const {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies the peer's user id, so it does not depend on what the peer sends. A
    // different user is dropped without an answer.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != peer_uid) return;
    const Steady::time_point deadline = Steady::now() + kInstanceAnswerWait;
    std::optional<std::string> line = read_line(connection, kInstanceLineLimit, deadline);
    if (!line) return;
    std::optional<SecondLaunch> launch = read_launch(*line);
    if (!launch) return;
    // Runs on the listening thread before the acknowledgement, so its time counts against the
    // other launch's wait and holds up further connections.
    handler(*launch);
    (void)write_all(connection, "{\"ok\":true}\n");
  }

  void run(const SecondLaunchHandler& handler, uid_t peer_uid) const {
    for (;;) {
      pollfd entries[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a stop wins over connections still queued.
      if (entries[1].revents != 0) return;
      if ((entries[0].revents & POLLIN) == 0) continue;
      const int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve(connection, handler, peer_uid);
      ::close(connection);
    }
  }
};

SingleInstance::SingleInstance(Role role, std::unique_ptr<Impl> impl) : role_(role), impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl.
SingleInstance::~SingleInstance() = default;

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path& data_directory,
                                                              const SecondLaunch& launch) {
  if (!create_private_directory(data_directory)) return unavailable(data_directory.string());
  Result<fs::path> socket_path = instance_socket_path(data_directory);
  if (!socket_path) return std::unexpected(socket_path.error());
  Result<sockaddr_un> address = socket_address(*socket_path);
  if (!address) return std::unexpected(address.error());

  auto impl = std::make_unique<Impl>();
  impl->socket_path = *socket_path;
  const fs::path lock_path = data_directory / kInstanceLockFile;
  // Close-on-exec matters for the lock: a child process that inherited the descriptor would keep
  // it held after this process ended.
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->lock_fd < 0) return unavailable(system_error(lock_path.string()));

  // The kernel drops the lock when its holder ends, even if killed, so the lock file can stay
  // behind without blocking the next start.
  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // The first process: a socket left by a killed holder is replaced.
    ::unlink(socket_path->c_str());
    impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return unavailable(system_error("socket"));
    // The socket file is thus closed to other users from the moment it exists. The mask belongs to
    // the whole process, so it is put back straight after the bind.
    const mode_t previous = ::umask(0077);
    const int bound = ::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    ::umask(previous);
    if (bound != 0 || ::listen(impl->listen_fd, 16) != 0) {
      return unavailable(system_error(socket_path->string()));
    }
    if (::pipe2(impl->stop_pipe, O_CLOEXEC) != 0) return unavailable(system_error("pipe"));
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::first, std::move(impl)));
  }
  if (errno != EWOULDBLOCK) return unavailable(system_error(lock_path.string()));

  // A later launch: hand the arguments over and wait for the acknowledgement. The holder may still be
  // binding its socket, so connecting is retried until the wait ends.
  Json argv = Json::array();
  for (const std::string& arg : launch.argv) argv.push_back(arg);
  // JSON escapes newlines inside the arguments, so the one added here ends the message.
  const std::string line = compact(Json{{"argv", argv}, {"cwd", launch.cwd}}) + "\n";
  if (line.size() > kInstanceLineLimit) {
    return std::unexpected(std::string(kInstanceNoAnswer) + "the arguments are longer than 64 KiB");
  }
  // One deadline covers the connection attempts and the wait for the answer together.
  const Steady::time_point deadline = Steady::now() + kInstanceAnswerWait;
  std::string reason = "no answer";
  while (Steady::now() < deadline) {
    // A fresh socket for each attempt, since the state of one whose connect failed is unspecified.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unavailable(system_error("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      reason = system_error(socket_path->string());
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::optional<std::string> answer;
    if (write_all(fd, line)) answer = read_line(fd, kInstanceLineLimit, deadline);
    ::close(fd);
    std::optional<Json> parsed = answer ? parse_json(*answer) : std::nullopt;
    if (parsed && parsed->is_object() && parsed->value("ok", false)) {
      return std::unique_ptr<SingleInstance>(new SingleInstance(Role::handed_over, std::move(impl)));
    }
    // Once connected there is no second attempt: the holder may already have acted on the line,
    // and sending it again could repeat that. The reason is reset because an earlier failed
    // connect may have left its own text.
    reason = "no answer";
    break;
  }
  return std::unexpected(std::string(kInstanceNoAnswer) + reason);
}

void SingleInstance::listen(SecondLaunchHandler handler, uid_t peer_uid) {
  // Does nothing for a launch that was handed over or when a thread is already running.
  if (role_ != Role::first || impl_->thread.joinable()) return;
  impl_->thread = std::thread(
      [impl = impl_.get(), handler = std::move(handler), peer_uid] { impl->run(handler, peer_uid); });
}

void SingleInstance::stop_listening() { impl_->stop(); }

void SingleInstance::listen(SecondLaunchHandler handler) { listen(std::move(handler), ::geteuid()); }

}  // namespace morvel
