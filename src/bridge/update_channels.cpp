/*
 * Answers the front end's update requests by handing them to the update control code and passing
 * its errors back unchanged. A check may also start the background update, while download and
 * install first confirm that the release named in the argument is still the one held. Showing the
 * archive is the longest path: the recorded archive is copied out under its lock, the file is
 * hashed on the blocking pool, and only a matching digest leads to the file manager.
 */
#include "bridge/update_channels.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bridge/blocking_job.h"
#include "control/updates.h"
#include "morvel/encoding.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

constexpr std::size_t kHashChunk = 65'536;

// Closes a descriptor on every return.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A failed allocation leaves null here, which `file_sha256` checks before use; EVP_MD_CTX_free
// accepts null.
struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(context); }
};

// The lower-case hex SHA-256 of the regular file at `path`, read in chunks (never whole in memory) and at
// most `limit` bytes. Errors: kUpdateFileUnavailable (it cannot be opened or read), kUpdateFileChanged (it is
// no longer a regular file of at most `limit` bytes).
Result<std::string> file_sha256(const std::filesystem::path& path, std::uint64_t limit) {
  // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP, which is reported
  // as a changed file. O_NONBLOCK keeps the open from waiting for a writer if a FIFO stands at the
  // path.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return err_text(errno == ELOOP ? kUpdateFileChanged : kUpdateFileUnavailable);
  struct stat info {};
  // The checks read the open descriptor, not the path, so they describe the very file that is
  // hashed even if the path is replaced meanwhile.
  if (::fstat(file.fd, &info) != 0) return err_text(kUpdateFileUnavailable);
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) {
    return err_text(kUpdateFileChanged);
  }
  DigestContext digest;
  if (digest.context == nullptr || EVP_DigestInit_ex(digest.context, EVP_sha256(), nullptr) != 1) {
    return err_text(kUpdateFileUnavailable);
  }
  std::array<unsigned char, kHashChunk> chunk{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
    // A signal that interrupts the read is no failure; nothing was consumed, so the same read is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return err_text(kUpdateFileUnavailable);
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // A file that grew past the limit while it was read is not the verified archive.
    if (total > limit) return err_text(kUpdateFileChanged);
    if (EVP_DigestUpdate(digest.context, chunk.data(), static_cast<std::size_t>(got)) != 1) {
      return err_text(kUpdateFileUnavailable);
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  // `out` has room for the largest digest; SHA-256 fills 32 bytes, so `length` is 32 and the text
  // has 64 characters.
  if (EVP_DigestFinal_ex(digest.context, out.data(), &length) != 1) return err_text(kUpdateFileUnavailable);
  return hex_lower(ByteView(out.data(), length));
}

// Wraps a value that is already known in a coroutine, the shape a channel handler must have. The
// parameter is taken by value so that it lives in the coroutine's frame.
awaitable<Result<Json>> answer(Result<Json> value) { co_return value; }

}  // namespace

awaitable<Result<Json>> update_check(BridgeApp app, Json) {
  Result<Json> availability = co_await check_for_update(app.updates);
  if (!availability) co_return availability;
  // The type is tested before the value is read, so an answer without a boolean `available` is
  // passed on and starts nothing. The exchange lets just one of several simultaneous checks see
  // false and start the task.
  if (availability->is_object() && availability->contains("available") &&
      (*availability)["available"].is_boolean() && (*availability)["available"].get<bool>()) {
    // Started once per process: later checks do nothing, also after the task has ended.
    if (!app.updates.updates.background_requested.exchange(true))
      background_update(app.updates, app.executor);
  }
  co_return availability;
}

awaitable<Result<Json>> update_download(BridgeApp app, Json argument) {
  if (auto same = ensure_update_unchanged(app.updates, argument); !same)
    co_return std::unexpected(same.error());
  co_return co_await prepare_update(app.updates);
}

awaitable<Result<Json>> update_install(BridgeApp app, Json argument) {
  if (auto same = ensure_update_unchanged(app.updates, argument); !same)
    co_return std::unexpected(same.error());
  Result<void> installed = co_await install_update_and_relaunch(app.updates);
  if (!installed) co_return std::unexpected(installed.error());
  co_return Json();
}

awaitable<Result<Json>> update_open_file(BridgeApp app, Json argument) {
  if (auto same = ensure_update_unchanged(app.updates, argument); !same)
    co_return std::unexpected(same.error());
  std::optional<PreparedArchive> archive;
  {
    // The guard lives only in this block: the record is copied so that no lock is held across the
    // `co_await` calls below.
    auto prepared = app.updates.updates.prepared_archive.lock(kUpdatesBusy);
    if (!prepared) co_return std::unexpected(prepared.error());
    archive = **prepared;
  }
  if (!archive) co_return err_text(kUpdateNotVerified);
  struct stat info {};
  // lstat does not follow a link, so a link counts as changed. This refuses an unsuitable file
  // before a job is queued; `file_sha256` repeats the test because the file may be swapped in
  // between.
  if (::lstat(archive->path.c_str(), &info) != 0) co_return err_text(kUpdateFileUnavailable);
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxShownArchiveBytes) {
    co_return err_text(kUpdateFileChanged);
  }
  const std::filesystem::path path = archive->path;
  const std::function<Result<Json>()> hash = [path]() -> Result<Json> {
    Result<std::string> digest = file_sha256(path, kMaxShownArchiveBytes);
    if (!digest) return std::unexpected(digest.error());
    return Json(std::move(*digest));
  };
  // Two layers of failure: an empty optional means the job gave no result, while an error inside
  // it is the hash's own and is passed on as it is.
  std::optional<Result<Json>> digest = co_await run_blocking_job(app.blocking, hash);
  if (!digest) co_return err_text(kUpdateFileUnavailable);
  if (!*digest) co_return std::unexpected(digest->error());
  if ((*digest)->get_ref<const std::string&>() != archive->sha256) co_return err_text(kUpdateFileChanged);
  // The file manager's answer is waited for on the blocking pool, not on a worker of the run time.
  const std::function<Result<Json>()> reveal = [&app, path]() -> Result<Json> {
    // `app` is captured by reference from this coroutine's frame, so the frame must stay alive
    // until the job has ended; `path` is the job's own copy.
    Result<bool> shown = app.shell.reveal_file(path);
    if (!shown) return err_text(kUpdateFileNotShown);
    return Json(*shown);
  };
  std::optional<Result<Json>> shown = co_await run_blocking_job(app.blocking, reveal);
  if (!shown) co_return err_text(kUpdateFileNotShown);
  co_return std::move(*shown);
}

// The two state handlers are plain functions: they read the state at once and give `answer` the
// finished value, so no reference to `app` is kept in a coroutine.
void connect_update_channels(ChannelTable& table) {
  table.set_lock_free("update-check", update_check);
  table.set_lock_free("update-state",
                      [](const BridgeApp& app, Json) { return answer(update_availability(app.updates)); });
  table.set_lock_free("update-transfer-state", [](const BridgeApp& app, Json) {
    return answer(update_transfer_state(app.updates.updates));
  });
  table.set_lock_free("update-download", update_download);
  table.set_lock_free("update-install", update_install);
  table.set_lock_free("update-open-file", update_open_file);
}

}  // namespace morvel
