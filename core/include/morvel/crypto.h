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

// OpenSSL's key object, kept opaque here.
struct evp_pkey_st;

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

// The longest `info` the HKDF implementation takes.
inline constexpr std::size_t kMaxHkdfInfo = 32'768;
// RFC 5869. A length above 8,160, or an `info` longer than kMaxHkdfInfo, is a programming error and aborts:
// callers taking either from outside check them first.
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
// Zero iterations are a programming error and abort.
SecretBytes pbkdf2_hmac_sha1(ByteView password, ByteView salt, unsigned iterations, std::size_t length);

// ---- AES-256-GCM ----
struct GcmSealed {
  Bytes ciphertext;
  std::array<std::uint8_t, 16> tag;
};

// The record cipher: AES-256-GCM under one 32-byte key. Nonces may be 1 to 128 bytes (the system uses 12);
// seal aborts on any other length (a programming error), open refuses it. The key schedule is prepared once
// and reused for 12-byte nonces; a cipher used by two threads at the same moment gives the second a context
// of its own, so any thread may call it.
class RecordCipher {
 public:
  RecordCipher(const RecordCipher& other);
  RecordCipher& operator=(const RecordCipher& other);
  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;
  ~RecordCipher();

  GcmSealed seal(ByteView nonce, ByteView aad, ByteView plaintext) const;
  // The same encryption written to `out`, which holds plaintext.size() + 16 bytes: ciphertext, then tag.
  void seal_into(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) const;
  // nullopt when the tag does not verify.
  std::optional<SecretBytes> open(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag) const;
  // The same decryption written to `out`, which holds ciphertext.size() bytes; false (and `out` wiped) when
  // the tag does not verify.
  bool open_into(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag, std::uint8_t* out) const;
  // A copy of the key in a buffer that wipes itself (the protection switch hands it to its new keeper).
  SecretBytes key_copy() const { return key_; }

 private:
  friend std::optional<RecordCipher> record_cipher(ByteView key);
  explicit RecordCipher(SecretBytes key);
  struct Contexts;
  SecretBytes key_;
  std::unique_ptr<Contexts> contexts_;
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

// An X25519 private key loaded once, for callers that agree with it more than once (or need its public key
// too): each agreement then costs one scalar multiplication. Immutable; copies share the key; any thread.
class X25519Key {
 public:
  // A fresh one-time key from the secure random source.
  static X25519Key generate();
  // nullopt unless the secret is 32 bytes.
  static std::optional<X25519Key> from_secret(ByteView secret);
  const PublicKey& public_key() const { return public_key_; }
  // As x25519_shared: nullopt for a peer key that is not 32 bytes or an all-zero result.
  std::optional<SecretBytes> shared(ByteView peer_public) const;

 private:
  X25519Key(std::shared_ptr<evp_pkey_st> key, const PublicKey& public_key)
      : key_(std::move(key)), public_key_(public_key) {}
  std::shared_ptr<evp_pkey_st> key_;
  PublicKey public_key_;
};

// ---- Ed25519 (RFC 8032) ----

// An Ed25519 signing key loaded once from its seed: each signature then costs one scalar multiplication
// instead of two. Immutable; copies share the key; any thread.
class Ed25519SigningKey {
 public:
  // nullopt unless the seed is 32 bytes.
  static std::optional<Ed25519SigningKey> from_seed(ByteView seed);
  const PublicKey& public_key() const { return public_key_; }
  Signature sign(ByteView message) const;

 private:
  Ed25519SigningKey(std::shared_ptr<evp_pkey_st> key, const PublicKey& public_key)
      : key_(std::move(key)), public_key_(public_key) {}
  std::shared_ptr<evp_pkey_st> key_;
  PublicKey public_key_;
};

// An Ed25519 public key whose point was checked once (is_valid_ed25519_point) and loaded once. Keys found
// valid are remembered (a bounded, process-wide set of public keys), so a member's key is checked once.
class Ed25519PublicKey {
 public:
  // nullopt unless the 32 bytes are a valid point.
  static std::optional<Ed25519PublicKey> from_bytes(ByteView public_key);
  // As ed25519_verify, without checking the point again.
  bool verify(ByteView message, ByteView signature) const;

 private:
  explicit Ed25519PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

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
