// Test helper of the local routes: one device of a room (its own records holding the room, its route-event
// queue, and the gates, permit and network generation a link or discovery task asks, switchable by the test).
// Test code only.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/route_event.h"
#include "channel/route_gates.h"
#include "morvel/clock.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "room_codes.h"
#include "routes/local_link.h"
#include "loopback.h"
#include "temporary_directory.h"

namespace morvel::testing_routes {

// The refusal a device answers while its permit is off.
inline constexpr std::string_view kRefused = "本地通信许可需联网更新，本机记录仍可查看";

struct LocalDevice {
  LocalDevice(const std::string& code, std::string own, const Clock& clock,
              std::shared_ptr<RouteEventQueue> queue = make_route_event_queue())
      : own_id(std::move(own)),
        records(share_local_records(LocalRecords(
            open_record_store((directory.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
            random_secret(32)))),
        routes(std::move(queue)),
        room_id(fakes::room_id_of(code)) {
    Meta meta;
    meta.code = code;
    meta.peer = own_id;
    meta.name = "room";
    auto guard = records->lock(kRecordsBusy);
    (*guard)->rooms.insert_or_assign(room_id, RoomEntry(std::move(meta)));
    environment.route_gate = [this] { return gate.load(); };
    environment.ensure_permitted = [this]() -> Result<void> {
      if (permitted.load()) return {};
      return err_text(kRefused);
    };
    environment.network_generation = [this] { return generation.load(); };
    environment.clock = &clock;
  }

  // Link arguments of this device on `route`, with a fast tick and the given handshake limit.
  LocalLinkArgs args(std::optional<std::string> expected, std::string route = "lan",
                     std::chrono::milliseconds handshake = std::chrono::milliseconds(1500)) const {
    LocalLinkTiming timing;
    timing.tick = std::chrono::milliseconds(5);
    timing.handshake_limit = handshake;
    return LocalLinkArgs{room_id, records,    RouteEventSender(routes), std::move(route), std::move(expected),
                         timing,  environment};
  }

  // Sets a key of the room's `extra` object.
  void set_extra(const std::string& key, Json value) {
    auto guard = records->lock(kRecordsBusy);
    Json& extra = (*guard)->rooms.find(room_id)->second.meta.extra;
    if (!extra.is_object()) extra = Json::object();
    extra[key] = std::move(value);
  }

  // Takes every event queued so far.
  std::vector<RouteEvent> events() {
    std::vector<RouteEvent> out;
    while (auto event = routes->take()) out.push_back(std::move(*event));
    return out;
  }

  std::string own_id;
  fakes::TemporaryDirectory directory;
  SharedRecords records;
  std::shared_ptr<RouteEventQueue> routes;
  std::string room_id;
  std::atomic<bool> gate{true};
  std::atomic<bool> permitted{true};
  std::atomic<std::uint64_t> generation{1};
  LocalLinkEnvironment environment;
};

// Runs `io` until `device` has queued `count` route events (at most 10 s); answers them all.
inline std::vector<RouteEvent> wait_events(asio::io_context& io, LocalDevice& device, std::size_t count) {
  std::vector<RouteEvent> seen;
  run_until(
      io,
      [&] {
        for (auto& event : device.events()) seen.push_back(std::move(event));
        return seen.size() >= count;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(seen.size(), count);
  return seen;
}

}  // namespace morvel::testing_routes
