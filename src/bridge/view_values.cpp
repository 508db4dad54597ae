#include "bridge/view_values.h"

namespace morvel {

Json copy_or_null(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  return value ? *value : Json(nullptr);
}

bool is_true(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

bool present(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  return value && !value->is_null();
}

std::string room_avatar_image(const Json& extra) {
  const Json* avatar = get_member(extra, "roomAvatar");
  std::optional<std::string_view> image = avatar ? get_string(*avatar, "image") : std::nullopt;
  return image ? std::string(*image) : std::string();
}

}  // namespace morvel
