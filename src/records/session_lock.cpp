#include "records/session_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/events.h"
#include "system/services.h"

namespace morvel {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

class SystemMarkerFiles final : public MarkerFiles {
 public:
  std::error_code create_directories(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  }

  std::error_code create_exclusive(const std::filesystem::path& path, std::string_view content) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return last_error();
    std::error_code ec = write_all(fd, content);
    // The creation mode passed through the umask; the marker is meant to be exactly owner-only.
    if (!ec && ::fchmod(fd, 0600) != 0) ec = last_error();
    if (!ec && ::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
  }

  void sync_directory(const std::filesystem::path& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    (void)::close(fd);
  }

  std::error_code remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code status(const std::filesystem::path& path) override {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return last_error();
    return {};
  }

 private:
  static std::error_code write_all(int fd, std::string_view content) {
    while (!content.empty()) {
      const ssize_t written = ::write(fd, content.data(), content.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }
};

Json locked_envelope(bool locked) {
  Json envelope = Json::object();
  envelope["locked"] = locked;
  return envelope;
}

// Switches the lock on under the caller's hold of the mutex and persists it. The in-memory lock stays on even
// when persisting fails: a lock that cannot be saved must still hide the chats now.
Result<void> switch_on(LockStatus& status, const PrivacyLockApp& app) {
  status.locked = true;
  status.epoch += 1;
  Result<std::filesystem::path> path = privacy_lock_marker_path(app);
  if (!path) return std::unexpected(std::move(path.error()));
  return write_privacy_lock_marker(*path, app.files);
}

// Clears the `authenticating` flag on every way out of an unlock, the task being dropped while it waits
// included.
class AuthenticatingFlag {
 public:
  explicit AuthenticatingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  AuthenticatingFlag(const AuthenticatingFlag&) = delete;
  AuthenticatingFlag& operator=(const AuthenticatingFlag&) = delete;
  ~AuthenticatingFlag() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

// Steps before the request: the lock is on and persisted. Answers the epoch the authentication belongs to.
Result<std::uint64_t> prepare_unlock(const PrivacyLockApp& app) {
  auto guard = app.lock.state.lock(kLockStateBusy);
  if (!guard) return std::unexpected(std::move(guard.error()));
  LockStatus& status = **guard;
  if (!status.locked) {
    Result<void> switched = switch_on(status, app);
    if (!switched) return std::unexpected(std::move(switched.error()));
  }
  return status.epoch;
}

// Steps after the reply: switches the lock off only for an exact yes given for the lock still in force, and
// only once the marker is gone, so that a crash in between leaves the next start locked.
Result<void> complete_unlock(const PrivacyLockApp& app, std::uint64_t epoch, const Json& reply) {
  auto guard = app.lock.state.lock(kLockStateBusy);
  if (!guard) return std::unexpected(std::move(guard.error()));
  LockStatus& status = **guard;
  Result<std::filesystem::path> path = privacy_lock_marker_path(app);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!(reply.is_boolean() && reply.get<bool>())) return err_text(kAuthenticationFailed);
  if (!status.locked || status.epoch != epoch) return err_text(kLockStateChanged);
  const std::error_code removed = app.files.remove(*path);
  if (removed && !is_not_found(removed)) return err_text(kCannotUpdateLockState);
  status.locked = false;
  return {};
}

}  // namespace

MarkerFiles& system_marker_files() {
  static SystemMarkerFiles files;
  return files;
}

bool privacy_locked(SessionLock& lock) {
  auto guard = lock.state.lock(kLockStateBusy);
  return !guard || (*guard)->locked;
}

Json privacy_lock_state(SessionLock& lock) { return locked_envelope(privacy_locked(lock)); }

Result<void> restore_privacy_lock(const PrivacyLockApp& app) {
  Result<std::filesystem::path> path = privacy_lock_marker_path(app);
  if (!path) return std::unexpected(std::move(path.error()));
  // Only a marker known to be absent leaves the chats open; anything that cannot be checked keeps them
  // hidden.
  const bool locked = !is_not_found(app.files.status(*path));
  auto guard = app.lock.state.lock(kLockStateBusy);
  if (!guard) return std::unexpected(std::move(guard.error()));
  (*guard)->locked = locked;
  return {};
}

Result<std::filesystem::path> privacy_lock_marker_path(const PrivacyLockApp& app) {
  if (!app.data_directory) return err_text(kCannotReadLockState);
  Result<std::filesystem::path> dir = app.data_directory();
  if (!dir) return err_text(dir.error().empty() ? kCannotReadLockState : dir.error());
  // An empty directory would put the marker in whatever the working directory happens to be.
  if (dir->empty()) return err_text(kCannotReadLockState);
  return *dir / kPrivacyLockMarkerName;
}

Result<void> write_privacy_lock_marker(const std::filesystem::path& path, MarkerFiles& files) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (files.create_directories(dir)) return err_text(kCannotSaveLockState);
  const std::error_code created = files.create_exclusive(path, kPrivacyLockMarkerContent);
  if (created && created != std::errc::file_exists) return err_text(kCannotSaveLockState);
  files.sync_directory(dir);
  return {};
}

Result<void> engage_privacy_lock(const PrivacyLockApp& app) {
  {
    auto guard = app.lock.state.lock(kLockStateBusy);
    if (!guard) return std::unexpected(std::move(guard.error()));
    Result<void> switched = switch_on(**guard, app);
    if (!switched) return switched;
  }
  (void)emit_native_event(app.events, kPrivacyLockChannel, locked_envelope(true));
  return {};
}

boost::asio::awaitable<Result<void>> unlock_privacy_lock(PrivacyLockApp app, std::string theme) {
  // The flag is left alone when another unlock holds it: that unlock clears it when it ends.
  if (app.lock.authenticating.exchange(true)) co_return err_text(kAwaitingAuthentication);
  AuthenticatingFlag flag(app.lock.authenticating);

  Result<std::uint64_t> epoch = prepare_unlock(app);
  if (!epoch) co_return std::unexpected(std::move(epoch.error()));

  Json payload = Json::object();
  payload["theme"] = std::move(theme);
  Result<Json> reply =
      co_await app.services.native_request(std::string(kLocalAuthenticate), std::move(payload));
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  Result<void> completed = complete_unlock(app, *epoch, *reply);
  if (!completed) co_return completed;
  (void)emit_native_event(app.events, kPrivacyLockChannel, locked_envelope(false));
  co_return Result<void>{};
}

}  // namespace morvel
