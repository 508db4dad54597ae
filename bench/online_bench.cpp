// Online content, each module's benchmarks in a block under its own banner, measured beside the plain work
// it must stay close to.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "morvel/crypto.h"
#include "morvel/json.h"
#include "online/card_art.h"
#include "scratch_dir.h"

// ---- stickers ----
// The search over a full library (entries of 48 KiB of image, a query that matches none) beside reading the
// same vault item alone, at 50, 100 and 200 entries: the search should cost little more than the read it
// must do anyway. And the helper's normaliser on a photo beside decoding that photo alone, at 1000 x 750,
// 2000 x 1500 and 4000 x 3000 pixels.
#include "card_pictures.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/stickers.h"
#include "sticker_image.h"

namespace morvel {
namespace {

// A store whose library holds `count` entries, each with 65,536 characters of image data.
struct StickerLibraryStore {
  explicit StickerLibraryStore(std::size_t count) {
    store.emplace(open_record_store((dir.path() / "chat.sqlite").string(), Bytes(32, 7)).value());
    Json library = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string data(65'536, static_cast<char>('A' + i % 26));
      library.push_back(Json{{"id", std::to_string(i)},
                             {"sticker", Json{{"v", 1},
                                              {"name", "表情 " + std::to_string(i)},
                                              {"mime", "image/png"},
                                              {"width", 512},
                                              {"height", 512},
                                              {"data", data}}},
                             {"tags", "开心 加油 猫"},
                             {"favorite", i % 3 == 0},
                             {"createdAt", 1'700'000'000'000 + i},
                             {"lastUsed", i % 5 == 0 ? 0 : 1'700'000'100'000 + i}});
    }
    if (!write_sticker_library(*store, library)) throw std::runtime_error("library not written");
  }
  bench::ScratchDir dir;
  std::optional<RecordStore> store;
};

void BM_ListStickersNoMatch(benchmark::State& state) {
  StickerLibraryStore library(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Result<Json> listed = list_stickers(*library.store, "没有这个词", "all");
    if (!listed || !listed->empty()) state.SkipWithError("unexpected search result");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListStickersNoMatch)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_VaultGetStickerLibrary(benchmark::State& state) {
  StickerLibraryStore library(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Result<std::optional<Json>> read = vault_get(*library.store, kStickerLibraryItem);
    if (!read || !read->has_value()) state.SkipWithError("library not read");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_VaultGetStickerLibrary)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

std::string photo(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  return services::fakes::scaled_jpeg(services::fakes::patterned(width, width * 3 / 4), 100, 90);
}

void BM_NormalizeStickerPhoto(benchmark::State& state) {
  const std::string jpeg = photo(state);
  for (auto _ : state) {
    Result<services::sticker::NormalizedSticker> sticker = services::sticker::normalize_sticker(jpeg);
    if (!sticker) state.SkipWithError(sticker.error().c_str());
    benchmark::DoNotOptimize(sticker);
  }
}
BENCHMARK(BM_NormalizeStickerPhoto)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_DecodeStickerPhotoAlone(benchmark::State& state) {
  const std::string jpeg = photo(state);
  for (auto _ : state) {
    std::optional<services::card::Pixels> pixels = services::sticker::decode_sticker_picture(jpeg);
    if (!pixels) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(pixels);
  }
}
BENCHMARK(BM_DecodeStickerPhotoAlone)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
// ---- end of stickers ----

namespace morvel {
namespace {

// ---- Room-card styles. The offline "room-card-catalog" with `n` cached cards of 4 MiB: its first call
// verifies every file (beside SHA-256 of the same bytes), its second trusts the files' unchanged identity.
// And get_card_art of a cached style beside read_file_limited of its file. The cache lives in /dev/shm, so
// the figures are the CPU's, not the disk's.

namespace card_styles {

namespace asio = boost::asio;
constexpr std::uint64_t kMiB = 1024 * 1024;

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context context;
  std::future<T> result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return result.get();
}

std::string word(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift & 0xFF));
  return out;
}

// Art of `size` bytes for card `index`: a PNG head of 960 x 1440 and filler that differs per card.
std::string art_of(std::size_t index, std::uint64_t size) {
  std::string art = std::string("\x89PNG\r\n\x1a\n", 8) + word(13) + "IHDR" + word(960) + word(1440);
  art.resize(size, static_cast<char>('a' + index % 26));
  return art;
}

// A cache folder holding `count` verified-looking cards of `size` bytes and their catalogue.
struct CardCache {
  bench::ScratchDir data{"/dev/shm"};
  CardArtState state;
  std::vector<Card> cards;

  CardCache(std::size_t count, std::uint64_t size) {
    const std::filesystem::path folder = data.path() / kCardArtFolder;
    std::filesystem::create_directories(folder);
    Catalog catalog{.schema = 1, .revision = 3, .cards = {}};
    for (std::size_t i = 0; i < count; ++i) {
      const std::string art = art_of(i, size);
      Card card{.style_id = "style-" + std::to_string(i),
                .name = "样式",
                .version = 1,
                .sha256 = sha256_hex(as_bytes(art)),
                .bytes = art.size()};
      std::ofstream(folder / (card.style_id + ".png"), std::ios::binary) << art;
      catalog.cards.push_back(card);
    }
    cards = catalog.cards;
    std::ofstream(folder / kCardCatalogFile, std::ios::binary) << compact(write_catalog_json(catalog));
  }
  CardArtApp app(CardArtState& with) {
    return CardArtApp{
        .state = with,
        .data_directory = [this]() -> Result<std::filesystem::path> { return data.path(); },
        .fetch = [](std::string, std::uint64_t, std::uint64_t) -> asio::awaitable<Result<HttpAnswer>> {
          co_return err_text(kHttpNotCompleted);
        },
        .builtin_art = [] { return std::optional<std::string>(); },
        .clock = system_clock(),
        .asset_base = "https://cards.invalid/room-cards"};
  }
  // A new modification time for every file: the memo no longer vouches for them.
  void touch_all() {
    static std::int64_t second = 1'000'000'000;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {++second, 0}};
    for (const Card& card : cards) {
      ::utimensat(AT_FDCWD, (data.path() / kCardArtFolder / (card.style_id + ".png")).c_str(), times, 0);
    }
  }
};

void BM_CardCatalogFirstCall(benchmark::State& state) {
  CardCache cache(static_cast<std::size_t>(state.range(0)), 4 * kMiB);
  for (auto _ : state) {
    state.PauseTiming();
    cache.touch_all();
    CardArtState fresh;
    state.ResumeTiming();
    Json offered = run(room_card_catalog(cache.app(fresh)));
    if (offered["cards"].size() != cache.cards.size()) state.SkipWithError("not every card was offered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0) * 4 * kMiB));
}

void BM_CardCatalogSecondCall(benchmark::State& state) {
  CardCache cache(static_cast<std::size_t>(state.range(0)), 4 * kMiB);
  (void)run(room_card_catalog(cache.app(cache.state)));
  for (auto _ : state) {
    Json offered = run(room_card_catalog(cache.app(cache.state)));
    if (offered["cards"].size() != cache.cards.size()) state.SkipWithError("not every card was offered");
  }
}

// The reference of the first call: SHA-256 of the same bytes, already in memory.
void BM_Sha256OfCardArt(benchmark::State& state) {
  std::vector<std::string> arts;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    arts.push_back(art_of(static_cast<std::size_t>(i), 4 * kMiB));
  for (auto _ : state) {
    for (const std::string& art : arts) benchmark::DoNotOptimize(sha256_hex(as_bytes(art)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0) * 4 * kMiB));
}

void BM_GetCachedCardArt(benchmark::State& state) {
  CardCache cache(1, static_cast<std::uint64_t>(state.range(0)));
  (void)run(load_card_catalog(cache.app(cache.state)));
  for (auto _ : state) {
    Result<CardArt> art = run(get_card_art(cache.app(cache.state), cache.cards.front().style_id));
    if (!art || art->card.style_id != cache.cards.front().style_id)
      state.SkipWithError("not served from the cache");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The reference: reading the same file within the limit.
void BM_ReadFileLimited(benchmark::State& state) {
  CardCache cache(1, static_cast<std::uint64_t>(state.range(0)));
  const std::filesystem::path file =
      cache.data.path() / kCardArtFolder / (cache.cards.front().style_id + ".png");
  for (auto _ : state) benchmark::DoNotOptimize(read_file_limited(file, kCardArtLimit));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_CardCatalogFirstCall)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OfCardArt)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardCatalogSecondCall)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCachedCardArt)->Arg(64 * 1024)->Arg(kMiB)->Arg(4 * kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFileLimited)->Arg(64 * 1024)->Arg(kMiB)->Arg(4 * kMiB)->Unit(benchmark::kMicrosecond);

}  // namespace card_styles

// ---- end of room-card styles

}  // namespace
}  // namespace morvel

// ---- emoji: what the emoji panel's native side costs beside the work it cannot avoid, each timed beside its
// reference in the same run, interleaved iteration by iteration:
// - meme_image_answer (digest check, type, the full image check of a PNG, base64 and the answer object) of PNG
//   images made here of 1, 4 and 12 MiB (incompressible pixels, stored without compression), beside SHA-256
//   plus base64 of the same bytes alone (`reference_MiBps`, `ratio` = answer time over reference time);
// - evict_to_fit over 10, 100 and 1,000 cached previews when the new one fits, beside a plain walk summing the
//   same deque's costs (`reference_ns`, `ratio`).
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>

#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "online/emoji.h"

namespace morvel {
namespace {
namespace emoji_panel {

using Seconds = std::chrono::duration<double>;
constexpr double kMiB = 1024.0 * 1024.0;

// An RGB PNG of random pixels written without compression: about `rows` × 6 KiB.
Bytes random_png(std::uint32_t width, std::uint32_t rows) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png)))
    throw std::runtime_error("cannot write PNG");
  png_set_write_fn(
      png, &out,
      [](png_structp writer, png_bytep data, png_size_t length) {
        auto* bytes = static_cast<Bytes*>(png_get_io_ptr(writer));
        bytes->insert(bytes->end(), data, data + length);
      },
      nullptr);
  png_set_compression_level(png, 0);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, width, rows, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const Bytes pixels = random_bytes(static_cast<std::size_t>(width) * 3 * rows);
  for (std::uint32_t row = 0; row < rows; ++row)
    png_write_row(png, const_cast<png_bytep>(pixels.data() + static_cast<std::size_t>(row) * width * 3));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

void BM_MemeImageAnswer(benchmark::State& state) {
  // 2,048 pixels a row (6 KiB); the largest image stays below the 12 MiB cap.
  const auto rows = static_cast<std::uint32_t>(state.range(0) == 12 ? 2040 : state.range(0) * 170);
  const Bytes bytes = random_png(2048, rows);
  const std::string id = sha256_hex(bytes);
  const Json item = Json::object({{"id", id},
                                  {"url", emoji_service_base() + "/images/" + id + ".png"},
                                  {"thumbnail_url", nullptr},
                                  {"keywords", Json::array({"大图"})},
                                  {"descriptions", Json::array()}});
  if (!meme_image_answer(item, bytes)) {
    state.SkipWithError(meme_image_answer(item, bytes).error().c_str());
    return;
  }
  Seconds answering{0};
  Seconds reference{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<Json> answer = meme_image_answer(item, bytes);
    benchmark::DoNotOptimize(answer);
    const auto answered = std::chrono::steady_clock::now();
    std::string digest = sha256_hex(bytes);
    std::string text = encode_base64(bytes);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(text);
    const auto referenced = std::chrono::steady_clock::now();
    answering += answered - start;
    reference += referenced - answered;
    state.SetIterationTime(Seconds(answered - start).count());
  }
  const double mib = static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / kMiB;
  state.counters["image_MiB"] = static_cast<double>(bytes.size()) / kMiB;
  state.counters["MiBps"] = mib / answering.count();
  state.counters["reference_MiBps"] = mib / reference.count();
  state.counters["ratio"] = answering.count() / reference.count();
}
BENCHMARK(BM_MemeImageAnswer)->Arg(1)->Arg(4)->Arg(12)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EvictToFit(benchmark::State& state) {
  std::deque<EmojiPreviewEntry> previews;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    previews.push_back(
        {sha256_hex(as_bytes(std::to_string(i))), std::string(), 4'000 + static_cast<std::uint64_t>(i)});
  Seconds evicting{0};
  Seconds reference{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    evict_to_fit(previews, 4'000, kEmojiPreviewCacheCost);
    benchmark::ClobberMemory();
    const auto evicted = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    for (const EmojiPreviewEntry& entry : previews) total += entry.cost;
    benchmark::DoNotOptimize(total);
    const auto referenced = std::chrono::steady_clock::now();
    evicting += evicted - start;
    reference += referenced - evicted;
    state.SetIterationTime(Seconds(evicted - start).count());
  }
  if (previews.size() != static_cast<std::size_t>(state.range(0)))
    state.SkipWithError("evicted a fitting cache");
  const double n = static_cast<double>(state.iterations());
  state.counters["ns"] = evicting.count() * 1e9 / n;
  state.counters["reference_ns"] = reference.count() * 1e9 / n;
  state.counters["ratio"] = evicting.count() / reference.count();
}
BENCHMARK(BM_EvictToFit)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

}  // namespace emoji_panel
}  // namespace
}  // namespace morvel
// ---- end of emoji ----

// ---- feedback letters ----
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "morvel/random.h"
#include "morvel/record_store.h"
#include "online/feedback_store.h"
#include "scratch_dir.h"

namespace morvel {
namespace {
namespace feedback_letters {

// ---- feedback letters ----
// `feedback_list` over `letters` stored letters whose threads hold 80 messages each (10, 50 and 100, the
// most a device keeps), beside the floor measured in the same iterations: `vault_get` of the same item alone
// (unsealing and parsing the list). `list_over_get` is what reading the letters strictly and building their
// views adds on top; it should stay flat as the list grows.
void BM_FeedbackList(benchmark::State& state) {
  const auto letters = static_cast<int>(state.range(0));
  bench::ScratchDir dir;
  RecordsSlot slot;
  SessionLock lock;
  SharedRecords records = share_local_records(LocalRecords(
      open_record_store(dir.file("chat.sqlite"), view(random_secret(32))).value(), random_secret(32)));
  **slot.lock(kRecordsBusy) = records;
  Json list = Json::array();
  for (int i = 0; i < letters; ++i) {
    FeedbackTicket ticket;
    ticket.id = random_token(16);
    ticket.secret = SecretString(random_token(32));
    ticket.kind = "bug";
    ticket.text = std::string(400, 'x');
    ticket.version = "0.3.69";
    ticket.created = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    ticket.sent = true;
    Json messages = Json::array();
    for (int m = 0; m < 80; ++m) {
      messages.push_back(Json::object({{"id", m == 0 ? ticket.id : random_token(16)},
                                       {"author", m % 2 == 0 ? "user" : "team"},
                                       {"content", std::string(200, 'y')},
                                       {"createdAt", 1'700'000'000'000 + m}}));
    }
    ticket.cached = Json::object(
        {{"id", ticket.id}, {"status", "replied"}, {"updatedAt", 1'700'000'100'000}, {"messages", messages}});
    ticket.read_team_ids = {messages[1]["id"].get<std::string>()};
    list.push_back(feedback_ticket_json(ticket));
  }
  {
    auto guard = records->lock(kRecordsBusy);
    if (!vault_put((*guard)->store, kFeedbackTicketsItem, list)) state.SkipWithError("cannot store the list");
  }
  double list_seconds = 0;
  double get_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<Json> views = feedback_list(slot, lock);
    const auto t1 = std::chrono::steady_clock::now();
    {
      auto guard = records->lock(kRecordsBusy);
      Result<std::optional<Json>> raw = vault_get((*guard)->store, kFeedbackTicketsItem);
      benchmark::DoNotOptimize(raw);
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (!views || views->size() != static_cast<std::size_t>(letters)) state.SkipWithError("the list failed");
    benchmark::DoNotOptimize(views);
    list_seconds += std::chrono::duration<double>(t1 - t0).count();
    get_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_ms"] = list_seconds / n * 1e3;
  state.counters["vault_get_ms"] = get_seconds / n * 1e3;
  state.counters["list_over_get"] = get_seconds > 0 ? list_seconds / get_seconds : 0;
}
BENCHMARK(BM_FeedbackList)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace feedback_letters
}  // namespace
}  // namespace morvel
// ---- end of feedback letters ----
