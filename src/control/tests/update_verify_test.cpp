// The update archive check and the semantic-version order that decides whether a release is offered.
#include "control/update_verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/minisign.h"
#include "control/update_release.h"
#include "morvel/encoding.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using fakes::TemporaryDirectory;
using fakes::write_file;

struct Signed {
  MinisignSecretKey key = minisign_generate();
  Bytes archive = to_bytes("archive bytes of release 0.4.0");
  std::string pubkey() const { return encode_base64(as_bytes(minisign_public_key_text(key))); }
  std::string sign(std::string_view comment,
                   MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed) const {
    return encode_base64(as_bytes(minisign_sign(key, archive, comment, algorithm)));
  }
};

// A public key text of `s`'s form with its algorithm tag and key bytes replaced.
std::string public_key_with(const Signed& s, std::string_view algorithm, const PublicKey& key) {
  Bytes bytes(algorithm.begin(), algorithm.end());
  bytes.insert(bytes.end(), s.key.key_id.begin(), s.key.key_id.end());
  bytes.insert(bytes.end(), key.begin(), key.end());
  const std::string text = "untrusted comment: minisign public key\n" + encode_base64(bytes) + "\n";
  return encode_base64(as_bytes(text));
}

TEST(UpdateSignature, TableOfSignatures) {
  const Signed s;
  const Signed other;
  // The same signing key under another key id: the signature holds, the ids differ.
  Signed renamed;
  MinisignKeyId other_id = s.key.key_id;
  other_id[0] ^= 0x01;
  renamed.key = minisign_from_seed(s.key.seed, other_id);
  // y = 2 has no x on the curve.
  PublicKey not_a_point{};
  not_a_point[0] = 2;
  struct Case {
    const char* name;
    std::string signature;
    std::string key;
    std::string version;
    std::optional<std::string_view> error;
  };
  const std::string comment = "timestamp:1\tversion:0.4.0";
  const Case cases[] = {
      {"prehashed", s.sign(comment), s.pubkey(), "0.4.0", std::nullopt},
      {"legacy", s.sign(comment, MinisignAlgorithm::legacy), s.pubkey(), "0.4.0", std::nullopt},
      {"leading v on both sides", s.sign("x\tversion:v0.4.0"), s.pubkey(), "vv0.4.0", std::nullopt},
      {"another key", other.sign(comment), s.pubkey(), "0.4.0", kUpdateSignatureFailed},
      {"another version", s.sign(comment), s.pubkey(), "0.4.1", kUpdateVersionMismatch},
      {"no version field", s.sign("timestamp:1"), s.pubkey(), "0.4.0", kUpdateVersionMissing},
      {"key not base64", s.sign(comment), "***", "0.4.0", kSignatureEncodingInvalid},
      {"key not a key", s.sign(comment), encode_base64(as_bytes("hello")), "0.4.0", kUpdateKeyInvalid},
      {"key of another algorithm", s.sign(comment), public_key_with(s, "ED", s.key.key), "0.4.0",
       kUpdateKeyInvalid},
      {"key not a curve point", s.sign(comment), public_key_with(s, "Ed", not_a_point), "0.4.0",
       kUpdateKeyInvalid},
      {"the same key under another key id", renamed.sign(comment), s.pubkey(), "0.4.0",
       kUpdateSignatureFailed},
      {"the key's own text rebuilt", s.sign(comment), public_key_with(s, "Ed", s.key.key), "0.4.0",
       std::nullopt},
      {"empty key", s.sign(comment), "", "0.4.0", kUpdateKeyInvalid},
      {"signature not a signature", encode_base64(as_bytes("a\nb\n")), s.pubkey(), "0.4.0",
       kUpdateSignatureInvalid},
      {"signature not UTF-8", encode_base64(Bytes{0xff, 0xfe}), s.pubkey(), "0.4.0",
       kSignatureEncodingInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_update_signature(s.archive, c.signature, c.key, c.version);
    if (c.error) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *c.error);
    } else {
      EXPECT_TRUE(verified) << verified.error();
    }
  }
}

TEST(UpdateSignature, EditedTrustedCommentFailsEvenWithTheRightVersion) {
  const Signed s;
  std::string text = minisign_sign(s.key, s.archive, "version:0.3.0");
  const std::size_t at = text.find("version:0.3.0");
  text.replace(at, 13, "version:0.4.0");
  auto verified = verify_update_signature(s.archive, encode_base64(as_bytes(text)), s.pubkey(), "0.4.0");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), kUpdateSignatureFailed);
}

TEST(UpdateSignature, EveryFlippedByteOfTheArchiveFails) {
  const Signed s;
  const std::string signature = s.sign("version:0.4.0");
  for (std::size_t i = 0; i < s.archive.size(); ++i) {
    Bytes changed = s.archive;
    changed[i] ^= 0x01;
    auto verified = verify_update_signature(changed, signature, s.pubkey(), "0.4.0");
    ASSERT_FALSE(verified) << i;
    EXPECT_EQ(verified.error(), kUpdateSignatureFailed);
  }
}

TEST(UpdateFiles, ArchiveNames) {
  for (const char* name :
       {"Ro-Kalmet-abcDEF_012-xyzw.app.tar.gz", "Morvel-0.4.0.app.tar.gz", "Morvel-.app.tar.gz"}) {
    EXPECT_TRUE(is_update_archive_name(name)) << name;
  }
  const std::string long_name = "Morvel-" + std::string(83, 'a') + ".app.tar.gz";  // 101 bytes
  for (const std::string& name :
       {std::string("Other-0.4.0.app.tar.gz"), std::string("../Morvel-x.app.tar.gz"),
        std::string("Morvel-a/b.app.tar.gz"), std::string("Morvel- x.app.tar.gz"),
        std::string("Morvel-x.app.tar"), long_name}) {
    EXPECT_FALSE(is_update_archive_name(name)) << name;
  }
}

TEST(UpdateFiles, BoundedReads) {
  TemporaryDirectory dir;
  write_file(dir.path() / "ready.json", std::string(16'385, 'x'));
  write_file(dir.path() / "small", "abc");
  std::filesystem::create_symlink(dir.path() / "small", dir.path() / "link");
  ::mkfifo((dir.path() / "pipe").c_str(), 0600);
  auto big = read_update_file_limited(dir.path() / "ready.json", 16'384);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), kUpdateCacheInvalid);
  auto small = read_update_file_limited(dir.path() / "small", 16'384);
  ASSERT_TRUE(small);
  EXPECT_EQ(as_text(*small), "abc");
  for (const char* name : {"link", "missing"}) {
    auto read = read_update_file_limited(dir.path() / name, 16'384);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kUpdateCacheUnreadable);
  }
  auto pipe = read_update_file_limited(dir.path() / "pipe", 16'384);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), kUpdateCacheInvalid);
}

TEST(UpdateVersions, OnlyNewerReleasesAreUpdates) {
  struct Case {
    const char* running;
    const char* release;
    bool newer;
  };
  const Case cases[] = {
      {"0.3.69", "0.3.70", true},
      {"0.3.69", "0.4.0", true},
      {"0.3.69", "1.0.0", true},
      {"0.3.69", "0.3.69", false},
      {"0.3.69", "0.3.68", false},
      {"0.3.69", "0.3.100", true},
      {"0.3.69", "0.3.70-beta.1", true},
      {"0.3.70-beta.1", "0.3.70", true},
      {"0.3.70", "0.3.70-rc.1", false},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-beta.11", "1.0.0-rc.1", true},
      {"0.3.69", "0.3.69+build.7", false},
      {"0.3.69", "v0.4.0", false},
      {"0.3.69", "0.4", false},
      {"0.3.69", "00.4.0", false},
      {"0.3.69", "0.4.0-01", false},
      {"0.3.69", "", false},
      {"bad", "0.4.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " -> " + c.release);
    EXPECT_EQ(update_version_is_newer(c.running, c.release), c.newer);
  }
}

TEST(UpdateManifest, ReadsAndRefuses) {
  auto release = parse_release_manifest(
      R"({"version":"0.4.0","url":"https://updates.example/Morvel-0.4.0.app.tar.gz","signature":"c2ln",)"
      R"("notes":"Fixes","compatibilityVersion":"0.3.0","extra":1})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.4.0");
  EXPECT_EQ(release->notes, "Fixes");
  EXPECT_EQ(get_string(release->manifest_entry, "compatibilityVersion"), "0.3.0");
  for (const char* text : {
           R"({"version":"0.4.0","url":"http://x/a","signature":"s"})",
           R"({"version":"0.4.0","url":"https://user:pw@x/a","signature":"s"})",
           R"({"version":"0.4","url":"https://x/a","signature":"s"})",
           R"({"version":"0.4.0","url":"https://x/a","signature":""})",
           R"({"version":"0.4.0","url":"https://x/a","signature":"s","notes":5})",
           R"({"version":"0.4.0","url":"https://x/a","signature":"s","compatibilityVersion":"old"})",
           R"({"version":"0.4.0","version":"0.5.0","url":"https://x/a","signature":"s"})",
           R"(["0.4.0"])",
       }) {
    SCOPED_TRACE(text);
    auto refused = parse_release_manifest(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kManifestInvalid);
  }
}

TEST(UpdateManifest, ReleaseUnchanged) {
  UpdateRelease a;
  a.version = "0.4.0";
  a.url = "https://x/a";
  a.signature = "s";
  EXPECT_EQ(release_unchanged(std::nullopt, a), std::nullopt);
  EXPECT_EQ(release_unchanged(a, a), true);
  UpdateRelease b = a;
  b.signature = "t";
  EXPECT_EQ(release_unchanged(a, b), false);
}

}  // namespace
}  // namespace morvel
