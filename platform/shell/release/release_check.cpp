// A release build of the shell library: the environment cannot choose the headless shell, and the test
// entry points are not built. Exits 0 when both hold.
#include <cstdio>

#include "backend_select.h"

#if MORVEL_SHELL_DEV
#error "built as a development library"
#endif
#if __has_include("headless_shell.h")
// The header exists in the source tree but refuses to compile in a release build; nothing here includes it.
#endif

int main() {
  if (morvel::shell_backend_from_environment() != morvel::ShellBackend::Toolkit) {
    std::puts("the release selector chose the headless shell");
    return 1;
  }
  if (morvel::shell_test_entry_points_built()) {
    std::puts("the release library carries the test entry points");
    return 1;
  }
  return 0;
}
