#include "morvel/random.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

constexpr std::size_t kPublicBatch = 4096;
// Longer requests go to the generator directly.
constexpr std::size_t kLongestFromBatch = 64;

struct PublicBatch {
  std::array<std::uint8_t, kPublicBatch> bytes;
  std::size_t used = kPublicBatch;  // empty until first use
};
thread_local PublicBatch public_batch;

// In a forked child only the forking thread lives on; its batch, a copy of the parent's, is emptied so that
// parent and child never hand out the same bytes.
void empty_batch_in_child() { public_batch.used = kPublicBatch; }

}  // namespace

void fill_public_random(std::span<std::uint8_t> out) {
  static const bool registered = pthread_atfork(nullptr, nullptr, empty_batch_in_child) == 0;
  if (!registered || out.size() > kLongestFromBatch) {
    fill_random(out);
    return;
  }
  PublicBatch& batch = public_batch;
  if (kPublicBatch - batch.used < out.size()) {
    fill_random(batch.bytes);
    batch.used = 0;
  }
  std::memcpy(out.data(), batch.bytes.data() + batch.used, out.size());
  batch.used += out.size();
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
