// One publisher double per test program, whose services override this process and every helper it starts
// read; and what the tests send to its relay. Test code only.
#pragma once
#include <stdlib.h>

#include <string>

#include "morvel/deployment.h"
#include "publisher_sim.h"
#include "services_process.h"

namespace morvel::services::fakes {

inline morvel::fakes::PublisherSim& sim() {
  static morvel::fakes::PublisherSim shared;
  static const bool configured =
      ::setenv(std::string(kServicesConfigVariable).c_str(), shared.services_config().c_str(), 1) == 0;
  (void)configured;
  return shared;
}

inline std::string admin_url(std::string_view path) {
  return sim().origin(0) + "/admin/" + sim().ready().at("adminToken").get<std::string>() + "/" +
         std::string(path);
}

inline std::string relay_url(std::string_view room, std::size_t host = 3) {
  return "wss://127.0.0.1:" + std::to_string(sim().entry_ports().at(host)) + "/v1/rooms/" + std::string(room);
}

inline std::string join_text(std::string_view room, std::string_view peer) {
  return compact(Json::object({{"type", "join"},
                               {"v", 1},
                               {"roomId", room},
                               {"peerId", peer},
                               {"token", "token-of-" + std::string(room)},
                               {"expiresAt", 4'000'000'000'000}}));
}

// The helper in its service mode, started after the double so that it reads the double's override.
inline std::vector<std::string> service_arguments() {
  sim();
  // The helper's desktop side subscribes to the buses when it starts: here it finds none, never the
  // machine's own buses or display.
  static const bool isolated =
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvel-session-bus", 1) == 0 &&
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/morvel-system-bus", 1) == 0 &&
      ::unsetenv("DISPLAY") == 0;
  (void)isolated;
  return {"--service"};
}

}  // namespace morvel::services::fakes
