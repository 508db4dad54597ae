/*
 * Waits for one process to end and then starts the bundle's program detached from this one. The
 * wait uses a process descriptor where the kernel offers it and falls back to checking at
 * intervals.
 */
#include "relaunch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace morvel::services {

bool wait_for_process_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A process descriptor becomes readable when its process exits, so poll() can wait for it with a
  // time limit.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    // Without process descriptors: look every 50 ms.
    while (::kill(pid, 0) == 0 || errno == EPERM) {
      // Signal 0 only tests for existence; EPERM means that the process exists but belongs to
      // someone else.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  bool exited = false;
  while (!exited) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative time would make poll() wait without limit. The time left is worked out anew in
    // each pass, so interruptions do not lengthen the wait.
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    exited = ready > 0;
    if (ready <= 0) break;
  }
  ::close(fd);
  return exited;
}

int relaunch_after_exit(pid_t pid, const std::filesystem::path& bundle, std::chrono::milliseconds limit) {
  if (!wait_for_process_exit(pid, limit)) return kRelaunchFailed;
  const std::string program = (bundle / kBundleProgram).string();
  struct stat info {};
  // Directories can pass the X_OK check as well, so the file type is tested first.
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return kRelaunchFailed;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = 0;
  const int started = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly and does not set errno.
  return started == 0 ? kRelaunchStarted : kRelaunchFailed;
}

}  // namespace morvel::services
