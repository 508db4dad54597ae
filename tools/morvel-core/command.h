// The core test program's command table. Each module's commands live in their own file here and register
// themselves with MORVEL_TOOL_COMMANDS; `morvel-core help` lists them all.
#pragma once
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel::tool {

struct Command {
  std::string_view name;
  std::string_view input;   // the request's keys, for help
  std::string_view output;  // the value under "ok", for help
  std::function<Result<Json>(const Json& request)> run;
};

bool register_commands(std::initializer_list<Command> commands);
// Every registered command by name.
const std::map<std::string_view, Command>& commands();
// The command of that name, or nullptr.
const Command* find_command(std::string_view name);

// Thrown for a request the command cannot read (missing key, wrong type, bad base64url): exit 2 with usage.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The answer line of one request ({"ok": value} or {"error": message}), or the reason the request cannot be
// read (a BadRequest). Other exceptions pass through: they are faults.
std::expected<Json, std::string> answer(const Command& command, const Json& request);

// Readers for request members; each throws BadRequest when the member is missing or of the wrong kind.
const Json& member(const Json& request, std::string_view key);
std::string text(const Json& request, std::string_view key);
Bytes bytes(const Json& request, std::string_view key);  // URL-safe base64 without padding
std::uint64_t unsigned_number(const Json& request, std::string_view key);
bool has(const Json& request, std::string_view key);  // present and not null

// A directory of its own for one command's scratch store, removed with everything in it afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace morvel::tool

#define MORVEL_TOOL_CONCAT2(a, b) a##b
#define MORVEL_TOOL_CONCAT(a, b) MORVEL_TOOL_CONCAT2(a, b)
#define MORVEL_TOOL_COMMANDS(...)                               \
  static const bool MORVEL_TOOL_CONCAT(registered_, __LINE__) = \
      ::morvel::tool::register_commands({__VA_ARGS__})
