// Secure randomness from OpenSSL's generator. A failure of the random source is fatal: the process aborts
// rather than go on with predictable keys.
#pragma once
#include <cstddef>
#include <string>

#include "morvel/bytes.h"
#include "morvel/secret.h"

namespace morvel {

Bytes random_bytes(std::size_t n);
SecretBytes random_secret(std::size_t n);
void fill_random(std::span<std::uint8_t> out);
// The same source for values that are sent or stored in the clear (nonces, ivs): served from a batch of this
// thread's, refilled 4 KiB at a time, so a 12-byte nonce does not cost a whole call into the generator (with
// its locks and fork check). A child process never reuses its parent's batch.
void fill_public_random(std::span<std::uint8_t> out);
// n random bytes as URL-safe base64 without padding (12 → 16 characters, 16 → 22, 18 → 24, 32 → 43).
std::string random_token(std::size_t n);

}  // namespace morvel
