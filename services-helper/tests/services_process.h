// The real MorvelServices program as the tests drive it (a PipedProgram with the helper's requests, replies
// and socket events), and a blocking HTTPS request of the tests' own to the publisher double's admin paths.
// Test code only.
#pragma once
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvel/json.h"
#include "network/http_transfer.h"
#include "piped_program.h"

namespace morvel::services::fakes {

using namespace std::chrono_literals;

// Generous: a sanitizer build on a loaded machine may take seconds for TLS.
inline constexpr auto kLineWait = 30s;

class ServicesProcess : public morvel::fakes::PipedProgram {
 public:
  // `read_output` false closes the program's output at once, as a parent that went away would;
  // `environment` adds to this process's environment.
  explicit ServicesProcess(std::vector<std::string> arguments, bool read_output = true,
                           const std::map<std::string, std::string>& environment = {})
      : PipedProgram(MORVEL_SERVICES_PROGRAM, std::move(arguments), environment, read_output) {}

  // Writes {"id", "command", "payload"} as one line.
  void request(std::string_view id, std::string_view command, Json payload) {
    Json line = Json::object();
    line["id"] = id;
    line["command"] = command;
    line["payload"] = std::move(payload);
    write_line(line);
  }
  std::optional<Json> reply(std::string_view id, std::chrono::milliseconds wait = kLineWait) {
    return take([id](const Json& line) { return get_string(line, "id") == id && !line.contains("event"); },
                wait);
  }
  std::optional<Json> event(std::string_view name, std::string_view socket_id,
                            std::chrono::milliseconds wait = kLineWait) {
    return take(
        [&](const Json& line) {
          return get_string(line, "event") == name && get_string(line, "socketId") == socket_id;
        },
        wait);
  }
  std::optional<Json> next(std::chrono::milliseconds wait = kLineWait) { return PipedProgram::next(wait); }
  std::optional<int> exit_status(std::chrono::milliseconds wait = kLineWait) {
    return PipedProgram::exit_status(wait);
  }
  // The most memory the running helper has held so far, in KiB: a picture it allocated shows here.
  std::uint64_t high_water_kib() {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    throw std::runtime_error("no VmHWM");
  }
};

// A blocking request of the test's own (the test process trusts the double's CA through its override).
inline Json admin_request(const std::string& url, std::string method = "GET",
                          std::optional<std::string> body = std::nullopt) {
  http_global_init();
  HttpTransfer transfer(HttpRequest{url, std::move(method), std::move(body), 1 << 20, 30}, 30s);
  Result<HttpAnswer> answer = transfer.perform(nullptr);
  if (!answer) throw std::runtime_error("admin request failed: " + answer.error());
  std::optional<Json> parsed = parse_json(answer->body);
  if (!parsed) throw std::runtime_error("admin answer is not JSON: " + answer->body);
  return *parsed;
}

}  // namespace morvel::services::fakes
