// Costs of the cryptographic helpers on the sizes the system uses: sealing and opening records, MACs over
// protocol frames, and Ed25519 signatures.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "morvel/crypto.h"

namespace morvel {
namespace {

// Times each helper on fixed inputs: keys, nonces and messages are constant byte fills, so every
// pass repeats the same work. Ciphers, key pairs and the data to open or verify are made before
// the timed loop, which leaves only the one call under test in it. The record benchmarks get their
// cipher here, and a refused key aborts the whole run.
RecordCipher test_cipher() {
  std::optional<RecordCipher> cipher = record_cipher(Bytes(32, 0x42));
  if (!cipher) std::abort();
  return *cipher;
}

void BM_RecordSeal(benchmark::State& state) {
  const RecordCipher cipher = test_cipher();
  const Bytes nonce(12, 0x01);
  const Bytes aad(16, 0x02);
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x03);
  for (auto _ : state) {
    // Every pass reuses one nonce under one key, tolerable only because the plaintext is a
    // constant too; GCM needs a fresh nonce for each real message.
    GcmSealed sealed = cipher.seal(nonce, aad, plaintext);
    benchmark::DoNotOptimize(sealed);
  }
  // Counts plaintext only, not the 16 bytes of associated data: 1,000 passes at 4 KiB report
  // 4,096,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordSeal)->Arg(4 << 10)->Arg(64 << 10);

void BM_RecordOpen(benchmark::State& state) {
  const RecordCipher cipher = test_cipher();
  const Bytes nonce(12, 0x01);
  const Bytes aad(16, 0x02);
  // Sealed once, untimed; the loop must pass the same nonce and associated data, or the tag check
  // fails.
  const GcmSealed sealed = cipher.seal(nonce, aad, Bytes(static_cast<std::size_t>(state.range(0)), 0x03));
  for (auto _ : state) {
    std::optional<SecretBytes> opened = cipher.open(nonce, aad, sealed.ciphertext, sealed.tag);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordOpen)->Arg(4 << 10)->Arg(64 << 10);

void BM_Hmac1KiB(benchmark::State& state) {
  const Bytes key(32, 0x0b);
  const Bytes message(1024, 0x5a);
  for (auto _ : state) {
    Mac mac = hmac_sha256(key, message);
    benchmark::DoNotOptimize(mac);
  }
  // The factor 1024 must match the message length above.
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Hmac1KiB);

void BM_Ed25519Sign(benchmark::State& state) {
  const Bytes seed(32, 0x07);
  const Bytes message(256, 0x61);
  for (auto _ : state) {
    std::optional<Signature> signature = ed25519_sign(seed, message);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const Bytes seed(32, 0x07);
  const Bytes message(256, 0x61);
  const PublicKey public_key = ed25519_public_from_seed(seed).value();
  // Signed with the seed the public key came from, so verification must succeed.
  const Signature signature = ed25519_sign(seed, message).value();
  for (auto _ : state) {
    bool ok = ed25519_verify(public_key, message, signature);
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify);

// The point check alone, which every verification pays before OpenSSL's own work.
void BM_Ed25519PointCheck(benchmark::State& state) {
  // Same seed as in BM_Ed25519Verify, so both time the same point.
  const PublicKey public_key = ed25519_public_from_seed(Bytes(32, 0x07)).value();
  for (auto _ : state) {
    bool ok = is_valid_ed25519_point(public_key);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519PointCheck);

}  // namespace
}  // namespace morvel
