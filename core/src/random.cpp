#include "morvel/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "morvel/encoding.h"

namespace morvel {

void fill_random(std::span<std::uint8_t> out) {
  // Keys drawn from a failed generator would be predictable: stop rather than go on.
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t chunk = std::min<std::size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fputs("fatal: the secure random source failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

SecretBytes random_secret(std::size_t n) {
  SecretBytes out(n);
  fill_random(out);
  return out;
}

std::string random_token(std::size_t n) { return encode_base64url(random_bytes(n)); }

}  // namespace morvel
