// Emoji and memes of the online emoji service: the validated record of one meme (`MemeItem`). Used by the
// favourites of the emoji panel and by the import of an older installation's favourites. Pure functions; any
// thread may call them.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kMemeIdInvalid = "表情编号无效";
inline constexpr std::string_view kMemeUrlInvalid = "表情地址无效";

// The image extensions a meme address may end with.
inline constexpr std::string_view kMemeExtensions[] = {"jpg", "jpeg", "png", "gif", "webp", "jfif"};
inline constexpr std::size_t kMaxMemeKeywords = 20;
inline constexpr std::size_t kMaxMemeKeywordChars = 80;
inline constexpr std::size_t kMaxMemeDescriptions = 10;
inline constexpr std::size_t kMaxMemeDescriptionChars = 160;

// Rebuilds one meme record from its validated fields as a `MemeItem` {id, url, thumbnail_url, keywords,
// descriptions}, in this order; every other key is dropped. A thumbnail address that does not match its
// pattern becomes null and never fails the meme. Errors: "表情编号无效" (kMemeIdInvalid), "表情地址无效"
// (kMemeUrlInvalid).
Result<Json> parse_meme_item(const Json& value);

// The texts of `object[key]` when it is an array: non-texts skipped, each text cleaned (clean_text with
// `max_chars`) and kept even when empty, at most `max_count` of them. Anything else gives the empty list.
std::vector<std::string> read_text_list(const Json& object, std::string_view key, std::size_t max_count,
                                        std::size_t max_chars);

}  // namespace morvel
