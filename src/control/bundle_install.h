// The update component's install step on Linux: unpacks a verified .tar.gz release archive beside the
// application bundle (refusing anything that could write or point outside it) and swaps the new bundle in
// with one atomic exchange; then starts the relaunch helper. The installer runs these on a blocking worker;
// nothing here touches application state.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/result.h"

namespace morvel {

// Install failures. The installer shows its own text whatever the cause; these say what was refused.
inline constexpr std::string_view kBundleNotFound = "应用目录无效";
inline constexpr std::string_view kArchiveUnreadable = "更新包无法解开";
inline constexpr std::string_view kArchiveUnsafeEntry = "更新包含有不安全的条目";
inline constexpr std::string_view kArchiveTooLarge = "更新包解开后过大";
inline constexpr std::string_view kArchiveLayoutInvalid = "更新包结构无效";
inline constexpr std::string_view kBundleSwapFailed = "无法替换应用目录";

// Reopening after the install.
inline constexpr std::string_view kExecutableUnknown = "无法定位Ro Kalmet";
inline constexpr std::string_view kBundleDirectoryUnknown = "无法定位应用目录";
inline constexpr std::string_view kReopenManually = "更新已安装，请退出后重新打开Ro Kalmet";

// Where the program and the relaunch helper live inside a bundle.
inline constexpr std::string_view kBundleProgram = "Contents/MacOS/morvel-desktop";
inline constexpr std::string_view kRelaunchHelper =
    "Contents/Helpers/MorvelServices.app/Contents/MacOS/MorvelServices";

// Unpacked content is bounded, so a small archive cannot fill the disk.
inline constexpr std::uint64_t kUnpackedLimit = 1'073'741'824;
inline constexpr std::size_t kEntryLimit = 100'000;

// Replaces the bundle directory `bundle` (an existing "<name>.app" directory, not a link) with the bundle in
// the archive. The archive is a gzip-compressed tar holding exactly one top-level "<name>.app" directory with
// an executable Contents/MacOS/morvel-desktop. It is unpacked into a fresh sibling directory; absolute paths,
// ".." components, symbolic links whose target leaves the bundle, hard links to anything outside it, device
// nodes, pipes and sockets are refused. Only when everything is unpacked are the two directories exchanged
// atomically (the old bundle is then removed). On any failure the bundle is left exactly as it was.
// Errors: kBundleNotFound, kArchiveUnreadable, kArchiveUnsafeEntry, kArchiveTooLarge, kArchiveLayoutInvalid,
// kBundleSwapFailed. Blocking; never on the main thread.
Result<void> install_bundle_archive(ByteView archive, const std::filesystem::path& bundle);

// The bundle that holds `executable`: its third ancestor (executable, its folder, Contents, bundle).
// Errors: kBundleDirectoryUnknown when a level is missing.
Result<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable);

// Starts the bundle's relaunch helper as "--relaunch <pid> <bundle>" with standard input, output and error on
// the null device, and does not wait for it. Errors: kReopenManually (no helper file, the bundle is not an
// ".app", the start failed).
Result<void> start_relaunch_helper(const std::filesystem::path& bundle, pid_t pid);

}  // namespace morvel
