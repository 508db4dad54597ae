// Online content, each module's benchmarks in a block under its own banner.
#include <benchmark/benchmark.h>

#include <string>

#include "morvel/json.h"

// ---- stickers ----
// The search over a full library (entries of 48 KiB of image, a query that matches none) beside reading the
// same vault item alone, at 50, 100 and 200 entries: the search should cost little more than the read it
// must do anyway. And the helper's normaliser on a photo beside decoding that photo alone, at 1000 x 750,
// 2000 x 1500 and 4000 x 3000 pixels.
#include "card_pictures.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/stickers.h"
#include "scratch_dir.h"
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
