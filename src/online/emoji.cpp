/*
 * Answers emoji searches, previews and full images from in-memory queues or the emoji service, and
 * keeps the favourites list in the vault. run_emoji_request sends a search straight on, while
 * previews and images first take a download permit and need a valid meme id. A search puts its
 * validated items in the registry, so a later preview or image can usually skip the detail request
 * that fetch_meme_detail would make. Requests go through emoji_service_get, and the shared lock is
 * taken once for the lookup and again for the update, so the queues may change in between. The
 * favourites functions use none of this state: they read, change and write one vault item.
 */
#include "online/emoji.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "control/policy.h"
#include "morvel/content.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "morvel/record_store.h"
#include "morvel/text.h"
#include "records/importer.h"  // kEmojiFavoritesItem, the vault item the import also fills
#include "system/https.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

// Exactly 64 characters from 0-9 and a-f; upper-case hex is refused. This lets fetch_meme_detail
// append an id to the service path without encoding it.
bool is_meme_id(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The argument's `id` when it is a meme id.
std::optional<std::string> argument_id(const Json& argument) {
  const Json* id = get_member(argument, "id");
  if (id == nullptr || !is_meme_id(*id)) return std::nullopt;
  return id->get<std::string>();
}

// The page when it is an integer JSON number from 1 to 100.
std::optional<std::uint32_t> search_page(const Json& page) {
  // An unsigned number also counts as an integer, so it is tested first and read as 64 bits
  // unsigned. The range check precedes the narrowing: 4294967297 is refused, not cut to 1. A float
  // such as 1.0 matches neither branch.
  if (page.is_number_unsigned()) {
    const auto value = page.get<std::uint64_t>();
    if (value >= 1 && value <= kEmojiMaxPage) return static_cast<std::uint32_t>(value);
  } else if (page.is_number_integer()) {
    const auto value = page.get<std::int64_t>();
    if (value >= 1 && value <= kEmojiMaxPage) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

struct ExtensionType {
  std::string_view extension;
  std::string_view mime;
};
// Lookups match the extension exactly, so "JPG" is not found. The MIME type paired with it is both
// what check_image is asked to confirm and what the page is told.
constexpr std::array<ExtensionType, 6> kExtensionTypes{{{"jpg", kMimeJpeg},
                                                        {"jpeg", kMimeJpeg},
                                                        {"jfif", kMimeJpeg},
                                                        {"png", kMimePng},
                                                        {"gif", kMimeGif},
                                                        {"webp", kMimeWebp}}};

// The rest of a service address after the base, when it begins with the base.
std::optional<std::string> path_after_base(const Json& address) {
  if (!address.is_string()) return std::nullopt;
  const std::string& text = address.get_ref<const std::string&>();
  const std::string& base = emoji_service_base();
  // A prefix match does not show that the base ends where the path begins. emoji_service_get
  // settles that by refusing a rest that is empty or does not start with "/".
  if (!text.starts_with(base)) return std::nullopt;
  return text.substr(base.size());
}

// Serves a fresh cached answer, else asks the service, and falls back to an older cached answer
// when the request fails. An answer that arrives but does not validate is an error, even when a
// cached one exists.
awaitable<Result<Json>> run_search(const EmojiContext& context, const Json& argument) {
  const Json* query = get_member(argument, "query");
  const Json* page = get_member(argument, "page");
  Result<EmojiSearch> search =
      parse_emoji_search(query != nullptr ? *query : Json(), page != nullptr ? *page : Json());
  if (!search) co_return std::unexpected(search.error());

  // A copy, because the entry may be evicted by another request once the lock is released.
  std::optional<EmojiSearchCacheEntry> cached;
  {
    AsyncLockGuard held = co_await context.state.lock.lock();
    for (const EmojiSearchCacheEntry& entry : context.state.search_cache) {
      if (entry.key == search->key) cached = entry;
    }
  }
  if (cached) {
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(context.clock.monotonic() - cached->fetched_at)
            .count();
    // The age is cut to whole seconds: 299.9 s counts as 299 and is fresh, 300 s is not.
    if (age < kEmojiSearchFreshSeconds) co_return cached->answer;
  }

  Result<std::string> body = co_await emoji_service_get(context, search->path, kEmojiSearchLimit);
  if (!body) {
    if (!cached) co_return std::unexpected(body.error());
    // Only this copy gets the "cached" mark. The queue entry keeps its old time, so the next
    // search for the same key tries the service again.
    Json stale = std::move(cached->answer);
    stale["cached"] = true;
    co_return stale;
  }
  std::optional<Json> answer = parse_json(*body);
  if (!answer) co_return err_text(kEmojiSearchAnswerInvalid);
  const Json* items = get_member(*answer, "items");
  if (items == nullptr || !items->is_array() || items->size() > kEmojiMaxSearchItems) {
    co_return err_text(kEmojiSearchTooMany);
  }
  // One bad item fails the whole search, before the registry or the cache is touched.
  Result<std::vector<Json>> memes = collect_meme_items(*items);
  if (!memes) co_return std::unexpected(memes.error());

  // The items are replaced by their parsed forms, so the page, the cache and the registry hold the
  // same data. The answer's other keys stay as the service sent them.
  Json validated = Json::array();
  for (const Json& item : *memes) validated.push_back(item);
  (*answer)["items"] = std::move(validated);
  AsyncLockGuard held = co_await context.state.lock.lock();
  for (const Json& item : *memes) remember_meme_item(context.state.registry, item);
  // An identical search may have finished during the request. Removing its entry keeps one per
  // key, and doing so before the size check avoids evicting an unrelated entry needlessly.
  std::erase_if(context.state.search_cache,
                [&](const EmojiSearchCacheEntry& entry) { return entry.key == search->key; });
  while (context.state.search_cache.size() >= kEmojiSearchCacheLimit) context.state.search_cache.pop_front();
  context.state.search_cache.push_back({search->key, context.clock.monotonic(), *answer});
  co_return std::move(*answer);
}

// Answers a data URL of the meme's WebP thumbnail. Cached previews have no age limit; they leave
// only when room is needed or the same id is stored again.
awaitable<Result<Json>> run_preview(const EmojiContext& context, const std::string& id) {
  {
    // The inner block releases the lock before fetch_meme_detail, which takes the same lock
    // itself.
    AsyncLockGuard held = co_await context.state.lock.lock();
    for (const EmojiPreviewEntry& entry : context.state.previews) {
      if (entry.id == id) co_return Json(entry.text);
    }
  }
  Result<Json> item = co_await fetch_meme_detail(context, id);
  if (!item) co_return std::unexpected(item.error());
  const Json& thumbnail = (*item)["thumbnail_url"];
  if (!thumbnail.is_string()) co_return err_text(kMemeNoThumbnail);
  std::optional<std::string> path = path_after_base(thumbnail);
  if (!path) co_return err_text(kMemeThumbnailUrlInvalid);
  Result<std::string> bytes = co_await emoji_service_get(context, *path, kMemeThumbnailLimit);
  if (!bytes) co_return std::unexpected(bytes.error());
  if (Result<ImageType> image =
          check_image(as_bytes(*bytes), kMimeWebp, FrameLimit::on, kAttachmentPixelBudget);
      !image) {
    co_return std::unexpected(image.error());
  }
  // The cost is the length of this text, not of the image. A thumbnail of 262,144 bytes becomes
  // about 349,500 characters, so 23 of that size fit under the cap of 8,388,608.
  std::string text = std::string(kMemePreviewPrefix) + encode_base64(as_bytes(*bytes));
  AsyncLockGuard held = co_await context.state.lock.lock();
  // Removed before evict_to_fit, so that the replaced entry's cost is not counted against the new
  // one.
  std::erase_if(context.state.previews, [&](const EmojiPreviewEntry& entry) { return entry.id == id; });
  evict_to_fit(context.state.previews, text.size(), kEmojiPreviewCacheCost);
  context.state.previews.push_back({id, text, text.size()});
  co_return Json(std::move(text));
}

// Same course as run_preview, but the bytes must also match the meme id, which meme_image_answer
// checks before anything is cached.
awaitable<Result<Json>> run_image(const EmojiContext& context, const std::string& id) {
  {
    AsyncLockGuard held = co_await context.state.lock.lock();
    for (const EmojiImageEntry& entry : context.state.images) {
      if (entry.id == id) co_return entry.answer;
    }
  }
  Result<Json> item = co_await fetch_meme_detail(context, id);
  if (!item) co_return std::unexpected(item.error());
  std::optional<std::string> path = path_after_base((*item)["url"]);
  if (!path) co_return err_text(kMemeUrlInvalid);
  Result<std::string> bytes = co_await emoji_service_get(context, *path, kMemeImageLimit);
  if (!bytes) co_return std::unexpected(bytes.error());
  Result<Json> answer = meme_image_answer(*item, as_bytes(*bytes));
  if (!answer) co_return answer;
  // Multiplying first keeps the fraction: 10 bytes cost 13, whereas 4 / 3 alone would be 1. An
  // image of 12,582,912 bytes costs 16,777,216, so two of them fill the cap exactly and both stay;
  // a third evicts the oldest.
  const std::uint64_t cost = bytes->size() * 4 / 3;
  AsyncLockGuard held = co_await context.state.lock.lock();
  std::erase_if(context.state.images, [&](const EmojiImageEntry& entry) { return entry.id == id; });
  evict_to_fit(context.state.images, cost, kEmojiImageCacheCost);
  context.state.images.push_back({id, *answer, cost});
  co_return answer;
}

}  // namespace

// The context only refers to the state, the permits and the clock, so these must outlive every
// request started with it.
EmojiContext program_emoji_context(Emoji& state, AsyncSemaphore& permits, const Clock& clock) {
  return EmojiContext{.state = state,
                      .permits = permits,
                      .clock = clock,
                      .usable = [] { return ensure_software_usable(); },
                      .fetch =
                          [](std::string url, std::uint64_t limit, std::uint64_t seconds) {
                            return http_get_json(std::move(url), "GET", std::nullopt, limit, seconds);
                          }};
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // A plain char may be negative for bytes above 0x7f, which would give a wrong index into kHex.
    // As unsigned, 0xE5 splits into 14 and 5 and is written "%E5".
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') {
      out += '+';
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
               byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

Result<EmojiSearch> parse_emoji_search(const Json& query, const Json& page) {
  const std::optional<std::uint32_t> number = search_page(page);
  if (!number) return err_text(kEmojiPageInvalid);
  EmojiSearch search;
  search.page = *number;
  // A query that is missing or not a string stays empty and fails the length check below.
  if (query.is_string()) search.query = std::string(trim_white_space(query.get_ref<const std::string&>()));
  // Characters outside the basic plane take two units, so 40 such emoji are accepted and 41 are
  // refused.
  const std::size_t units = utf16_units(search.query).size();
  if (units < 1 || units > kEmojiMaxQueryUnits) return err_text(kEmojiQueryLength);
  const std::string page_text = std::to_string(search.page);
  // The page holds digits only, so the last "|" always separates it, even when the query contains
  // one. Query "cat 1" on page 2 gives the key "cat 1|2" and the path
  // "/api/search?q=cat+1&limit=20&page=2".
  search.key = search.query + "|" + page_text;
  search.path = "/api/search?q=" + form_encode(search.query) + "&limit=20&page=" + page_text;
  return search;
}

Result<std::string> emoji_search_path(const Json& query, const Json& page) {
  Result<EmojiSearch> search = parse_emoji_search(query, page);
  if (!search) return std::unexpected(search.error());
  return std::move(search->path);
}

// The item must have passed parse_meme_item: `id` and `url` are read as strings without a check.
Result<Json> meme_image_answer(const Json& item, ByteView bytes) {
  const std::string& id = item["id"].get_ref<const std::string&>();
  // A meme's id is the SHA-256 of its image file, so this ties the downloaded bytes to the id that
  // was asked for.
  if (sha256_hex(bytes) != id) return err_text(kMemeImageDigestMismatch);
  const std::string& url = item["url"].get_ref<const std::string&>();
  // Takes whatever follows the last dot of the whole URL. "a.png?x=1" yields "png?x=1", which is
  // not in the table and is refused, as is a URL whose last dot belongs to the host name.
  const std::size_t dot = url.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : url.substr(dot + 1);
  const auto known =
      std::ranges::find(kExtensionTypes, std::string_view(extension), &ExtensionType::extension);
  if (known == kExtensionTypes.end()) return err_text(kMemeTypeInvalid);
  if (Result<ImageType> image = check_image(bytes, known->mime, FrameLimit::on, kAttachmentPixelBudget);
      !image) {
    return std::unexpected(image.error());
  }
  // The first keyword becomes the file name, as in "cat.png"; without a usable one the fallback
  // name is used.
  const Json* keywords = get_member(item, "keywords");
  const bool named =
      keywords != nullptr && keywords->is_array() && !keywords->empty() && (*keywords)[0].is_string();
  Json answer = Json::object();
  answer["name"] =
      (named ? (*keywords)[0].get<std::string>() : std::string(kMemeFallbackName)) + "." + extension;
  answer["type"] = std::string(known->mime);
  answer["data"] = encode_base64(bytes);
  answer["item"] = item;
  return answer;
}

void remember_meme_item(std::deque<std::pair<std::string, Json>>& registry, const Json& item) {
  const std::string id = item["id"].get<std::string>();
  // Erasing before the size check means that a meme seen again in a full registry moves to the
  // newest place without pushing out another.
  std::erase_if(registry, [&](const auto& pair) { return pair.first == id; });
  while (registry.size() >= kMemeRegistryLimit) registry.pop_front();
  registry.emplace_back(id, item);
}

Result<std::vector<Json>> collect_meme_items(const Json& items) {
  std::vector<Json> out;
  // Anything but an array gives an empty list, not an error; run_search has already refused that
  // case.
  if (!items.is_array()) return out;
  out.reserve(items.size());
  for (const Json& element : items) {
    Result<Json> item = parse_meme_item(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<Json> apply_emoji_favorite(const std::optional<Json>& stored, const Json& item, bool favorite) {
  Json list = stored.value_or(Json::array());
  if (!list.is_array()) return err_text(kFavoriteMemesUnreadable);
  const std::string& id = item["id"].get_ref<const std::string&>();
  Json kept = Json::array();
  // Elements without a string `id` are kept as they are. Since the item's own entry is dropped
  // first, marking a favourite again works even with 200 stored: 199 remain, and the item goes to
  // the end.
  for (Json& element : list) {
    std::optional<std::string_view> element_id = get_string(element, "id");
    if (!element_id || *element_id != id) kept.push_back(std::move(element));
  }
  if (favorite) {
    if (kept.size() >= kEmojiFavoritesLimit) return err_text(kEmojiFavoritesFull);
    kept.push_back(item);
  }
  return kept;
}

awaitable<Result<std::string>> emoji_service_get(const EmojiContext& context, std::string path,
                                                 std::uint64_t limit) {
  // The gate is asked again after the request because its answer may change while the coroutine
  // waits; a body received by then is dropped.
  if (Result<void> usable = context.usable(); !usable) co_return std::unexpected(usable.error());
  // The path must begin with a single "/" and may be at most 2,048 bytes long, after any encoding.
  if (path.empty() || path[0] != '/' ||
      (path.size() > 1 && (path.size() > kEmojiMaxPathBytes || path.starts_with("//")))) {
    co_return err_text(kEmojiPathInvalid);
  }
  Result<HttpAnswer> answer =
      co_await context.fetch(emoji_service_base() + path, limit, kEmojiRequestSeconds);
  if (!answer) co_return err_text(kEmojiServiceUnreachable);
  if (answer->status != 200) co_return err_text(kEmojiServiceUnavailable);
  if (Result<void> usable = context.usable(); !usable) co_return std::unexpected(usable.error());
  co_return std::move(answer->body);
}

// A registry hit needs no further checks, since only parsed items are put there.
awaitable<Result<Json>> fetch_meme_detail(const EmojiContext& context, std::string id) {
  if (!is_meme_id(Json(id))) co_return err_text(kMemeIdInvalid);
  {
    AsyncLockGuard held = co_await context.state.lock.lock();
    for (const auto& [known, item] : context.state.registry) {
      if (known == id) co_return item;
    }
  }
  Result<std::string> body = co_await emoji_service_get(context, "/api/memes/" + id, kMemeDetailLimit);
  if (!body) co_return std::unexpected(body.error());
  std::optional<Json> detail = parse_json(*body);
  if (!detail) co_return err_text(kMemeDetailInvalid);
  Result<Json> item = parse_meme_item(*detail);
  if (!item) co_return item;
  // Without this check, the caller would get, and the registry would keep, a different meme from
  // the one requested.
  if ((*item)["id"] != id) co_return err_text(kMemeDetailIdMismatch);
  AsyncLockGuard held = co_await context.state.lock.lock();
  remember_meme_item(context.state.registry, *item);
  co_return item;
}

// The context, channel and argument are taken by value so that they live in this coroutine's
// frame. The run_ functions borrow them by reference, which holds because each is awaited here.
awaitable<Result<Json>> run_emoji_request(EmojiContext context, std::string channel, Json argument) {
  if (channel == kEmojiSearchChannel) co_return co_await run_search(context, argument);
  // Released when the request ends, whatever its outcome.
  AsyncLockGuard permit = co_await context.permits.acquire();
  std::optional<std::string> id = argument_id(argument);
  if (!id) co_return err_text(kMemeIdInvalid);
  if (channel == kEmojiPreviewChannel) co_return co_await run_preview(context, *id);
  co_return co_await run_image(context, *id);
}

Result<Json> emoji_favorites(RecordStore& store) {
  Result<std::optional<Json>> stored = vault_get(store, kEmojiFavoritesItem);
  if (!stored) return std::unexpected(stored.error());
  return stored->value_or(Json::array());
}

// Reads, changes and writes the whole list, so the caller's lock must cover the full call or a
// concurrent change could be lost.
Result<Json> emoji_favorite(RecordStore& store, const Json& argument) {
  const Json* given = get_member(argument, "item");
  Result<Json> item = parse_meme_item(given != nullptr ? *given : Json());
  if (!item) return item;
  Result<std::optional<Json>> stored = vault_get(store, kEmojiFavoritesItem);
  if (!stored) return std::unexpected(stored.error());
  const Json* favorite = get_member(argument, "favorite");
  // A `favorite` that is missing or not a boolean counts as false and removes the item.
  Result<Json> list = apply_emoji_favorite(
      *stored, *item, favorite != nullptr && favorite->is_boolean() && favorite->get<bool>());
  if (!list) return list;
  if (Result<void> written = vault_put(store, kEmojiFavoritesItem, *list); !written) {
    return std::unexpected(written.error());
  }
  return Json(true);
}

}  // namespace morvel
