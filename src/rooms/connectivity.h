// The connectivity summary of a room: whether its messages can travel now and over which paths, condensed
// from the run-time keys that the transports and routes keep in the room's `extra` and from the service
// gates. The delivery-state pass pauses or fails messages on it; the front-end bridge shows it. A pure read
// under the caller's `LocalRecords` lock.
#pragma once
#include <cstdint>
#include <string_view>

#include "morvel/json.h"
#include "records/model.h"

namespace morvel {

// What the service control and the routes say at the moment of one summary, read once by the caller (the
// gates live in a higher layer, which hands their answers in): `usage_confirmed` the internet and mailbox
// gate, `local_permitted` the local-transport gate, `network_epoch` the process-wide network epoch.
struct ConnectivityGates {
  bool usage_confirmed = false;
  bool local_permitted = false;
  std::uint64_t network_epoch = 0;
};

// {status, paths}: the overall state ("available", "unavailable", "connecting", "unknown") and one state per
// path that the room's mode uses, in the order lan, offline, internet, mailbox. A room not open, or a mode
// other than "auto", "internet", "lan", "offline", answers {"status": "unknown", "paths": {}}. Never fails.
// Caller holds the lock.
Json connectivity_summary(const LocalRecords& records, std::string_view room, const ConnectivityGates& gates);

}  // namespace morvel
