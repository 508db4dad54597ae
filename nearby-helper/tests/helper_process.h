// Runs the real TovraNearby program with its standard streams piped (a PipedProgram): commands are written as
// lines, events are handed out in order, and every wait is bounded. Test code only.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morvel/json.h"
#include "piped_program.h"

namespace tovra::nearby::fakes {

using morvel::Json;
using namespace std::chrono_literals;

inline constexpr auto kEventWait = 20s;

class HelperProcess : public morvel::fakes::PipedProgram {
 public:
  // `read_output` false closes the program's output at once, as a parent that went away would; `read_now`
  // false leaves the output unread (held open) until start_reading().
  explicit HelperProcess(const std::map<std::string, std::string>& environment, bool read_output = true,
                         std::string program = TOVRA_NEARBY_PROGRAM, bool read_now = true)
      : PipedProgram(std::move(program), {}, environment, read_output, read_now) {}

  bool command(const Json& command) { return write_line(command); }

  // The next event, or nullopt when none arrives in time or the output ended.
  std::optional<Json> next(std::chrono::milliseconds wait = kEventWait) { return PipedProgram::next(wait); }

  // The first event that `match` accepts; the events before it go to `skipped` when given.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::vector<Json>* skipped = nullptr,
                               std::chrono::milliseconds wait = kEventWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next(left);
      if (!event) return std::nullopt;
      if (match(*event)) return event;
      if (skipped) skipped->push_back(std::move(*event));
    }
  }
  std::optional<Json> wait_for_event(std::string_view name, std::vector<Json>* skipped = nullptr) {
    return wait_for([&](const Json& e) { return e.value("event", "") == name; }, skipped);
  }

  bool output_ends(std::chrono::milliseconds wait = kEventWait) { return PipedProgram::output_ends(wait); }
  std::optional<int> exit_status(std::chrono::milliseconds wait = kEventWait) {
    return PipedProgram::exit_status(wait);
  }
};

inline Json start_command(std::string name, std::string member, std::string room = "room-tag") {
  return Json{{"command", "start"},
              {"name", std::move(name)},
              {"txt", Json{{"v", "1"}, {"r", std::move(room)}, {"p", std::move(member)}, {"m", "mac"}}}};
}

}  // namespace tovra::nearby::fakes
