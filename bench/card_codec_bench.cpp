// The room-card codec of the services helper at both card sizes (960 x 1440 and 960 x 3180): drawing a card
// (`encode`), reading it back from its chunk (`decode_chunk`) and, with the chunk dropped, through the QR
// scan
// (`decode_scan`). Each prints its time beside a floor measured in the same run on the same PNG: decoding it
// and encoding it again with libpng's own reader and writer and nothing else (`libpng_ms`, `ratio` = the
// codec's time over the floor's).
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "card_codec.h"
#include "card_pictures.h"

namespace morvel::services {
namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;
const std::string kInvitation =
    "morvel://join/#HM5-7QKX2V9D-4MN8RT6WPZ3YBC5HJ2KL9SDF4GQ7XA8VE3NU6TR2YW5PMZK9C";

struct Card {
  std::string art;     // base64 of the style's art
  std::string png;     // the card
  std::string plain;   // the card without its chunk, as standard base64
  double libpng_ms{};  // the floor: decode and re-encode `png` with libpng alone
};

double libpng_round_trip_ms(const std::string& png) {
  const auto start = std::chrono::steady_clock::now();
  constexpr int kTurns = 5;
  for (int turn = 0; turn < kTurns; ++turn) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) throw std::runtime_error("read");
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
      throw std::runtime_error("decode");
    image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<char> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
      throw std::runtime_error("encode");
    benchmark::DoNotOptimize(out.data());
  }
  return Milliseconds(std::chrono::steady_clock::now() - start).count() / kTurns;
}

const Card& card_of(int height) {
  static std::map<int, Card> cards;
  auto [found, made] = cards.try_emplace(height);
  if (made) {
    Card& card = found->second;
    card.art = fakes::art_base64(card::kCardWidth, height);
    card.png = *card::encode_card(card.art, kInvitation, true);
    card.plain = fakes::base64_of(card::write_png(*card::read_pixels(card.png)));
    card.libpng_ms = libpng_round_trip_ms(card.png);
  }
  return found->second;
}

template <typename Work>
void measure(benchmark::State& state, Work work) {
  const Card& card = card_of(static_cast<int>(state.range(0)));
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    work(card);
    total_ms += Milliseconds(std::chrono::steady_clock::now() - start).count();
  }
  const double each_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["ms"] = each_ms;
  state.counters["libpng_ms"] = card.libpng_ms;
  state.counters["ratio"] = each_ms / card.libpng_ms;
}

void BM_CardEncode(benchmark::State& state) {
  measure(state, [](const Card& card) {
    Result<std::string> png = card::encode_card(card.art, kInvitation, true);
    if (!png) throw std::runtime_error(png.error());
    benchmark::DoNotOptimize(png->data());
  });
}

void BM_CardDecodeChunk(benchmark::State& state) {
  const std::string text = fakes::base64_of(card_of(static_cast<int>(state.range(0))).png);
  measure(state, [&](const Card&) {
    if (card::decode_card(text) != kInvitation) throw std::runtime_error("not read");
  });
}

void BM_CardDecodeScan(benchmark::State& state) {
  measure(state, [](const Card& card) {
    if (card::decode_card(card.plain) != kInvitation) throw std::runtime_error("not scanned");
  });
}

BENCHMARK(BM_CardEncode)->Arg(1440)->Arg(3180)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardDecodeChunk)->Arg(1440)->Arg(3180)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardDecodeScan)->Arg(1440)->Arg(3180)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel::services
