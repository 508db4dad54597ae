/*
 * Works out, for one open room, a state for each path its mode allows and folds these into one
 * overall status. The mode gives the list of paths; for each path a condition is read from the
 * discovery or mailbox keys and then weighed against the service gate and the signs that the path
 * is working. Nothing is written, and a missing or mistyped value mostly leads to "unknown"
 * instead of an error. Discovery and mailbox reports count only for the current network epoch.
 */
#include "rooms/connectivity.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace morvel {
namespace {

constexpr std::string_view kAvailable = "available";
constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kConnecting = "connecting";
constexpr std::string_view kUnknown = "unknown";

// An absent key and a stored null look the same to the caller. The null is static so that the
// returned reference stays valid; otherwise the reference points into the object, which must
// outlive it.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* value = get_member(object, key);
  return value != nullptr ? *value : kNull;
}

std::optional<std::uint64_t> unsigned_of(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  if (value == nullptr || !is_unsigned_integer(*value)) return std::nullopt;
  return value->get<std::uint64_t>();
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> texts) {
  for (std::string_view each : texts) {
    if (text == each) return true;
  }
  return false;
}

// The order here is the order in which the states are added to the summary. An unrecognised or
// missing mode gives no paths, which ends as "unknown".
std::vector<std::string_view> paths_of(std::string_view mode) {
  if (mode == "auto") return {"lan", "offline", "internet", "mailbox"};
  if (mode == "internet") return {"internet", "mailbox"};
  if (mode == "lan") return {"lan"};
  if (mode == "offline") return {"offline"};
  return {};
}

// "routes" holds one path name per key and "availableRoutes" a list of them. A single match is
// enough, so one reachable member makes the path count for the room.
bool reachable(const Json& extra, std::string_view path) {
  if (const Json& routes = member_or_null(extra, "routes"); routes.is_object()) {
    for (const auto& [member, route] : routes.items()) {
      if (route.is_string() && route.get_ref<const std::string&>() == path) return true;
    }
  }
  if (const Json& available = member_or_null(extra, "availableRoutes"); available.is_object()) {
    for (const auto& [member, routes] : available.items()) {
      if (!routes.is_array()) continue;
      for (const Json& route : routes) {
        if (route.is_string() && route.get_ref<const std::string&>() == path) return true;
      }
    }
  }
  return false;
}

// The failure is kept apart from the state because it still counts behind a closed gate, where
// "connecting" does not.
struct Condition {
  std::string_view state = kUnknown;
  bool failure = false;
};

Condition route_condition(const Json& extra, std::string_view path, std::uint64_t epoch) {
  const Json& entry = member_or_null(member_or_null(extra, "discovery"), path);
  // A missing epoch is an empty optional and equals no number, so an entry without a stamp is
  // ignored just like one from an earlier network.
  if (unsigned_of(entry, "networkEpoch") != epoch) return {};
  const std::string_view status = get_string(entry, "status").value_or(std::string_view());
  if (one_of(status, {"failed", "error", "no-interface", "unavailable"})) return {kUnknown, true};
  if (one_of(status, {"paused", "idle", "waiting"})) return {};
  const std::optional<std::uint64_t> attempts = unsigned_of(entry, "failedAttempts");
  // From the third failed attempt a retry counts as a failure: "retrying" is "connecting" with 2
  // attempts and a failure with 3. A first-hand "connecting" or "discovering" stays "connecting"
  // whatever the count.
  if (attempts && *attempts > 2) {
    if (one_of(status, {"retrying", "recovering", "disconnected", "closed"})) return {kUnknown, true};
    if (one_of(status, {"connecting", "discovering"})) return {kConnecting, false};
    return {};
  }
  if (one_of(status, {"connecting", "discovering", "retrying", "recovering"})) return {kConnecting, false};
  return {};
}

}  // namespace

Json connectivity_summary(const LocalRecords& records, std::string_view room,
                          const ConnectivityGates& gates) {
  Json summary = Json::object();
  summary["status"] = kUnknown;
  summary["paths"] = Json::object();
  const auto entry = records.rooms.find(room);
  if (entry == records.rooms.end()) return summary;
  const Json& extra = entry->second.meta.extra;
  const std::vector<std::string_view> paths =
      paths_of(get_string(extra, "mode").value_or(std::string_view()));

  const bool mailbox_current = unsigned_of(extra, "mailboxStatusEpoch") == gates.network_epoch;
  const std::string_view mailbox_status = get_string(extra, "mailboxStatus").value_or(std::string_view());
  Json& states = summary["paths"];
  for (std::string_view path : paths) {
    const bool mailbox = path == "mailbox";
    Condition condition;
    if (!mailbox) {
      condition = route_condition(extra, path, gates.network_epoch);
    } else if (mailbox_current) {
      // Unlike a route, the mailbox counts as failed on "retrying" at once, with no count of
      // attempts.
      if (one_of(mailbox_status, {"failed", "retrying", "unavailable"})) condition = {kUnknown, true};
      if (mailbox_status == "connecting") condition = {kConnecting, false};
    }
    const bool gate = (path == "internet" || mailbox) ? gates.usage_confirmed : gates.local_permitted;
    std::string_view state;
    if (!gate) {
      // Behind a closed gate a path is never shown as available or connecting, but a known failure
      // still shows.
      state = condition.failure ? kUnavailable : kUnknown;
    } else if ((!mailbox && reachable(extra, path)) ||
               (path == "internet" && member_or_null(extra, "relayConnected") == Json(true)) ||
               (mailbox && mailbox_current && mailbox_status == "connected")) {
      state = kAvailable;
    } else {
      state = condition.failure ? kUnavailable : condition.state;
    }
    states[std::string(path)] = state;
  }

  bool any_available = false, all_unavailable = !paths.empty(), any_unknown = false;
  for (const auto& [path, state] : states.items()) {
    const std::string& text = state.get_ref<const std::string&>();
    any_available = any_available || text == kAvailable;
    all_unavailable = all_unavailable && text == kUnavailable;
    any_unknown = any_unknown || text == kUnknown;
  }
  if (any_available) {
    summary["status"] = kAvailable;
  } else if (paths.empty()) {
    summary["status"] = kUnknown;
  } else if (all_unavailable) {
    summary["status"] = kUnavailable;
  } else {
    // At this point no path is available and not all are unavailable. Unavailable plus connecting
    // gives "connecting", but a single unknown path makes the whole "unknown".
    summary["status"] = any_unknown ? kUnknown : kConnecting;
  }
  return summary;
}

}  // namespace morvel
