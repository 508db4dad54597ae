/*
 * Puts an archive on disk so that it survives a restart, and hands it out again only after another
 * signature check. The order of writing matters: the archive is written and synced first, then the
 * marker is swapped in by a rename, then the older archives go, so the marker does not come to
 * name a half-written file. Reading goes from the marker to the file name, then to the bytes and
 * their signature.
 */
#include "control/update_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/update_verify.h"
#include "morvel/json.h"
#include "morvel/random.h"
#include "records/records_open.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Creates `path` (which must not exist, 0600), writes everything and syncs it.
bool write_new_file(const fs::path& path, ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t wrote = ::write(fd, at, left);
    // An interrupted write is tried again and a short one continues from where it stopped. A
    // return of 0 counts as failure, so the loop cannot spin.
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) {
      at += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  // `close` stands first so that the descriptor is released even when writing or syncing failed.
  return ::close(fd) == 0 && ok;
}

}  // namespace

Result<fs::path> stage_update_archive(const fs::path& folder, ByteView archive, const UpdateRelease& release,
                                      const std::function<bool()>& still_wanted) {
  std::error_code error;
  // Owner-only, as the data directory it lies in (made so here too when it is missing).
  if (!create_private_directory(folder.parent_path()) || !create_private_directory(folder))
    return err_text(kStageFailed);
  const std::string name = "Ro-Kalmet-" + random_token(12) + ".app.tar.gz";
  const fs::path staged = folder / name;
  if (!write_new_file(staged, archive)) {
    fs::remove(staged, error);
    return err_text(kStageFailed);
  }
  // Asked before the marker changes, so a skip leaves the earlier marker and its archive in place.
  // An empty function counts as yes.
  if (still_wanted && !still_wanted()) {
    fs::remove(staged, error);
    return err_text(kUpdateSkipped);
  }

  Json marker = Json::object();
  marker["schema"] = 1;
  marker["file"] = name;
  marker["version"] = release.version;
  marker["url"] = release.url;
  marker["signature"] = release.signature;
  std::string text;
  try {
    text = compact(marker);
  } catch (const std::exception&) {
    return err_text(kStageStateFailed);
  }
  const fs::path temporary = folder / ("ready-" + random_token(12) + ".tmp");
  // The rename runs only after a full write and sync, and a reader then finds either the old
  // marker or the new one.
  const bool written = write_new_file(temporary, as_bytes(text)) &&
                       ::rename(temporary.c_str(), (folder / kStagedMarker).c_str()) == 0;
  fs::remove(temporary, error);
  if (!written) return err_text(kStageStateFailed);
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);  // a failed folder sync is not worth failing the staging for
    ::close(dir);
  }
  // Runs last: deleting before the rename could leave the old marker naming a file that is gone.
  // The marker itself does not fit the archive name rule and stays.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string other = it->path().filename().string();
    if (other != name && is_update_archive_name(other)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return staged;
}

Result<std::optional<StagedArchive>> read_staged_update(const Result<fs::path>& data_directory,
                                                        const UpdateRelease& release,
                                                        std::string_view public_key) {
  if (!data_directory) return err_text(kStagedCacheUnreadable);
  const fs::path folder = *data_directory / kVerifiedUpdatesFolder;
  const fs::path marker_path = folder / kStagedMarker;
  struct stat info {};
  if (::lstat(marker_path.c_str(), &info) != 0) return std::optional<StagedArchive>();
  auto marker_bytes = read_update_file_limited(marker_path, kStagedMarkerLimit);
  if (!marker_bytes) return std::unexpected(marker_bytes.error());
  auto marker = parse_json(as_text(*marker_bytes), kStagedStateInvalid);
  if (!marker) return std::unexpected(marker.error());
  const Json* schema = get_member(*marker, "schema");
  // A missing field counts as a difference, since an empty optional is unequal to any text.
  if (schema == nullptr || !schema->is_number_integer() || safe_integer(*schema) != 1 ||
      get_string(*marker, "version") != release.version || get_string(*marker, "url") != release.url ||
      get_string(*marker, "signature") != release.signature) {
    return std::optional<StagedArchive>();
  }
  const auto file = get_string(*marker, "file");
  // Checked before the join: the name rule admits no "/", so "../x" cannot lead out of the folder.
  if (!file || !is_update_archive_name(*file)) return err_text(kStagedPathInvalid);
  const fs::path archive_path = folder / std::string(*file);
  auto bytes = read_update_file_limited(archive_path, kUpdateArchiveLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto verified = verify_update_signature(*bytes, release.signature, public_key, release.version);
  if (!verified) return std::unexpected(verified.error());
  // Hands on the very bytes that were verified, so the caller need not read the file a second
  // time.
  return std::optional<StagedArchive>(
      StagedArchive{archive_path, std::make_shared<const Bytes>(std::move(*bytes))});
}

}  // namespace morvel
