#include "records/stickers.h"

#include <optional>

namespace morvel {

Result<Json> read_sticker_library(RecordStore& store) {
  Result<std::optional<Json>> stored = vault_get(store, kStickerLibraryItem);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return Json::array();
  Json library = std::move(**stored);
  if (!library.is_array() || library.size() > kMaxStickerEntries) return err_text(kStickerLibraryUnreadable);
  return library;
}

}  // namespace morvel
