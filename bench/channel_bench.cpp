// The secure channel's `enc` frame, sealed by one member and opened by the other, per frame, beside the raw
// work it is built on: AES-256-GCM sealing and opening plus the two HMAC-SHA-256 steps of each side's key
// schedule, over the same plaintext size. The gap is what the frame format itself asks for: writing and
// strictly parsing the inner frame's JSON text, three base64url texts each way, and 12 fresh random bytes.
// BM_EncBesideRaw times both in alternating batches and prints their ratio (the goal: at most 1.5 at 1 KiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "channel/channel_frame.h"
#include "morvel/crypto.h"

namespace morvel {
namespace {

Json inner_frame(std::size_t size) {
  Json frame = Json::object();
  frame["t"] = "message";
  frame["id"] = "m-0000000000000001";
  frame["text"] = "";
  const std::size_t overhead = compact(frame).size();
  frame["text"] = std::string(size > overhead ? size - overhead : 0, 'x');
  return frame;
}

ChainDirection chain(std::string sender, std::string receiver) {
  return ChainDirection{SecretBytes(32, 0x42), std::move(sender), std::move(receiver), 0};
}

void BM_EncSealOpen(benchmark::State& state) {
  const Json inner = inner_frame(static_cast<std::size_t>(state.range(0)));
  ChainDirection sending = chain("aaaa-member-0001", "zzzz-member-0002");
  ChainDirection receiving = chain("aaaa-member-0001", "zzzz-member-0002");
  for (auto _ : state) {
    Result<Json> frame = seal_enc_frame(sending, inner);
    if (!frame) std::abort();
    auto opened = open_enc_frame(receiving, *frame);
    if (!opened) std::abort();
    wipe_json(*opened);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncSealOpen)->Arg(256)->Arg(1024)->Arg(16 << 10);

// One side's step of the reference: the message key and the next chain key (two HMACs), and the cipher
// under the message key.
RecordCipher raw_step(SecretBytes& chain_key) {
  const Mac message_key = hmac_sha256(view(chain_key), as_bytes(std::string_view("message-key")));
  const Mac next = hmac_sha256(view(chain_key), as_bytes(std::string_view("next-chain-key")));
  chain_key.assign(next.begin(), next.end());
  return *record_cipher(ByteView(message_key.data(), message_key.size()));
}

// The reference: per side, the message key and the next chain key (two HMACs) and one GCM operation.
void BM_RawGcmAndTwoHmacPerSide(benchmark::State& state) {
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x78);
  const Bytes iv(12, 0x01);
  const Bytes aad(40, 0x02);
  SecretBytes send_chain(32, 0x42);
  SecretBytes receive_chain(32, 0x42);
  for (auto _ : state) {
    const GcmSealed sealed = raw_step(send_chain).seal(iv, aad, plaintext);
    auto opened = raw_step(receive_chain).open(iv, aad, sealed.ciphertext, sealed.tag);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawGcmAndTwoHmacPerSide)->Arg(256)->Arg(1024)->Arg(16 << 10);

// The figure and its reference side by side: batches of frames sealed and opened, each followed by the same
// number of raw steps, so both see the same load of the machine. The counters give the time per frame of
// each and their ratio (the frame's time over the raw one's).
void BM_EncBesideRaw(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 200;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Json inner = inner_frame(size);
  ChainDirection sending = chain("aaaa-member-0001", "zzzz-member-0002");
  ChainDirection receiving = chain("aaaa-member-0001", "zzzz-member-0002");
  const Bytes plaintext(size, 0x78);
  const Bytes iv(12, 0x01);
  const Bytes aad = to_bytes(enc_associated_data(sending.sender, sending.receiver, 1));
  SecretBytes send_chain(32, 0x42);
  SecretBytes receive_chain(32, 0x42);
  double frame_seconds = 0;
  double raw_seconds = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      Result<Json> frame = seal_enc_frame(sending, inner);
      if (!frame) std::abort();
      auto opened = open_enc_frame(receiving, *frame);
      if (!opened) std::abort();
      wipe_json(*opened);
      benchmark::DoNotOptimize(opened);
    }
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const GcmSealed sealed = raw_step(send_chain).seal(iv, aad, plaintext);
      auto opened = raw_step(receive_chain).open(iv, aad, sealed.ciphertext, sealed.tag);
      if (!opened) std::abort();
      benchmark::DoNotOptimize(opened);
    }
    const Clock::time_point end = Clock::now();
    const double frame_batch = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(frame_batch / kBatch);
    frame_seconds += frame_batch;
    raw_seconds += std::chrono::duration<double>(end - middle).count();
    frames += kBatch;
  }
  state.counters["frame_us"] = frame_seconds / static_cast<double>(frames) * 1e6;
  state.counters["raw_us"] = raw_seconds / static_cast<double>(frames) * 1e6;
  state.counters["ratio"] = frame_seconds / raw_seconds;
}
BENCHMARK(BM_EncBesideRaw)->Arg(256)->Arg(1024)->Arg(16 << 10)->UseManualTime()->Iterations(50);

}  // namespace
}  // namespace morvel
