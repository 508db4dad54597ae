// Reading the values of stored records the way every view of the front-end bridge reads them: a missing or
// mistyped value never fails a view, it takes the view's fallback. Used by the message, room and app views.
#pragma once
#include <string>
#include <string_view>

#include "morvel/json.h"

namespace morvel {

// A copy of the object's member, or null when it is missing or `object` is not an object.
Json copy_or_null(const Json& object, std::string_view key);
// The object's member itself, or a null value when it is missing or `object` is not an object.
const Json& member_or_null(const Json& object, std::string_view key);
// The member is the JSON true (not merely truthy).
bool is_true(const Json& object, std::string_view key);
// The member is present and not null.
bool present(const Json& object, std::string_view key);
// An empty object with room for `members` members. Growing an insertion-ordered object past its room copies
// every member it holds (its members cannot be moved), so views reserve what they will add.
Json object_with_room(std::size_t members);
// Makes room in `object` (an object) for `more` members beyond those it holds.
void make_room(Json& object, std::size_t more);

// The `image` text of the room avatar in a room's `extra`, or "" when there is none.
std::string room_avatar_image(const Json& extra);

}  // namespace morvel
