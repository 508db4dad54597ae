// An update host that is never asked to update: what the bridge's tests and benchmark hand to a `BridgeApp`
// whose update channels they do not use. Free of the test framework. Test and benchmark code only.
#pragma once
#include <optional>

#include "common/events.h"
#include "control/updates.h"
#include "morvel/clock.h"

namespace morvel::fakes {

inline UpdateHost idle_update_host(Updates& updates, EventSink& events, const Clock& clock) {
  return UpdateHost{.updates = updates,
                    .events = events,
                    .clock = clock,
                    .blocking = {},
                    .data_directory = {},
                    .public_key = std::nullopt,
                    .manifest_url = {},
                    .extra_ca_file = std::nullopt,
                    .executable_path = {},
                    .request_exit = {},
                    .install = {}};
}

}  // namespace morvel::fakes
