// What the emoji panel's native side costs beside the work it cannot avoid, each timed beside its reference
// in the same run, interleaved iteration by iteration:
// - meme_image_answer (digest check, type, the full image check of a PNG, base64 and the answer object) of
// PNG
//   images made here of 1, 4 and 12 MiB (incompressible pixels, stored without compression), beside SHA-256
//   plus base64 of the same bytes alone (`reference_MiBps`, `ratio` = answer time over reference time);
// - evict_to_fit over 10, 100 and 1,000 cached previews when the new one fits, beside a plain walk summing
// the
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

}  // namespace
}  // namespace morvel
