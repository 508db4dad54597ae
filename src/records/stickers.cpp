#include "records/stickers.h"

#include <optional>
#include <utility>

#include "morvel/content.h"

namespace morvel {
namespace {

// The first entry of `library` (an array) whose `id` is `id`; end() when none.
Json::iterator find_entry(Json& library, std::string_view id) {
  for (auto entry = library.begin(); entry != library.end(); ++entry) {
    if (!entry->is_object()) continue;
    auto found = entry->find("id");
    if (found != entry->end() && found->is_string() && found->get_ref<const std::string&>() == id)
      return entry;
  }
  return library.end();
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

Result<void> write_sticker_library(RecordStore& store, const Json& library) {
  return vault_put(store, kStickerLibraryItem, library);
}

Result<Json> get_sticker(RecordStore& store, std::string_view id) {
  Result<Json> library = read_sticker_library(store);
  if (!library) return std::unexpected(std::move(library.error()));
  auto entry = find_entry(*library, id);
  if (entry == library->end()) return err_text(kStickerRemoved);
  auto sticker = entry->find("sticker");
  Result<StickerImage> checked = parse_sticker_record(sticker == entry->end() ? Json() : *sticker);
  if (!checked) return std::unexpected(std::move(checked.error()));
  Json answer = std::move(*entry);
  answer["sticker"] = to_json(*checked);
  return answer;
}

Result<Json> update_sticker(RecordStore& store, std::string_view id, const Json& change, const Clock& clock) {
  Result<Json> library = read_sticker_library(store);
  if (!library) return std::unexpected(std::move(library.error()));
  auto entry = find_entry(*library, id);
  if (entry == library->end()) return err_text(kStickerRemoved);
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
  if (const Json* used = get_member(change, "used");
      used != nullptr && used->is_boolean() && used->get<bool>()) {
    (*entry)["lastUsed"] = clock.wall_ms();
  }
  if (Result<void> written = write_sticker_library(store, *library); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*entry);
}

}  // namespace morvel
