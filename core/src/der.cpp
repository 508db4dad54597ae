/*
 * Wraps raw keys of kRawKeySize bytes in a fixed DER prefix and unwraps them by comparing that
 * prefix and the total length, without parsing any DER structure.
 */
#include "morvel/der.h"

#include <algorithm>
#include <cstdlib>

#include "morvel/encoding.h"

namespace morvel {
namespace {

bool has_prefix(ByteView der, ByteView prefix, std::size_t total) {
  // The length test has to come first: std::equal reads prefix.size() bytes of `der`, which a
  // shorter input does not have.
  return der.size() == total && std::equal(prefix.begin(), prefix.end(), der.begin());
}

}  // namespace

Result<PublicKey> decode_public_key_der(std::string_view text, ByteView prefix) {
  auto der = decode_base64url_strict(text);
  if (!der) return std::unexpected(std::move(der.error()));
  if (!has_prefix(*der, prefix, prefix.size() + kRawKeySize)) return err_text(kPublicKeyDerInvalid);
  PublicKey key;
  std::copy(der->end() - kRawKeySize, der->end(), key.begin());
  return key;
}

std::string encode_der_key(ByteView prefix, ByteView key) {
  // Another size ends the process, so callers check lengths beforehand.
  if (key.size() != kRawKeySize) std::abort();
  SecretBytes der(prefix.begin(), prefix.end());
  der.insert(der.end(), key.begin(), key.end());
  return encode_base64url(view(der));
}

std::optional<SecretBytes> private_key_from_der(ByteView der, ByteView prefix) {
  if (!has_prefix(der, prefix, prefix.size() + kRawKeySize)) return std::nullopt;
  return secret_bytes(der.subspan(prefix.size()));
}

}  // namespace morvel
