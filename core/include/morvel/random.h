// Secure randomness from OpenSSL's generator. A failure of the random source is fatal: the process aborts rather
// than go on with predictable keys.
#pragma once
#include <cstddef>
#include <string>

#include "morvel/bytes.h"
#include "morvel/secret.h"

namespace morvel {

Bytes random_bytes(std::size_t n);
SecretBytes random_secret(std::size_t n);
void fill_random(std::span<std::uint8_t> out);
// n random bytes as URL-safe base64 without padding (12 → 16 characters, 16 → 22, 18 → 24, 32 → 43).
std::string random_token(std::size_t n);

}  // namespace morvel
