// The helper's relaunch mode ("--relaunch <pid> <bundle>"): an update's installer starts it and does not
// wait; it waits until the process that installed the update has exited, then starts the (new) bundle's
// program in a session of its own with its standard streams on /dev/null.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

namespace morvel::services {

// Where the program lives inside a bundle.
inline constexpr std::string_view kBundleProgram = "Contents/MacOS/morvel-desktop";
// How long the old process may take to exit.
inline constexpr std::chrono::seconds kRelaunchWait{60};

// Exit statuses of the relaunch mode.
inline constexpr int kRelaunchStarted = 0;
inline constexpr int kRelaunchFailed =
    1;  // the old process still runs after the wait, or no program to start

// True once `pid` no longer runs (or never did); false when it still runs after `limit`. Blocking.
bool wait_for_process_exit(pid_t pid, std::chrono::milliseconds limit);

// Waits for `pid` to exit (at most `limit`), then starts "<bundle>/Contents/MacOS/morvel-desktop" without
// arguments and does not wait for it. kRelaunchStarted, or kRelaunchFailed.
int relaunch_after_exit(pid_t pid, const std::filesystem::path& bundle, std::chrono::milliseconds limit);

}  // namespace morvel::services
