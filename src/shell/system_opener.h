// Handing an address or a file to the desktop: `open_address` gives a web address to the user's browser
// through xdg-open; `reveal_file` asks the file manager over the session bus to show the file selected and,
// when no file manager answers, opens its folder. Each starts its program by absolute path with its own
// arguments (no shell), waits for it and reaps it; exit status 0 answers true, another status false.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kOpenerNotStarted = "无法启动系统打开程序";
// A development build's stand-in for the two programs: one program that gets ["open", address] or
// ["reveal", path] instead.
inline constexpr std::string_view kOpenerOverrideVariable = "MORVEL_OPENER";

// The programs the opener starts. `stand_in`, when set, replaces both (development builds and tests).
struct OpenerPrograms {
  std::filesystem::path xdg_open = "/usr/bin/xdg-open";
  std::filesystem::path dbus_send = "/usr/bin/dbus-send";
  std::optional<std::filesystem::path> stand_in;
};

// The programs of this process: the fixed paths, with MORVEL_OPENER (an absolute path) as the stand-in in a
// development build.
OpenerPrograms system_opener_programs();

// "file://" + the path with every byte but the unreserved characters and "/" percent-encoded, so nothing of
// the path reaches the syntax of the program that carries it.
std::string file_address(const std::filesystem::path& path);

// Starts `program` with `arguments` and waits for it: true for exit status 0, false for any other end.
// Errors: kOpenerNotStarted (it could not be started or waited for).
Result<bool> run_opener(const std::filesystem::path& program, const std::vector<std::string>& arguments);

Result<bool> open_address(std::string_view address, const OpenerPrograms& programs);
Result<bool> reveal_file(const std::filesystem::path& path, const OpenerPrograms& programs);

}  // namespace morvel
