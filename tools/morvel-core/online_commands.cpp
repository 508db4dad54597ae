// Commands over the emoji panel's pure rules: the search path, a validated meme record (its origin is the
// configured emoji service base, so checks name theirs in an override file), the image answer of downloaded
// bytes, and the favourites after a change.
#include "command.h"
#include "morvel/encoding.h"
#include "online/emoji.h"

namespace morvel::tool {
namespace {

// A member that may be missing (null then), as the channels read their arguments.
Json optional_member(const Json& request, std::string_view key) {
  const Json* value = get_member(request, key);
  return value != nullptr ? *value : Json();
}

Result<Json> run_search_path(const Json& request) {
  Result<std::string> path =
      emoji_search_path(optional_member(request, "query"), optional_member(request, "page"));
  if (!path) return std::unexpected(path.error());
  return Json::object({{"path", *path}});
}

Result<Json> run_meme_item(const Json& request) { return parse_meme_item(member(request, "value")); }

Result<Json> run_image_answer(const Json& request) {
  std::optional<Bytes> data = decode_base64_canonical(text(request, "data"));
  if (!data) throw BadRequest("\"data\" must be standard base64 with padding");
  Result<Json> item = parse_meme_item(member(request, "item"));
  if (!item) return item;
  Result<Json> answer = meme_image_answer(*item, *data);
  if (!answer) return answer;
  return Json::object({{"name", (*answer)["name"]}, {"type", (*answer)["type"]}});
}

Result<Json> run_favorite_apply(const Json& request) {
  const Json stored = optional_member(request, "stored");
  const Json favorite = optional_member(request, "favorite");
  Result<Json> item = parse_meme_item(member(request, "item"));
  if (!item) return item;
  Result<Json> list = apply_emoji_favorite(stored.is_null() ? std::nullopt : std::optional<Json>(stored),
                                           *item, favorite.is_boolean() && favorite.get<bool>());
  if (!list) return list;
  return Json::object({{"list", std::move(*list)}});
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"emoji-search-path", R"({"query", "page"})", R"({"path"})", run_search_path},
                     Command{"meme-item", R"({"value"})", "the MemeItem", run_meme_item},
                     Command{"emoji-image-answer", R"({"item", "data" (standard base64)})",
                             R"({"name", "type"})", run_image_answer},
                     Command{"emoji-favorite-apply", R"({"stored" (null: absent), "item", "favorite"})",
                             R"({"list"})", run_favorite_apply});

}  // namespace morvel::tool
