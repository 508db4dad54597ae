// The program's entry: builds the configuration on a thread with a large stack, creates the application-wide
// states once and in order, wires the shell's handlers, the command dispatcher, the bridge's channels and the
// native services client, and runs the shell's loop. The backend (the toolkit one, or the headless one in a
// development build) is opened by the executable and handed in, so this module carries no toolkit code.
#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include "morvel/result.h"
#include "shell.h"
#include "shell/app_config.h"
#if MORVEL_SHELL_DEV
#include "control_channel.h"
#endif

namespace morvel {

// The start failed after the configuration was built: kStartFailed and the error, on standard error.
inline constexpr std::string_view kStartFailed = "无法启动Ro Kalmet测试版";
// The exit status of a configuration that does not build.
inline constexpr int kConfigExitStatus = 101;

// An opened shell backend.
struct ShellBackendHandle {
  Shell* shell = nullptr;
#if MORVEL_SHELL_DEV
  // What the control channel drives (both backends offer it in development builds).
  ShellDriver* driver = nullptr;
#endif
  // Runs the loop on the calling thread: the set-up first; answers the exit status.
  std::function<int(std::function<Result<void>()> setup)> run;
  // Keeps the backend alive for as long as the handle.
  std::shared_ptr<void> owner;
};

using OpenShellBackend = std::function<Result<ShellBackendHandle>(const AppConfig& config)>;

// Runs `fn` on a thread with an 8 MiB stack and waits for it. A thread that cannot start is fatal (the
// process aborts after one line on standard error).
void run_on_large_stack(const std::function<void()>& fn);

// The program: answers the process's exit status.
int app_main(int argc, char** argv, const OpenShellBackend& open_backend);

}  // namespace morvel
