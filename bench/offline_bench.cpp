// Sealing and opening one offline envelope with a 4 KiB payload: the cost the room domain pays per offline
// member when it queues an item, and per fetched envelope when it receives.
#include <benchmark/benchmark.h>

#include <string>

#include "morvel/offline.h"

namespace morvel {
namespace {

constexpr std::string_view kRoom = "Rm7c2QvKx0aZ9pLm3NtY8wEb";
constexpr std::string_view kAliceId = "alice-member-0001";
constexpr std::string_view kBobId = "bob-member-000002";
constexpr std::int64_t kNow = 1'760'000'000'000;

Json payload_4k() {
  Json payload = Json::object();
  payload["t"] = "message";
  payload["messageId"] = "m-0123456789abcdef";
  payload["text"] = std::string(4096 - 60, 'x');
  return payload;
}

void BM_SealOfflineEnvelope(benchmark::State& state) {
  OfflineKeys alice = generate_offline_keys();
  Json bob = offline_capability(generate_offline_keys());
  Json payload = payload_4k();
  for (auto _ : state) {
    auto envelope = seal_offline_envelope(alice, bob, kRoom, kAliceId, kBobId, payload, 0, kNow);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_SealOfflineEnvelope);

void BM_OpenOfflineEnvelope(benchmark::State& state) {
  OfflineKeys alice = generate_offline_keys();
  OfflineKeys bob = generate_offline_keys();
  Json alice_capability = offline_capability(alice);
  Json envelope =
      *seal_offline_envelope(alice, offline_capability(bob), kRoom, kAliceId, kBobId, payload_4k(), 0, kNow);
  for (auto _ : state) {
    auto payload = open_offline_envelope(bob, envelope, kRoom, kAliceId, kBobId, alice_capability, kNow);
    if (!payload) state.SkipWithError(payload.error().c_str());
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_OpenOfflineEnvelope);

}  // namespace
}  // namespace morvel
