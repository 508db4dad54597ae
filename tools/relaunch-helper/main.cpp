// The relaunch helper that an update installs inside the bundle as
// Contents/Helpers/MorvelServices.app/Contents/MacOS/MorvelServices. Started by the installer as
// "--relaunch <pid> <bundle>": waits for the old program to exit, then starts the bundle's program.
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string_view>

#include "control/relaunch.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 4 || std::string_view(argv[1]) != "--relaunch") {
    std::cerr << "usage: " << argv[0] << " --relaunch <pid> <bundle>\n";
    return 2;
  }
  const std::string_view pid_text = argv[2];
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (error != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) {
    std::cerr << "invalid process id\n";
    return 2;
  }
  auto failed = morvel::relaunch_after_exit(pid, argv[3], 60s);
  std::cerr << (failed ? "" : failed.error()) << "\n";
  return 1;
}
