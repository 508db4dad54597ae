// The room event task's decision for one changed message: which session channels the front end gets and which
// delivery snapshot is remembered, from the record, the room's members, its arrival, whether it is new, the
// snapshot shown before (null: none) and the wall time.
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "bridge/room_event_task.h"
#include "command.h"

namespace morvel::tool {
namespace {

std::int64_t arrival_of(const Json& request) {
  const Json& value = member(request, "arrival");
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  throw BadRequest("\"arrival\" must be a signed 64-bit integer");
}

Result<Json> run_room_event_decision(const Json& request) {
  const Json& members_value = member(request, "members");
  if (!members_value.is_object()) throw BadRequest("\"members\" must be an object");
  std::unordered_map<std::string, Json> members;
  for (const auto& [id, profile] : members_value.items()) members.emplace(id, profile);
  const Json& is_new = member(request, "new");
  if (!is_new.is_boolean()) throw BadRequest("\"new\" must be true or false");
  std::optional<Json> previous;
  if (has(request, "previous")) previous = member(request, "previous");
  RoomMessageDecision decision =
      room_message_events(members, member(request, "record"), arrival_of(request), is_new.get<bool>(),
                          previous, unsigned_number(request, "nowMs"));
  Json events = Json::array();
  for (SessionEvent& event : decision.events) {
    Json entry = Json::object();
    entry["channel"] = event.channel;
    entry["payload"] = std::move(event.payload);
    events.push_back(std::move(entry));
  }
  Json answer = Json::object();
  answer["events"] = std::move(events);
  answer["snapshot"] = decision.snapshot ? std::move(*decision.snapshot) : Json();
  return answer;
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{
    "room-event-decision",
    R"({"record", "members", "arrival", "new", "previous": snapshot or null, "nowMs"})",
    R"({"events": [{"channel", "payload"}], "snapshot": snapshot or null})", run_room_event_decision});

}  // namespace morvel::tool
