// Fuzz targets that drive the core test program's commands: an input is one request line
// {"command", "input"} as the oracle's vectors hold them, and a target runs it only when the command is one
// of its own. A request the command cannot read is passed over; any other exception, or an answer that cannot
// be written as JSON, is a fault.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "command.h"
#include "morvel/json.h"

namespace morvel::fuzz {

inline int run_command_request(const std::uint8_t* data, std::size_t size,
                               std::initializer_list<std::string_view> own_commands) {
  std::optional<Json> request = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request || !request->is_object()) return 0;
  const Json* name = get_member(*request, "command");
  const Json* input = get_member(*request, "input");
  if (name == nullptr || !name->is_string() || input == nullptr || !input->is_object()) return 0;
  const std::string_view wanted = name->get_ref<const std::string&>();
  if (std::find(own_commands.begin(), own_commands.end(), wanted) == own_commands.end()) return 0;
  const tool::Command* command = tool::find_command(wanted);
  if (command == nullptr) __builtin_trap();  // the target names a command that does not exist
  std::expected<Json, std::string> line = tool::answer(*command, *input);
  if (line) (void)compact(*line);
  return 0;
}

}  // namespace morvel::fuzz

#define MORVEL_FUZZ_COMMANDS(...)                                                     \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return ::morvel::fuzz::run_command_request(data, size, {__VA_ARGS__});            \
  }
