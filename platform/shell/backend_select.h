// Which shell backend the program runs: the toolkit one, or (development builds only) the headless one when
// MORVEL_SHELL=headless. A release build never reads the variable.
#pragma once
#include <string_view>

namespace morvel {

inline constexpr std::string_view kShellBackendVariable = "MORVEL_SHELL";

enum class ShellBackend { Toolkit, Headless };

ShellBackend shell_backend_from_environment();

// True in a build that carries the test entry points (the headless shell and the control channel).
bool shell_test_entry_points_built();

}  // namespace morvel
