// The diagnostics view of given gates and room, and the answer of the update skip for a given phase.
#include "command.h"
#include "control/updates.h"
#include "shell/diagnostics.h"

namespace morvel::tool {
namespace {

// Rebuilds from a request the state that the diagnostics view and the update skip work on, calls
// the one or the other and answers with the result. The state is made afresh for each request, so
// no run sees what an earlier one left. Kinds and ranges are checked first, and a mismatch throws
// BadRequest.
bool flag(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_boolean()) throw BadRequest("\"" + std::string(key) + "\" must be a boolean");
  return value.get<bool>();
}

Result<Json> run_diagnostics_view(const Json& request) {
  const Json& gates_json = member(request, "gates");
  if (!gates_json.is_object()) throw BadRequest("\"gates\" must be an object");
  const DiagnosticsGates gates{.usable = flag(gates_json, "usable"),
                               .local_permitted = flag(gates_json, "localPermitted"),
                               .version_allowed = flag(gates_json, "versionAllowed")};
  const Json& room_json = member(request, "room");
  // The key must be present even when there is no room: null says so and becomes a null pointer,
  // while a missing key throws in member.
  if (room_json.is_null()) {
    return diagnostics_view(text(request, "version"), text(request, "sessionId"), gates, nullptr);
  }
  if (!room_json.is_object()) throw BadRequest("\"room\" must be null or an object");
  // The struct lives on this stack frame and is passed by address, so it has to stay in scope
  // until the view is built.
  const DiagnosticsRoom room{.code = text(room_json, "code"),
                             .extra = member(room_json, "extra"),
                             .status = text(room_json, "status"),
                             .secure = unsigned_number(room_json, "secureCount")};
  return diagnostics_view(text(request, "version"), text(request, "sessionId"), gates, &room);
}

Result<Json> run_skip_update(const Json& request) {
  const std::uint64_t phase = unsigned_number(request, "phase");
  // Checked before the cast, so that only 0 to 4 can become an UpdatePhase; 5 is refused.
  if (phase > 4) throw BadRequest("\"phase\" must be 0 to 4");
  Updates updates;
  updates.phase.store(static_cast<UpdatePhase>(phase));
  const bool answer = skip_update(updates);
  Json out = Json::object();
  out["answer"] = answer;
  // Read back after skip_update, so the answer shows the phase the call left, which can be
  // compared with the one given.
  out["phase"] = static_cast<int>(updates.phase.load());
  out["woken"] = updates.skip_requested->load();
  return out;
}

}  // namespace

MORVEL_TOOL_COMMANDS(
    Command{
        "diagnostics-view",
        R"({"version", "sessionId", "gates": {"usable", "localPermitted", "versionAllowed"}, "room": null or {"code", "extra", "status", "secureCount"}})",
        R"(the diagnostics view, keys in order)", run_diagnostics_view},
    Command{"skip-update", R"({"phase"})", R"({"answer", "phase", "woken"})", run_skip_update});

}  // namespace morvel::tool
