// Online content, measured beside the plain work it must stay close to.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "morvel/crypto.h"
#include "online/card_art.h"
#include "scratch_dir.h"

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
