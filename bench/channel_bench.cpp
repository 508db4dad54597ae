// The secure channel's `enc` frame, sealed by one member and opened by the other, per frame, beside the raw
// work it is built on: AES-256-GCM sealing and opening plus the two HMAC-SHA-256 steps of each side's key
// schedule, over the same plaintext size. The gap is what the frame format itself asks for: writing and
// strictly parsing the inner frame's JSON text, three base64url texts each way, and 12 fresh random bytes.
#include <benchmark/benchmark.h>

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

// The reference: per side, the message key and the next chain key (two HMACs) and one GCM operation.
void BM_RawGcmAndTwoHmacPerSide(benchmark::State& state) {
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x78);
  const Bytes iv(12, 0x01);
  const Bytes aad(40, 0x02);
  SecretBytes send_chain(32, 0x42);
  SecretBytes receive_chain(32, 0x42);
  auto step = [](SecretBytes& chain_key) {
    const Mac message_key = hmac_sha256(view(chain_key), as_bytes(std::string_view("message-key")));
    const Mac next = hmac_sha256(view(chain_key), as_bytes(std::string_view("next-chain-key")));
    chain_key.assign(next.begin(), next.end());
    return *record_cipher(ByteView(message_key.data(), message_key.size()));
  };
  for (auto _ : state) {
    const GcmSealed sealed = step(send_chain).seal(iv, aad, plaintext);
    auto opened = step(receive_chain).open(iv, aad, sealed.ciphertext, sealed.tag);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawGcmAndTwoHmacPerSide)->Arg(256)->Arg(1024)->Arg(16 << 10);

}  // namespace
}  // namespace morvel
