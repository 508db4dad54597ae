// Decoding runs on every room operation: an HM5 code, the largest common form, decoded with and without a
// clock.
#include <benchmark/benchmark.h>

#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/json.h"

namespace {

// The decoder's clock in every case that passes one. hm5_code() sets expiresAt 3,600,000 above it,
// so the code stays unexpired however long the benchmark runs.
constexpr std::uint64_t kNow = 1'767'225'600'000;

std::string hm5_code() {
  using namespace morvel;
  Json object = Json::object();
  object["v"] = 5;
  object["mode"] = "auto";
  object["retention"] = "burn";
  object["expiresAt"] = kNow + 3'600'000;
  object["relayUrl"] = "wss://relay.example.invalid";
  object["secret"] = encode_base64url(Bytes(32, 7));
  object["ownerPublicKey"] = encode_base64url(Bytes(32, 9));
  return "HM5-" + encode_base64url(as_bytes(compact(object)));
}

void BM_DecodeHm5(benchmark::State& state) {
  const std::string code = hm5_code();
  // Argument 0 passes no clock and argument 1 passes kNow, so the two rows differ only in what the
  // clock adds to decoding.
  const std::optional<std::uint64_t> now = state.range(0) ? std::optional<std::uint64_t>(kNow) : std::nullopt;
  for (auto _ : state) {
    auto invite = morvel::decode_room_code(code, now);
    benchmark::DoNotOptimize(invite);
  }
}
BENCHMARK(BM_DecodeHm5)->Arg(0)->Arg(1);

void BM_DecodeHm5Link(benchmark::State& state) {
  // The same code behind a link prefix, built before timing; compare with the argument 1 row,
  // which also passes kNow.
  const std::string link = "morvel://join/#" + hm5_code();
  for (auto _ : state) {
    auto invite = morvel::decode_room_code(link, kNow);
    benchmark::DoNotOptimize(invite);
  }
}
BENCHMARK(BM_DecodeHm5Link);

}  // namespace
