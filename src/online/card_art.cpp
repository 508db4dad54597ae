/*
 * Serves card pictures, each described by a style id, a version and a SHA-256 digest, from three
 * sources: art supplied by the program, a cache folder on disk and an asset host.
 * load_card_catalog settles which catalogue is in force, and get_card_art looks up a style in it,
 * then tries the cache, a download and finally a fallback. Catalogue text passes
 * parse_card_catalog for its shape and validate_card_catalog for its rules before use; cached or
 * downloaded art must pass card_art_matches. The coroutines share one catalogue entry under the
 * card_catalog_cache lock and take turns downloading under a second lock, while two process-wide
 * mutexes guard the memo of verified files and the cache writes.
 */
#include "online/card_art.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/file_read.h"
#include "morvel/crypto.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::uint32_t kCardArtWidth = 960;
constexpr std::uint32_t kCardArtHeights[] = {1440, 3180};
constexpr std::size_t kMaxStyleIdBytes = 48;
constexpr std::size_t kMaxNameCharacters = 60;

// ---- Parsing

std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key, std::uint64_t max) {
  const Json* value = get_member(object, key);
  if (value == nullptr || !is_unsigned_integer(*value)) return std::nullopt;
  const std::uint64_t number = value->get<std::uint64_t>();
  if (number > max) return std::nullopt;
  return number;
}

// Checks shape only: all five members must be present with the right type. Ranges and spelling are
// left to valid_card, so a parsed card is not yet a usable one.
std::optional<Card> parse_card(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::optional<std::string_view> style_id = get_string(value, "styleId");
  const std::optional<std::string_view> name = get_string(value, "name");
  const std::optional<std::uint64_t> version = unsigned_member(value, "version", UINT32_MAX);
  const std::optional<std::string_view> digest = get_string(value, "sha256");
  const std::optional<std::uint64_t> bytes = unsigned_member(value, "bytes", UINT64_MAX);
  if (!style_id || !name || !version || !digest || !bytes) return std::nullopt;
  return Card{.style_id = std::string(*style_id),
              .name = std::string(*name),
              .version = static_cast<std::uint32_t>(*version),
              .sha256 = std::string(*digest),
              .bytes = *bytes};
}

// ---- Card rules

bool valid_style_id(std::string_view id) {
  // The id becomes a file name in art_path and a URL segment in get_card_art. With neither '/' nor
  // '.' allowed, the name built from it stays directly inside the cache folder.
  if (id.empty() || id.size() > kMaxStyleIdBytes) return false;
  return std::ranges::all_of(
      id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The code points of valid UTF-8 (the parser refused any other), or nothing when one is a control character.
std::optional<std::size_t> name_characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the sequence length, which holds only because the text is valid
    // UTF-8.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > text.size()) return std::nullopt;
    // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    // For the bytes C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives 0xE9, one character from two
    // bytes.
    std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Refuses both control ranges, U+0000 to U+001F and U+007F to U+009F. The second needs the
    // decoded point, since U+0085 arrives as the two bytes C2 85.
    if (point <= 0x1F || (point >= 0x7F && point <= 0x9F)) return std::nullopt;
    i += length;
  }
  return count;
}

// The limit counts code points, not bytes, so 60 characters of three bytes each (180 bytes) still
// pass. An empty name fails.
bool valid_name(std::string_view name) {
  const std::optional<std::size_t> characters = name_characters(name);
  return characters && *characters >= 1 && *characters <= kMaxNameCharacters;
}

// Digests are compared as text throughout, so only the lower-case spelling is accepted; the same
// digest in capitals would count as a different one.
bool valid_digest(std::string_view digest) {
  return digest.size() == 64 &&
         std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The upper bound on `bytes` matches the limit used for cache reads and downloads, so no valid
// card announces art that those limits would cut off.
bool valid_card(const Card& card) {
  return valid_style_id(card.style_id) && valid_name(card.name) && card.version >= 1 &&
         valid_digest(card.sha256) && card.bytes >= kCardArtMinimum && card.bytes <= kCardArtLimit;
}

// Does no bounds check: the caller must ensure that at + 4 bytes exist. The bytes 00 00 03 C0 give
// 3 * 256 + 192 = 960.
std::uint32_t big_endian_word(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The pointer leads into `cards`, so it holds only while that vector lives unchanged. Null means
// the style is not there.
const Card* find_card(const std::vector<Card>& cards, std::string_view style_id) {
  auto found = std::ranges::find_if(cards, [&](const Card& card) { return card.style_id == style_id; });
  return found == cards.end() ? nullptr : &*found;
}

// front() is sound because builtin_card_catalog aborts on a catalogue that fails validation, and
// an empty one fails.
const Card& first_builtin_card() { return builtin_card_catalog().cards.front(); }

// ---- The art cache's files

std::filesystem::path art_path(const std::filesystem::path& folder, const Card& card) {
  return folder / (card.style_id + ".png");
}

// A file verified in this process: what it was when read, and the card it was verified for.
struct VerifiedArt {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::string sha256;
  std::uint64_t bytes = 0;
  // The defaulted comparison covers every member, so a field added to the struct becomes part of
  // the match without further work.
  bool operator==(const VerifiedArt&) const = default;
};

// Ties the file's state to the card's digest and size, so a change in either makes a remembered
// record stop matching. The time is flattened to nanoseconds: 2 s and 5 ns become 2'000'000'005.
VerifiedArt identity_of(const struct stat& info, const Card& card) {
  return VerifiedArt{
      .device = info.st_dev,
      .inode = info.st_ino,
      .size = static_cast<std::uint64_t>(info.st_size),
      .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      .sha256 = card.sha256,
      .bytes = card.bytes};
}

// `mutex` guards `files`, which holds one record per path; a later verification of the same path
// replaces the earlier one.
struct VerifiedMemo {
  std::mutex mutex;
  std::map<std::filesystem::path, VerifiedArt> files;
};

VerifiedMemo& verified_memo() {
  static VerifiedMemo memo;
  return memo;
}

// One cache write at a time in this process: so the temporary name (the process id) is never shared between
// two writes of ours, and a leftover of that name can only be an ended process's.
std::mutex& cache_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Whether `cards` of a catalogue not confirmed from the host stay offered.
bool offered_offline(const Card& card, const std::function<bool(const Card&)>& verified) {
  // Compares digests rather than style ids, because art with the built-in digest can be answered
  // without any cached file. An empty `verified` counts as "not verified".
  return card.sha256 == first_builtin_card().sha256 || (verified && verified(card));
}

Result<CardArt> builtin_answer(const CardArtApp& app, const Card& card) {
  Result<std::string> art = read_builtin_card_art(app);
  if (!art) return std::unexpected(art.error());
  return CardArt{.bytes = std::move(*art), .card = card};
}

}  // namespace

// Uses the same member names that parse_card reads, so the two must change together.
Json write_card_json(const Card& card) {
  Json out = Json::object();
  out["styleId"] = card.style_id;
  out["name"] = card.name;
  out["version"] = card.version;
  out["sha256"] = card.sha256;
  out["bytes"] = card.bytes;
  return out;
}

Json write_catalog_json(const Catalog& catalog) {
  Json out = Json::object();
  out["schema"] = catalog.schema;
  out["revision"] = catalog.revision;
  Json cards = Json::array();
  for (const Card& card : catalog.cards) cards.push_back(write_card_json(card));
  out["cards"] = std::move(cards);
  return out;
}

// All or nothing: one malformed card discards the whole catalogue rather than leaving a gap in it.
// The result still needs validate_card_catalog.
std::optional<Catalog> parse_card_catalog(std::string_view text) {
  const std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::optional<std::uint64_t> schema = unsigned_member(*parsed, "schema", UINT32_MAX);
  const std::optional<std::uint64_t> revision = unsigned_member(*parsed, "revision", UINT32_MAX);
  const Json* cards = get_member(*parsed, "cards");
  if (!schema || !revision || cards == nullptr || !cards->is_array()) return std::nullopt;
  Catalog catalog{.schema = static_cast<std::uint32_t>(*schema),
                  .revision = static_cast<std::uint32_t>(*revision),
                  .cards = {}};
  // More cards than a catalogue may hold are not worth reading.
  if (cards->size() > kMaxCatalogCards) return std::nullopt;
  for (const Json& value : *cards) {
    std::optional<Card> card = parse_card(value);
    if (!card) return std::nullopt;
    catalog.cards.push_back(std::move(*card));
  }
  return catalog;
}

// Style ids must be unique, since find_card stops at the first match and two cards with one id
// would share one cache file. `seen` holds views into the catalogue's own strings, which outlive
// it.
bool validate_card_catalog(const Catalog& catalog) {
  if (catalog.schema != 1 || catalog.revision < 1) return false;
  if (catalog.cards.empty() || catalog.cards.size() > kMaxCatalogCards) return false;
  std::set<std::string_view> seen;
  for (const Card& card : catalog.cards) {
    if (!valid_card(card) || !seen.insert(card.style_id).second) return false;
  }
  return true;
}

// Keeps a version bound to one digest. If version 3 is current, an offered version 3 passes only
// with the same digest, version 2 is refused, and version 4 may bring a new digest. New styles
// pass, and styles absent from `next` are not objected to.
bool catalog_upgrade_allowed(const std::vector<Card>& next, const std::vector<Card>& current) {
  return std::ranges::all_of(next, [&](const Card& card) {
    const Card* old = find_card(current, card.style_id);
    if (old == nullptr) return true;
    return card.version > old->version || (card.version == old->version && card.sha256 == old->sha256);
  });
}

// Runs the cheap tests first and hashes only art that passes them. A PNG holds its width at offset
// 16 and its height at offset 20, after the 8-byte signature and the 8-byte header of the first
// chunk, so kCardArtMinimum must stay at 24 or more for these reads to be in range.
bool card_art_matches(std::string_view art, const Card& card) {
  if (art.size() != card.bytes || art.size() < kCardArtMinimum) return false;
  if (art.substr(0, kPngSignature.size()) != kPngSignature) return false;
  const std::uint32_t width = big_endian_word(art, 16);
  const std::uint32_t height = big_endian_word(art, 20);
  if (width != kCardArtWidth || std::ranges::find(kCardArtHeights, height) == std::end(kCardArtHeights)) {
    return false;
  }
  return sha256_hex(as_bytes(art)) == card.sha256;
}

// Parsed once, on first use, with the language making concurrent first calls wait. The reference
// stays valid afterwards, which first_builtin_card and its callers rely on.
const Catalog& builtin_card_catalog() {
  static const Catalog catalog = [] {
    std::optional<Catalog> parsed = parse_card_catalog(builtin_card_catalog_text());
    // The build makes the text from the shipped files; one that does not hold is a build fault.
    if (!parsed || !validate_card_catalog(*parsed)) std::abort();
    return std::move(*parsed);
  }();
  return catalog;
}

std::optional<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
  auto bytes = read_bounded_text(path, static_cast<std::size_t>(limit));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Writes a temporary file and renames it over the target, so a reader of `target` sees the old
// content or the new, never a half-written file. The temporary name sits in the target's own
// folder because rename cannot cross file systems. On failure the old target stays as it was.
Result<void> write_card_cache_file(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temporary =
      target.parent_path() / (std::to_string(static_cast<long long>(::getpid())) + ".part");
  std::lock_guard<std::mutex> turn(cache_write_mutex());
  // Under the lock no write of ours has this name open: a file there was left by an ended process.
  ::unlink(temporary.c_str());
  // O_EXCL insists on creating the file anew, so a leftover that could not be removed makes the
  // open fail instead of being written into.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err_text(kCardCacheNotWritable);
  bool complete = true;
  for (std::size_t written = 0; complete && written < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A write interrupted by a signal before any byte went out is repeated. A short write is
    // normal too: the loop goes on from `written`.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) complete = false;
    if (put > 0) written += static_cast<std::size_t>(put);
  }
  // Flushing before the rename keeps the target name from pointing at content that has not reached
  // the disk. The close runs even after a failed write, so the descriptor is not leaked.
  if (complete && ::fsync(fd) != 0) complete = false;
  if (::close(fd) != 0) complete = false;
  if (complete && ::rename(temporary.c_str(), target.c_str()) != 0) complete = false;
  if (!complete) {
    ::unlink(temporary.c_str());
    return err_text(kCardCacheIncomplete);
  }
  return {};
}

// Reads and checks the whole file, then records it in the memo for cached_card_art_verified. The
// mutex is taken only for the map update, so reading and hashing do not hold up other threads.
std::optional<std::string> read_cached_card_art(const std::filesystem::path& folder, const Card& card) {
  const std::filesystem::path path = art_path(folder, card);
  struct stat info {};
  auto bytes = read_bounded_text(path, static_cast<std::size_t>(kCardArtLimit), &info);
  if (!bytes || !card_art_matches(*bytes, card)) return std::nullopt;
  VerifiedMemo& memo = verified_memo();
  std::lock_guard<std::mutex> hold(memo.mutex);
  memo.files[path] = identity_of(info, card);
  return std::move(*bytes);
}

// Avoids hashing an unchanged file again. A replaced file has another inode or modification time
// and a new catalogue may carry another digest; either breaks the match and leads to a full read,
// which renews the record.
bool cached_card_art_verified(const std::filesystem::path& folder, const Card& card) {
  const std::filesystem::path path = art_path(folder, card);
  struct stat info {};
  if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
    VerifiedMemo& memo = verified_memo();
    std::lock_guard<std::mutex> hold(memo.mutex);
    auto found = memo.files.find(path);
    if (found != memo.files.end() && found->second == identity_of(info, card)) return true;
  }
  // Reached with the memo's mutex released, as it must be: read_cached_card_art locks the same
  // non-recursive mutex.
  return read_cached_card_art(folder, card).has_value();
}

Result<std::filesystem::path> card_art_cache_dir(const CardArtApp& app) {
  Result<std::filesystem::path> data =
      app.data_directory ? app.data_directory() : err_text(kCardCacheUnavailable);
  if (!data) return err_text(kCardCacheUnavailable);
  const std::filesystem::path folder = *data / kCardArtFolder;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return err_text(kCardCacheUnavailable);
  // symlink_status examines the folder's own name instead of following it, so a link standing in
  // for the folder is detected. Only this last path component is checked.
  const std::filesystem::file_status status = std::filesystem::symlink_status(folder, error);
  if (error) return err_text(kCardCacheUnavailable);
  if (std::filesystem::is_symlink(status)) return err_text(kCardCachePathInvalid);
  return folder;
}

Result<std::string> read_builtin_card_art(const CardArtApp& app) {
  std::optional<std::string> art = app.builtin_art ? app.builtin_art() : std::nullopt;
  if (!art) return err_text(kBuiltinCardUnreadable);
  return std::move(*art);
}

// Starts from the built-in catalogue, moves to the cached one if its revision is not lower, then
// to the host's if that is acceptable. Failures never surface as errors; they leave the previous
// choice in place.
awaitable<Catalog> load_card_catalog(CardArtApp app) {
  Result<std::filesystem::path> folder = card_art_cache_dir(app);
  if (!folder) co_return builtin_card_catalog();
  // Held until the return, across the fetch as well. Callers arriving meanwhile wait, then
  // normally find a fresh entry and skip their own request.
  AsyncLockGuard held = co_await app.state.card_catalog_cache.lock();
  std::optional<CatalogCacheEntry>& entry = app.state.catalog_entry;
  const MonoInstant now = app.clock.monotonic();
  // An entry made for another folder is not reused. The age is cut to whole seconds, so 0.9 s
  // counts as 0.
  if (entry && entry->folder == *folder &&
      std::chrono::duration_cast<std::chrono::seconds>(now - entry->fetched_at) < kCardCatalogMemo) {
    co_return entry->catalog;
  }
  const Catalog& builtin = builtin_card_catalog();
  Catalog current = builtin;
  const std::filesystem::path file = *folder / kCardCatalogFile;
  if (std::optional<std::string> text = read_file_limited(file, kCardCatalogLimit)) {
    std::optional<Catalog> cached = parse_card_catalog(*text);
    if (cached && validate_card_catalog(*cached) && cached->revision >= builtin.revision)
      current = std::move(*cached);
  }
  bool from_network = false;
  Result<HttpAnswer> answer = co_await app.fetch(app.asset_base + "/" + std::string(kCardCatalogFile),
                                                 kCardCatalogLimit, kCardCatalogTimeoutSeconds);
  if (answer && answer->status == 200) {
    std::optional<Catalog> offered = parse_card_catalog(answer->body);
    // An equal revision is accepted too, which lets an unchanged catalogue count as confirmed by
    // the host. The result of the disk write is ignored because the catalogue in memory is used
    // either way.
    if (offered && validate_card_catalog(*offered) && offered->revision >= current.revision &&
        catalog_upgrade_allowed(offered->cards, current.cards)) {
      (void)write_card_cache_file(file, answer->body);
      current = std::move(*offered);
      from_network = true;
    }
  }
  // Stored after a failed or refused fetch as well, so the host is not asked again until the memo
  // time has passed. That time counts from the end of the fetch, as the clock is read anew here.
  entry = CatalogCacheEntry{.folder = *folder,
                            .catalog = current,
                            .fetched_at = app.clock.monotonic(),
                            .from_network = from_network};
  co_return current;
}

// The art returned may belong to another card than the one asked for, so callers must take the
// card from the answer.
awaitable<Result<CardArt>> get_card_art(CardArtApp app, std::optional<std::string> style) {
  const Card& builtin = first_builtin_card();
  // Quick path: tries the remembered or built-in catalogue and the disk before any network
  // request. The inner scope releases the lock before load_card_catalog below, which takes the
  // same one.
  if (style) {
    Catalog quick;
    {
      AsyncLockGuard held = co_await app.state.card_catalog_cache.lock();
      quick = app.state.catalog_entry ? app.state.catalog_entry->catalog : builtin_card_catalog();
    }
    if (const Card* card = find_card(quick.cards, *style)) {
      Result<std::filesystem::path> folder = card_art_cache_dir(app);
      if (folder) {
        if (std::optional<std::string> art = read_cached_card_art(*folder, *card)) {
          co_return CardArt{.bytes = std::move(*art), .card = *card};
        }
      }
      if (card->sha256 == builtin.sha256) co_return builtin_answer(app, *card);
    }
  }
  const Catalog catalog = co_await load_card_catalog(app);
  const Card* card = style ? find_card(catalog.cards, *style) : nullptr;
  if (card == nullptr) {
    // An upgrade may drop a style, so the built-in style is answered here even when the loaded
    // catalogue no longer lists it.
    if (style == builtin.style_id) co_return builtin_answer(app, builtin);
    co_return err_text(kCardStyleUnsupported);
  }
  if (card->sha256 == builtin.sha256) co_return builtin_answer(app, *card);
  Result<std::filesystem::path> folder = card_art_cache_dir(app);
  // Without a cache folder nothing is downloaded; the answer is the built-in art, labelled with
  // the built-in card.
  if (!folder) co_return builtin_answer(app, builtin);
  {
    AsyncLockGuard download = co_await app.state.card_art_download_lock.lock();
    // Looks again now that the lock is held: a caller that waited here may find the art its
    // predecessor has just downloaded.
    if (std::optional<std::string> art = read_cached_card_art(*folder, *card)) {
      co_return CardArt{.bytes = std::move(*art), .card = *card};
    }
    Result<HttpAnswer> answer = co_await app.fetch(app.asset_base + "/" + card->style_id + ".png",
                                                   kCardArtLimit, kCardArtTimeoutSeconds);
    if (answer && answer->status == 200 && card_art_matches(answer->body, *card)) {
      (void)write_card_cache_file(art_path(*folder, *card), answer->body);
      co_return CardArt{.bytes = std::move(answer->body), .card = *card};
    }
    // The download failed or did not match, so the first card in catalogue order with good cached
    // art stands in. The built-in art comes last.
    for (const Card& other : catalog.cards) {
      if (std::optional<std::string> art = read_cached_card_art(*folder, other)) {
        co_return CardArt{.bytes = std::move(*art), .card = other};
      }
    }
  }
  co_return builtin_answer(app, builtin);
}

// Goes through the cards one after another and drops each result, so one failure does not stop the
// rest. Art already cached is read from disk without a download.
awaitable<void> prefetch_card_art(CardArtApp app) {
  const Catalog catalog = co_await load_card_catalog(app);
  for (const Card& card : catalog.cards) (void)co_await get_card_art(app, card.style_id);
}

// With a catalogue confirmed by the host, all cards are listed, cached or not. Otherwise only
// those whose art is at hand remain, and the built-in card fills an empty list so that there is
// always one to choose.
Json offer_card_catalog(const Catalog& catalog, bool from_network,
                        const std::function<bool(const Card&)>& verified) {
  Json cards = Json::array();
  for (const Card& card : catalog.cards) {
    if (from_network || offered_offline(card, verified)) cards.push_back(write_card_json(card));
  }
  if (cards.empty()) cards.push_back(write_card_json(first_builtin_card()));
  Json answer = Json::object();
  answer["revision"] = catalog.revision;
  answer["cards"] = std::move(cards);
  return answer;
}

awaitable<Json> room_card_catalog(CardArtApp app) {
  const Catalog catalog = co_await load_card_catalog(app);
  // Taken only after load_card_catalog has finished, since that coroutine locks and releases the
  // same lock itself.
  AsyncLockGuard held = co_await app.state.card_catalog_cache.lock();
  const bool from_network = app.state.catalog_entry && app.state.catalog_entry->from_network;
  Result<std::filesystem::path> folder = card_art_cache_dir(app);
  std::function<bool(const Card&)> verified;
  // Captures `folder` by reference, which works because the function is used only before this
  // coroutine ends. Without a folder it stays empty, and an unconfirmed catalogue is then cut down
  // to cards with the built-in digest.
  if (folder) verified = [&](const Card& card) { return cached_card_art_verified(*folder, card); };
  co_return offer_card_catalog(catalog, from_network, verified);
}

}  // namespace morvel
