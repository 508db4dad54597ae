/*
 * Keeps the sticker library as one JSON array that is read whole from the vault, changed in memory
 * and written back whole. A change returns before the write when an earlier step fails, so the
 * stored array is then left alone. Images pass through parse_sticker_record when they are saved
 * and again when one is fetched, while listing and updating hand entries on as stored. Searches
 * compare texts only in the form normalize_sticker_text gives. Reading and writing are separate
 * steps with no locking here, so the caller's lock must span the whole call.
 */
#include "records/stickers.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "morvel/content.h"
#include "morvel/crypto.h"

namespace morvel {
namespace {

// The first entry of `library` (an array) whose `id` is `id`; end() when none.
Json::iterator find_entry(Json& library, std::string_view id) {
  for (auto entry = library.begin(); entry != library.end(); ++entry) {
    // Reading the library does not check its entries, so one that is not an object, or has no text
    // id, is passed over instead of failing the search.
    if (!entry->is_object()) continue;
    auto found = entry->find("id");
    if (found != entry->end() && found->is_string() && found->get_ref<const std::string&>() == id)
      return entry;
  }
  return library.end();
}

// The sort key of an entry: the member when it is a non-negative integer, else 0.
std::uint64_t sort_key(const Json& entry, std::string_view key) {
  const Json* value = get_member(entry, key);
  if (value == nullptr || !is_unsigned_integer(*value)) return 0;
  // The cast relies on is_unsigned_integer having refused negative values; a -1 would otherwise
  // become the largest key and sort first.
  return value->is_number_unsigned() ? value->get<std::uint64_t>()
                                     : static_cast<std::uint64_t>(value->get<std::int64_t>());
}

// The view points into `object`, which must outlive it; a missing text reads as empty.
std::string_view text_member(const Json& object, std::string_view key) {
  return get_string(object, key).value_or(std::string_view());
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

Result<Json> read_sticker_library(RecordStore& store) {
  Result<std::optional<Json>> stored = vault_get(store, kStickerLibraryItem);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return Json::array();
  Json library = std::move(**stored);
  if (!library.is_array() || library.size() > kMaxStickerEntries) return err_text(kStickerLibraryUnreadable);
  return library;
}

// Checks neither shape nor size, so callers must pass an array within the cap: with 201 entries
// stored, read_sticker_library would refuse, and with it each function here that starts by
// reading.
Result<void> write_sticker_library(RecordStore& store, const Json& library) {
  return vault_put(store, kStickerLibraryItem, library);
}

Result<Json> get_sticker(RecordStore& store, std::string_view id) {
  Result<Json> library = read_sticker_library(store);
  if (!library) return std::unexpected(std::move(library.error()));
  auto entry = find_entry(*library, id);
  if (entry == library->end()) return err_text(kStickerRemoved);
  auto sticker = entry->find("sticker");
  // An entry without a sticker is handed on as null, which leaves the error to
  // parse_sticker_record.
  Result<StickerImage> checked = parse_sticker_record(sticker == entry->end() ? Json() : *sticker);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Moving hollows out only the local copy of the library, which is never written back here.
  Json answer = std::move(*entry);
  answer["sticker"] = to_json(*checked);
  return answer;
}

Result<Json> update_sticker(RecordStore& store, std::string_view id, const Json& change, const Clock& clock) {
  Result<Json> library = read_sticker_library(store);
  if (!library) return std::unexpected(std::move(library.error()));
  auto entry = find_entry(*library, id);
  if (entry == library->end()) return err_text(kStickerRemoved);
  // A member of the wrong type counts as absent: {"name": 5, "favorite": true} changes the
  // favourite mark alone.
  const Json* name = get_member(change, "name");
  if (name != nullptr && name->is_string()) {
    auto sticker = entry->find("sticker");
    // An entry whose sticker is not an object has no name to change; the entry is not checked here.
    if (sticker != entry->end() && sticker->is_object()) {
      (*sticker)["name"] = clean_text(name->get_ref<const std::string&>(), kMaxStickerNameChars);
    }
  }
  if (const Json* tags = get_member(change, "tags"); tags != nullptr && tags->is_string()) {
    (*entry)["tags"] = clean_text(tags->get_ref<const std::string&>(), kMaxStickerTagChars);
  }
  if (const Json* favorite = get_member(change, "favorite"); favorite != nullptr && favorite->is_boolean()) {
    (*entry)["favorite"] = favorite->get<bool>();
  }
  // Only true has an effect; false does not reset `lastUsed`, whose 0 keeps an entry out of the
  // "recent" tab.
  if (const Json* used = get_member(change, "used");
      used != nullptr && used->is_boolean() && used->get<bool>()) {
    (*entry)["lastUsed"] = clock.wall_ms();
  }
  if (Result<void> written = write_sticker_library(store, *library); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The entry may be moved out only after the write, as the stored array would otherwise hold an
  // emptied entry.
  return std::move(*entry);
}

Result<Json> save_sticker(RecordStore& store, const Json& record, bool favorite, std::int64_t now_ms) {
  Result<StickerImage> checked = parse_sticker_record(record);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The id depends on the checked image data alone, so the same image saved again under another
  // name finds its existing entry.
  const std::string id = sha256_hex(as_bytes(checked->data));
  Result<Json> library = read_sticker_library(store);
  if (!library) return std::unexpected(std::move(library.error()));
  Json answer;
  if (auto entry = find_entry(*library, id); entry != library->end()) {
    // Saving without the mark never takes an existing mark away.
    if (favorite) (*entry)["favorite"] = true;
    answer = *entry;
  } else {
    // The cap is tested only for a new sticker: with 200 entries a known one is still written
    // back, while a new one is refused.
    if (library->size() >= kMaxStickerEntries) return err_text(kStickerLibraryFull);
    answer = Json{{"id", id},
                  {"sticker", to_json(*checked)},
                  {"tags", ""},
                  {"favorite", favorite},
                  {"createdAt", now_ms},
                  {"lastUsed", 0}};
    library->push_back(answer);
  }
  if (Result<void> written = write_sticker_library(store, *library); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return answer;
}

Result<bool> delete_sticker(RecordStore& store, std::string_view id) {
  Result<Json> library = read_sticker_library(store);
  if (!library) return std::unexpected(std::move(library.error()));
  Json kept = Json::array();
  for (Json& entry : *library) {
    const Json* entry_id = get_member(entry, "id");
    if (entry_id != nullptr && entry_id->is_string() && entry_id->get_ref<const std::string&>() == id)
      continue;
    // Entries are moved across, so after the loop only `kept` is whole and may be written.
    kept.push_back(std::move(entry));
  }
  if (Result<void> written = write_sticker_library(store, kept); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

std::string normalize_sticker_text(std::string_view text, bool clean) {
  // Entry texts must not go through the query's cap: a name of 60 characters, a space and 120 of
  // tags make 181, and a cut at 120 would lose tags.
  const std::string cleaned = clean ? clean_text(text, kMaxStickerQueryChars) : std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // The NFKC data ships inside the ICU library itself; without it ICU cannot work at all.
  if (U_FAILURE(status)) std::abort();
  icu::UnicodeString normalized =
      nfkc->normalize(icu::UnicodeString::fromUTF8(
                          icu::StringPiece(cleaned.data(), static_cast<std::int32_t>(cleaned.size()))),
                      status);
  if (U_FAILURE(status)) std::abort();
  // Lower-casing comes after NFKC because normalising can produce capitals: the single sign U+2121
  // becomes "TEL", then "tel". The root locale keeps the result the same on every machine; Turkish
  // rules would turn "I" into a dotless letter.
  normalized.toLower(icu::Locale::getRoot());
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool sticker_matches(std::string_view query, std::string_view tab, const Json& entry) {
  if (tab == "favorites") {
    const Json* favorite = get_member(entry, "favorite");
    if (favorite == nullptr || !favorite->is_boolean() || !favorite->get<bool>()) return false;
  } else if (tab == "recent") {
    if (sort_key(entry, "lastUsed") == 0) return false;
  }
  if (query.empty()) return true;
  const Json* sticker = get_member(entry, "sticker");
  std::string haystack(sticker == nullptr ? std::string_view() : text_member(*sticker, "name"));
  // The space keeps a query from matching across the border: name "ab" and tags "cd" give "ab cd",
  // which does not contain "bc".
  haystack += ' ';
  haystack += text_member(entry, "tags");
  haystack = normalize_sticker_text(haystack, false);
  if (contains(haystack, query)) return true;
  for (const auto& group : kStickerSynonymGroups) {
    // Groups shorter than five words are padded with empty views. The search must stop before
    // them, since an empty word is contained in every text and would make each entry match.
    const auto end = std::find(group.begin(), group.end(), std::string_view());
    // The whole query must equal a word of the group; a query that merely contains one does not
    // widen the search.
    if (std::find(group.begin(), end, query) == end) continue;
    for (auto word = group.begin(); word != end; ++word) {
      if (contains(haystack, *word)) return true;
    }
  }
  return false;
}

Result<Json> list_stickers(RecordStore& store, std::string_view query, std::string_view tab) {
  const std::string normalized = normalize_sticker_text(query, true);
  Result<Json> library = read_sticker_library(store);
  if (!library) return std::unexpected(std::move(library.error()));
  const std::string_view key = tab == "recent" ? "lastUsed" : "createdAt";
  // The pairs point into `library`, which must not grow or shrink until the answer is built.
  std::vector<std::pair<std::uint64_t, Json*>> kept;
  for (Json& entry : *library) {
    if (sticker_matches(normalized, tab, entry)) kept.emplace_back(sort_key(entry, key), &entry);
  }
  // The strict comparison lets equal keys keep their stored order: keys 5, 9, 5 come out as 9, the
  // first 5, the second 5.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json answer = Json::array();
  for (auto& [unused, entry] : kept) answer.push_back(std::move(*entry));
  return answer;
}

}  // namespace morvel
