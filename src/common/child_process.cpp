/*
 * Starts a program with posix_spawn, its input and output each joined to a pipe or to /dev/null.
 * The pipes are made first, then the list of descriptor actions for the child, then the child
 * itself. On success the parent's pipe ends pass to the caller; the `Pipe` destructors close
 * whatever is left, on failure as well.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace morvel {

namespace {

void ignore_broken_pipes() {
  // The setting holds for the whole process and is made once, so later spawns do not override a
  // handler installed since.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// A pipe whose both ends are close-on-exec; the child's end is duplicated onto its standard stream.
struct Pipe {
  // -1 marks an end that was never opened or was handed over; the destructor skips it.
  int ends[2] = {-1, -1};
  ~Pipe() {
    for (int& end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  int release(int which) {
    const int end = ends[which];
    ends[which] = -1;
    return end;
  }
};

}  // namespace

std::expected<SpawnedChild, int> spawn_child(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments,
                                             const ChildOptions& options) {
  ignore_broken_pipes();
  Pipe to_child;
  Pipe from_child;
  if (options.input == ChildStream::pipe && ::pipe2(to_child.ends, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  if (options.output == ChildStream::pipe && ::pipe2(from_child.ends, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input == ChildStream::pipe) {
    // The duplicate on standard input does not inherit close-on-exec, so it survives the exec.
    posix_spawn_file_actions_adddup2(&actions, to_child.ends[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.output == ChildStream::pipe) {
    posix_spawn_file_actions_adddup2(&actions, from_child.ends[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors opened without close-on-exec (Asio's sockets, a library's files) must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.new_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  const std::string path = program.string();
  std::vector<char*> argv;
  // Room for the path and the closing null: two arguments make four entries. The pointers refer to
  // `path` and `arguments`, which must stay unchanged until the spawn returns.
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Answers the error number itself rather than setting errno.
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(spawned);
  // The child's ends stay in the pipes and close here, so that this process does not hold the
  // output's write end open and hide its end of file.
  return SpawnedChild{pid, to_child.release(1), from_child.release(0)};
}

}  // namespace morvel
