// Minisign public keys and signatures in their published text form: parsing, verification (legacy "Ed" over
// the message, pre-hashed "ED" over its BLAKE2b-512) and signing. The update verifier checks release archives
// with it; tests and the local publisher double sign with it. Pure functions; any thread may call them.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/crypto.h"
#include "morvel/secret.h"

namespace morvel {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  PublicKey key{};
};

enum class MinisignAlgorithm { legacy, prehashed };

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
  MinisignKeyId key_id{};
  Signature signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", without the line end
  Signature global_signature{};
};

// Parses the two-line public key text ("untrusted comment: ..." then base64 of "Ed", key id, key). A missing
// final line end and CR LF line ends are accepted. nullopt for anything else, including an invalid point.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Parses the four-line signature text (untrusted comment, base64 of algorithm + key id + signature,
// "trusted comment: ...", base64 of the global signature). nullopt for anything else.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// True only when the key ids match, the signature over the message (or over its BLAKE2b-512 for "ED") holds
// and the global signature over signature || trusted comment holds: an edited trusted comment fails.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, ByteView message);

// A signing key for tests and the local publisher double: a fresh random seed and key id.
struct MinisignSecretKey {
  MinisignKeyId key_id{};
  SecretBytes seed;  // 32 bytes
  PublicKey key{};
};
MinisignSecretKey minisign_generate();
MinisignSecretKey minisign_from_seed(ByteView seed32, const MinisignKeyId& key_id);

// The public key text in its two-line form, ending with a line end.
std::string minisign_public_key_text(const MinisignSecretKey& key);
// The signature text in its four-line form, ending with a line end.
std::string minisign_sign(const MinisignSecretKey& key, ByteView message, std::string_view trusted_comment,
                          MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed);

}  // namespace morvel
