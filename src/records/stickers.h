// The personal sticker library: up to 200 `StickerEntry` values kept whole as the vault item
// "sticker-library". Used by the sticker panel's channels, by sending a sticker into the open room and by the
// import of an older installation's library. Every call runs with the `LocalRecords` lock held by the caller.
#pragma once
#include <cstddef>
#include <string_view>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/record_store.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kStickerLibraryUnreadable = "表情库无法读取";
inline constexpr std::string_view kStickerRemoved = "这张表情已移除";
// The answer to a sticker request whose `id` is not a text.
inline constexpr std::string_view kStickerIdInvalid = "表情标识无效";

inline constexpr std::string_view kStickerLibraryItem = "sticker-library";
inline constexpr std::size_t kMaxStickerEntries = 200;
inline constexpr std::size_t kMaxStickerTagChars = 120;
inline constexpr std::size_t kMaxStickerNameChars = 60;

// The stored library, entries as stored (not checked one by one), oldest first; an absent item is the empty
// list. Errors: "表情库无法读取" (kStickerLibraryUnreadable: not an array, or more than 200 entries), and
// those of vault_get. Caller holds the `LocalRecords` lock.
Result<Json> read_sticker_library(RecordStore& store);

// Stores `library` whole as the vault item. Errors: those of vault_put. Caller holds the lock.
Result<void> write_sticker_library(RecordStore& store, const Json& library);

// The first entry whose `id` is `id`, its `sticker` checked again and replaced by the checked record (keys v,
// name, mime, width, height, data). Writes nothing. Errors: those of read_sticker_library, "这张表情已移除"
// (kStickerRemoved), those of parse_sticker_record. Caller holds the lock.
Result<Json> get_sticker(RecordStore& store, std::string_view id);

// Changes the first entry whose `id` is `id` by what `change` carries with the right type, in this order:
// `name` (a text: the sticker's name, cleaned, at most 60 characters), `tags` (a text: cleaned, at most 120),
// `favorite` (a boolean), `used` (JSON true: `lastUsed` becomes now); writes the library (also when nothing
// changed) and answers the entry. Errors: those of read_sticker_library, kStickerRemoved, those of
// write_sticker_library (the stored library then stays as it was). Caller holds the lock.
Result<Json> update_sticker(RecordStore& store, std::string_view id, const Json& change,
                            const Clock& clock = system_clock());

}  // namespace morvel
