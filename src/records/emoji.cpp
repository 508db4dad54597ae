/*
 * Rebuilds one meme record from outside JSON, so that what gets stored has known keys and checked
 * values. parse_meme_item checks the id first, because the image and thumbnail addresses are both
 * compared with text built from it. A bad id or image address fails the record, a bad thumbnail
 * turns into null, and the text lists are cut to their limits.
 */
#include "records/emoji.h"

#include <algorithm>
#include <string>

#include "morvel/content.h"
#include "morvel/deployment.h"

namespace morvel {
namespace {

constexpr std::size_t kMemeIdLength = 64;
constexpr std::size_t kThumbnailTokenLength = 16;
// 16 hex digits, "/", the 64-digit id and ".webp".
constexpr std::size_t kThumbnailRestLength = 86;

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json thumbnail_of(const Json& value, std::string_view id) {
  std::optional<std::string_view> text = get_string(value, "thumbnail_url");
  if (!text) return nullptr;
  const std::string prefix = emoji_service_base() + "/thumbnails/";
  if (!text->starts_with(prefix)) return nullptr;
  std::string_view rest = text->substr(prefix.size());
  const std::string tail = "/" + std::string(id) + ".webp";
  // 16 digits and a 70-character tail make 86, so the length leaves no character between them
  // unchecked.
  if (rest.size() != kThumbnailRestLength || !is_lower_hex(rest.substr(0, kThumbnailTokenLength)) ||
      !rest.ends_with(tail)) {
    return nullptr;
  }
  return prefix + std::string(rest);
}

Json text_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

}  // namespace

std::vector<std::string> read_text_list(const Json& object, std::string_view key, std::size_t max_count,
                                        std::size_t max_chars) {
  std::vector<std::string> out;
  const Json* list = get_member(object, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& element : *list) {
    // Counts kept texts, so skipped elements use up no place: with a limit of 2, ["a", 5, "b",
    // "c"] gives "a" and "b".
    if (out.size() >= max_count) break;
    if (!element.is_string()) continue;
    out.push_back(clean_text(element.get_ref<const std::string&>(), max_chars));
  }
  return out;
}

Result<Json> parse_meme_item(const Json& value) {
  std::optional<std::string_view> id = get_string(value, "id");
  if (!id || id->size() != kMemeIdLength || !is_lower_hex(*id)) return err_text(kMemeIdInvalid);
  std::optional<std::string_view> url = get_string(value, "url");
  const std::string url_prefix = emoji_service_base() + "/images/" + std::string(*id) + ".";
  // What follows the prefix must equal an extension exactly, case included: "png" passes, while
  // "PNG" and "png?x=1" are refused. The prefix contains the id, which ties the address to this
  // meme.
  if (!url || !url->starts_with(url_prefix) ||
      std::ranges::find(kMemeExtensions, url->substr(url_prefix.size())) == std::end(kMemeExtensions)) {
    return err_text(kMemeUrlInvalid);
  }
  Json item = Json::object();
  item["id"] = std::string(*id);
  item["url"] = std::string(*url);
  item["thumbnail_url"] = thumbnail_of(value, *id);
  item["keywords"] = text_array(read_text_list(value, "keywords", kMaxMemeKeywords, kMaxMemeKeywordChars));
  item["descriptions"] =
      text_array(read_text_list(value, "descriptions", kMaxMemeDescriptions, kMaxMemeDescriptionChars));
  return item;
}

}  // namespace morvel
