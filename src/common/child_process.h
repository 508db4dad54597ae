// Starting the program's helper processes: the nearby helper, the services helper, the sound player and the
// relaunch after an update. A child gets only the three standard streams it is given: every other descriptor
// of this process is closed in it, close-on-exec or not, so no helper ever holds a room's socket, a listener
// the program has closed, or the database.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace morvel {

// What a child's standard input and output are; standard error is always /dev/null.
enum class ChildStream { null, pipe };

struct ChildOptions {
  ChildStream input = ChildStream::null;
  ChildStream output = ChildStream::null;
  bool new_session = false;  // detached from this process's session (a relaunched program outlives it)
};

// A started child. `input` is the write end of its standard input, `output` the read end of its standard
// output
// (-1 where that stream is /dev/null); both are close-on-exec and owned by the caller, as is reaping `pid`.
struct SpawnedChild {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

// Starts `program` with `arguments` after its own path. Answers the errno of the failure (pipe or spawn).
// Also makes a write to a helper that has died fail with EPIPE instead of ending this process.
std::expected<SpawnedChild, int> spawn_child(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments,
                                             const ChildOptions& options);

}  // namespace morvel
