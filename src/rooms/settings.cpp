#include "rooms/settings.h"

#include <algorithm>
#include <string>
#include <vector>

#include "morvel/content.h"
#include "morvel/text.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"

namespace morvel {
namespace {

// The text trimmed, when it has at most `max_chars` characters (at least one when `min_one`) and no control
// character.
std::optional<std::string> checked_name(std::string_view text, std::size_t max_chars, bool min_one) {
  const std::vector<char32_t> all = decode_scalars(text);
  const std::span<const char32_t> chars = trim_white_space(all);
  if ((min_one && chars.empty()) || chars.size() > max_chars) return std::nullopt;
  if (std::any_of(chars.begin(), chars.end(), is_control)) return std::nullopt;
  return encode_utf8(chars);
}

}  // namespace

Result<void> rename_room(LocalRecords& records, std::string_view room, std::string_view name,
                         const Clock& clock) {
  if (Result<void> found = find_room(records, room, clock); !found) return found;
  std::optional<std::string> trimmed = checked_name(name, kMaxRoomNameChars, true);
  if (!trimmed) return err_text(kRoomNameInvalid);

  Meta meta = records.rooms.find(room)->second.meta;
  std::uint64_t previous = 0;
  if (meta.room_name && meta.room_name->is_object()) {
    const Json* counter = get_member(*meta.room_name, "counter");
    if (counter != nullptr && is_unsigned_integer(*counter)) previous = counter->get<std::uint64_t>();
  }
  if (previous >= kMaxSafeInteger) return err_text(kRoomNameCounterOverflow);
  meta.name = *trimmed;
  meta.room_name = Json{{"name", *trimmed}, {"counter", previous + 1}, {"author", meta.peer}};

  std::vector<std::string> members;
  for (const auto& [id, record] : meta.members) members.push_back(id);
  std::sort(members.begin(), members.end());
  const Json payload = Json{{"t", "room-name"}, {"value", *meta.room_name}};
  OutboxSealer sealer(clock);
  for (const std::string& member : members) {
    RoomResult<bool> queued = queue_wire_message(meta, member, payload, sealer);
    if (!queued) return fault_text(std::move(queued.error()));
  }
  return persist_room(records, room, std::move(meta));
}

Result<void> update_profile(LocalRecords& records, std::string_view room, std::string_view nickname,
                            const Json& avatar, const Clock& clock) {
  if (Result<void> found = find_room(records, room, clock); !found) return found;
  std::optional<std::string> trimmed = checked_name(nickname, kMaxNicknameChars, false);
  if (!trimmed) return err_text(kNicknameInvalid);
  Result<std::string> image = check_avatar(avatar);
  if (!image) return std::unexpected(std::move(image.error()));

  Meta meta = records.rooms.find(room)->second.meta;
  meta.alias = std::move(*trimmed);
  ensure_json_object(meta.extra);
  meta.extra["avatarImage"] = std::move(*image);
  const Json* revision = get_member(meta.extra, "profileRevision");
  meta.extra["profileRevision"] =
      revision != nullptr && is_unsigned_integer(*revision) ? revision->get<std::uint64_t>() + 1 : 1;
  return persist_room(records, room, std::move(meta));
}

Result<void> mark_room_read(LocalRecords& records, std::string_view room, bool visible, const Clock& clock) {
  if (!visible) return {};
  if (Result<void> found = find_room(records, room, clock); !found) return found;
  Meta meta = records.rooms.find(room)->second.meta;
  if (meta.unread == 0) return {};
  meta.unread = 0;
  return persist_room(records, room, std::move(meta));
}

}  // namespace morvel
