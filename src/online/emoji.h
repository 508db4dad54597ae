// Emoji and meme search of the open room's panels: the application-wide state `Emoji` (the memes seen, the
// searches, previews and images answered, behind one waiting lock), the requests to the emoji service and the
// favourites kept in the vault. The bridge's emoji channels call run_emoji_request (no router lock) and the
// two favourites operations (both router locks held).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async_lock.h"
#include "morvel/bytes.h"
#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "network/http_transfer.h"
#include "records/emoji.h"

namespace morvel {

class RecordStore;

// ---- The failure texts (besides kMemeIdInvalid and kMemeUrlInvalid of records/emoji.h).
inline constexpr std::string_view kEmojiPageInvalid = "表情页码无效";
inline constexpr std::string_view kEmojiQueryLength = "请输入1–80字关键词";
inline constexpr std::string_view kEmojiSearchAnswerInvalid = "表情搜索响应无效";
inline constexpr std::string_view kEmojiSearchTooMany = "表情搜索结果过多";
inline constexpr std::string_view kMemeDetailInvalid = "表情详情无效";
inline constexpr std::string_view kMemeDetailIdMismatch = "表情详情编号无效";
inline constexpr std::string_view kMemeNoThumbnail = "暂无缩略图，请点击重试";
inline constexpr std::string_view kMemeThumbnailUrlInvalid = "表情缩略图地址无效";
inline constexpr std::string_view kMemeImageDigestMismatch = "表情图片校验失败";
inline constexpr std::string_view kMemeTypeInvalid = "表情类型无效";
inline constexpr std::string_view kEmojiPathInvalid = "表情路径无效";
inline constexpr std::string_view kEmojiServiceUnreachable = "暂时无法连上表情服务，请重试或使用已收藏表情";
inline constexpr std::string_view kEmojiServiceUnavailable = "表情服务暂不可用";
inline constexpr std::string_view kFavoriteMemesUnreadable = "表情收藏无法读取";
inline constexpr std::string_view kEmojiFavoritesFull = "最多收藏200张在线表情";

// ---- Channels and limits.
inline constexpr std::string_view kEmojiSearchChannel = "emoji-search";
inline constexpr std::string_view kEmojiPreviewChannel = "emoji-preview";
inline constexpr std::string_view kEmojiImageChannel = "emoji-image";
inline constexpr std::string_view kMemeFallbackName = "表情";
inline constexpr std::size_t kMemeRegistryLimit = 1'000;
inline constexpr std::size_t kEmojiSearchCacheLimit = 30;
inline constexpr std::uint64_t kEmojiImageCacheCost = 33'554'432;
inline constexpr std::uint64_t kEmojiPreviewCacheCost = 8'388'608;
inline constexpr std::size_t kEmojiFetchPermits = 4;
inline constexpr std::size_t kEmojiFavoritesLimit = 200;
inline constexpr std::uint32_t kEmojiMaxPage = 100;
inline constexpr std::size_t kEmojiMaxQueryUnits = 80;
inline constexpr std::size_t kEmojiMaxSearchItems = 100;
inline constexpr std::int64_t kEmojiSearchFreshSeconds = 300;
inline constexpr std::uint64_t kEmojiSearchLimit = 1'048'576;
inline constexpr std::uint64_t kMemeDetailLimit = 524'288;
inline constexpr std::uint64_t kMemeThumbnailLimit = 262'144;
inline constexpr std::uint64_t kMemeImageLimit = 12'582'912;
inline constexpr std::uint64_t kEmojiRequestSeconds = 7;
inline constexpr std::size_t kEmojiMaxPathBytes = 2'048;
inline constexpr std::string_view kMemePreviewPrefix = "data:image/webp;base64,";

struct EmojiSearchCacheEntry {
  std::string key;  // the trimmed query, "|", the page in decimal
  MonoInstant fetched_at;
  Json answer;
};

// One cached image answer {name, type, data, item} or preview text, with its cost toward the cache's cap.
struct EmojiImageEntry {
  std::string id;
  Json answer;
  std::uint64_t cost;  // the image's bytes × 4 / 3
};
struct EmojiPreviewEntry {
  std::string id;
  std::string text;
  std::uint64_t cost;  // the text's bytes
};

// The application-wide emoji state, made once at start with empty caches and never written to disk. `lock`
// guards the four queues (oldest first) and is held for one lookup or one update, never across a request.
struct Emoji {
  AsyncMutex lock;
  std::deque<std::pair<std::string, Json>> registry;  // meme id -> MemeItem, one pair per id
  std::deque<EmojiSearchCacheEntry> search_cache;
  std::deque<EmojiImageEntry> images;
  std::deque<EmojiPreviewEntry> previews;
};

// One GET of the emoji service: the full URL, the byte limit and the time limit in seconds. The program's is
// http_get_json; rule tests script it.
using EmojiFetch = std::function<boost::asio::awaitable<Result<HttpAnswer>>(
    std::string url, std::uint64_t limit, std::uint64_t seconds)>;

// What the emoji requests use: the state, the process-wide download permits (kEmojiFetchPermits), the clock
// of the search cache, the usage gate (ensure_software_usable) and the fetch.
struct EmojiContext {
  Emoji& state;
  AsyncSemaphore& permits;
  const Clock& clock;
  std::function<Result<void>()> usable;
  EmojiFetch fetch;
};

// The program's context: ensure_software_usable and http_get_json.
EmojiContext program_emoji_context(Emoji& state, AsyncSemaphore& permits, const Clock& clock);

// ---- Pure helpers.

// A checked search: the trimmed query, the page, the cache key and the service path.
struct EmojiSearch {
  std::string query;
  std::uint32_t page = 0;
  std::string key;
  std::string path;
};
// Checks the page first (an integer JSON number, never a float, 1..100; else "表情页码无效"), then the
// trimmed query (`query` when a text, else ""; 1..80 UTF-16 units; else "请输入1–80字关键词"), and builds
// "/api/search?q=…&limit=20&page=N" in application/x-www-form-urlencoded form.
Result<EmojiSearch> parse_emoji_search(const Json& query, const Json& page);
Result<std::string> emoji_search_path(const Json& query, const Json& page);
// application/x-www-form-urlencoded: space "+", ASCII letters, digits and "*-._" kept, every other byte %XX
// (upper-case hex).
std::string form_encode(std::string_view text);

// Drops the oldest entries while the queue is not empty and the sum of its costs plus `new_cost` exceeds
// `cap`; a single entry above the cap is thus still kept alone once added.
template <class Entry>
void evict_to_fit(std::deque<Entry>& queue, std::uint64_t new_cost, std::uint64_t cap) {
  std::uint64_t total = 0;
  for (const Entry& entry : queue) total += entry.cost;
  while (!queue.empty() && total + new_cost > cap) {
    total -= queue.front().cost;
    queue.pop_front();
  }
}

// The answer of "emoji-image" for a validated `item` and its downloaded bytes: {name, type, data, item}.
// Errors in order: "表情图片校验失败" (SHA-256 differs from the id), "表情类型无效", the check_image texts.
Result<Json> meme_image_answer(const Json& item, ByteView bytes);

// Forgets any pair of the item's id, drops the oldest while 1,000 remain, appends the item as newest.
void remember_meme_item(std::deque<std::pair<std::string, Json>>& registry, const Json& item);
// parse_meme_item on each element of `items` (an array) in order; the first error is the result.
Result<std::vector<Json>> collect_meme_items(const Json& items);

// The favourites after marking (`favorite` true) or unmarking a validated `item` in `stored` (the vault's
// value, none when absent). Errors: "表情收藏无法读取" (stored is not an array), "最多收藏200张在线表情".
Result<Json> apply_emoji_favorite(const std::optional<Json>& stored, const Json& item, bool favorite);

// ---- Requests (coroutines; none holds the state's lock across a wait).

// The body of an HTTP 200 answer to EMOJI_SERVICE_BASE + `path`. Errors: the usage gate's text (before and
// after), "表情路径无效", "暂时无法连上表情服务，请重试或使用已收藏表情", "表情服务暂不可用".
boost::asio::awaitable<Result<std::string>> emoji_service_get(const EmojiContext& context, std::string path,
                                                              std::uint64_t limit);
// The MemeItem of `id`, from the registry or the service. Errors: "表情编号无效", emoji_service_get's,
// "表情详情无效", parse_meme_item's, "表情详情编号无效".
boost::asio::awaitable<Result<Json>> fetch_meme_detail(const EmojiContext& context, std::string id);
// "emoji-search", "emoji-preview" or (any other name) "emoji-image" with its argument.
boost::asio::awaitable<Result<Json>> run_emoji_request(EmojiContext context, std::string channel,
                                                       Json argument);

// ---- The favourites channels (caller holds the `LocalRecords` lock).

// The stored favourites, or [] when none. Errors: vault_get's.
Result<Json> emoji_favorites(RecordStore& store);
// Marks or unmarks `argument.item`; answers true. Errors: parse_meme_item's, vault_get's, "表情收藏无法读取",
// "最多收藏200张在线表情", vault_put's; a failure writes nothing.
Result<Json> emoji_favorite(RecordStore& store, const Json& argument);

}  // namespace morvel
