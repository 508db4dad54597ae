// morvel-core: a test and inspection tool for the core library, never part of the application bundle.
// `morvel-core <command>` reads one JSON object on standard input and writes one compact JSON line:
// {"ok": value} or {"error": "message"}, exit 0 either way; exit 2 with usage on standard error for an unknown
// command or an unreadable request.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "command.h"
#include "morvel/encoding.h"

namespace morvel::tool {
namespace {

std::map<std::string_view, Command>& table() {
  static std::map<std::string_view, Command> commands;
  return commands;
}

std::string help_text() {
  std::ostringstream out;
  out << "usage: morvel-core <command>  (one JSON object on standard input; bytes as URL-safe base64)\n\n";
  out << "  help  {} -> this text\n";
  for (const auto& [name, command] : table()) {
    out << "  " << name << "  in " << command.input << " -> ok " << command.output << "\n";
  }
  return out.str();
}

int usage(std::string_view why) {
  std::cerr << "morvel-core: " << why << "\n\n" << help_text();
  return 2;
}

}  // namespace

bool register_commands(std::initializer_list<Command> commands) {
  for (const Command& command : commands) table().emplace(command.name, command);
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
  return value != nullptr && !value->is_null();
}

}  // namespace morvel::tool

int main(int argc, char** argv) {
  using namespace morvel;
  using namespace morvel::tool;
  if (argc != 2) return usage("expected exactly one command");
  std::string_view name = argv[1];
  if (name == "help" || name == "--help") {
    std::cout << help_text();
    return 0;
  }
  auto found = table().find(name);
  if (found == table().end()) return usage("unknown command \"" + std::string(name) + "\"");

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::optional<Json> request = parse_json(input);
  if (!request || !request->is_object()) return usage("the request must be one JSON object");
  try {
    Result<Json> answer = found->second.run(*request);
    Json line = Json::object();
    if (answer) {
      line["ok"] = std::move(*answer);
    } else {
      line["error"] = answer.error();
    }
    std::cout << compact(line) << "\n";
  } catch (const BadRequest& bad) {
    return usage(bad.what());
  }
  return 0;
}
