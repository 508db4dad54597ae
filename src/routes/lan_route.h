// The local network route of a room (route "lan"): `run_lan_discovery`, the discovery task the room's transport
// task starts in modes "lan" and "auto", and `lan_discovery_loop`, one life of its sockets (the TCP listener, the
// shared UDP socket on 47673, a send socket per interface, the 1.4 s tick, the group of dial and link tasks),
// driven by the rules of lan_discovery.h.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "channel/route_event.h"
#include "channel/transport.h"
#include "records/model.h"
#include "routes/lan_discovery.h"
#include "routes/local_link.h"

namespace morvel {

// What a discovery task runs with. The defaults are the running program's; tests inject the interface list,
// the clock (inside `environment`), the addresses and ports, and shorter times.
struct LanDiscoverySettings {
  // The room's local_route_gate, the local-transport permit, the network generation and the clock; links get
  // the same.
  LocalLinkEnvironment environment;
  InterfaceEnumerator interfaces = list_system_interfaces;
  // Where the listener and the receive socket are bound: 0.0.0.0 in the program, 127.0.0.1 in loopback tests.
  std::string bind_address = "0.0.0.0";
  // The discovery port: 47673; 0 lets the system choose (loopback tests, so that parallel tests do not share
  // a port). Announcements go to the port the receive socket got.
  std::uint16_t discovery_port = kLanDiscoveryPort;
  std::chrono::milliseconds tick = kLanDiscoveryTick;
  std::chrono::milliseconds gate_wait{1000};      // between gate checks while the gate is refused
  std::chrono::milliseconds restart_pause{2000};  // after a loop ended
  LocalLinkTiming link_timing;
  std::chrono::milliseconds connect_limit{5000};
  // Told the link port and the discovery port once a loop has opened its sockets (tests, diagnostics).
  std::function<void(std::uint16_t link_port, std::uint16_t discovery_port)> on_listening;
};

// The running program's settings for `room_id`.
LanDiscoverySettings lan_discovery_settings(SharedRecords records, std::string room_id);

// The discovery task: while the room's gate holds, runs a loop to its end, drops its text and pauses 2 s;
// while it is refused, checks again every second. Runs until it is cancelled through its coroutine's
// cancellation slot (the loop's sockets close and its link tasks are aborted, posting nothing).
boost::asio::awaitable<void> run_lan_discovery(std::string room_id, SharedRecords records,
                                               RouteEventSender routes, LanDiscoverySettings settings);

// One life of the sockets. Answers only when it ends, with "无法开启本地连接", "本地端口无效",
// "无法开启本地发现", "本地发现端口不可用", "本地发现不可用", "通信暂停" (the gate was refused on a tick) or
// a text of load_room_invitation. Every link task of the loop is aborted when it ends. Runs on its own
// strand.
boost::asio::awaitable<std::string> lan_discovery_loop(std::string room_id, SharedRecords records,
                                                       RouteEventSender routes,
                                                       LanDiscoverySettings settings);

// The route factory of kind `local_discovery` for the room transport task: run_lan_discovery with the
// running program's settings.
RouteFactory lan_discovery_route();

}  // namespace morvel
