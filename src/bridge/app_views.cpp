#include "bridge/app_views.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "bridge/view_values.h"
#include "control/policy.h"

namespace morvel {
namespace {

std::atomic<std::uint64_t> unread_revision{0};

bool has_left(const Meta& meta) { return is_true(meta.extra, "left"); }

Json avatar_entry(const std::string& peer, const Json& source) {
  Json entry = object_with_room(3);
  entry["peerId"] = peer;
  entry["avatarIndex"] = copy_or_null(source, "avatarIndex");
  entry["avatarImage"] = copy_or_null(source, "avatarImage");
  return entry;
}

// This device and every member, by peer id in byte order, the first 9.
Json avatar_members(const Meta& meta) {
  std::vector<std::pair<const std::string*, const Json*>> people;
  people.reserve(meta.members.size() + 1);
  people.emplace_back(&meta.peer, &meta.extra);
  for (const auto& [id, profile] : meta.members) people.emplace_back(&id, &profile);
  const std::size_t kept = std::min(people.size(), kMaxRoomAvatarMembers);
  std::partial_sort(people.begin(), people.begin() + static_cast<std::ptrdiff_t>(kept), people.end(),
                    [](const auto& a, const auto& b) { return *a.first < *b.first; });
  Json entries = Json::array();
  for (std::size_t i = 0; i < kept; ++i) entries.push_back(avatar_entry(*people[i].first, *people[i].second));
  return entries;
}

Json saved_room(const std::string& id, const Meta& meta) {
  Json item = object_with_room(9);
  item["id"] = id;
  item["name"] = meta.name;
  item["alias"] = meta.alias;
  item["unread"] = meta.unread;
  item["retention"] = copy_or_null(meta.extra, "retention");
  item["expiresAt"] = copy_or_null(meta.extra, "expiresAt");
  item["mode"] = copy_or_null(meta.extra, "mode");
  item["roomAvatar"] = room_avatar_image(meta.extra);
  item["roomAvatarMembers"] = avatar_members(meta);
  return item;
}

Json locked_room(const std::string& id) {
  Json item = object_with_room(5);
  item["id"] = id;
  item["name"] = kSavedRoomLocked;
  item["unavailable"] = true;
  item["retention"] = "room";
  item["unread"] = 0;
  return item;
}

}  // namespace

Json saved_rooms_view(const LocalRecords& records) {
  std::vector<std::pair<const std::string*, Json>> items;
  items.reserve(records.rooms.size() + records.unopened_rooms.size());
  for (const auto& [id, entry] : records.rooms) {
    if (!has_left(entry.meta)) items.emplace_back(&id, saved_room(id, entry.meta));
  }
  for (const UnopenedRoom& unopened : records.unopened_rooms) {
    items.emplace_back(&unopened.room, locked_room(unopened.room));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return *a.first < *b.first; });
  Json list = Json::array();
  for (auto& [id, item] : items) list.push_back(std::move(item));
  return list;
}

std::uint64_t next_unread_revision() { return unread_revision.fetch_add(1, std::memory_order_seq_cst); }

Json unread_state_view(const LocalRecords& records) {
  Json rooms = Json::array();
  std::uint64_t total = 0;
  for (const auto& [id, entry] : records.rooms) {
    if (entry.meta.unread == 0 || has_left(entry.meta)) continue;
    total += entry.meta.unread;
    rooms.push_back(Json{{"id", id}, {"unread", entry.meta.unread}});
  }
  Json summary = object_with_room(3);
  summary["revision"] = next_unread_revision();
  summary["total"] = total;
  summary["rooms"] = std::move(rooms);
  return summary;
}

Json safety_state_of(Json control) {
  Json state = object_with_room(5);
  state["textOnly"] = false;
  state["images"] = true;
  state["stickers"] = true;
  state["contentChecking"] = false;
  state["control"] = std::move(control);
  return state;
}

Json safety_state_view() { return safety_state_of(policy_status()); }

}  // namespace morvel
