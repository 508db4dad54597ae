// The personal sticker library: up to 200 `StickerEntry` values kept whole as the vault item
// "sticker-library". Used by the sticker panel's channels and by the import of an older installation's
// library. Every call runs with the `LocalRecords` lock held by the caller.
#pragma once
#include <cstddef>
#include <string_view>

#include "morvel/json.h"
#include "morvel/record_store.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kStickerLibraryUnreadable = "表情库无法读取";

inline constexpr std::string_view kStickerLibraryItem = "sticker-library";
inline constexpr std::size_t kMaxStickerEntries = 200;
inline constexpr std::size_t kMaxStickerTagChars = 120;

// The stored library, entries as stored (not checked one by one), oldest first; an absent item is the empty
// list. Errors: "表情库无法读取" (kStickerLibraryUnreadable: not an array, or more than 200 entries), and
// those of vault_get. Caller holds the `LocalRecords` lock.
Result<Json> read_sticker_library(RecordStore& store);

}  // namespace morvel
