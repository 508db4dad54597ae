/*
 * Renames an application bundle that still has an old name and reopens the program from the new
 * place. The rename never overwrites; when it fails, an existing target is accepted only if its
 * whole tree equals the current bundle. The program is then reopened by a helper process or,
 * failing that, by replacing the current process, and a rename made here is undone if both fail.
 * Registration, reopening and error output go through hooks, so the decision logic can run without
 * them.
 */
#include "shell/bundle_migration.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

extern char** environ;

namespace morvel {
namespace {

namespace fs = std::filesystem;

// same_file takes a read shorter than this as the end of the file, so its buffers must have
// exactly this size.
constexpr std::size_t kChunk = 64 * 1024;

std::unexpected<std::string> path_error(const fs::path& path, int error) {
  return std::unexpected(path.string() + ": " + std::strerror(error));
}

// Uses lstat so that a symbolic link is judged as a link and not as what it points to.
Result<struct stat> entry_status(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return path_error(path, errno);
  return info;
}

// Reads up to `size` bytes (fewer only at the end of the file).
Result<std::size_t> read_chunk(int fd, const fs::path& path, std::uint8_t* buffer, std::size_t size) {
  std::size_t got = 0;
  // A single read may return less than asked before the end of the file. Looping until the buffer
  // is full keeps the two files in same_file aligned at equal offsets.
  while (got < size) {
    const ssize_t read = ::read(fd, buffer + got, size - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return path_error(path, errno);
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

// Owns one descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice; a failed open (-1) is held but not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Compares contents chunk by chunk. Two equal files of 150000 bytes give reads of 65536, 65536 and
// 18928, and the short third read ends the loop with true. At exactly 65536 bytes a second read of
// 0 ends it. O_NOFOLLOW makes the open fail if the last path component is a link.
Result<bool> same_file(const fs::path& a, const fs::path& b) {
  Descriptor fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fa.get() < 0) return path_error(a, errno);
  Descriptor fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fb.get() < 0) return path_error(b, errno);
  std::array<std::uint8_t, kChunk> left{}, right{};
  for (;;) {
    Result<std::size_t> got_a = read_chunk(fa.get(), a, left.data(), left.size());
    if (!got_a) return std::unexpected(got_a.error());
    Result<std::size_t> got_b = read_chunk(fb.get(), b, right.data(), right.size());
    if (!got_b) return std::unexpected(got_b.error());
    // The lengths are compared first, so memcmp covers only bytes that were read from both files.
    if (*got_a != *got_b || std::memcmp(left.data(), right.data(), *got_a) != 0) return false;
    if (*got_a < kChunk) return true;
  }
}

Result<std::string> link_target(const fs::path& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(path, error);
  if (error) return std::unexpected(path.string() + ": " + error.message());
  return target.string();
}

Result<std::set<std::string>> entry_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  // A failed step turns the iterator into the end, so only `error` tells a broken listing from a
  // complete one. The sorted set makes the order of the listing irrelevant.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  return names;
}

}  // namespace

// Compares type first, then link text, file size and bytes, or directory names and their entries
// recursively. Permissions, owners and times are not compared. Links are not followed, so a link
// cycle cannot trap the recursion.
Result<bool> same_file_tree(const fs::path& a, const fs::path& b) {
  Result<struct stat> sa = entry_status(a);
  if (!sa) return std::unexpected(sa.error());
  Result<struct stat> sb = entry_status(b);
  if (!sb) return std::unexpected(sb.error());
  const mode_t ta = sa->st_mode & S_IFMT, tb = sb->st_mode & S_IFMT;
  if (ta != tb) return false;
  if (S_ISLNK(sa->st_mode)) {
    Result<std::string> la = link_target(a);
    if (!la) return std::unexpected(la.error());
    Result<std::string> lb = link_target(b);
    if (!lb) return std::unexpected(lb.error());
    return *la == *lb;
  }
  if (S_ISREG(sa->st_mode)) {
    if (sa->st_size != sb->st_size) return false;
    return same_file(a, b);
  }
  if (S_ISDIR(sa->st_mode)) {
    Result<std::set<std::string>> na = entry_names(a);
    if (!na) return std::unexpected(na.error());
    Result<std::set<std::string>> nb = entry_names(b);
    if (!nb) return std::unexpected(nb.error());
    if (*na != *nb) return false;
    for (const std::string& name : *na) {
      Result<bool> same = same_file_tree(a / name, b / name);
      // The first error or difference ends the walk and is passed up unchanged.
      if (!same || !*same) return same;
    }
    return true;
  }
  // FIFOs, sockets and devices are never part of an installed bundle.
  return false;
}

Result<void> rename_exclusive(const fs::path& from, const fs::path& to) {
  const std::string a = from.string(), b = to.string();
  // c_str() would end at an embedded NUL and the call would act on a shorter, different path.
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) {
    return std::unexpected(std::string("path contains a NUL byte"));
  }
  // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step, with no gap
  // between a check and the rename.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(b + ": " + std::strerror(errno));
  }
  return {};
}

MigrationHooks program_migration_hooks() {
  MigrationHooks hooks;
  hooks.register_app_bundle = [](const fs::path&) -> Result<void> { return {}; };
  hooks.relaunch = [](pid_t pid, const fs::path& bundle) {
    const std::string helper =
        (bundle / "Contents/Helpers/MorvelServices.app/Contents/MacOS/MorvelServices").string();
    const std::string pid_text = std::to_string(pid), bundle_text = bundle.string();
    char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>("--relaunch"),
                    const_cast<char*>(pid_text.c_str()), const_cast<char*>(bundle_text.c_str()), nullptr};
    pid_t child = -1;
    // True says only that the helper was spawned; it is not waited for, and its own result is not
    // known here.
    return ::posix_spawn(&child, helper.c_str(), nullptr, nullptr, argv, environ) == 0;
  };
  hooks.exec = [](const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // execv returns only on failure, so reaching this line means errno holds the reason.
    return std::string(std::strerror(errno));
  };
  hooks.error_line = [](std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return hooks;
}

// Answers `start` when this process should carry on from where it is, and `exit_now` when the
// helper takes over. For /opt/X/Contents/MacOS/morvel-desktop the bundle is /opt/X, and the target
// is a sibling in /opt.
MigrationOutcome migrate_bundle_name(const fs::path& executable, const std::vector<std::string>& arguments,
                                     pid_t pid, const MigrationHooks& hooks) {
  if (executable.filename() != "morvel-desktop") return MigrationOutcome::start;
  // executable = <bundle>/Contents/MacOS/morvel-desktop
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  // A path that is too short leaves an empty parent: a bare "morvel-desktop" has no folder at all.
  // The root is its own parent and has no file name, so it is excluded as well.
  if (macos.empty() || contents.empty() || bundle.empty() || !bundle.has_filename() ||
      bundle.parent_path() == bundle) {
    return MigrationOutcome::start;
  }
  const std::string name = bundle.filename().string();
  if (name != kOldBundleName && name != kOldTestBundleName) return MigrationOutcome::start;
  const fs::path target = bundle.parent_path() / std::string(kMigrationTarget);

  // Remembers whether this call moved the bundle, which decides whether there is anything to undo.
  bool renamed = false;
  if (rename_exclusive(bundle, target)) {
    renamed = true;
  } else {
    // Reached after any rename failure, not only an existing target. A comparison that fails
    // counts as a difference, so the program then stays with the current bundle.
    Result<bool> same = same_file_tree(bundle, target);
    if (!same || !*same) {
      hooks.error_line(kMigrationKept);
      return MigrationOutcome::start;
    }
  }

  (void)hooks.register_app_bundle(target);
  if (hooks.relaunch(pid, target)) return MigrationOutcome::exit_now;
  // Only the program path changes: {old path, "--x"} becomes {new path, "--x"}.
  std::vector<std::string> reopened = {(target / "Contents/MacOS/morvel-desktop").string()};
  for (std::size_t i = 1; i < arguments.size(); ++i) reopened.push_back(arguments[i]);
  // With the program's hook this returns only on failure. The bundle is then moved back only if
  // this call renamed it; a target that already existed is left in place.
  const std::string failure = hooks.exec(reopened.front(), reopened);
  // The exec failed: put the bundle back where it was started from.
  if (renamed && rename_exclusive(target, bundle)) (void)hooks.register_app_bundle(bundle);
  hooks.error_line(std::string(kMigrationReopenIncomplete) + failure);
  return MigrationOutcome::start;
}

}  // namespace morvel
