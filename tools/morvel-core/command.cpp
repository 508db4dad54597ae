// The command table and the request readers, shared by the core test program and the fuzz targets that
// drive the same commands.
#include "command.h"

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <system_error>

#include "morvel/encoding.h"

namespace morvel::tool {
namespace {

// Keeps one process-wide table of commands and gives those commands their readers for request
// values. The table is a local static built at the first call, so a registration that runs during
// the static initialisation of another source file finds it ready whatever the order of the files.
// A caller finds a command by name and hands it to answer, which runs it and wraps its outcome;
// the readers throw BadRequest, which answer turns into its unexpected value.
std::map<std::string_view, Command>& table() {
  static std::map<std::string_view, Command> commands;
  return commands;
}

}  // namespace

const std::map<std::string_view, Command>& commands() { return table(); }

const Command* find_command(std::string_view name) {
  auto found = table().find(name);
  return found == table().end() ? nullptr : &found->second;
}

std::expected<Json, std::string> answer(const Command& command, const Json& request) {
  try {
    Result<Json> result = command.run(request);
    Json line = Json::object();
    if (result) {
      line["ok"] = std::move(*result);
    } else {
      line["error"] = result.error();
    }
    return line;
  } catch (const BadRequest& bad) {
    return std::unexpected(std::string(bad.what()));
  }
}

bool register_commands(std::initializer_list<Command> commands) {
  // The key is a view of the command's name, so that text must outlive the table, as a string
  // literal does. emplace leaves an existing entry in place: of two commands with one name, the
  // first registered stays.
  for (const Command& command : commands) table().emplace(command.name, command);
  // A returned value lets the macro make this call the initialiser of a static bool.
  return true;
}

const Json& member(const Json& request, std::string_view key) {
  const Json* value = get_member(request, key);
  if (value == nullptr) throw BadRequest("missing key \"" + std::string(key) + "\"");
  return *value;
}

std::string text(const Json& request, std::string_view key) {
  const Json& value = member(request, key);
  if (!value.is_string()) throw BadRequest("\"" + std::string(key) + "\" must be a text");
  return value.get<std::string>();
}

Bytes bytes(const Json& request, std::string_view key) {
  auto decoded = decode_base64url_strict(text(request, key));
  if (!decoded) throw BadRequest("\"" + std::string(key) + "\" must be URL-safe base64 without padding");
  return std::move(*decoded);
}

std::uint64_t unsigned_number(const Json& request, std::string_view key) {
  auto value = safe_unsigned(member(request, key));
  if (!value) throw BadRequest("\"" + std::string(key) + "\" must be an unsigned integer");
  return *value;
}

bool has(const Json& request, std::string_view key) {
  const Json* value = get_member(request, key);
  // A null counts as absent here, while member returns it like other values.
  return value != nullptr && !value->is_null();
}

ScratchDirectory::ScratchDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "morvel-core-views-XXXXXX")
          .string();
  // mkdtemp replaces the X's inside pattern itself, so the name can be kept only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // With an error code remove_all reports a failure there instead of throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace morvel::tool
