// One process per data directory. The first process holds an exclusive lock on instance.lock in the data
// directory and listens on a same-user local socket named from the data directory's path; a later launch
// finds the lock taken, hands its arguments and working folder to the first as one line and ends. Only
// connections of the same user and lines of at most 64 KiB are accepted, and the arguments only ever reach
// the invitation link opener. A socket left by a killed process is replaced by the next lock holder.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";
inline constexpr std::size_t kInstanceLineLimit = 64 * 1024;
inline constexpr std::chrono::seconds kInstanceAnswerWait{5};
// The first process holds the lock but did not acknowledge the hand-over in time.
inline constexpr std::string_view kInstanceNoAnswer = "Ro Kalmet已在运行，但没有响应：";
// The lock file or the socket could not be set up.
inline constexpr std::string_view kInstanceUnavailable = "无法确认Ro Kalmet是否已在运行：";

// The socket's path for `data_directory`: "morvel-" + the first 16 hex digits of the SHA-256 of the path +
// ".sock", in XDG_RUNTIME_DIR, else in a 0700 folder "morvel-<uid>" of the user under the temporary
// directory.
Result<std::filesystem::path> instance_socket_path(const std::filesystem::path& data_directory);

// What a later launch sent: its arguments (the program's path first) and its working folder.
struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};
using SecondLaunchHandler = std::function<void(const SecondLaunch&)>;

class SingleInstance {
 public:
  enum class Role { first, handed_over };

  // Takes the lock of `data_directory` (creating the directory when missing). The first process keeps the
  // lock and a listening socket (call listen() to start answering); a later one sends {argv, cwd} and answers
  // handed_over once the first acknowledged it within kInstanceAnswerWait. Errors: kInstanceNoAnswer and
  // kInstanceUnavailable, each with the reason.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& data_directory,
                                                       const SecondLaunch& launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // The first process: answers later launches on a thread of its own, handing each to `handler` (on that
  // thread) before acknowledging it. `peer_uid` is the only user whose connections are read (tests pass
  // another to see a refusal); the effective user by default.
  void listen(SecondLaunchHandler handler, uid_t peer_uid);
  void listen(SecondLaunchHandler handler);
  // Stops answering (the lock stays held until the object goes).
  void stop_listening();

  struct Impl;

 private:
  SingleInstance(Role role, std::unique_ptr<Impl> impl);
  Role role_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvel
