// MorvelServices, the native services helper: "--service" answers the program's JSON lines on standard input
// and output; "--relaunch <pid> <bundle>" starts a bundle's program once an old process has exited. The exit
// statuses are listed in the README.
#include <charconv>
#include <iostream>
#include <string_view>

#include "relaunch.h"
#include "service.h"

namespace {

constexpr int kUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  using namespace morvel::services;
  if (argc == 2 && std::string_view(argv[1]) == "--service") return run_service();
  if (argc == 4 && std::string_view(argv[1]) == "--relaunch") {
    const std::string_view pid_text = argv[2];
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (error == std::errc() && end == pid_text.data() + pid_text.size() && pid > 0) {
      return relaunch_after_exit(pid, argv[3], kRelaunchWait);
    }
  }
  std::cerr << "usage: " << argv[0] << " --service | --relaunch <pid> <bundle>\n";
  return kUsage;
}
