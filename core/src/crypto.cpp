/*
 * Wraps OpenSSL in functions that hash, authenticate, derive keys, encrypt, agree on keys and
 * sign. Failures split in two: an OpenSSL call that fails on well-sized arguments aborts the
 * process through require, while input such as a tag that does not match or a public key off the
 * curve comes back as false or nullopt. Algorithm handles are fetched on first use and then
 * shared. A record cipher reuses its AES-GCM contexts behind a mutex, and Ed25519 public keys that
 * passed the point check stay in a process-wide map behind another. An HmacSha256 takes its
 * updates first, then a single finish or verify.
 */
#include "morvel/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "morvel/encoding.h"
#include "morvel/random.h"

namespace morvel {
namespace {

// A failure of OpenSSL on arguments whose sizes are valid (an allocation failure, a missing algorithm) or a
// programming error in a caller: nothing sensible can continue, and continuing could mean weak or missing
// keys.
[[noreturn]] void fatal(std::string_view what) {
  // The view need not end in a zero byte, so the precision argument bounds what is printed.
  std::fprintf(stderr, "morvel: cryptographic failure: %.*s\n", static_cast<int>(what.size()), what.data());
  // Has to come before abort, which runs no cleanup: the error queue holds OpenSSL's own reason
  // and would be lost with the process.
  ERR_print_errors_fp(stderr);
  std::abort();
}

// An ordinary function and not an assert, because the OpenSSL calls are written inside its
// argument and must run in release builds too.
void require(bool ok, std::string_view what) {
  if (!ok) fatal(what);
}

// Binds an OpenSSL free function at compile time, so the deleter has no state and a handle costs
// no more than a raw pointer. unique_ptr skips the call for a null handle, so a failed allocation
// needs no special care before it is checked.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;

// The algorithms, fetched once: fetching by name on every call costs a lookup in the provider store.
struct Algorithms {
  // The null arguments select the default library context and default properties. A failed fetch
  // leaves a null handle, which the constructor body tests once the members have been initialised.
  MdPtr sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  MdPtr blake2b_512{EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr)};
  MacPtr hmac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  KdfPtr hkdf{EVP_KDF_fetch(nullptr, "HKDF", nullptr)};
  KdfPtr pbkdf2{EVP_KDF_fetch(nullptr, "PBKDF2", nullptr)};
  CipherPtr aes256_gcm{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
  CipherPtr aes128_cbc{EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)};

  // Checking them together means a missing algorithm stops the process at the first use of this
  // table, even by a function that needs another one. The SHA1 that PBKDF2 asks for is not covered
  // here; it is looked up by name during the derivation.
  Algorithms() {
    require(sha256 && blake2b_512 && hmac && hkdf && pbkdf2 && aes256_gcm && aes128_cbc,
            "an algorithm is not available");
  }
};

// Concurrent first callers wait for one initialisation, as the language guarantees for a local
// static; after that the handles are read without a lock of our own.
const Algorithms& algorithms() {
  static const Algorithms loaded;
  return loaded;
}

// OpenSSL refuses a null pointer even with a zero length in some parameters; empty inputs point here instead.
const std::uint8_t kNothing[1] = {0};

const unsigned char* data_of(ByteView bytes) { return bytes.empty() ? kNothing : bytes.data(); }

// OSSL_PARAM takes non-const pointers although it only reads the inputs given here.
OSSL_PARAM octets(const char* name, ByteView bytes) {
  // The parameter keeps the pointer and copies nothing, so the bytes must stay alive until the
  // OpenSSL call that reads the array has returned.
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(data_of(bytes)), bytes.size());
}

OSSL_PARAM text_param(const char* name, const char* value) {
  // Length 0 makes OpenSSL measure the string itself, so `value` must end in a zero byte.
  return OSSL_PARAM_construct_utf8_string(name, const_cast<char*>(value), 0);
}

// OpenSSL's update calls take an int. A size of 2,147,483,648 would turn negative in the cast, so
// it aborts first. open_into tests the same bound itself because it has to return false instead.
int int_size(std::size_t size, std::string_view what) {
  require(size <= static_cast<std::size_t>(INT32_MAX), what);
  return static_cast<int>(size);
}

// N must be the digest's own output size. EVP_Digest writes its full output before `length` is
// compared, so the comparison cannot stand in for choosing the right N.
template <std::size_t N>
std::array<std::uint8_t, N> digest_with(const EVP_MD* md, ByteView bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  require(EVP_Digest(data_of(bytes), bytes.size(), out.data(), &length, md, nullptr) == 1 && length == N,
          "digest");
  return out;
}

// Returns a context already keyed and ready for updates. An empty key is passed as a non-null
// pointer with length 0, since a null key tells EVP_MAC_init that none is being given.
MacCtxPtr new_hmac(ByteView key) {
  MacCtxPtr ctx(EVP_MAC_CTX_new(algorithms().hmac.get()));
  require(ctx != nullptr, "HMAC context");
  const OSSL_PARAM params[] = {text_param(OSSL_MAC_PARAM_DIGEST, "SHA256"), OSSL_PARAM_construct_end()};
  require(EVP_MAC_init(ctx.get(), data_of(key), key.size(), params) == 1, "HMAC init");
  return ctx;
}

// An empty piece adds nothing to a MAC, so skipping it leaves the tag unchanged and keeps a null
// data pointer away from OpenSSL.
void mac_update(EVP_MAC_CTX* ctx, ByteView bytes) {
  if (bytes.empty()) return;
  require(EVP_MAC_update(ctx, bytes.data(), bytes.size()) == 1, "HMAC update");
}

// Ends the computation: the context would need a new init before it could take more data, which is
// why HmacSha256 records that it has finished.
Mac hmac_final(EVP_MAC_CTX* ctx) {
  Mac out{};
  std::size_t length = 0;
  require(EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == out.size(), "HMAC final");
  return out;
}

// Raw 32-byte keys of the curve algorithms. A null result means OpenSSL refused the key material.
PkeyPtr load_private(int type, ByteView secret) {
  // Callers check for 32 bytes beforehand, so they treat a null result as a fatal failure and not
  // as a bad key.
  return PkeyPtr(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
}

PkeyPtr load_public(int type, ByteView key) {
  return PkeyPtr(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

// `length` goes in as the room available and comes back as the bytes written, so both the call and
// the final size are checked.
PublicKey raw_public(const EVP_PKEY* key) {
  PublicKey out{};
  std::size_t length = out.size();
  require(EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size(),
          "raw public key");
  return out;
}

// ---- the Ed25519 field, for the point check ----

struct Ed25519Field {
  BnPtr p{BN_new()};         // 2^255 - 19
  BnPtr d{BN_new()};         // -121665 / 121666
  BnPtr sqrt_m1{BN_new()};   // 2^((p-1)/4), a square root of -1
  BnPtr exponent{BN_new()};  // (p-5)/8

  // Derives the constants from their definitions. The steps are chained through `ok`, so nothing
  // is computed from a failed step, and the last require aborts if one went wrong.
  Ed25519Field() {
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr a(BN_new());
    BnPtr b(BN_new());
    require(ctx && p && d && sqrt_m1 && exponent && a && b, "field constants");
    // BN_new gives zero, so setting bit 255 yields 2^255, and taking away 19 yields p.
    bool ok = BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1;
    // Division modulo p is multiplication by an inverse: b becomes 1 / 121666, and the next step
    // multiplies it by 121665.
    ok = ok && BN_set_word(a.get(), 121666) == 1 && BN_mod_inverse(b.get(), a.get(), p.get(), ctx.get());
    ok = ok && BN_set_word(a.get(), 121665) == 1 && BN_mod_mul(d.get(), a.get(), b.get(), p.get(), ctx.get());
    // Negation modulo p: the quotient lies between 1 and p - 1, so p minus it is already reduced.
    ok = ok && BN_sub(d.get(), p.get(), d.get()) == 1;
    // p leaves remainder 1 when divided by 4, so shifting p - 1 right by two bits is an exact
    // division. Since 2 is not a square modulo p, 2^((p-1)/2) is -1, and the power computed next
    // is therefore a square root of -1.
    ok = ok && BN_copy(b.get(), p.get()) && BN_sub_word(b.get(), 1) == 1 &&
         BN_rshift(b.get(), b.get(), 2) == 1;
    ok =
        ok && BN_set_word(a.get(), 2) == 1 && BN_mod_exp(sqrt_m1.get(), a.get(), b.get(), p.get(), ctx.get());
    // p leaves remainder 5 when divided by 8, so this shift by three bits is exact as well.
    ok = ok && BN_copy(exponent.get(), p.get()) && BN_sub_word(exponent.get(), 5) == 1 &&
         BN_rshift(exponent.get(), exponent.get(), 3) == 1;
    require(ok, "field constants");
  }
};

const Ed25519Field& ed25519_field() {
  static const Ed25519Field field;
  return field;
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// True when the little-endian scalar is below L. The signature is public, so an early exit is harmless.
bool below_group_order(ByteView scalar) {
  // Starts at the most significant byte, the last one, and lets the first difference decide: a top
  // byte of 0x0f is below 0x10 whatever follows. Testing before decrementing stops the unsigned
  // index at 0 without wrapping. The scalar must not exceed 32 bytes, because the same index reads
  // kGroupOrder.
  for (std::size_t i = scalar.size(); i-- > 0;) {
    if (scalar[i] != kGroupOrder[i]) return scalar[i] < kGroupOrder[i];
  }
  // A scalar equal to L is refused too. Without this bound, adding L to a signature's scalar would
  // give a second encoding of the same signature.
  return false;
}

// HKDF numbers its 32-byte output blocks with a single byte that starts at 1, so 255 blocks, or
// 8160 bytes, is the limit.
constexpr std::size_t kMaxHkdfLength = 255 * 32;
// OpenSSL keeps GCM nonces in a 128-byte buffer.
constexpr std::size_t kMaxGcmNonce = 128;

// Builds a context for one direction, keyed and loaded with the nonce. The caller must have
// checked both sizes: the key is handed over without a length, and 32 bytes are read from it.
CipherCtxPtr gcm_context(bool encrypt, ByteView key, ByteView nonce) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  require(ctx != nullptr, "cipher context");
  // A local copy because the parameter stores its address; it has to live until the first init
  // call has read it.
  std::size_t nonce_length = nonce.size();
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonce_length),
                               OSSL_PARAM_construct_end()};
  // The nonce length goes in its own step, before the nonce, so the nonce is always read with its own length.
  require(EVP_CipherInit_ex2(ctx.get(), algorithms().aes256_gcm.get(), nullptr, nullptr, encrypt ? 1 : 0,
                             params) == 1,
          "AES-GCM nonce length");
  // The null cipher keeps the one chosen in the step before, together with its nonce length.
  require(EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) == 1,
          "AES-GCM init");
  return ctx;
}

}  // namespace

// ---- hashes and MACs ----

Digest sha256_digest(ByteView bytes) { return digest_with<32>(algorithms().sha256.get(), bytes); }

std::string sha256_hex(ByteView bytes) { return hex_lower(sha256_digest(bytes)); }

// The digest covers the bytes that compact writes, so any change in that output changes digests
// that were stored or sent earlier.
std::string text_digest(const Json& value) {
  return encode_base64url(sha256_digest(as_bytes(compact(value))));
}

std::array<std::uint8_t, 64> blake2b_512(ByteView bytes) {
  return digest_with<64>(algorithms().blake2b_512.get(), bytes);
}

Mac hmac_sha256(ByteView key, ByteView message) {
  MacCtxPtr ctx = new_hmac(key);
  mac_update(ctx.get(), message);
  return hmac_final(ctx.get());
}

std::string hmac_sha256_text(ByteView key, ByteView message) {
  const Mac mac = hmac_sha256(key, message);
  return encode_base64url(mac);
}

// `finished` is set before the tag is computed and is not cleared again, so one object yields one
// tag.
struct HmacSha256::State {
  MacCtxPtr ctx;
  bool finished = false;
};

HmacSha256::HmacSha256(ByteView key) : state_(std::make_unique<State>(State{new_hmac(key), false})) {}
// Defaulted here because State is complete at this point; the unique_ptr could not destroy a type
// that is merely declared.
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::update(ByteView bytes) {
  // A moved-from object has a null state_, so this stops use after a move as well as use after
  // finish.
  require(state_ && !state_->finished, "HMAC used after it was finished");
  mac_update(state_->ctx.get(), bytes);
}

Mac HmacSha256::finish() {
  require(state_ && !state_->finished, "HMAC finished twice");
  state_->finished = true;
  return hmac_final(state_->ctx.get());
}

// Uses the object up just as finish does. An expected tag of the wrong length gives false.
bool HmacSha256::verify(ByteView expected_tag) {
  Mac mac = finish();
  const bool match = constant_time_equal(mac, expected_tag);
  // When the check fails, this buffer holds the correct tag for the message just refused, so it is
  // wiped before returning.
  OPENSSL_cleanse(mac.data(), mac.size());
  return match;
}

bool constant_time_equal(ByteView a, ByteView b) {
  // The length is not treated as secret: a mismatch returns at once. Two empty views compare
  // equal.
  if (a.size() != b.size()) return false;
  // Visits every byte and folds the differences, whatever their position.
  return CRYPTO_memcmp(data_of(a), data_of(b), a.size()) == 0;
}

// Runs extract and expand together, OpenSSL's default mode for HKDF, so `ikm` need not be
// uniformly random. Oversized requests abort, and a length of 0 gives an empty result without
// calling OpenSSL.
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  if (length > kMaxHkdfLength) fatal("HKDF-SHA-256 asked for more than 8160 bytes");
  if (info.size() > kMaxHkdfInfo) fatal("HKDF-SHA-256 given an info longer than 32768 bytes");
  SecretBytes out(length);
  if (length == 0) return out;
  KdfCtxPtr ctx(EVP_KDF_CTX_new(algorithms().hkdf.get()));
  require(ctx != nullptr, "HKDF context");
  // Room for the digest, key, salt, info and end marker; another parameter needs a larger array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = text_param(OSSL_KDF_PARAM_DIGEST, "SHA256");
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // An absent salt is HashLen zero bytes, which as an HMAC key equals the empty salt.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  // Leaving out an empty info gives the same output as passing it, because HKDF simply
  // concatenates it into each block's input.
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF derive");
  return out;
}

// The cost grows with the length as well as the iterations. SHA-1 yields 20 bytes per block, so a
// 32-byte key takes two blocks, each run through the full iteration count, and 12 bytes of the
// second are kept.
SecretBytes pbkdf2_hmac_sha1(ByteView password, ByteView salt, unsigned iterations, std::size_t length) {
  if (iterations == 0) fatal("PBKDF2 with zero iterations");
  SecretBytes out(length);
  if (length == 0) return out;
  KdfCtxPtr ctx(EVP_KDF_CTX_new(algorithms().pbkdf2.get()));
  require(ctx != nullptr, "PBKDF2 context");
  // Older data uses short salts and keys; the lower-bound checks of SP 800-132 would refuse them.
  int pkcs5_mode = 1;
  // The array holds the addresses of `iterations` and `pkcs5_mode`, so both must stay in scope
  // until the derive call returns.
  const OSSL_PARAM params[] = {text_param(OSSL_KDF_PARAM_DIGEST, "SHA1"),
                               octets(OSSL_KDF_PARAM_PASSWORD, password),
                               octets(OSSL_KDF_PARAM_SALT, salt),
                               OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
                               OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5_mode),
                               OSSL_PARAM_construct_end()};
  require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "PBKDF2 derive");
  return out;
}

// ---- AES-256-GCM ----

// The contexts of one key, ready for 12-byte nonces: building a context and expanding the key cost more than
// sealing a short record. One user at a time; a second user meanwhile builds a context of its own.
struct RecordCipher::Contexts {
  // One lock covers both directions, so a seal and an open that overlap on one cipher send the
  // later one to a fresh context.
  std::mutex busy;
  // Both contexts start null and are built by the first call in their direction that gets the lock
  // with a 12-byte nonce.
  CipherCtxPtr encrypt;
  CipherCtxPtr decrypt;
};

namespace {

// A prepared context keeps the nonce length it was built with, and changing its nonce passes a
// pointer without a length. That is why with_gcm_context compares the size first.
constexpr std::size_t kPreparedNonce = 12;

// Runs `use` with a context keyed and set to `nonce`: the prepared one of `contexts` when it is free and the
// nonce has the prepared length, else a fresh one.
template <class Use>
decltype(auto) with_gcm_context(std::mutex* busy, CipherCtxPtr* prepared, bool encrypt, ByteView key,
                                ByteView nonce, Use use) {
  // try_lock does not wait, so a busy cipher costs the second caller a new context and not a
  // delay. It has to be the last condition: a lock taken before a failing size test would stay
  // held.
  if (busy != nullptr && nonce.size() == kPreparedNonce && busy->try_lock()) {
    // Adopts the lock that try_lock took and releases it on leaving the block, also when an
    // exception passes through.
    std::lock_guard<std::mutex> held(*busy, std::adopt_lock);
    if (!*prepared) {
      *prepared = gcm_context(encrypt, key, nonce);
    } else {
      // Same cipher, same key: only the nonce changes, and the key schedule is kept.
      require(
          EVP_CipherInit_ex2(prepared->get(), nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) == 1,
          "AES-GCM nonce");
    }
    // The lock is still held while `use` runs, so the context cannot be given another nonce
    // halfway through a record.
    return use(prepared->get());
  }
  CipherCtxPtr fresh = gcm_context(encrypt, key, nonce);
  return use(fresh.get());
}

}  // namespace

// The key length is settled here, since gcm_context later passes the key as a bare pointer.
std::optional<RecordCipher> record_cipher(ByteView key) {
  if (key.size() != 32) return std::nullopt;
  return RecordCipher(secret_bytes(key));
}

RecordCipher::RecordCipher(SecretBytes key) : key_(std::move(key)), contexts_(std::make_unique<Contexts>()) {}
// A copy takes the key but starts with empty contexts, so the two ciphers do not compete for one
// lock or share cipher state.
RecordCipher::RecordCipher(const RecordCipher& other)
    : key_(other.key_), contexts_(std::make_unique<Contexts>()) {}
RecordCipher& RecordCipher::operator=(const RecordCipher& other) {
  if (this != &other) {
    key_ = other.key_;
    // Needed for correctness: the old contexts carry the old key's schedule, and a prepared
    // context is given just a new nonce, so keeping them would go on using the old key.
    contexts_ = std::make_unique<Contexts>();
  }
  return *this;
}
RecordCipher::RecordCipher(RecordCipher&&) noexcept = default;
// Key and contexts move together, so prepared contexts stay matched to the key they were built
// with.
RecordCipher& RecordCipher::operator=(RecordCipher&&) noexcept = default;
RecordCipher::~RecordCipher() = default;

// `out` must have room for the plaintext plus 16 bytes: for 100 bytes of plaintext the ciphertext
// fills 0 to 99 and the tag 100 to 115. The caller must use a new nonce for each record under one
// key, because GCM loses both secrecy and authenticity when a nonce repeats.
void RecordCipher::seal_into(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) const {
  if (nonce.empty() || nonce.size() > kMaxGcmNonce) fatal("AES-GCM nonce of an unusable length");
  with_gcm_context(
      contexts_ ? &contexts_->busy : nullptr, contexts_ ? &contexts_->encrypt : nullptr, true, view(key_),
      nonce, [&](EVP_CIPHER_CTX* ctx) {
        int length = 0;
        if (!aad.empty()) {
          // A null output pointer marks the bytes as associated data, which GCM must receive
          // before the plaintext.
          require(EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), int_size(aad.size(), "AAD size")) == 1,
                  "AES-GCM associated data");
        }
        std::size_t written = 0;
        if (!plaintext.empty()) {
          require(EVP_EncryptUpdate(ctx, out, &length, plaintext.data(),
                                    int_size(plaintext.size(), "plaintext size")) == 1,
                  "AES-GCM encrypt");
          written = static_cast<std::size_t>(length);
        }
        // GCM adds no padding, so this writes no further bytes; the call completes the tag, which
        // can be read only afterwards.
        require(EVP_EncryptFinal_ex(ctx, out + written, &length) == 1 &&
                    written + static_cast<std::size_t>(length) == plaintext.size(),
                "AES-GCM final");
        require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size()) == 1,
                "AES-GCM tag");
      });
}

GcmSealed RecordCipher::seal(ByteView nonce, ByteView aad, ByteView plaintext) const {
  Bytes out(plaintext.size() + 16);
  seal_into(nonce, aad, plaintext, out.data());
  GcmSealed sealed{Bytes(out.begin(), out.end() - 16), {}};
  std::copy(out.end() - 16, out.end(), sealed.tag.begin());
  return sealed;
}

// `out` needs room for the whole ciphertext. It receives plaintext before the tag has been
// checked, so its contents may be used only when this returns true. Unusable sizes return false
// here, whereas seal_into aborts on them.
bool RecordCipher::open_into(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                             std::uint8_t* out) const {
  if (nonce.empty() || nonce.size() > kMaxGcmNonce || tag.size() != 16) return false;
  if (aad.size() > INT32_MAX || ciphertext.size() > INT32_MAX) return false;
  return with_gcm_context(
      contexts_ ? &contexts_->busy : nullptr, contexts_ ? &contexts_->decrypt : nullptr, false, view(key_),
      nonce, [&](EVP_CIPHER_CTX* ctx) -> bool {
        int length = 0;
        if (!aad.empty()) {
          require(EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1,
                  "AES-GCM associated data");
        }
        std::size_t written = 0;
        if (!ciphertext.empty()) {
          require(EVP_DecryptUpdate(ctx, out, &length, ciphertext.data(), static_cast<int>(ciphertext.size())) ==
                      1,
                  "AES-GCM decrypt");
          written = static_cast<std::size_t>(length);
        }
        // The tag buffer is only read; the control interface is not const-correct.
        require(
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) == 1,
            "AES-GCM set tag");
        // The tag comparison happens in this call, so a failure means the key, nonce, associated
        // data, ciphertext or tag does not fit the others.
        if (EVP_DecryptFinal_ex(ctx, out + written, &length) != 1) {
          // An expected refusal: leave no stale error behind for the next user of this thread's error queue,
          // and no unauthenticated plaintext in the caller's buffer.
          ERR_clear_error();
          cleanse(out, ciphertext.size());
          return false;
        }
        return true;
      });
}

std::optional<SecretBytes> RecordCipher::open(ByteView nonce, ByteView aad, ByteView ciphertext,
                                              ByteView tag) const {
  SecretBytes plaintext(ciphertext.size());
  if (!open_into(nonce, aad, ciphertext, tag, plaintext.data())) return std::nullopt;
  return plaintext;
}

// ---- AES-128-CBC ----

Bytes aes128_cbc_encrypt(ByteView key16, ByteView iv16, ByteView plaintext) {
  if (key16.size() != 16 || iv16.size() != 16) fatal("AES-128-CBC key or IV of the wrong size");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  require(ctx != nullptr, "cipher context");
  require(
      EVP_EncryptInit_ex2(ctx.get(), algorithms().aes128_cbc.get(), key16.data(), iv16.data(), nullptr) == 1,
      "AES-CBC init");
  // Padding adds between 1 and 16 bytes, so 16 extra are enough. For 20 bytes of plaintext the
  // buffer has 36, the update writes 16, the final call writes the padded 16, and the resize
  // leaves 32. An empty plaintext still yields one block.
  Bytes out(plaintext.size() + 16);
  int length = 0;
  std::size_t written = 0;
  if (!plaintext.empty()) {
    require(EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(),
                              int_size(plaintext.size(), "plaintext size")) == 1,
            "AES-CBC encrypt");
    written = static_cast<std::size_t>(length);
  }
  require(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &length) == 1, "AES-CBC final");
  out.resize(written + static_cast<std::size_t>(length));
  return out;
}

// Returns nullopt for wrong sizes and for malformed padding. A result shows that the padding was
// well formed, not that the data is genuine; CBC carries no tag, so the caller has to establish
// that separately.
std::optional<SecretBytes> aes128_cbc_decrypt(ByteView key16, ByteView iv16, ByteView ciphertext) {
  if (key16.size() != 16 || iv16.size() != 16) return std::nullopt;
  // Padding means even an empty plaintext was encrypted to one block, so an empty ciphertext is
  // refused. Staying 16 below the int limit leaves room for the extra block in the output.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0 || ciphertext.size() > INT32_MAX - 16)
    return std::nullopt;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  require(ctx != nullptr, "cipher context");
  require(
      EVP_DecryptInit_ex2(ctx.get(), algorithms().aes128_cbc.get(), key16.data(), iv16.data(), nullptr) == 1,
      "AES-CBC init");
  // The decryptor holds back the last block until the final call, but may write up to one block more than
  // given.
  SecretBytes out(ciphertext.size() + 16);
  int length = 0;
  require(EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext.data(),
                            static_cast<int>(ciphertext.size())) == 1,
          "AES-CBC decrypt");
  const std::size_t written = static_cast<std::size_t>(length);
  // Checks and strips the padding of the block held back: for 32 bytes of ciphertext the update
  // wrote 16, and this adds between 0 and 15.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Shrinking keeps the allocation, which the wiping allocator zeroes when it is released.
  out.resize(written + static_cast<std::size_t>(length));
  return out;
}

// ---- X25519 ----

namespace {

// Ownership passes without a gap: if the shared_ptr cannot allocate its control block, its
// constructor calls EVP_PKEY_free on the released pointer.
std::shared_ptr<evp_pkey_st> shared_key(PkeyPtr key) {
  return std::shared_ptr<evp_pkey_st>(key.release(), EVP_PKEY_free);
}

// X25519 of `own` with the peer's 32 bytes; nullopt for an all-zero result.
std::optional<SecretBytes> x25519_derive(EVP_PKEY* own, ByteView peer_public) {
  PkeyPtr peer = load_public(EVP_PKEY_X25519, peer_public);
  require(peer != nullptr, "X25519 peer key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  require(ctx != nullptr, "X25519 context");
  require(EVP_PKEY_derive_init(ctx.get()) == 1, "X25519 derive init");
  // Without validation: every 32-byte string is a usable u-coordinate, and the weak ones show as a zero
  // result.
  require(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1, "X25519 peer");
  SecretBytes shared(32);
  std::size_t length = shared.size();
  // OpenSSL itself refuses an all-zero result; a derive failure with valid sizes means exactly that.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  require(length == shared.size(), "X25519 shared length");
  // ORs the bytes together without branching on the secret's contents, so the nullopt promised for
  // an all-zero result does not rest on the derive call alone.
  std::uint8_t bits = 0;
  for (std::uint8_t byte : shared) bits |= byte;
  if (bits == 0) return std::nullopt;
  return shared;
}

}  // namespace

X25519Key X25519Key::generate() {
  SecretBytes secret = random_secret(32);
  std::optional<X25519Key> key = from_secret(view(secret));
  require(key.has_value(), "X25519 key generation");
  return *key;
}

// Accepts any 32 bytes, since X25519 fixes the required scalar bits itself when the key is used.
// The public half is read once and kept beside the loaded key.
std::optional<X25519Key> X25519Key::from_secret(ByteView secret) {
  if (secret.size() != 32) return std::nullopt;
  PkeyPtr key = load_private(EVP_PKEY_X25519, secret);
  require(key != nullptr, "X25519 private key");
  const PublicKey public_key = raw_public(key.get());
  return X25519Key(shared_key(std::move(key)), public_key);
}

std::optional<SecretBytes> X25519Key::shared(ByteView peer_public) const {
  if (peer_public.size() != 32) return std::nullopt;
  return x25519_derive(key_.get(), peer_public);
}

X25519KeyPair x25519_generate() {
  SecretBytes secret = random_secret(32);
  std::optional<PublicKey> public_key = x25519_public_from_secret(view(secret));
  require(public_key.has_value(), "X25519 key generation");
  return X25519KeyPair{std::move(secret), *public_key};
}

std::optional<PublicKey> x25519_public_from_secret(ByteView secret) {
  if (secret.size() != 32) return std::nullopt;
  PkeyPtr key = load_private(EVP_PKEY_X25519, secret);
  require(key != nullptr, "X25519 private key");
  return raw_public(key.get());
}

// Loads the private key on each call, so repeated agreements with one secret cost less through
// X25519Key, which keeps it loaded.
std::optional<SecretBytes> x25519_shared(ByteView secret, ByteView peer_public) {
  if (secret.size() != 32 || peer_public.size() != 32) return std::nullopt;
  PkeyPtr own = load_private(EVP_PKEY_X25519, secret);
  require(own != nullptr, "X25519 keys");
  return x25519_derive(own.get(), peer_public);
}

// ---- Ed25519 ----

std::optional<Ed25519SigningKey> Ed25519SigningKey::from_seed(ByteView seed) {
  // The seed is the 32-byte private key of RFC 8032; the 64-byte form with the public key appended
  // is refused by its size.
  if (seed.size() != 32) return std::nullopt;
  PkeyPtr key = load_private(EVP_PKEY_ED25519, seed);
  require(key != nullptr, "Ed25519 private key");
  const PublicKey public_key = raw_public(key.get());
  return Ed25519SigningKey(shared_key(std::move(key)), public_key);
}

Signature Ed25519SigningKey::sign(ByteView message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  require(ctx != nullptr, "Ed25519 context");
  // No digest is named because Ed25519 does its own hashing, and the message has to be given whole
  // in one call. The signature is deterministic: the same key and message give the same bytes.
  require(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) == 1,
          "Ed25519 sign init");
  Signature signature{};
  std::size_t length = signature.size();
  require(EVP_DigestSign(ctx.get(), signature.data(), &length, data_of(message), message.size()) == 1 &&
              length == signature.size(),
          "Ed25519 sign");
  return signature;
}

namespace {

// Public keys already found to be valid points, loaded: the same members' keys verify envelope after
// envelope, and the point check costs as much as a verification. Only public data; bounded.
class CheckedEd25519Keys {
 public:
  // Hands out a shared owner, so a key in use stays alive even if another thread empties the map
  // right after the lock is released.
  std::shared_ptr<evp_pkey_st> find(const PublicKey& key) {
    std::lock_guard<std::mutex> held(mutex_);
    auto found = keys_.find(key);
    return found != keys_.end() ? found->second : nullptr;
  }
  void add(const PublicKey& key, std::shared_ptr<evp_pkey_st> loaded) {
    std::lock_guard<std::mutex> held(mutex_);
    // At 512 entries the whole map is dropped before the insert. That costs later callers a new
    // point check but changes no result.
    if (keys_.size() >= kMaxKeys) keys_.clear();
    // Two threads may check the same key at once, since the lock is not held in between; emplace
    // then keeps the first entry.
    keys_.emplace(key, std::move(loaded));
  }

 private:
  static constexpr std::size_t kMaxKeys = 512;
  std::mutex mutex_;
  std::map<PublicKey, std::shared_ptr<evp_pkey_st>> keys_;
};

CheckedEd25519Keys& checked_ed25519_keys() {
  static CheckedEd25519Keys keys;
  return keys;
}

}  // namespace

std::optional<Ed25519PublicKey> Ed25519PublicKey::from_bytes(ByteView public_key) {
  if (public_key.size() != 32) return std::nullopt;
  PublicKey bytes{};
  std::copy(public_key.begin(), public_key.end(), bytes.begin());
  // Keys are added only after passing the point check below, so a hit allows that check to be
  // skipped.
  if (std::shared_ptr<evp_pkey_st> known = checked_ed25519_keys().find(bytes)) return Ed25519PublicKey(known);
  // Must precede loading, because OpenSSL takes any 32 bytes as a raw Ed25519 public key without
  // decoding the point. Refused keys are not remembered and are checked again next time.
  if (!is_valid_ed25519_point(public_key)) return std::nullopt;
  PkeyPtr key = load_public(EVP_PKEY_ED25519, public_key);
  require(key != nullptr, "Ed25519 public key");
  std::shared_ptr<evp_pkey_st> loaded = shared_key(std::move(key));
  checked_ed25519_keys().add(bytes, loaded);
  return Ed25519PublicKey(std::move(loaded));
}

bool Ed25519PublicKey::verify(ByteView message, ByteView signature) const {
  if (signature.size() != 64 || !below_group_order(signature.subspan(32))) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  require(ctx != nullptr, "Ed25519 context");
  require(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) == 1,
          "Ed25519 verify init");
  // The call can also return 0 or a negative value, so comparing with 1 counts errors as a
  // mismatch.
  const bool match =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_of(message), message.size()) == 1;
  if (!match) ERR_clear_error();
  return match;
}

std::optional<PublicKey> ed25519_public_from_seed(ByteView seed) {
  std::optional<Ed25519SigningKey> key = Ed25519SigningKey::from_seed(seed);
  if (!key) return std::nullopt;
  return key->public_key();
}

// Loads the seed on each call; a caller that signs repeatedly can hold an Ed25519SigningKey
// instead.
std::optional<Signature> ed25519_sign(ByteView seed, ByteView message) {
  std::optional<Ed25519SigningKey> key = Ed25519SigningKey::from_seed(seed);
  if (!key) return std::nullopt;
  return key->sign(message);
}

// Decodes the key as RFC 8032 does: the bytes give y and the sign of x, and the point exists if
// x^2 = (y^2 - 1) / (d y^2 + 1) has a solution modulo p. It branches on its input, which suits
// public keys but not secrets.
bool is_valid_ed25519_point(ByteView public_key) {
  if (public_key.size() != 32) return false;
  const Ed25519Field& field = ed25519_field();
  // y little-endian with the sign bit of x (bit 255) cleared.
  std::array<std::uint8_t, 32> big_endian{};
  // BN_bin2bn reads the most significant byte first, so the order is reversed, and the sign bit
  // from byte 31 ends up at the top of byte 0.
  std::reverse_copy(public_key.begin(), public_key.end(), big_endian.begin());
  const bool x_sign = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7f;

  BnCtxPtr ctx_owner(BN_CTX_new());
  require(ctx_owner != nullptr, "BIGNUM context");
  BN_CTX* ctx = ctx_owner.get();
  BN_CTX_start(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* v3 = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  BIGNUM* check = BN_CTX_get(ctx);
  BIGNUM* minus_u = BN_CTX_get(ctx);
  // After one BN_CTX_get fails the later ones return null too, so testing the last covers them
  // all.
  require(minus_u != nullptr, "BIGNUM");
  const BIGNUM* p = field.p.get();

  bool valid = false;
  require(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), y) != nullptr, "BIGNUM decode");
  // Refuses values from p upwards, which would be second encodings of small ones: p + 1 would
  // stand for the same y as 1.
  if (BN_cmp(y, p) < 0) {
    // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1; candidate x = u v^3 (u v^7)^((p-5)/8).
    bool ok = BN_mod_sqr(t, y, p, ctx) == 1;
    ok = ok && BN_mod_sub(u, t, BN_value_one(), p, ctx) == 1;
    ok = ok && BN_mod_mul(v, field.d.get(), t, p, ctx) == 1 && BN_mod_add(v, v, BN_value_one(), p, ctx) == 1;
    ok = ok && BN_mod_sqr(v3, v, p, ctx) == 1 && BN_mod_mul(v3, v3, v, p, ctx) == 1;   // v^3
    ok = ok && BN_mod_sqr(t, v3, p, ctx) == 1 && BN_mod_mul(t, t, v, p, ctx) == 1;     // v^7
    ok = ok && BN_mod_mul(t, t, u, p, ctx) == 1;                                       // u v^7
    ok = ok && BN_mod_exp(t, t, field.exponent.get(), p, ctx) == 1;                    // (u v^7)^((p-5)/8)
    ok = ok && BN_mod_mul(x, u, v3, p, ctx) == 1 && BN_mod_mul(x, x, t, p, ctx) == 1;  // x
    ok = ok && BN_mod_sqr(check, x, p, ctx) == 1 && BN_mod_mul(check, check, v, p, ctx) == 1;  // v x^2
    ok = ok && BN_mod_sub(minus_u, p, u, p, ctx) == 1;
    require(ok, "Ed25519 point arithmetic");
    // Comparing v x^2 with u avoids a division. If it equals -u instead, multiplying x by the
    // square root of -1 flips the sign of x^2 and gives the root. If it equals neither, u / v has
    // no square root and there is no such point.
    bool root = BN_cmp(check, u) == 0;
    if (!root && BN_cmp(check, minus_u) == 0) {
      require(BN_mod_mul(x, x, field.sqrt_m1.get(), p, ctx) == 1, "Ed25519 point arithmetic");
      root = true;
    }
    // Zero has no negative, so x = 0 with the sign bit set is refused. For y = 1, u is 0 and x is
    // 0: the encoding passes with the bit clear and fails with it set.
    valid = root && !(BN_is_zero(x) && x_sign);
  }
  BN_CTX_end(ctx);
  return valid;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  // Tested before the key is looked up, although verify repeats it, so a malformed signature does
  // not cost a point check.
  if (signature.size() != 64 || !below_group_order(signature.subspan(32))) return false;
  std::optional<Ed25519PublicKey> key = Ed25519PublicKey::from_bytes(public_key);
  return key && key->verify(message, signature);
}

}  // namespace morvel
