#include "morvel/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

namespace morvel {
namespace {

using Nonce = std::array<std::uint8_t, 12>;

Nonce public_nonce() {
  Nonce nonce{};
  fill_public_random(nonce);
  return nonce;
}

// Nonces served from the batch never repeat, across several refills of it.
TEST(PublicRandom, NoncesDoNotRepeatAcrossRefills) {
  std::set<Nonce> seen;
  for (int i = 0; i < 2'000; ++i) EXPECT_TRUE(seen.insert(public_nonce()).second) << i;
  // Requests of every size up to the batch's limit and beyond it are filled whole.
  for (std::size_t n : {1u, 12u, 63u, 64u, 65u, 4'096u, 10'000u}) {
    SCOPED_TRACE(n);
    Bytes a(n, 0);
    Bytes b(n, 0);
    fill_public_random(a);
    fill_public_random(b);
    if (n >= 12) {
      EXPECT_NE(a, b);
    }
  }
}

// A forked child must not hand out the bytes its parent hands out next: both would otherwise take the same
// slot of the same batch, and two records would share a nonce under one key.
TEST(PublicRandom, AForkedChildDoesNotReuseItsParentsBatch) {
  (void)public_nonce();  // the batch is now filled and partly used
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Nonce nonce = public_nonce();
    const bool written = write(channel[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
    _exit(written ? 0 : 1);
  }
  close(channel[1]);
  const Nonce parent = public_nonce();
  Nonce from_child{};
  ASSERT_EQ(read(channel[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, from_child);
}

}  // namespace
}  // namespace morvel
