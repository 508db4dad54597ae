// Commands over the front-end bridge's views: message views, delivery snapshots and history pages. Views of
// stored rooms open the database named by "db" with the record key "key" (URL-safe base64 of 32 bytes).
#include <limits>
#include <unordered_map>

#include "bridge/message_views.h"
#include "command.h"
#include "morvel/record_store.h"
#include "morvel/secret.h"
#include "records/model.h"

namespace morvel::tool {
namespace {

bool flag(const Json& request, std::string_view key) {
  const Json& value = member(request, key);
  if (!value.is_boolean()) throw BadRequest("\"" + std::string(key) + "\" must be true or false");
  return value.get<bool>();
}

std::int64_t integer_64(const Json& request, std::string_view key) {
  const Json& value = member(request, key);
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  throw BadRequest("\"" + std::string(key) + "\" must be a signed 64-bit integer");
}

// member id -> profile, from the request's object under `key`.
std::unordered_map<std::string, Json> profiles(const Json& request, std::string_view key) {
  const Json& value = member(request, key);
  if (!value.is_object()) throw BadRequest("\"" + std::string(key) + "\" must be an object");
  std::unordered_map<std::string, Json> out;
  for (const auto& [id, profile] : value.items()) out.emplace(id, profile);
  return out;
}

// The open local records of one stored room: the database of the request, with the room's entry built from
// its stored record.
Result<LocalRecords> open_room_records(const Json& request, const std::string& room) {
  Bytes key = bytes(request, "key");
  SecretBytes secret = secret_bytes(key);
  cleanse(key.data(), key.size());
  Result<RecordStore> store = open_record_store(text(request, "db"), view(secret));
  if (!store) return std::unexpected(store.error());
  Result<std::optional<Json>> stored = open_stored_room(*store, room);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) throw BadRequest("the room's record is not stored");
  Result<Meta> meta = read_room_meta(**stored);
  wipe_json(**stored);
  if (!meta) throw BadRequest("the room's stored record is not a room");
  LocalRecords records(std::move(*store), SecretBytes(32, 0));
  records.rooms.emplace(room, RoomEntry(std::move(*meta)));
  return records;
}

Result<Json> run_message_view(const Json& request) {
  std::optional<std::int64_t> arrival;
  if (has(request, "arrival")) arrival = integer_64(request, "arrival");
  return build_message_view(profiles(request, "members"), member(request, "record"), flag(request, "full"),
                            arrival);
}

Result<Json> run_delivery_snapshot(const Json& request) {
  return delivery_state_view(member(request, "view"));
}

Result<Json> run_history_page(const Json& request) {
  const std::string room = text(request, "room");
  Result<LocalRecords> records = open_room_records(request, room);
  if (!records) return std::unexpected(records.error());
  return history_page(*records, room, member(request, "args"));
}

}  // namespace

MORVEL_TOOL_COMMANDS(
    Command{"message-view",
            R"({"record", "members": {member id: profile}, "full": bool, "arrival"?: integer})",
            "the message view", run_message_view},
    Command{"delivery-snapshot", R"({"view"})", R"({"withdrawn", "expiresAt", "receiptDigest"})",
            run_delivery_snapshot},
    Command{"history-page", R"({"db", "key", "room", "args"})", R"({"messages", "before", "hasMore"})",
            run_history_page});

}  // namespace morvel::tool
