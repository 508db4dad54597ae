#include "control/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "morvel/random.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};
struct ArchiveWriter {
  archive* handle = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(handle); }
};

// Removes the sibling directory on every way out unless released.
struct ScratchDirectory {
  fs::path path;
  ~ScratchDirectory() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The components of an archive path: "." and empty components dropped. nullopt for an absolute path or a ".."
// component, which could reach outside the destination.
std::optional<std::vector<std::string>> archive_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// A link target stays inside the bundle when it is relative, its ".." components all come first, and there
// are no more of them than directories between the bundle and the link. Later components only go down; every
// other link obeys the same rule, and nothing is unpacked through a link, so no chain of links can leave the
// bundle.
bool link_target_stays_inside(std::string_view target, std::size_t depth_in_bundle) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t ups = 0;
  bool went_down = false;
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (went_down) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      went_down = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return ups <= depth_in_bundle;
}

// Every symbolic link of the unpacked tree, resolved where it lies (through any chain of links), stays inside
// the bundle: the final word after the checks of each entry, which judge a link by its own place only.
bool links_stay_inside(const fs::path& bundle) {
  std::error_code error;
  const fs::path root = fs::canonical(bundle, error);
  if (error) return false;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  if (error) return false;
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return false;
    if (!it->is_symlink(error)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), error);
    if (error) return false;
    const auto [end, rest] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    (void)rest;
    if (end != root.end()) return false;
  }
  return !error;
}

std::string joined(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path out = root;
  for (const std::string& part : parts) out /= part;
  return out.string();
}

Result<fs::path> unpack(ByteView bytes, const fs::path& scratch) {
  ArchiveReader reader;
  archive_read_support_filter_gzip(reader.handle);
  archive_read_support_format_tar(reader.handle);
  archive_read_support_format_gnutar(reader.handle);
  if (archive_read_open_memory(reader.handle, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return err_text(kArchiveUnreadable);
  }
  ArchiveWriter writer;
  // Defence in depth beside the checks below: never through a link, never "..", never set-id, no owners.
  archive_write_disk_set_options(
      writer.handle, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                         ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  std::optional<std::string> top;
  std::uint64_t unpacked = 0;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.handle, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return err_text(kArchiveUnreadable);
    if (++entries > kEntryLimit) return err_text(kArchiveTooLarge);
    const char* raw_path = archive_entry_pathname(entry);
    auto parts = archive_components(raw_path != nullptr ? raw_path : "");
    if (!parts) return err_text(kArchiveUnsafeEntry);
    if (!top) {
      if (!(*parts)[0].ends_with(".app") || (*parts)[0].size() <= 4) return err_text(kArchiveLayoutInvalid);
      top = (*parts)[0];
    } else if ((*parts)[0] != *top) {
      return err_text(kArchiveLayoutInvalid);
    }
    const std::size_t depth_in_bundle = parts->size() - 1;  // directories between the bundle and this entry

    const mode_t type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      auto target = archive_components(hardlink);
      if (!target || (*target)[0] != *top || target->size() < 2) return err_text(kArchiveUnsafeEntry);
      // Only a regular file already unpacked may get a second name: a hard link to a symbolic link would
      // give that link a new place, at a depth where its relative target could climb out of the bundle.
      const std::string target_path = joined(scratch, *target);
      struct stat linked {};
      if (::lstat(target_path.c_str(), &linked) != 0 || !S_ISREG(linked.st_mode))
        return err_text(kArchiveUnsafeEntry);
      archive_entry_set_hardlink(entry, target_path.c_str());
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (depth_in_bundle == 0 || link == nullptr || !link_target_stays_inside(link, depth_in_bundle - 1)) {
        return err_text(kArchiveUnsafeEntry);
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return err_text(kArchiveUnsafeEntry);  // devices, pipes, sockets
    }
    if (type == AE_IFREG && archive_entry_size_is_set(entry)) {
      const la_int64_t size = archive_entry_size(entry);
      if (size < 0) return err_text(kArchiveUnreadable);
      unpacked += static_cast<std::uint64_t>(size);
      if (unpacked > kUnpackedLimit) return err_text(kArchiveTooLarge);
    }
    archive_entry_set_pathname(entry, joined(scratch, *parts).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer.handle, entry) != ARCHIVE_OK) return err_text(kArchiveUnsafeEntry);
    const void* block = nullptr;
    size_t block_size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int read = archive_read_data_block(reader.handle, &block, &block_size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) return err_text(kArchiveUnreadable);
      if (archive_write_data_block(writer.handle, block, block_size, offset) != ARCHIVE_OK) {
        return err_text(kArchiveUnreadable);
      }
    }
    if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK) return err_text(kArchiveUnreadable);
  }
  if (archive_write_close(writer.handle) != ARCHIVE_OK || !top) return err_text(kArchiveLayoutInvalid);
  const fs::path unpacked_bundle = scratch / *top;
  if (!links_stay_inside(unpacked_bundle)) return err_text(kArchiveUnsafeEntry);
  struct stat info {};
  const fs::path program = unpacked_bundle / kBundleProgram;
  if (::lstat(unpacked_bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      ::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
    return err_text(kArchiveLayoutInvalid);
  }
  return unpacked_bundle;
}

}  // namespace

Result<void> install_bundle_archive(ByteView archive, const fs::path& bundle) {
  struct stat info {};
  if (!bundle.filename().string().ends_with(".app") || ::lstat(bundle.c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return err_text(kBundleNotFound);
  }
  std::error_code error;
  // A parent without links, so the unpacker's refusal to write through links judges only the archive's own.
  const fs::path parent = fs::canonical(fs::absolute(bundle, error).parent_path(), error);
  if (error) return err_text(kBundleNotFound);
  ScratchDirectory scratch{parent / ("." + bundle.filename().string() + ".update-" + random_token(12))};
  if (::mkdir(scratch.path.c_str(), 0700) != 0) {
    scratch.path.clear();
    return err_text(kBundleSwapFailed);
  }
  auto unpacked = unpack(archive, scratch.path);
  if (!unpacked) return std::unexpected(unpacked.error());
  // One exchange: the path names the old bundle or the new one, never neither.
  const fs::path target = parent / bundle.filename();
  if (::renameat2(AT_FDCWD, unpacked->c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    return err_text(kBundleSwapFailed);
  }
  if (const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};  // the old bundle now lies in the scratch directory, removed on the way out
}

Result<fs::path> bundle_of_executable(const fs::path& executable) {
  fs::path at = executable;
  for (int level = 0; level < 3; ++level) {
    if (!at.has_relative_path() || at.parent_path() == at) return err_text(kBundleDirectoryUnknown);
    at = at.parent_path();
  }
  if (at.empty() || !at.has_relative_path()) return err_text(kBundleDirectoryUnknown);
  return at;
}

Result<void> start_relaunch_helper(const fs::path& bundle, pid_t pid) {
  const fs::path helper = bundle / kRelaunchHelper;
  struct stat info {};
  if (bundle.extension() != ".app" || ::stat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return err_text(kReopenManually);
  }
  auto started = spawn_child(helper, {"--relaunch", std::to_string(pid), bundle.string()}, {});
  if (!started) return err_text(kReopenManually);
  return {};
}

}  // namespace morvel
