/*
 * Assembles a JSON view of the open room's connection and serves it for display, for the clipboard
 * and as the answer to a retry. `diagnostics_snapshot` reads the policy gates, then locks the
 * `Bridge` and after it the records, and passes a copy of the room to `diagnostics_view`, which
 * takes no lock itself. `diagnostic_retry` takes the locks in that same order, so the two cannot
 * block each other by holding one lock each. The `generation` in the view is a digest of the
 * session id; a retry must bring it back, which ties it to the session the page was showing.
 */
#include "shell/diagnostics.h"

#include <utility>

#include "channel/transport_registry.h"
#include "control/policy.h"
#include "morvel/crypto.h"
#include "records/model.h"
#include "records/records_open.h"
#include "rooms/domain.h"
#include "shell/app_config.h"
#include "system/recovery.h"
#include "system/services.h"

namespace morvel {

namespace {

// The room open in the front end, read under the `Bridge` lock.
struct FrontEndSession {
  std::string session_id;
  std::string room_id;
};

// Copies the fields, so the result owns its text and JSON and does not point into the records.
DiagnosticsRoom room_of(const RoomEntry& entry) {
  return DiagnosticsRoom{
      .code = entry.meta.code, .extra = entry.meta.extra, .status = entry.status, .secure = entry.secure};
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference used as a default
// argument stays valid even across a suspended `copy_diagnostics`. The version text is fixed at
// that first call, while the gates are asked again for each view.
const DiagnosticsServices& program_diagnostics() {
  static const DiagnosticsServices services{
      .version = app_config().identity.version,
      .gates =
          [] {
            // Only success or failure of the version check is kept here; `diagnostic_retry` calls
            // the check itself because it needs the error text.
            return DiagnosticsGates{.usable = usage_confirmed_recently(),
                                    .local_permitted = local_transport_permitted(),
                                    .version_allowed = ensure_version_allowed().has_value()};
          },
      .ensure_version_allowed = [] { return ensure_version_allowed(); },
      .reset_service_recovery = [] { reset_service_recovery(); },
      .wake_all_room_transports = [] { wake_all_room_transports(); },
      .request_policy_recheck = [] { request_policy_recheck(); },
  };
  return services;
}

std::string diagnostics_digest(ByteView bytes) { return sha256_hex(bytes).substr(0, 24); }

// The view carries this instead of the code. A hash starting 0123456789abcdef gives
// "0123-4567-89ab-cdef".
std::string room_fingerprint(std::string_view code) {
  const std::string hex = sha256_hex(as_bytes(code));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

// One "internet" route decides the answer whatever the count: routes {"a": "lan", "b": "internet"}
// with no secured member still give kModeThroughRelay. Values that are not text are skipped, since
// `get_ref` would throw on them.
std::string connection_mode(const Json& extra, std::uint64_t secure_count) {
  if (const Json* routes = get_member(extra, "routes"); routes != nullptr && routes->is_object()) {
    for (const auto& [member, route] : routes->items()) {
      if (route.is_string() && route.get_ref<const std::string&>() == "internet") {
        return std::string(kModeThroughRelay);
      }
    }
  }
  return std::string(secure_count > 0 ? kModeLocal : kModeWaiting);
}

// A stored 7 gives 8. A value that has reached kMaxSafeInteger starts again at 1, so the result
// stays between 1 and that limit.
Json next_discovery_revision(const Json* old) {
  if (old != nullptr) {
    if (std::optional<std::uint64_t> value = safe_unsigned(*old); value && *value < kMaxSafeInteger) {
      return Json(*value + 1);
    }
  }
  return Json(1);
}

// Every key is first set to its value without a room and then overwritten, so both kinds of view
// have the same keys in the same order.
Json diagnostics_view(std::string_view version, std::string_view session_id, const DiagnosticsGates& gates,
                      const DiagnosticsRoom* room) {
  Json view = Json::object();
  view["version"] = std::string(version);
  view["build"] = std::string(kDiagnosticsBuild);
  view["mode"] = std::string(kModeNotJoined);
  view["fingerprint"] = std::string(kNoFingerprint);
  // The first open gate wins: with `usable` false and the other two true the status is
  // kStatusLocalOnly. An open room replaces this with its own status.
  view["status"] = std::string(gates.usable            ? kStatusWaitingToJoin
                               : gates.local_permitted ? kStatusLocalOnly
                               : gates.version_allowed ? kStatusRecordsOnly
                                                       : kStatusDisabled);
  view["serviceConnected"] = false;
  view["endpoint"] = "";
  view["connectionMode"] = std::string(kModeWaiting);
  view["transportCount"] = 0;
  view["secureCount"] = 0;
  view["errorCode"] = "";
  view["canRetry"] = false;
  view["attempts"] = Json::array();
  view["generation"] = "";
  if (room == nullptr) return view;

  const Json& extra = room->extra;
  const Json* mode = get_member(extra, "mode");
  // Passed on with whatever JSON type it has; a missing mode becomes null, not kModeNotJoined.
  view["mode"] = mode != nullptr ? *mode : Json(nullptr);
  view["fingerprint"] = room_fingerprint(room->code);
  view["status"] = room->status;
  view["serviceConnected"] = get_bool(extra, "relayConnected") == true;
  view["endpoint"] = std::string(get_string(extra, "relayEndpoint").value_or(""));
  view["connectionMode"] = connection_mode(extra, room->secure);
  const Json* peers = get_member(extra, "transportPeers");
  // Counts the array's entries without looking into them; a missing or differently typed value
  // counts as 0.
  view["transportCount"] = peers != nullptr && peers->is_array() ? peers->size() : 0;
  view["secureCount"] = room->secure;
  view["errorCode"] = std::string(get_string(extra, "relayErrorCode").value_or(""));
  view["canRetry"] = gates.version_allowed;
  const Json* attempts = get_member(extra, "relayAttempts");
  view["attempts"] = attempts != nullptr && attempts->is_array() ? *attempts : Json::array();
  view["generation"] = diagnostics_digest(as_bytes(session_id));
  return view;
}

Result<Json> diagnostics_snapshot(const ShellApp& app, const DiagnosticsServices& services) {
  // Asked before any lock is taken, so the policy code never runs under the `Bridge` or records
  // lock. The view without a room is made next because the early returns below answer with it.
  const DiagnosticsGates gates = services.gates();
  Json view = diagnostics_view(services.version, "", gates, nullptr);
  auto bridge = app.bridge.lock(kDiagnosticsBusy);
  if (!bridge) return std::unexpected(std::move(bridge.error()));
  // A poll must not wait for an opening that may be asking the user for a credential: a slot held by the
  // opening counts as records still opening.
  SharedRecords records;
  {
    auto [state, slot] = app.state.records.try_lock();
    if (state == RecordsSlot::TryLock::poisoned) return view;
    if (state == RecordsSlot::TryLock::busy || !**slot) return view;
    // Only this handle leaves the block, so the slot is already released while the records' own
    // lock is awaited.
    records = **slot;
  }
  auto locked = records->lock(kDiagnosticsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  const Bridge& front_end = **bridge;
  LocalRecords& opened = **locked;
  // A room id the records do not hold is no error here: the view without a room is returned.
  if (auto found = opened.rooms.find(front_end.room_id);
      !front_end.room_id.empty() && found != opened.rooms.end()) {
    const DiagnosticsRoom room = room_of(found->second);
    view = diagnostics_view(services.version, front_end.session_id, gates, &room);
  }
  return view;
}

// `app` is taken by value because the coroutine uses it after suspending; `services` is a
// reference and must outlive the call. The snapshot's locks are released before the clipboard
// request is awaited.
boost::asio::awaitable<Result<void>> copy_diagnostics(ShellApp app, const DiagnosticsServices& services) {
  Result<Json> view = diagnostics_snapshot(app, services);
  if (!view) co_return std::unexpected(std::move(view.error()));
  std::string text;
  try {
    // Serializing throws on text that is not valid UTF-8, which becomes an error instead of
    // leaving the coroutine as an exception.
    text = view->dump(2);
  } catch (const Json::exception&) {
    co_return err_text(kDiagnosticsFormatInvalid);
  }
  Json payload = Json::object();
  payload["text"] = std::move(text);
  Result<Json> written =
      co_await app.services.native_request(std::string(kClipboardWriteText), std::move(payload));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Result<void>{};
}

Result<Json> diagnostic_retry(const ShellApp& app, std::string_view generation,
                              const DiagnosticsServices& services) {
  if (Result<void> allowed = services.ensure_version_allowed(); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  {
    auto bridge = app.bridge.lock(kDiagnosticsBusy);
    if (!bridge) return std::unexpected(std::move(bridge.error()));
    const Bridge& front_end = **bridge;
    // If the user changed session after the view was drawn, the digests differ and nothing is
    // written.
    if (front_end.room_id.empty() || generation != diagnostics_digest(as_bytes(front_end.session_id))) {
      return err_text(kDiagnosticsSessionChanged);
    }
    Result<SharedRecords> records = records_unavailable_error(app.state.records);
    if (!records) return std::unexpected(std::move(records.error()));
    auto locked = (*records)->lock(kDiagnosticsBusy);
    if (!locked) return std::unexpected(std::move(locked.error()));
    LocalRecords& opened = **locked;
    // Must succeed before `at` below, which throws for a room missing from the map.
    if (Result<void> found = find_room(opened, front_end.room_id, *app.clock); !found) {
      return std::unexpected(std::move(found.error()));
    }
    // The revision is raised in a copy that goes to `persist_room`; the entry is not edited here,
    // so a failed store returns before any wake-up with no change made by this function.
    Meta meta = opened.rooms.at(front_end.room_id).meta;
    // Setting a key on a text or an array would throw, so an `extra` of another type is replaced
    // by an empty object.
    if (!meta.extra.is_object()) meta.extra = Json::object();
    meta.extra["discoveryRevision"] = next_discovery_revision(get_member(meta.extra, "discoveryRevision"));
    if (Result<void> stored = persist_room(opened, front_end.room_id, std::move(meta)); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  services.reset_service_recovery();
  services.wake_all_room_transports();
  services.request_policy_recheck();
  // Takes both locks again, so the block above must have ended first.
  return diagnostics_snapshot(app, services);
}

Result<void> open_diagnostics_window(Shell& shell, NavigationFilter is_app_url) {
  // The lambda captures by reference, which relies on `run_on_main` returning only after the call
  // has run or been dropped. The filter is moved out only when a window is created; an existing
  // window keeps the one it has.
  Result<void> opened = shell.run_on_main([&]() -> Result<void> {
    if (shell.has_window(kDiagnosticsLabel)) {
      if (!shell.show(kDiagnosticsLabel) || !shell.focus(kDiagnosticsLabel)) {
        return err_text(kDiagnosticsCannotShow);
      }
      return {};
    }
    WindowSpec spec;
    spec.label = std::string(kDiagnosticsLabel);
    spec.page = std::string(kDiagnosticsPage);
    spec.title = std::string(kDiagnosticsTitle);
    spec.size = kDiagnosticsSize;
    spec.min_size = kDiagnosticsMinSize;
    spec.navigation_filter = std::move(is_app_url);
    if (!shell.create_window(spec)) return err_text(kDiagnosticsCannotOpen);
    return {};
  });
  // The loop ended before the call ran.
  if (!opened && opened.error() == kClosedChannel) return err_text(kDiagnosticsCannotOpen);
  return opened;
}

}  // namespace morvel
