/*
 * Waits until a given process has ended, then replaces the calling process with the bundle's
 * program. The wait sleeps on a process descriptor where the kernel gives one and otherwise probes
 * with signal 0; the exec is tried only once the wait has reported an exit.
 */
#include "control/relaunch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "control/bundle_install.h"

namespace morvel {

bool wait_for_process_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // No such process: it has already gone, which counts as exited.
    if (errno == ESRCH) return true;
    // Without process descriptors: look every 50 ms.
    while (::kill(pid, 0) == 0 || errno == EPERM) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  bool exited = false;
  while (!exited) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A signal cut the sleep short; the time left is worked out again, so the deadline does not
    // move.
    if (ready < 0 && errno == EINTR) continue;
    exited = ready > 0;
    if (ready <= 0) break;
  }
  ::close(fd);
  return exited;
}

Result<void> relaunch_after_exit(pid_t pid, const std::filesystem::path& bundle,
                                 std::chrono::milliseconds limit) {
  if (!wait_for_process_exit(pid, limit)) return err_text(kRelaunchWaitTimedOut);
  const std::string program = (bundle / kBundleProgram).string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  // Reached only when execv failed.
  return err_text(kRelaunchStartFailed);
}

}  // namespace morvel
