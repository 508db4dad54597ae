// morvel-desktop: opens the shell backend the build and the environment choose (the toolkit one; the headless
// one under MORVEL_SHELL=headless in a development build) and runs the program over it.
#include <memory>

#include "backend_select.h"
#include "gtk_shell.h"
#include "shell/app_main.h"
#if MORVEL_SHELL_DEV
#include "headless_shell.h"
#endif

namespace morvel {
namespace {

// Gives back plain pointers to the opened shell together with one shared `owner` that keeps it
// alive, so the handle must be kept for as long as `shell`, `driver` or `run` is used. A toolkit
// shell that cannot be opened is answered with its error.
Result<ShellBackendHandle> open_backend(const AppConfig& config) {
#if MORVEL_SHELL_DEV
  // Compiled into development builds only, so a release build goes straight to the toolkit shell.
  if (shell_backend_from_environment() == ShellBackend::Headless) {
    auto shell = std::make_shared<HeadlessShell>(config.content_security_policy);
    return ShellBackendHandle{
        .shell = shell.get(),
        .driver = shell.get(),
        .run = [shell = shell.get()](
                   std::function<Result<void>()> setup) { return shell->run(std::move(setup)); },
        .owner = shell};
  }
#endif
  Result<std::unique_ptr<GtkShell>> opened = GtkShell::open({.product_name = config.identity.product_name,
                                                             .version = config.identity.version,
                                                             .policy = config.content_security_policy,
                                                             .assets = {},
                                                             .desktop_entry = "morvel-desktop.desktop"});
  if (!opened) return std::unexpected(opened.error());
  // The unique pointer becomes a shared one so that `owner` can hold it, as it holds the headless
  // shell above.
  std::shared_ptr<GtkShell> shell = std::move(*opened);
  return ShellBackendHandle {
    .shell = shell.get(),
#if MORVEL_SHELL_DEV
    .driver = shell.get(),
#endif
    .run = [shell =
                shell.get()](std::function<Result<void>()> setup) { return shell->run(std::move(setup)); },
    .owner = shell
  };
}

}  // namespace
}  // namespace morvel

// Passed uncalled, because it needs an AppConfig, which main does not have.
int main(int argc, char** argv) { return morvel::app_main(argc, argv, morvel::open_backend); }
