// DER forms of 32-byte X25519 and Ed25519 keys (RFC 8410): SubjectPublicKeyInfo for public keys, PKCS #8
// version 1 for private keys. Each form is a fixed prefix followed by the raw key, so encoding and decoding
// are a prefix check. Used by offline identities, the session key exchange and device identities. Pure
// functions.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/crypto.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kPublicKeyDerInvalid = "离线公钥无效";

inline constexpr std::size_t kRawKeySize = 32;

// SubjectPublicKeyInfo prefixes: 44 DER bytes in all, 59 base64url characters.
inline constexpr std::array<std::uint8_t, 12> kEd25519PublicDerPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                         0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::array<std::uint8_t, 12> kX25519PublicDerPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                        0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00};
// PKCS #8 (version 1) prefixes: 48 DER bytes in all, 64 base64url characters.
inline constexpr std::array<std::uint8_t, 16> kEd25519PrivateDerPrefix = {
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
inline constexpr std::array<std::uint8_t, 16> kX25519PrivateDerPrefix = {
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x04, 0x22, 0x04, 0x20};

// The raw 32-byte key of a base64url SubjectPublicKeyInfo text whose DER begins with `prefix` (one of the two
// public prefixes above). Errors: kEncodingInvalid, kEncodingNonCanonical, kPublicKeyDerInvalid (not 44 bytes
// or another prefix).
Result<PublicKey> decode_public_key_der(std::string_view text, ByteView prefix);

// base64url of `prefix` followed by the 32 bytes of `key`. The text of a private key is itself a secret: the
// caller wipes it (wipe_string) when done. A key that is not 32 bytes is a programming error and aborts.
std::string encode_der_key(ByteView prefix, ByteView key);

// The raw 32-byte private key of decoded PKCS #8 bytes that begin with `prefix`, or nullopt when the length
// or the prefix differ. The caller reports its own message and wipes `der`.
std::optional<SecretBytes> private_key_from_der(ByteView der, ByteView prefix);

}  // namespace morvel
