// The choice of the shell backend.
#include "backend_select.h"

#include <cstdlib>
#include <string>

namespace morvel {

// Chooses the toolkit shell unless a development build finds the variable set to exactly
// "headless"; "Headless" or an empty value also gives the toolkit shell.
ShellBackend shell_backend_from_environment() {
#if MORVEL_SHELL_DEV
  const char* chosen = std::getenv(std::string(kShellBackendVariable).c_str());
  if (chosen != nullptr && std::string_view(chosen) == "headless") return ShellBackend::Headless;
#endif
  return ShellBackend::Toolkit;
}

bool shell_test_entry_points_built() {
#if MORVEL_SHELL_DEV
  return true;
#else
  return false;
#endif
}

}  // namespace morvel
