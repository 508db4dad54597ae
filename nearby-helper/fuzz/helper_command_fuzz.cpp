// libFuzzer target: the helper's command lines (any bytes, one command a line) run against the service over a
// fake network, as the input loop runs them; the first start is answered ready and one device is found, so
// connects (to "ENDPOINT") and sends reach their checks. Invariants: every event is an object naming its kind
// that can be written as one line within the limit; nothing runs after "stop".
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "commands.h"
#include "fake_network.h"
#include "protocol.h"

namespace {

using namespace tovra::nearby;

void check_event(const Json& event) {
  if (!event.is_object()) __builtin_trap();
  const auto kind = event.find("event");
  if (kind == event.end() || !kind->is_string()) __builtin_trap();
  std::string line;
  try {
    line = morvel::compact(event);
  } catch (...) {
    __builtin_trap();  // an event the program could not write
  }
  if (line.size() > kMaxCommand) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fakes::FakeNetwork network;
  fakes::FakeScheduler scheduler;
  // The found device's id is random: a connect naming "ENDPOINT" is given it, so connects can succeed.
  std::string found_id = "ENDPOINT";
  const Emit emit = [&found_id](const Json& event) {
    check_event(event);
    if (event["event"] == "found") found_id = event["endpointId"].get<std::string>();
  };
  auto bridge = NearbyBridge::create(network, scheduler, emit);
  bool made_ready = false;
  std::size_t readied = 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t feed = input.find('\n');
    const std::string_view line = input.substr(0, feed);
    input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
    auto command = morvel::parse_json(line);
    if (!command || !command->is_object()) continue;
    if (auto endpoint = command->find("endpointId"); endpoint != command->end() && *endpoint == "ENDPOINT")
      *endpoint = found_id;
    if (handle(*bridge, emit, *command) == AfterCommand::exit_stopped) break;
    if (!made_ready && !network.listeners.empty() && !network.browsers.empty()) {
      made_ready = true;
      network.listener().on_state(LinkState::ready, std::nullopt);
      network.browser().on_state(LinkState::ready, std::nullopt);
      network.browser().on_results(
          {BrowseResult{Endpoint{"device", {SocketAddress{"127.0.0.1", 4000}}},
                        TxtEntries{{"v", "1"}, {"r", "room-tag"}, {"p", "member-a"}, {"m", "mac"}}}});
    }
    for (; readied < network.outbound.size(); ++readied)
      network.outbound[readied]->on_state(LinkState::ready, std::nullopt);
  }
  bridge->shutdown();
  return 0;
}
