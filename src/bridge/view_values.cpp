/*
 * Looks up members of stored JSON and turns a missing or mistyped one into a fallback instead of
 * an error, and reserves room in objects that views are about to fill.
 */
#include "bridge/view_values.h"

namespace morvel {

Json copy_or_null(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  return value ? *value : Json(nullptr);
}

// The reference points into `object` or at the shared null, so it is valid only while `object`
// lives unchanged.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* value = get_member(object, key);
  return value ? *value : kNull;
}

bool is_true(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

bool present(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  return value && !value->is_null();
}

Json object_with_room(std::size_t members) {
  Json object = Json::object();
  make_room(object, members);
  return object;
}

void make_room(Json& object, std::size_t more) {
  // Reaches the container beneath the ordered object: 3 members held and `more` 5 reserve 8.
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.reserve(members.size() + more);
}

std::string room_avatar_image(const Json& extra) {
  const Json* avatar = get_member(extra, "roomAvatar");
  std::optional<std::string_view> image = avatar ? get_string(*avatar, "image") : std::nullopt;
  return image ? std::string(*image) : std::string();
}

}  // namespace morvel
