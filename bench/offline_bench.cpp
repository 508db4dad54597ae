// Sealing and opening one offline envelope with a 4 KiB payload: the cost the room domain pays per offline
// member when it queues an item, and per fetched envelope when it receives. Each is timed beside the sum of
// its primitives, done with OpenSSL directly in the same run, with the long-lived keys already loaded (as a
// caller holding its own keys and the sender's recorded key can have them): sealing = a one-time X25519 key
// pair, one X25519 agreement, HKDF-SHA-256, AES-256-GCM over the payload, one Ed25519 signature; opening =
// one Ed25519 verification, one X25519 agreement, HKDF-SHA-256, AES-256-GCM. Counters: both times and the
// ratio.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "morvel/offline.h"

namespace morvel {
namespace {

using Clock = std::chrono::steady_clock;

// Besides naming the room in the envelope calls, this is the HKDF salt in content_key().
constexpr std::string_view kRoom = "Rm7c2QvKx0aZ9pLm3NtY8wEb";
constexpr std::string_view kAliceId = "alice-member-0001";
constexpr std::string_view kBobId = "bob-member-000002";
// Sealing and opening are both given this fixed time, so the result does not depend on the
// machine's clock.
constexpr std::int64_t kNow = 1'760'000'000'000;
// Calls timed between two clock readings; the batch spreads the cost of reading the clock over 50
// calls.
constexpr int kBatch = 50;

// The other fields and the JSON punctuation take 58 bytes in compact form, so with 4,036 letters
// of text the payload comes to 4,094 bytes, just under 4 KiB.
Json payload_4k() {
  Json payload = Json::object();
  payload["t"] = "message";
  payload["messageId"] = "m-0123456789abcdef";
  payload["text"] = std::string(4096 - 60, 'x');
  return payload;
}

// A wrapped step that fails throws, so a primitive that did no work cannot pass for a fast one.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// ---- the primitives, straight from OpenSSL ----

struct Primitives {
  EVP_PKEY* signing = nullptr;        // the sender's Ed25519 key
  EVP_PKEY* verifying = nullptr;      // the same key's public half, as the recipient holds it
  EVP_PKEY* recipient = nullptr;      // the recipient's X25519 key
  EVP_PKEY* recipient_pub = nullptr;  // its public half, as the sender holds it
  // The two algorithms are fetched once in the constructor, which keeps OpenSSL's provider lookup
  // out of the timed calls.
  EVP_KDF* hkdf = nullptr;
  EVP_CIPHER* gcm = nullptr;
  std::string plaintext = std::string(4096, 'x');
  std::string header = std::string(300, 'h');  // about the size of the fields text
  // Written by sign() and read by verify(), so sign() has to run at least once before
  // open_floor().
  unsigned char signature[64] = {};
  // Plays the one-time public key an envelope brings along; open_floor() loads it from raw bytes
  // on each call, as a recipient cannot have it ready.
  unsigned char ephemeral_pub[32] = {};
  std::string signing_text = std::string(5800, 's');  // about the size of the signing text

  // Each private key is made from random bytes and its public half exported and loaded again as a
  // separate key, so verifying and recipient_pub hold no private part. The keys must exist before
  // sign() runs here.
  Primitives() {
    unsigned char seed[32];
    RAND_bytes(seed, sizeof seed);
    signing = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char pub[32];
    std::size_t length = sizeof pub;
    EVP_PKEY_get_raw_public_key(signing, pub, &length);
    verifying = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, sizeof pub);
    RAND_bytes(seed, sizeof seed);
    recipient = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, seed, sizeof seed);
    length = sizeof pub;
    EVP_PKEY_get_raw_public_key(recipient, pub, &length);
    recipient_pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, sizeof pub);
    hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    require(signing && verifying && recipient && recipient_pub && hkdf && gcm, "primitives");
    sign();  // a valid signature for verify()
    EVP_PKEY* ephemeral = generate();
    length = sizeof ephemeral_pub;
    EVP_PKEY_get_raw_public_key(ephemeral, ephemeral_pub, &length);
    EVP_PKEY_free(ephemeral);
  }

  // The caller owns the returned key and must release it with EVP_PKEY_free.
  EVP_PKEY* generate() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    require(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1, "keygen");
    EVP_PKEY_CTX_free(ctx);
    return key;
  }

  // Writes the 32-byte X25519 secret, so `shared` must have room for that much. The final 0 given
  // to set_peer_ex turns off OpenSSL's separate validation of the peer key.
  void derive(EVP_PKEY* own, EVP_PKEY* peer, unsigned char* shared) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    std::size_t length = 32;
    require(ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
                EVP_PKEY_derive(ctx, shared, &length) == 1,
            "derive");
    EVP_PKEY_CTX_free(ctx);
  }

  // Turns the 32-byte shared secret into a 32-byte AES key. The length 0 for the digest name lets
  // OpenSSL measure the string itself, while `sizeof info - 1` drops the closing zero byte,
  // leaving 17 bytes of info.
  void content_key(const unsigned char* shared, unsigned char* key) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf);
    char digest[] = "SHA256";
    char info[] = "Morvel-offline-v1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(shared), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kRoom.data()), kRoom.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end()};
    require(ctx && EVP_KDF_derive(ctx, key, 32, params) == 1, "hkdf");
    EVP_KDF_CTX_free(ctx);
  }

  // Both directions read `plaintext` as input: GCM does the same counter-mode and hashing work on
  // any bytes, so opening needs no real ciphertext. `tag` is 16 bytes, filled when encrypting and
  // read when decrypting.
  void gcm_run(bool encrypt, const unsigned char* key, std::string& out, unsigned char* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char nonce[12] = {};
    int length = 0;
    // GCM output is as long as its input, so no room for padding is needed.
    out.resize(plaintext.size());
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    const auto* aad = reinterpret_cast<const unsigned char*>(header.data());
    require(ctx && EVP_CipherInit_ex2(ctx, gcm, key, nonce, encrypt ? 1 : 0, nullptr) == 1, "gcm init");
    // A null output marks these bytes as authenticated only; they have to go in before the first
    // payload byte.
    require(EVP_CipherUpdate(ctx, nullptr, &length, aad, static_cast<int>(header.size())) == 1, "gcm aad");
    require(EVP_CipherUpdate(ctx, bytes, &length, in, static_cast<int>(plaintext.size())) == 1, "gcm data");
    if (encrypt) {
      // Final adds no bytes in GCM but completes the tag, which can be read only afterwards.
      require(EVP_CipherFinal_ex(ctx, bytes + length, &length) == 1, "gcm final");
      require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1, "gcm tag");
    } else {
      // The tag of other bytes: the refusal costs what the check costs.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      (void)EVP_CipherFinal_ex(ctx, bytes + length, &length);
    }
    EVP_CIPHER_CTX_free(ctx);
  }

  // Ed25519 does its own hashing, so no digest is named and the whole text goes through the
  // one-shot EVP_DigestSign. `length` enters as the buffer size, 64, which is exactly one
  // signature.
  void sign() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = sizeof signature;
    require(ctx && EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, signing, nullptr) == 1 &&
                EVP_DigestSign(ctx, signature, &length,
                               reinterpret_cast<const unsigned char*>(signing_text.data()),
                               signing_text.size()) == 1,
            "sign");
    EVP_MD_CTX_free(ctx);
  }

  // Succeeds only while signing_text and the key pair are those sign() last used; changing the
  // text without signing again makes this throw.
  void verify() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    require(ctx &&
                EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, verifying, nullptr) == 1 &&
                EVP_DigestVerify(ctx, signature, sizeof signature,
                                 reinterpret_cast<const unsigned char*>(signing_text.data()),
                                 signing_text.size()) == 1,
            "verify");
    EVP_MD_CTX_free(ctx);
  }

  // One sealing's worth of primitives in dependency order: the agreement needs the fresh key, HKDF
  // needs the shared secret, GCM needs the derived key. The signature covers the fixed
  // signing_text, not this output, since only its size matters to the cost.
  void seal_floor() {
    EVP_PKEY* ephemeral = generate();
    unsigned char pub[32];
    std::size_t length = sizeof pub;
    EVP_PKEY_get_raw_public_key(ephemeral, pub, &length);
    unsigned char shared[32];
    derive(ephemeral, recipient_pub, shared);
    EVP_PKEY_free(ephemeral);
    unsigned char key[32];
    content_key(shared, key);
    std::string out;
    unsigned char tag[16];
    gcm_run(true, key, out, tag);
    sign();
    benchmark::DoNotOptimize(out);
  }

  // Mirrors seal_floor() from the recipient's side, with no key generation: the signature check
  // comes first, then the agreement with the recipient's own long-lived key.
  void open_floor() {
    verify();
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ephemeral_pub, 32);
    unsigned char shared[32];
    derive(recipient, peer, shared);
    EVP_PKEY_free(peer);
    unsigned char key[32];
    content_key(shared, key);
    std::string out;
    unsigned char tag[16] = {};
    gcm_run(false, key, out, tag);
    benchmark::DoNotOptimize(out);
  }
};

// Alternates a batch of the envelope call with a batch of its primitives inside each iteration, so
// a change in machine load tends to touch both. With 40 iterations of 50 calls, each side runs
// 2,000 times.
template <class Figure, class Anchor>
void interleaved(benchmark::State& state, Figure figure, Anchor anchor) {
  double figure_time = 0;
  double anchor_time = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) figure();
    Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) anchor();
    Clock::time_point end = Clock::now();
    const double figure_seconds = std::chrono::duration<double>(middle - start).count();
    // Only the envelope's share is reported as the iteration's time, per call: a batch of 5 ms
    // gives 100 microseconds. This takes effect because the registrations ask for UseManualTime.
    state.SetIterationTime(figure_seconds / kBatch);
    figure_time += figure_seconds;
    anchor_time += std::chrono::duration<double>(end - middle).count();
    runs += kBatch;
  }
  state.counters["envelope_us"] = figure_time / static_cast<double>(runs) * 1e6;
  state.counters["primitives_us"] = anchor_time / static_cast<double>(runs) * 1e6;
  // Both sides ran the same number of calls, so the totals divide directly; 1 would mean the
  // envelope costs no more than its primitives.
  state.counters["ratio"] = figure_time / anchor_time;
}

// Sealing needs Bob's capability only, so his full keys are not kept. Keys, payload and primitives
// are prepared before the timed loop.
void BM_SealOfflineEnvelope(benchmark::State& state) {
  OfflineKeys alice = generate_offline_keys();
  Json bob = offline_capability(generate_offline_keys());
  Json payload = payload_4k();
  Primitives primitives;
  interleaved(
      state,
      [&] {
        auto envelope = seal_offline_envelope(alice, bob, kRoom, kAliceId, kBobId, payload, 0, kNow);
        // The lambda does not return here, so the rest of the batch still runs before the
        // benchmark stops.
        if (!envelope) state.SkipWithError(envelope.error().c_str());
        benchmark::DoNotOptimize(envelope);
      },
      [&] { primitives.seal_floor(); });
}
BENCHMARK(BM_SealOfflineEnvelope)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

// One envelope is sealed before timing and opened again in every call, so sealing stays out of the
// figure.
void BM_OpenOfflineEnvelope(benchmark::State& state) {
  OfflineKeys alice = generate_offline_keys();
  OfflineKeys bob = generate_offline_keys();
  Json alice_capability = offline_capability(alice);
  Json envelope =
      *seal_offline_envelope(alice, offline_capability(bob), kRoom, kAliceId, kBobId, payload_4k(), 0, kNow);
  Primitives primitives;
  interleaved(
      state,
      [&] {
        // Room, member ids and time repeat the values used for sealing, and alice_capability is
        // the sender's key as the recipient has it on record.
        auto payload = open_offline_envelope(bob, envelope, kRoom, kAliceId, kBobId, alice_capability, kNow);
        if (!payload) state.SkipWithError(payload.error().c_str());
        benchmark::DoNotOptimize(payload);
      },
      [&] { primitives.open_floor(); });
}
BENCHMARK(BM_OpenOfflineEnvelope)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

}  // namespace
}  // namespace morvel
