// The one module over OpenSSL's crypto: SHA-256, HMAC-SHA-256, HKDF-SHA-256, AES-256-GCM, X25519, Ed25519
// (with the point-validity and canonical-signature checks OpenSSL lacks), PBKDF2-HMAC-SHA1, AES-128-CBC,
// BLAKE2b-512. No other module calls OpenSSL's crypto. Pure functions and value types; any thread may call
// them.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "morvel/bytes.h"
#include "morvel/json.h"
#include "morvel/secret.h"

namespace morvel {

using Digest = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// ---- hashes and MACs ----
Digest sha256_digest(ByteView bytes);
// Lower-case hex of the SHA-256 (64 characters).
std::string sha256_hex(ByteView bytes);
// base64url (43 characters) of the SHA-256 of the value's compact JSON text.
std::string text_digest(const Json& value);
std::array<std::uint8_t, 64> blake2b_512(ByteView bytes);

Mac hmac_sha256(ByteView key, ByteView message);
// The HMAC-SHA-256 of `message` under `key` as URL-safe base64 without padding: always 43 characters. The
// code (`m`) of the local-network announcements, link hellos and keep-alives and of the nearby announcement.
std::string hmac_sha256_text(ByteView key, ByteView message);

// A running HMAC-SHA-256: feed the parts of the message in order, then verify or finish once. Using it after
// it was finished is a programming error and aborts.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  void update(ByteView bytes);
  void update(std::string_view text) { update(as_bytes(text)); }
  Mac finish();
  // Finishes and compares all 32 bytes in constant time. A tag that is not 32 bytes is a mismatch.
  bool verify(ByteView expected_tag);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Constant time for equal lengths; different lengths are unequal.
bool constant_time_equal(ByteView a, ByteView b);

// RFC 5869. A length above 8,160 is a programming error and aborts.
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
// Zero iterations are a programming error and abort.
SecretBytes pbkdf2_hmac_sha1(ByteView password, ByteView salt, unsigned iterations, std::size_t length);

// ---- AES-256-GCM ----
struct GcmSealed {
  Bytes ciphertext;
  std::array<std::uint8_t, 16> tag;
};

// The record cipher: AES-256-GCM under one 32-byte key. Nonces may be 1 to 128 bytes (the system uses 12);
// seal aborts on any other length (a programming error), open refuses it.
class RecordCipher {
 public:
  GcmSealed seal(ByteView nonce, ByteView aad, ByteView plaintext) const;
  // nullopt when the tag does not verify.
  std::optional<SecretBytes> open(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag) const;

 private:
  friend std::optional<RecordCipher> record_cipher(ByteView key);
  explicit RecordCipher(SecretBytes key) : key_(std::move(key)) {}
  SecretBytes key_;
};
// nullopt unless the key is exactly 32 bytes.
std::optional<RecordCipher> record_cipher(ByteView key);

// ---- AES-128-CBC with PKCS#7 padding (reading older data) ----
// A key or IV of another size than 16 bytes is a programming error and aborts.
Bytes aes128_cbc_encrypt(ByteView key16, ByteView iv16, ByteView plaintext);
// nullopt for a wrong key/iv size, a length not a multiple of 16, or bad padding.
std::optional<SecretBytes> aes128_cbc_decrypt(ByteView key16, ByteView iv16, ByteView ciphertext);

// ---- X25519 ----
struct X25519KeyPair {
  SecretBytes secret;  // 32 bytes
  PublicKey public_key;
};
X25519KeyPair x25519_generate();
// nullopt unless the secret is 32 bytes.
std::optional<PublicKey> x25519_public_from_secret(ByteView secret);
// nullopt for wrong sizes or an all-zero shared secret (a low-order peer point).
std::optional<SecretBytes> x25519_shared(ByteView secret, ByteView peer_public);

// ---- Ed25519 (RFC 8032) ----
// nullopt unless the seed is 32 bytes.
std::optional<PublicKey> ed25519_public_from_seed(ByteView seed);
// nullopt unless the seed is 32 bytes.
std::optional<Signature> ed25519_sign(ByteView seed, ByteView message);
// True when the 32 bytes decode to a point on the curve (RFC 8032 section 5.1.3: y below p, x recoverable,
// x = 0 only with a zero sign bit).
bool is_valid_ed25519_point(ByteView public_key);
// True only for a valid public point, a 64-byte signature whose S is below the group order, and a match.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace morvel
