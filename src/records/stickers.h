// The personal sticker library: up to 200 `StickerEntry` values kept whole as the vault item
// "sticker-library". Used by the sticker panel's channels, by sending a sticker into the open room and by the
// import of an older installation's library. Every call runs with the `LocalRecords` lock held by the caller.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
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
inline constexpr std::string_view kStickerLibraryFull = "最多保存200张表情，请先移除一些";

inline constexpr std::string_view kStickerLibraryItem = "sticker-library";
inline constexpr std::size_t kMaxStickerEntries = 200;
inline constexpr std::size_t kMaxStickerTagChars = 120;
inline constexpr std::size_t kMaxStickerNameChars = 60;
inline constexpr std::size_t kMaxStickerQueryChars = 120;

// The built-in synonym groups of the search, in order: a query equal to one word of a group also finds the
// stickers holding any word of that group. Every word is already in the searched form (NFKC, lower case); a
// group ends at its first empty word.
inline constexpr std::array<std::array<std::string_view, 5>, 9> kStickerSynonymGroups{{
    {"收到", "好的", "好哒", "ok", "了解"},
    {"哈哈", "哈哈哈", "开心", "笑", "高兴"},
    {"无语", "无奈", "服了"},
    {"加油", "努力", "打气"},
    {"谢谢", "感谢", "多谢"},
    {"晚安", "睡觉", "困"},
    {"打工", "打工人", "上班"},
    {"下班", "收工"},
    {"抱抱", "安慰", "拥抱"},
}};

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

// Saves a sticker record: its id is the lower-case hex SHA-256 of the checked `data` text. A known id only
// gains the favourite mark when `favorite` is set (the library is written back even when nothing changed) and
// keeps its name, tags and sticker; a new one is appended {id, sticker, tags "", favorite, createdAt now_ms,
// lastUsed 0}. Answers the entry. Errors: those of parse_sticker_record, of read_sticker_library,
// "最多保存200张表情，请先移除一些" (kStickerLibraryFull: a new sticker into a full library, nothing
// written), those of write_sticker_library (the stored library stays). Caller holds the lock.
Result<Json> save_sticker(RecordStore& store, const Json& record, bool favorite, std::int64_t now_ms);

// Removes every entry whose `id` is `id` and writes the library (also when none was removed); true. Errors:
// those of read_sticker_library and write_sticker_library. Caller holds the lock.
Result<bool> delete_sticker(RecordStore& store, std::string_view id);

// The searched form of a text: when `clean`, first clean_text with 120 characters (the query); then Unicode
// NFKC and full lower-casing in the root locale. Invalid UTF-8 reads as U+FFFD.
std::string normalize_sticker_text(std::string_view text, bool clean);

// Whether one entry passes the search: `query` in its searched form (normalize_sticker_text). The text test
// passes for the empty query, when the entry's name, one space and its tags (searched form) contain the
// query, or when a synonym group holding a word equal to the query has a word the entry contains. The tab
// test: "favorites" only entries whose `favorite` is true, "recent" only entries with an integer `lastUsed`
// above 0, every other tab all.
bool sticker_matches(std::string_view query, std::string_view tab, const Json& entry);

// The entries that match `query` (as typed) under `tab`, as stored, largest key first by a stable sort: the
// key is `lastUsed` for the tab "recent", else `createdAt`; a key that is not a non-negative integer counts
// 0. Errors: those of read_sticker_library. Caller holds the lock.
Result<Json> list_stickers(RecordStore& store, std::string_view query, std::string_view tab);

}  // namespace morvel
