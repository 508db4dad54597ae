// The relaunch helper's work on Linux: wait until the process that installed an update has exited, then start
// the program of the (new) bundle in its place. The helper program (tools/relaunch-helper) is a thin shell
// around it; the installer starts that program and does not wait for it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kRelaunchWaitTimedOut = "旧进程仍在运行";
inline constexpr std::string_view kRelaunchStartFailed = "无法启动新版本";

// True once `pid` no longer runs (or never did); false when it still runs after `limit`. Blocking.
bool wait_for_process_exit(pid_t pid, std::chrono::milliseconds limit);

// Waits for `pid` to exit (at most `limit`), then replaces this process with
// "<bundle>/Contents/MacOS/morvel-desktop". Returns only on failure: kRelaunchWaitTimedOut,
// kRelaunchStartFailed.
Result<void> relaunch_after_exit(pid_t pid, const std::filesystem::path& bundle,
                                 std::chrono::milliseconds limit);

}  // namespace morvel
