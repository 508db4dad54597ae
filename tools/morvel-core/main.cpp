// morvel-core: a test and inspection tool for the core library, never part of the application bundle.
// `morvel-core <command>` reads one JSON object on standard input and writes one compact JSON line:
// {"ok": value} or {"error": "message"}, exit 0 either way; exit 2 with usage on standard error for an
// unknown command or an unreadable request.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "command.h"
#include "morvel/encoding.h"

namespace morvel::tool {
namespace {

std::string help_text() {
  std::ostringstream out;
  out << "usage: morvel-core <command>  (one JSON object on standard input; bytes as URL-safe base64)\n\n";
  out << "  help  {} -> this text\n";
  out << "  --batch  one {\"command\", \"input\"} per line -> one answer line each ({\"usage\"} when "
         "unreadable)\n";
  for (const auto& [name, command] : commands()) {
    out << "  " << name << "  in " << command.input << " -> ok " << command.output << "\n";
  }
  return out.str();
}

int usage(std::string_view why) {
  std::cerr << "morvel-core: " << why << "\n\n" << help_text();
  return 2;
}

// `morvel-core --batch`: one {"command", "input"} object per input line, one answer line each; a request that
// cannot be read answers {"usage": reason}. Lets the oracle check hundreds of vectors in one process.
int run_batch() {
  std::string text;
  while (std::getline(std::cin, text)) {
    std::optional<Json> request = parse_json(text);
    const Json* command_name = request ? get_member(*request, "command") : nullptr;
    const Json* input = request ? get_member(*request, "input") : nullptr;
    std::expected<Json, std::string> line =
        std::unexpected(std::string("each line must be {\"command\", \"input\"}"));
    if (command_name != nullptr && command_name->is_string() && input != nullptr && input->is_object()) {
      const Command* found = find_command(command_name->get<std::string>());
      line = found == nullptr
                 ? std::unexpected("unknown command \"" + command_name->get<std::string>() + "\"")
                 : answer(*found, *input);
    }
    std::cout << compact(line ? *line : Json{{"usage", line.error()}}) << std::endl;
  }
  return 0;
}

}  // namespace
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
  if (name == "--batch") return run_batch();
  const Command* found = find_command(name);
  if (found == nullptr) return usage("unknown command \"" + std::string(name) + "\"");

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::optional<Json> request = parse_json(input);
  if (!request || !request->is_object()) return usage("the request must be one JSON object");
  std::expected<Json, std::string> line = answer(*found, *request);
  if (!line) return usage(line.error());
  std::cout << compact(*line) << "\n";
  return 0;
}
