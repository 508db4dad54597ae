// Room-card styles: the style catalogue (built in, or the asset host's when it may replace the one in use),
// the verified art cache on disk, and the choice of the art a card is drawn on. Serves the channel
// "room-card-catalog", "room-card-create" (through get_card_art) and the start-up task prefetch_card_art.
// Every art file is checked (size, PNG signature, picture size, digest) before use; a card never waits for
// the network to be drawn: the cached or the built-in art stands in.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_lock.h"
#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "network/http_transfer.h"

namespace morvel {

inline constexpr std::string_view kCardStyleUnsupported = "此房卡样式暂不支持";
inline constexpr std::string_view kBuiltinCardUnreadable = "内置房卡无法读取";
inline constexpr std::string_view kCardCacheUnavailable = "房卡缓存不可用";
inline constexpr std::string_view kCardCachePathInvalid = "房卡缓存路径无效";
inline constexpr std::string_view kCardCacheNotWritable = "房卡缓存暂不可写";
inline constexpr std::string_view kCardCacheIncomplete = "房卡缓存未完成";

inline constexpr std::string_view kCardCatalogChannel = "room-card-catalog";
// The embedded front-end file of the built-in style's art.
inline constexpr std::string_view kBuiltinCardArtPath = "assets/room-cards/figma-01.png";
// The art cache folder inside the application data directory, and its catalogue file.
inline constexpr std::string_view kCardArtFolder = "room-card-art-v1";
inline constexpr std::string_view kCardCatalogFile = "catalog.json";

inline constexpr std::uint64_t kCardCatalogLimit = 131'072;
inline constexpr std::uint64_t kCardArtLimit = 4'194'304;
inline constexpr std::uint64_t kCardArtMinimum = 24;
inline constexpr std::size_t kMaxCatalogCards = 256;
inline constexpr std::uint64_t kCardCatalogTimeoutSeconds = 3;
inline constexpr std::uint64_t kCardArtTimeoutSeconds = 12;
// The catalogue in memory is refreshed at most this often.
inline constexpr std::chrono::seconds kCardCatalogMemo{300};

// One style.
struct Card {
  std::string style_id;
  std::string name;
  std::uint32_t version = 0;
  std::string sha256;  // lower-case hex of the art file
  std::uint64_t bytes = 0;
};

struct Catalog {
  std::uint32_t schema = 0;
  std::uint32_t revision = 0;
  std::vector<Card> cards;
};

// {styleId, name, version, sha256, bytes}, in this order.
Json write_card_json(const Card& card);
// {schema, revision, cards}, the cards through write_card_json.
Json write_catalog_json(const Catalog& catalog);

// The catalogue of a JSON text, when every named key is present once with its type and integer range
// (`schema`, `revision`, `version` unsigned 32-bit, `bytes` unsigned 64-bit); other keys are ignored. A
// repeated key anywhere, or nesting past the parser's limit, refuses it. The rules beyond the types are
// validate_card_catalog's.
std::optional<Catalog> parse_card_catalog(std::string_view text);
// `schema` 1, `revision` at least 1, 1 to 256 cards, each card's rules, style ids unique in card order.
bool validate_card_catalog(const Catalog& catalog);
// Whether `next` may replace `current`: a style listed in both keeps its art only with an equal version and
// the same digest, and changes it only with a higher version. New and dropped styles are acceptable.
bool catalog_upgrade_allowed(const std::vector<Card>& next, const std::vector<Card>& current);
// Whether `art` is the card's art file: its size, the PNG signature, 960 x 1440 or 960 x 3180 pixels in the
// header, and the digest.
bool card_art_matches(std::string_view art, const Card& card);

// The built-in catalogue's text, made at build time from the twelve art files that are shipped and hosted.
std::string_view builtin_card_catalog_text();
// The built-in catalogue (schema 1, revision 3, twelve styles; the first is the built-in style).
const Catalog& builtin_card_catalog();

// Bytes of a regular file of at most `limit` bytes, opened without following a link and without blocking
// (a named pipe is never waited on); at most limit + 1 bytes are read. Any failure answers nothing.
std::optional<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit);
// Writes `bytes` to `target` through "<pid>.part" beside it (created exclusively, 0600, flushed to the disk,
// renamed). The process's writes take turns; a leftover "<pid>.part" of an ended process with the same id is
// removed first. Errors: "房卡缓存暂不可写" (the temporary file cannot be created), "房卡缓存未完成".
Result<void> write_card_cache_file(const std::filesystem::path& target, std::string_view bytes);
// The verified art of `card` in `folder` (its `styleId` + ".png"), read whole. Notes the file's identity in
// the process's memo of verified art.
std::optional<std::string> read_cached_card_art(const std::filesystem::path& folder, const Card& card);
// Whether `card`'s art in `folder` is verified, without reading it again while the file's device, inode,
// size and modification time are those noted when read_cached_card_art last verified it for this digest
// and size; otherwise read_cached_card_art decides.
bool cached_card_art_verified(const std::filesystem::path& folder, const Card& card);

// The memo entry of the last refresh.
struct CatalogCacheEntry {
  std::filesystem::path folder;
  Catalog catalog;
  MonoInstant fetched_at;
  bool from_network = false;
};

// The process's card state, made once by the program. The catalogue lock is held across the catalogue
// request and never together with the download lock.
struct CardArtState {
  AsyncMutex card_catalog_cache;  // guards `catalog_entry`
  std::optional<CatalogCacheEntry> catalog_entry;
  AsyncMutex card_art_download_lock;
};

// One GET: the answer for every status, or a message. The program's is http_get_json.
using CardFetch = std::function<boost::asio::awaitable<Result<HttpAnswer>>(
    std::string url, std::uint64_t limit, std::uint64_t timeout_seconds)>;

// What the card functions reach. Cheap to copy; the state and the clock outlive every call.
struct CardArtApp {
  CardArtState& state;
  std::function<Result<std::filesystem::path>()> data_directory;
  CardFetch fetch;
  // The embedded built-in art; nothing when it is missing.
  std::function<std::optional<std::string>()> builtin_art;
  const Clock& clock;
  // The asset host's address, ending in "/room-cards".
  std::string asset_base;
};

// The art cache folder, made when missing. Errors: "房卡缓存不可用", "房卡缓存路径无效" (a symbolic link).
Result<std::filesystem::path> card_art_cache_dir(const CardArtApp& app);
// The built-in art, unchecked. Errors: "内置房卡无法读取".
Result<std::string> read_builtin_card_art(const CardArtApp& app);

// The catalogue in use: the memo of the last 300 s, else the cached or built-in one, replaced by the host's
// when it may; never fails and reports nothing. Holds the catalogue lock across the request (3 s).
boost::asio::awaitable<Catalog> load_card_catalog(CardArtApp app);

// A style's art with the card actually served (another style's when a fallback applies).
struct CardArt {
  std::string bytes;
  Card card;
};
// The art of `style`: cached, built-in, or downloaded (one download at a time), with the cached or built-in
// art standing in when a download fails. Errors: "此房卡样式暂不支持", "内置房卡无法读取".
boost::asio::awaitable<Result<CardArt>> get_card_art(CardArtApp app, std::optional<std::string> style);
// The start-up task: the catalogue, then every style's art in catalogue order, one at a time.
boost::asio::awaitable<void> prefetch_card_art(CardArtApp app);

// The channel's answer for `catalog`: {revision, cards}. A catalogue the last refresh did not confirm from
// the host offers only the built-in style's cards and those `verified` holds for, or the first built-in card
// alone when none remains.
Json offer_card_catalog(const Catalog& catalog, bool from_network,
                        const std::function<bool(const Card&)>& verified);
// The channel "room-card-catalog" (the caller passed the privacy and version gates).
boost::asio::awaitable<Json> room_card_catalog(CardArtApp app);

}  // namespace morvel
