// The bundle-name migration: a program started from a bundle under one of the product's earlier names moves
// the bundle to "Ro Kalmet.app" beside it (never over another bundle) and reopens from there; an old bundle
// beside an identical new one is left and the new one opened. Also the file-tree comparison that decides
// "identical": entry by entry without following links, regular files in chunks, never whole in memory.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/result.h"

namespace morvel {

// True when `a` and `b` are the same tree: regular files of equal bytes (modes aside), links with the same
// target text, folders with the same names holding the same trees. Anything else (a FIFO, a device, a link
// beside a file) is false. A path that cannot be read answers its error: the path, ": " and the reason.
Result<bool> same_file_tree(const std::filesystem::path& a, const std::filesystem::path& b);

inline constexpr std::string_view kMigrationTarget = "Ro Kalmet.app";
inline constexpr std::string_view kOldBundleName = "砚舟.app";
inline constexpr std::string_view kOldTestBundleName = "砚舟核心测试版.app";
// Standard-error lines of the migration.
inline constexpr std::string_view kMigrationReopenIncomplete = "应用名称迁移后的重新打开未完成：";
inline constexpr std::string_view kMigrationKept = "应用目录名称暂未迁移；保留现有安装，不覆盖另一份应用。";

// Renames `from` to `to` unless `to` exists (renameat2 with RENAME_NOREPLACE). A path with a NUL byte fails
// before the call; a file system without the flag counts as a failed rename.
Result<void> rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// What the migration does to the world, replaced in tests.
struct MigrationHooks {
  // Registers a bundle with the system (a no-op on Linux: the desktop entry registers the program).
  std::function<Result<void>(const std::filesystem::path& bundle)> register_app_bundle;
  // Starts `MorvelServices --relaunch <pid> <bundle>`: true once it runs (this process then exits 0).
  std::function<bool(pid_t pid, const std::filesystem::path& bundle)> relaunch;
  // Replaces this process with `program` and `arguments` (the first argument is the program's own); returns
  // only on failure, with the reason.
  std::function<std::string(const std::filesystem::path& program, const std::vector<std::string>& arguments)>
      exec;
  // One standard-error line.
  std::function<void(std::string_view line)> error_line;
};
// The program's hooks: the bundle's own services helper, execv, standard error.
MigrationHooks program_migration_hooks();

enum class MigrationOutcome { start, exit_now };

// Runs the migration for the program at `executable` started with `arguments` (the program's path first):
// only an executable named "morvel-desktop" whose bundle (three levels up) is named "砚舟.app" or
// "砚舟核心测试版.app" (compared by bytes) moves. exit_now: the reopened program takes over (exit with 0).
MigrationOutcome migrate_bundle_name(const std::filesystem::path& executable,
                                     const std::vector<std::string>& arguments, pid_t pid,
                                     const MigrationHooks& hooks);

}  // namespace morvel
