// The privacy lock: hides the chats until the owner proves themselves through the system's own
// authentication, and survives a restart through the marker file "session-privacy.lock" in the application
// data directory. The shell's set-up and its lock commands, the front-end bridge's concealment and
// "room-unlock", and every command that refuses while locked (`privacy_locked`) use it. It fails closed
// throughout.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "morvel/guarded.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

class EventSink;
class NativeServices;

inline constexpr std::string_view kLockStateBusy = "锁定状态忙";
inline constexpr std::string_view kCannotReadLockState = "无法读取锁定状态";
inline constexpr std::string_view kCannotSaveLockState = "无法保存锁定状态";
inline constexpr std::string_view kAwaitingAuthentication = "正在等待系统身份验证";
inline constexpr std::string_view kAuthenticationFailed = "身份验证未通过，聊天保持锁定";
inline constexpr std::string_view kLockStateChanged = "锁定状态已变化，请重新验证";
inline constexpr std::string_view kCannotUpdateLockState = "无法更新锁定状态，聊天保持锁定";

// The marker's name in the application data directory and its content. Its presence alone means "locked"; the
// content is never read.
inline constexpr std::string_view kPrivacyLockMarkerName = "session-privacy.lock";
inline constexpr std::string_view kPrivacyLockMarkerContent = "locked\n";
// The `NativeEvent` channel that tells the front end the lock switched ({"locked": true|false}).
inline constexpr std::string_view kPrivacyLockChannel = "privacy-lock-state";
// The helper command for system authentication; its payload is {"theme": <the front end's theme text>}.
inline constexpr std::string_view kLocalAuthenticate = "local-authenticate";

// The part of the lock that lives under the mutex.
struct LockStatus {
  std::uint64_t epoch = 0;  // raised each time the lock is switched on; an authentication answer is only good
                            // for the epoch in which it was asked
  bool locked = false;
};

// The application-wide lock state. `authenticating` lives outside the mutex so that only one unlock waits for
// system authentication at a time while the mutex itself is never held across that wait.
struct SessionLock {
  Guarded<LockStatus> state;
  std::atomic<bool> authenticating{false};
};

// The file operations on the marker, behind an interface so that failures the real file system will not
// produce on demand can be tried. Each answers an empty error_code on success.
class MarkerFiles {
 public:
  virtual ~MarkerFiles() = default;
  // Creates `dir` and its missing parents; an existing directory is fine.
  virtual std::error_code create_directories(const std::filesystem::path& dir) = 0;
  // Creates `path` exclusively with permissions 0600 (never following a symbolic link), writes `content` and
  // flushes the file to disk. Answers std::errc::file_exists, touching nothing, when something is already
  // there.
  virtual std::error_code create_exclusive(const std::filesystem::path& path, std::string_view content) = 0;
  // Flushes the directory entry list of `dir` to disk, as far as the system allows.
  virtual void sync_directory(const std::filesystem::path& dir) = 0;
  // Removes `path`; std::errc::no_such_file_or_directory when nothing is there.
  virtual std::error_code remove(const std::filesystem::path& path) = 0;
  // Whether anything (a symbolic link included) exists at `path`: empty when it does,
  // std::errc::no_such_file_or_directory when it does not, any other error when that cannot be told.
  virtual std::error_code status(const std::filesystem::path& path) = 0;
};

// The real file system.
MarkerFiles& system_marker_files();

// What the privacy lock uses of the application. Every referenced object must outlive each call, an unlock's
// whole wait included.
struct PrivacyLockApp {
  SessionLock& lock;
  // The shell's resolver of the application data directory. An empty message stands for "no text of its own".
  // It is called with the lock's mutex held, so it must not take that mutex itself.
  std::function<Result<std::filesystem::path>()> data_directory;
  EventSink& events;
  NativeServices& services;
  MarkerFiles& files = system_marker_files();
};

// Whether the lock is on: the gate every refusing command asks. A broken mutex counts as locked.
bool privacy_locked(SessionLock& lock);

// The answer of the command `privacy_lock_state`: {"locked": privacy_locked}.
Json privacy_lock_state(SessionLock& lock);

// The set-up step before the front end can call a command: `locked` becomes true when the marker exists or
// its existence cannot be told for a reason other than "not found"; `epoch` stays as it is. Fails with the
// message of `privacy_lock_marker_path` or "锁定状态忙" (kLockStateBusy); such a failure ends the set-up.
Result<void> restore_privacy_lock(const PrivacyLockApp& app);

// The marker's path: the application data directory joined with "session-privacy.lock". Fails with the
// resolver's own text, or "无法读取锁定状态" (kCannotReadLockState) when it gives none or resolves nothing.
Result<std::filesystem::path> privacy_lock_marker_path(const PrivacyLockApp& app);

// Creates the marker at `path` (its directory first), content "locked\n", permissions 0600, flushed together
// with its directory. A marker that already exists counts as success and stays unchanged. Fails with
// "无法保存锁定状态" (kCannotSaveLockState).
Result<void> write_privacy_lock_marker(const std::filesystem::path& path,
                                       MarkerFiles& files = system_marker_files());

// Switches the lock on (a new epoch) and persists it, then tells the front end ("privacy-lock-state",
// {"locked": true}; a failed emission is ignored). Fails with "锁定状态忙" or the marker's message; the lock
// stays on in memory even when the marker could not be written. Caller holds no lock; briefly takes the
// mutex.
Result<void> engage_privacy_lock(const PrivacyLockApp& app);

// Asks the native services helper for system authentication ("local-authenticate", {"theme": theme}) and
// switches the lock off only when the helper answers exactly the JSON value true while the same lock is still
// on. When the lock is off it is first switched on and persisted (no event), so an unlock always proves
// itself against a lock that is on. On success the marker is removed before the lock goes off, then the front
// end is told
// ({"locked": false}). Fails with "正在等待系统身份验证" while another unlock waits, "锁定状态忙", the marker
// messages, the request's own message, "身份验证未通过，聊天保持锁定", "锁定状态已变化，请重新验证" (the lock
// was switched on again meanwhile) or "无法更新锁定状态，聊天保持锁定"; on each the lock stays on. The mutex
// is never held across the request. `app` is copied into the task; the objects it refers to must outlive it.
boost::asio::awaitable<Result<void>> unlock_privacy_lock(PrivacyLockApp app, std::string theme);

}  // namespace morvel
