/*
 * Checks the functions and classes of morvel/crypto.h in three ways: against fixed known answers,
 * against each other, and with input they must refuse or abort on. Expected values are lowercase
 * hex text, which unhex turns into bytes for the calls, while hex turns results back into text so
 * a mismatch prints readable digits. Vector tables needed by several tests come from functions
 * that build a fresh vector per call; the rest sit inside the test that uses them. The tests pass
 * no state to one another and can run in any order. Table loops name the current row with
 * SCOPED_TRACE, and ASSERT_ stops a test where going on would read a missing value.
 */
#include "morvel/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "morvel/encoding.h"

namespace morvel {
namespace {

// A malformed constant is recorded as a failure and becomes empty bytes, so the calling test goes
// on without reading a missing value. The check has to be EXPECT_TRUE: the ASSERT_ form returns
// void on failure and does not compile in a function that returns Bytes.
Bytes unhex(std::string_view text) {
  std::optional<Bytes> bytes = decode_hex_lower(text);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in test data: " << text;
  return bytes.value_or(Bytes{});
}

// Results are compared with the vectors as text, so the case of the digits matters: a vector
// pasted in upper case would fail although its bytes are right.
std::string hex(ByteView bytes) { return hex_lower(bytes); }

// The parentheses select the count-and-value constructor; in braces the two arguments would be
// taken as a list of two elements. repeat(0x0b, 20) is twenty bytes of 0x0b.
Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// The bytes first, first + 1, ..., last.
Bytes byte_range(unsigned first, unsigned last) {
  Bytes out;
  // The counter is wider than a byte on purpose of termination: with last = 0xff, as in the second
  // HKDF vector, a std::uint8_t would wrap to 0 and the loop would not end. Both ends are
  // included, so 0x00 to 0x4f gives 80 bytes.
  for (unsigned b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The result owns copies of both inputs, so temporaries such as Bytes{0x01} can be passed and
// calls can be nested.
Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- hashes ----

TEST(Sha256, KnownAnswers) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  };
  // The last message has 56 bytes. SHA-256 padding adds at least nine more, and 56 + 9 = 65 no
  // longer fits one 64-byte block, so this row runs the compression step twice.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(sha256_digest(as_bytes(c.message))), c.digest);
    // The second entry point is held to the same digest, so the two cannot drift apart.
    EXPECT_EQ(sha256_hex(as_bytes(c.message)), c.digest);
  }
}

TEST(TextDigest, HashesTheCompactTextInStoredKeyOrder) {
  Json value = Json::object();
  // "b" goes in before "a" so that a serializer that sorts its keys would produce other text and
  // fail the comparison below.
  value["b"] = 1;
  value["a"] = "é";
  const std::string digest = text_digest(value);
  // 32 digest bytes in unpadded base64: ten groups of three bytes give 40 characters and the two
  // bytes left over give 3 more.
  EXPECT_EQ(digest.size(), 43u);
  // Compact, in insertion order, non-ASCII as raw UTF-8.
  EXPECT_EQ(digest, encode_base64url(sha256_digest(as_bytes("{\"b\":1,\"a\":\"\xc3\xa9\"}"))));

  Json reordered = Json::object();
  reordered["a"] = "é";
  reordered["b"] = 1;
  // The same members in another insertion order give another digest, so whoever stores and later
  // rechecks a digest has to preserve the order of the keys.
  EXPECT_NE(text_digest(reordered), digest);
}

TEST(Blake2b512, KnownAnswerOfAbc) {
  EXPECT_EQ(hex(blake2b_512(as_bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// ---- HMAC ----

struct HmacCase {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;  // hex; shorter than 64 digits for a truncated output
};

// The seven RFC 4231 cases plus one with nothing in key and message. Keys come in both kinds HMAC
// treats differently: those up to the 64-byte block are padded with zeros, while the 131-byte ones
// are first replaced by their SHA-256 hash.
std::vector<HmacCase> rfc4231_cases() {
  return {
      {"1", repeat(0x0b, 20), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", byte_range(0x01, 0x19), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5 truncated to 128 bits", repeat(0x0c, 20), to_bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeat(0xaa, 131), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       to_bytes(
           "This is a test using a larger than block-size key and a larger than block-size data. The key "
           "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and message", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
}

TEST(Hmac, Rfc4231Vectors) {
  for (const HmacCase& c : rfc4231_cases()) {
    SCOPED_TRACE(c.name);
    // A std::string, because the number of digits decides below how much of the tag is compared.
    const std::string expected = c.mac;
    const Mac mac = hmac_sha256(c.key, c.data);
    // Cutting the computed tag to the length of the vector lets the truncated case share this
    // line: its 32 digits are compared with the first 16 of the 32 tag bytes.
    EXPECT_EQ(hex(mac).substr(0, expected.size()), expected);

    HmacSha256 running(c.key);
    running.update(c.data);
    if (expected.size() == 64) {
      EXPECT_TRUE(running.verify(unhex(expected)));
    } else {
      // A truncated tag is not a tag of this MAC: the running form only accepts all 32 bytes.
      EXPECT_FALSE(running.verify(unhex(expected)));
    }
  }
}

TEST(Hmac, TextFormIsTheUrlSafeBase64OfTheRfc4231Tags) {
  for (const HmacCase& c : rfc4231_cases()) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.mac;
    const std::string text = hmac_sha256_text(c.key, c.data);
    ASSERT_EQ(text.size(), 43u);
    // These are the characters in which the standard, padded alphabet differs from the unpadded
    // URL-safe one, so their absence tells the two forms apart.
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    // Decoding the text lets it be checked against the published tags without a second table. The
    // strict decoder also has to accept what the encoder wrote.
    auto decoded = decode_base64url_strict(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(hex(*decoded).substr(0, expected.size()), expected);
  }
}

TEST(Hmac, StreamingEqualsOneShot) {
  // 100 bytes, more than the 64-byte block, so the streaming form also has to hash its key first.
  const Bytes key = byte_range(0, 99);
  Bytes message;
  // The cast keeps the value modulo 256: i = 37 gives 259, stored as 3. As 7 is odd, the pattern
  // repeats only after 256 bytes, so the first four 64-byte blocks all differ and a block that is
  // lost, repeated or swapped changes the tag.
  for (int i = 0; i < 300; ++i) message.push_back(static_cast<std::uint8_t>(i * 7));
  const Mac expected = hmac_sha256(key, message);

  // The splits sit around the 64-byte hash block: 63 leaves a block one byte short, 64 fills it
  // exactly and 65 carries one byte over. With 0 and 300 one of the two parts is empty.
  for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 128u, 299u, 300u}) {
    SCOPED_TRACE(split);
    HmacSha256 running(key);
    running.update(ByteView(message).first(split));
    // An empty update in the middle of a message must leave the running state as it was.
    running.update(ByteView{});
    running.update(ByteView(message).subspan(split));
    EXPECT_EQ(running.finish(), expected);
  }

  HmacSha256 bytewise(key);
  // The view covers a loop variable that changes on the next turn, so this also requires update to
  // take in its bytes before it returns.
  for (std::uint8_t b : message) bytewise.update(ByteView(&b, 1));
  EXPECT_TRUE(bytewise.verify(expected));

  HmacSha256 text(as_bytes("key"));
  // Exercises the text overload; the tag has to be that of the joined bytes, with no trace of
  // where the pieces were cut.
  text.update(std::string_view("The quick "));
  text.update(std::string_view("brown fox"));
  EXPECT_EQ(text.finish(), hmac_sha256(as_bytes("key"), as_bytes("The quick brown fox")));
}

TEST(Hmac, VerifyRejectsWrongTags) {
  const Bytes key = to_bytes("key");
  const Mac good = hmac_sha256(key, as_bytes("message"));
  Bytes longer(good.begin(), good.end());
  longer.push_back(0);
  Bytes first_flipped(good.begin(), good.end());
  // One changed bit, the lowest of the first byte here and the highest of the last byte below,
  // catches a comparison that skips an end of the tag or masks part of a byte.
  first_flipped[0] ^= 0x01;
  Bytes last_flipped(good.begin(), good.end());
  last_flipped[31] ^= 0x80;

  struct Case {
    const char* name;
    Bytes tag;
  };
  // The 33-byte row holds the full correct tag plus one byte, so it would pass if verify compared
  // just the first 32 bytes. The 31-byte row would pass if it compared just what it was given.
  const Case cases[] = {
      {"31 bytes", Bytes(good.begin(), good.end() - 1)},
      {"33 bytes", longer},
      {"empty", {}},
      {"first byte differs", first_flipped},
      {"last byte differs", last_flipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new running MAC per row keeps the rows independent of what an earlier verify did to the
    // state.
    HmacSha256 running(key);
    running.update(as_bytes("message"));
    EXPECT_FALSE(running.verify(c.tag));
  }
  // The control for the rows above: without it, a verify that refuses everything would pass this
  // test.
  HmacSha256 running(key);
  running.update(as_bytes("message"));
  EXPECT_TRUE(running.verify(good));
}

TEST(Hmac, MovedRunningMacContinues) {
  HmacSha256 first(as_bytes("key"));
  first.update(as_bytes("part one, "));
  // Moved in the middle of a message: the bytes already fed to the first object must count in the
  // second. The moved-from objects are not used again.
  HmacSha256 second(std::move(first));
  second.update(as_bytes("part two"));
  HmacSha256 third(as_bytes("other"));
  // The target already holds a state keyed with "other". The assignment has to replace all of it,
  // key included, or the final tag would not match one made with "key" alone.
  third = std::move(second);
  EXPECT_EQ(third.finish(), hmac_sha256(as_bytes("key"), as_bytes("part one, part two")));
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  struct Case {
    const char* name;
    Bytes a;
    Bytes b;
    bool equal;
  };
  // The rows place the difference at the first byte, at the last byte and in the length. For {1,
  // 2} against {1, 2, 3} the shared bytes are equal, so the length alone has to decide.
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"same", {1, 2, 3}, {1, 2, 3}, true},
      {"first differs", {1, 2, 3}, {0, 2, 3}, false},
      {"last differs", {1, 2, 3}, {1, 2, 4}, false},
      {"prefix", {1, 2}, {1, 2, 3}, false},
      {"empty and not", {}, {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
  }
}

// ---- HKDF and PBKDF2 ----

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    const char* okm;
  };
  // The lengths are not multiples of the 32-byte hash output: 42 takes one block and 10 bytes of a
  // second, 82 takes two blocks and 18 bytes of a third. This covers the cut of the last block as
  // well as the chaining.
  const Case cases[] = {
      {"1 basic", repeat(0x0b, 22), byte_range(0x00, 0x0c), byte_range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2 long inputs", byte_range(0x00, 0x4f), byte_range(0x60, 0xaf), byte_range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "560"
       "0c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3 empty salt and info",
       repeat(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary result lives until the end of the whole expression, so the view into it is
    // still valid while hex reads it.
    EXPECT_EQ(hex(view(hkdf_sha256(c.ikm, c.salt, c.info, c.length))), c.okm);
  }
}

TEST(Hkdf, OutputIsThePrefixOfTheBlockChain) {
  const Bytes ikm = repeat(0x42, 32);
  const Bytes salt = to_bytes("Morvel-room-v1");
  const Bytes info = to_bytes("20260101");
  // Rebuilds HKDF by hand from the HMAC tested above. The extract step is keyed with the salt and
  // runs over the input key; swapping the two gives another key and fails all the nonempty
  // comparisons.
  const Mac prk = hmac_sha256(salt, ikm);
  const Mac t1 = hmac_sha256(prk, concat(info, Bytes{0x01}));
  // From the second block on, the previous block goes in front of info, and the counter byte at
  // the end rises by one. The first block has no predecessor and starts directly with info.
  const Mac t2 = hmac_sha256(prk, concat(concat(t1, info), Bytes{0x02}));
  const Bytes t1_t2 = concat(t1, t2);

  // 64 bytes are both blocks, 32 end exactly at the first block, and 33 add just the first byte of
  // the second. An error in rounding the block count up shows at the last two.
  EXPECT_EQ(hex(view(hkdf_sha256(ikm, salt, info, 64))), hex(t1_t2));
  EXPECT_EQ(hex(view(hkdf_sha256(ikm, salt, info, 32))), hex(t1));
  EXPECT_EQ(hex(view(hkdf_sha256(ikm, salt, info, 33))), hex(ByteView(t1_t2).first(33)));
  // A length of zero is a valid request with an empty result, not a programming error, even when
  // the other inputs are empty too.
  EXPECT_TRUE(hkdf_sha256(ikm, salt, info, 0).empty());
  EXPECT_TRUE(hkdf_sha256({}, {}, {}, 0).empty());
}

TEST(Hkdf, LongestOutputIs255Blocks) {
  // 255 * 32 = 8160. The block counter is a single byte starting at 1, so 255 is the last block it
  // can number; one byte more aborts, as the death test checks.
  const SecretBytes out = hkdf_sha256(as_bytes("ikm"), as_bytes("salt"), as_bytes("info"), 8160);
  ASSERT_EQ(out.size(), 8160u);
  // The requested length does not enter the computation, so a long output has to begin with the
  // shorter one.
  EXPECT_EQ(hex(ByteView(out).first(42)),
            hex(view(hkdf_sha256(as_bytes("ikm"), as_bytes("salt"), as_bytes("info"), 42))));
}

TEST(Pbkdf2HmacSha1, Rfc6070Vectors) {
  struct Case {
    const char* name;
    std::string password;
    std::string salt;
    unsigned iterations;
    std::size_t length;
    const char* key;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL: "pass\0word"s has nine characters, while converting the
  // plain literal would stop after "pass". The 25-byte row needs a second block, because HMAC-SHA1
  // yields 20 bytes at a time.
  const Case cases[] = {
      {"1 iteration", "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"2 iterations", "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"4096 iterations", "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"two blocks", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {"embedded NUL", "pass\0word"s, "sa\0lt"s, 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(view(pbkdf2_hmac_sha1(as_bytes(c.password), as_bytes(c.salt), c.iterations, c.length))),
              c.key);
  }
}

TEST(CryptoDeathTest, ProgrammingErrorsAbortWithAMessage) {
  // In this style the child process runs the test again from its start up to the EXPECT_DEATH in
  // question, instead of continuing from a bare fork, which is unreliable once other threads
  // exist. The lines between the checks therefore run in the children as well and must be
  // repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(hkdf_sha256(as_bytes("ikm"), {}, {}, 8161), "more than 8160 bytes");
  EXPECT_DEATH(pbkdf2_hmac_sha1(as_bytes("password"), as_bytes("salt"), 0, 16), "zero iterations");
  const std::optional<RecordCipher> cipher = record_cipher(repeat(1, 32));
  ASSERT_TRUE(cipher.has_value());
  // An empty nonce aborts when sealing, whereas open treats it as input to refuse and returns no
  // value. Encrypting and decrypting in CBC mode differ in the same way over a key of the wrong
  // size.
  EXPECT_DEATH(cipher->seal({}, {}, as_bytes("text")), "nonce");
  EXPECT_DEATH(aes128_cbc_encrypt(repeat(1, 15), repeat(0, 16), {}), "wrong size");
  HmacSha256 finished(as_bytes("key"));
  // This first finish is legitimate and happens in the test process itself; the second finish and
  // the late update are what must abort.
  finished.finish();
  EXPECT_DEATH(finished.finish(), "finished twice");
  EXPECT_DEATH(finished.update(as_bytes("more")), "after it was finished");
}

// ---- AES-256-GCM ----

struct GcmCase {
  // Apart from the name, the fields hold hex text. Rows fill them by position and all have the
  // same type, so the compiler would not notice two that were swapped.
  const char* name;
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

// The AES-256 cases of the GCM submission's test vectors (13 to 18): 12-, 8- and 60-byte nonces.
std::vector<GcmCase> gcm_cases() {
  const char* key = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  // 60 bytes, which is three whole AES blocks and 12 bytes, so the partial last block is covered
  // too.
  const char* plaintext =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
      "f5"
      "aa0de657ba637b39";
  const char* aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  const char* zero_key = "0000000000000000000000000000000000000000000000000000000000000000";
  // Other tests pick rows by index: 2 is the 12-byte nonce and 3 the 8-byte one. A new row belongs
  // at the end, or those indexes have to move with it.
  return {
      {"13 empty", zero_key, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14 one zero block", zero_key, "000000000000000000000000", "", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"16 12-byte nonce", key, "cafebabefacedbaddecaf888", aad, plaintext,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e63"
       "93ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      {"17 8-byte nonce", key, "cafebabefacedbad", aad, plaintext,
       "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862ac4"
       "30e"
       "64abe499f47c9b1f",
       "3a337dbf46a792c45e454913fe2ea8f2"},
      {"18 60-byte nonce", key,
       "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aed"
       "bf5"
       "a0de6a57a637b39b",
       aad, plaintext,
       "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf40fc0c3b780f244452da3ebf1c5d82cdea2418"
       "997"
       "200ef82e44ae7e3f",
       "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
  };
}

TEST(RecordCipher, GcmKnownAnswers) {
  for (const GcmCase& c : gcm_cases()) {
    SCOPED_TRACE(c.name);
    const std::optional<RecordCipher> cipher = record_cipher(unhex(c.key));
    ASSERT_TRUE(cipher.has_value());
    const GcmSealed sealed = cipher->seal(unhex(c.nonce), unhex(c.aad), unhex(c.plaintext));
    EXPECT_EQ(hex(sealed.ciphertext), c.ciphertext);
    EXPECT_EQ(hex(sealed.tag), c.tag);
    // Opens the ciphertext and tag from the table, not the ones sealed above, so that an error
    // made alike in both directions cannot cancel itself out.
    const std::optional<SecretBytes> opened =
        cipher->open(unhex(c.nonce), unhex(c.aad), unhex(c.ciphertext), unhex(c.tag));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex(view(*opened)), c.plaintext);
  }
}

TEST(RecordCipher, RefusesAnythingTampered) {
  const GcmCase c = gcm_cases()[2];
  const std::optional<RecordCipher> cipher = record_cipher(unhex(c.key));
  ASSERT_TRUE(cipher.has_value());
  const Bytes nonce = unhex(c.nonce), aad = unhex(c.aad), ciphertext = unhex(c.ciphertext),
              tag = unhex(c.tag);
  // Takes the bytes by value, so the row gets a changed copy and the originals stay intact for the
  // other rows.
  auto flipped = [](Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes nonce, aad, ciphertext, tag;
  };
  // Each row departs from the valid input in one argument, so a refusal can be traced to that
  // argument. The 17-byte tag starts with the correct 16 bytes and would pass if just a prefix
  // were compared.
  const Case cases[] = {
      {"ciphertext first byte", nonce, aad, flipped(ciphertext, 0), tag},
      {"ciphertext last byte", nonce, aad, flipped(ciphertext, ciphertext.size() - 1), tag},
      {"ciphertext cut", nonce, aad, Bytes(ciphertext.begin(), ciphertext.end() - 1), tag},
      {"tag", nonce, aad, ciphertext, flipped(tag, 15)},
      {"tag of 15 bytes", nonce, aad, ciphertext, Bytes(tag.begin(), tag.end() - 1)},
      {"tag of 17 bytes", nonce, aad, ciphertext, concat(tag, Bytes{0})},
      {"associated data", nonce, flipped(aad, 3), ciphertext, tag},
      {"associated data missing", nonce, {}, ciphertext, tag},
      {"nonce", flipped(nonce, 11), aad, ciphertext, tag},
      {"empty nonce", {}, aad, ciphertext, tag},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(cipher->open(k.nonce, k.aad, k.ciphertext, k.tag).has_value());
    // Opening into the caller's buffer leaves no unauthenticated plaintext there: it is either untouched (the
    // input was refused before decrypting) or zeroed.
    Bytes out(k.ciphertext.size(), 0xAA);
    EXPECT_FALSE(cipher->open_into(k.nonce, k.aad, k.ciphertext, k.tag, out.data()));
    // The 0xAA fill makes an untouched buffer distinguishable from a zeroed one. Both checks run
    // over the whole buffer, so a mix of fill, zeros and plaintext fails.
    const bool untouched = std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xAA; });
    const bool zeroed = std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; });
    EXPECT_TRUE(untouched || zeroed);
  }
  // The control with unchanged input. GCM keeps the length of the text, so a buffer the size of
  // the ciphertext is enough for the plaintext.
  Bytes out(ciphertext.size());
  ASSERT_TRUE(cipher->open_into(nonce, aad, ciphertext, tag, out.data()));
  EXPECT_EQ(hex(out), c.plaintext);
  // A cipher with another key must refuse the same input, and the first cipher must still accept
  // it after all the refusals above.
  const std::optional<RecordCipher> other = record_cipher(repeat(0x11, 32));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->open(nonce, aad, ciphertext, tag).has_value());
  EXPECT_TRUE(cipher->open(nonce, aad, ciphertext, tag).has_value());
}

// One cipher keeps its key schedule between calls: every call, after a refusal, between nonces of other
// lengths or from several threads at once, gives the known answer.
TEST(RecordCipher, KnownAnswersCallAfterCall) {
  const GcmCase known = gcm_cases()[2];  // 12-byte nonce: the prepared context
  const GcmCase eight = gcm_cases()[3];  // 8-byte nonce: a context of its own
  const std::optional<RecordCipher> cipher = record_cipher(unhex(known.key));
  ASSERT_TRUE(cipher.has_value());
  // The cipher is a parameter so the same check can serve the copy made further down. The ASSERT_
  // inside leaves just the lambda, and the test goes on after it.
  auto expect_known = [&](const RecordCipher& c, const GcmCase& k) {
    const GcmSealed sealed = c.seal(unhex(k.nonce), unhex(k.aad), unhex(k.plaintext));
    EXPECT_EQ(hex(sealed.ciphertext), k.ciphertext);
    EXPECT_EQ(hex(sealed.tag), k.tag);
    const std::optional<SecretBytes> opened =
        c.open(unhex(k.nonce), unhex(k.aad), unhex(k.ciphertext), unhex(k.tag));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex(view(*opened)), k.plaintext);
  };
  // Each round mixes a known answer, a refused tag, a seal under an unrelated nonce and the 8-byte
  // nonce. The next round's known answer then shows whether any of them left something behind in
  // the cipher.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    expect_known(*cipher, known);
    Bytes bad_tag = unhex(known.tag);
    bad_tag[0] ^= 1;
    EXPECT_FALSE(cipher->open(unhex(known.nonce), unhex(known.aad), unhex(known.ciphertext), bad_tag));
    (void)cipher->seal(Bytes(12, static_cast<std::uint8_t>(round)), {}, Bytes(100, 0x55));
    expect_known(*cipher, eight);
  }
  // A copy has to give the known answers as well; it is checked while the original is still in
  // use.
  const RecordCipher copy = *cipher;
  expect_known(copy, known);

  std::vector<std::thread> threads;
  // The threads only count mismatches and the test asserts once after joining them, so a broken
  // cipher gives one failure and not up to 4 * 200 = 800.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    // The threads use the cipher, the vector and the counter by reference, so they have to be
    // joined before the test returns; nothing between here and the join leaves the test early.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const GcmSealed sealed = cipher->seal(unhex(known.nonce), unhex(known.aad), unhex(known.plaintext));
        std::optional<SecretBytes> opened =
            cipher->open(unhex(known.nonce), unhex(known.aad), sealed.ciphertext, sealed.tag);
        // The order matters: the test for a missing value comes before the last operand, which
        // dereferences it, and || stops at the first true one.
        if (hex(sealed.ciphertext) != known.ciphertext || hex(sealed.tag) != known.tag || !opened ||
            hex(view(*opened)) != known.plaintext) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RecordCipher, KeyMustBe32Bytes) {
  // 16 bytes would be a proper key for AES-128, but it is refused like the other lengths and does
  // not select a weaker variant.
  for (std::size_t size : {0u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(record_cipher(repeat(7, size)).has_value());
  }
  EXPECT_TRUE(record_cipher(repeat(7, 32)).has_value());
}

// ---- AES-128-CBC ----

const char* const kCbcKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kCbcIv = "000102030405060708090a0b0c0d0e0f";
const char* const kCbcPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";
const char* const kCbcCiphertext =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7";

TEST(Aes128Cbc, KnownAnswerWithFullPaddingBlock) {
  const Bytes sealed = aes128_cbc_encrypt(unhex(kCbcKey), unhex(kCbcIv), unhex(kCbcPlaintext));
  // Four blocks of the published example, then one block that is all padding.
  ASSERT_EQ(sealed.size(), 80u);
  // In CBC a ciphertext block depends on its own and earlier plaintext blocks, so the padding
  // added at the end leaves the published 64 bytes unchanged.
  EXPECT_EQ(hex(ByteView(sealed).first(64)), kCbcCiphertext);
  const std::optional<SecretBytes> opened = aes128_cbc_decrypt(unhex(kCbcKey), unhex(kCbcIv), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(hex(view(*opened)), kCbcPlaintext);
}

TEST(Aes128Cbc, PaddingRoundTrips) {
  const Bytes key = repeat(0x5a, 16);
  const Bytes iv = repeat(0x20, 16);
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = repeat(0xa5, size);
    const Bytes sealed = aes128_cbc_encrypt(key, iv, plaintext);
    // Padding is always added, between 1 and 16 bytes: a size of 15 gives 16, 16 gives 32 and 100
    // gives 112.
    EXPECT_EQ(sealed.size(), (size / 16 + 1) * 16);
    const std::optional<SecretBytes> opened = aes128_cbc_decrypt(key, iv, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex(view(*opened)), hex(plaintext));
  }
}

TEST(Aes128Cbc, RefusesBadInput) {
  const Bytes key = unhex(kCbcKey);
  const Bytes iv = unhex(kCbcIv);
  // One block that decrypts to sixteen 0x10 bytes; changing the IV changes that plaintext byte for byte.
  const Bytes padding_block = aes128_cbc_encrypt(key, iv, {});
  ASSERT_EQ(padding_block.size(), 16u);
  // CBC xors the IV into the first decrypted block, so a bit changed in the IV changes the same
  // plaintext bit. The block decrypts to 0x10 throughout, and xoring the IV with 0x10 ^ wanted
  // leaves the wanted byte. For 0x11 at position 15 the IV byte changes by 0x01, and the plaintext
  // ends in 0x11.
  auto iv_with = [&](std::size_t at, std::uint8_t plaintext_byte) {
    Bytes changed = iv;
    changed[at] ^= static_cast<std::uint8_t>(0x10 ^ plaintext_byte);
    return changed;
  };
  struct Case {
    const char* name;
    Bytes key, iv, ciphertext;
  };
  // The last plaintext byte gives the padding length, which must lie between 1 and 16, and that
  // many final bytes must hold the same value. The bare example ends in 0x10, a length within
  // range, so it is refused because the bytes before it differ. In the last row the length is 16
  // but the first byte is 0x0f.
  const Case cases[] = {
      {"15-byte key", Bytes(key.begin(), key.end() - 1), iv, padding_block},
      {"17-byte iv", key, concat(iv, Bytes{0}), padding_block},
      {"empty ciphertext", key, iv, {}},
      {"not a whole block", key, iv, concat(padding_block, Bytes{0})},
      {"no padding (the bare example)", key, iv, unhex(kCbcCiphertext)},
      {"padding length 0", key, iv_with(15, 0x00), padding_block},
      {"padding length 17", key, iv_with(15, 0x11), padding_block},
      {"padding bytes disagree", key, iv_with(0, 0x0f), padding_block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(aes128_cbc_decrypt(c.key, c.iv, c.ciphertext).has_value());
  }
  // The same trick with a valid one-byte padding is accepted: fifteen bytes come back.
  const std::optional<SecretBytes> one = aes128_cbc_decrypt(key, iv_with(15, 0x01), padding_block);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(hex(view(*one)), hex(repeat(0x10, 15)));
}

// ---- X25519 ----

TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* result;
  };
  // The scalars are given raw, so the function has to clamp them itself. The second u ends in
  // 0x93, with the top bit set; X25519 ignores that bit, and an implementation that kept it would
  // not reach the listed result.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    const std::optional<SecretBytes> shared = x25519_shared(unhex(c.scalar), unhex(c.u));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(hex(view(*shared)), c.result);
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  const Bytes alice = unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::optional<PublicKey> alice_public = x25519_public_from_secret(alice);
  const std::optional<PublicKey> bob_public = x25519_public_from_secret(bob);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(hex(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own secret with the public key computed above for the other, so this
  // covers deriving the keys as well as the exchange.
  const std::optional<SecretBytes> at_alice = x25519_shared(alice, *bob_public);
  const std::optional<SecretBytes> at_bob = x25519_shared(bob, *alice_public);
  ASSERT_TRUE(at_alice && at_bob);
  EXPECT_EQ(hex(view(*at_alice)), shared);
  EXPECT_EQ(hex(view(*at_bob)), shared);
}

TEST(X25519, GeneratedPairsAgree) {
  const X25519KeyPair a = x25519_generate();
  const X25519KeyPair b = x25519_generate();
  ASSERT_EQ(a.secret.size(), 32u);
  // Two generated secrets must differ; a generator that returned a constant would otherwise
  // satisfy the agreement checks below.
  EXPECT_NE(hex(view(a.secret)), hex(view(b.secret)));
  // An empty optional never equals a key, so this one comparison also covers a failed derivation.
  EXPECT_EQ(x25519_public_from_secret(view(a.secret)), a.public_key);
  const std::optional<SecretBytes> ab = x25519_shared(view(a.secret), b.public_key);
  const std::optional<SecretBytes> ba = x25519_shared(view(b.secret), a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, RefusesLowOrderPointsAndWrongSizes) {
  const Bytes secret = unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  struct Case {
    const char* name;
    Bytes peer;
  };
  // The 32-byte rows are points of low order. X25519 scalars are multiples of 8 after clamping, so
  // such a point gives an all-zero result for whatever secret, one the peer could know in advance;
  // the function has to return no value instead. The last two rows fail on length.
  const Case cases[] = {
      {"all zero", repeat(0, 32)},
      {"u = 1", unhex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"u = p - 1", unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"u = p (zero, not reduced)",
       unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"order 8", unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
      {"order 8, other", unhex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")},
      {"31 bytes", repeat(9, 31)},
      {"33 bytes", repeat(9, 33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(x25519_shared(secret, c.peer).has_value());
  }
  // Here the peer key has the right size and the secret does not, so the two length checks are
  // tested apart.
  EXPECT_FALSE(x25519_shared(repeat(1, 31), repeat(9, 32)).has_value());
  EXPECT_FALSE(x25519_public_from_secret(repeat(1, 33)).has_value());
}

// ---- Ed25519 ----

struct Ed25519Case {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

std::vector<Ed25519Case> rfc8032_cases() {
  // Later tests use rows 0 and 1 by index, and the point test relies on their public keys taking
  // different paths to a square root. Add new rows at the end.
  return {
      {"1 empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0"
       "595bbe24655141438e7a100b"},
      {"2 one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eae"
       "b4302aeeb00d291612bb0c00"},
      {"3 two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9"
       "716ed28dc027beceea1ec40a"},
      {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423"
       "643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca1"
       "79c"
       "138ac17ad9bef1177331a704"},
  };
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const Ed25519Case& c : rfc8032_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes seed = unhex(c.seed);
    const Bytes message = unhex(c.message);
    const std::optional<PublicKey> public_key = ed25519_public_from_seed(seed);
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(hex(*public_key), c.public_key);
    // Ed25519 derives its nonce from the seed and the message, without randomness, so the whole
    // signature can be compared byte for byte.
    const std::optional<Signature> signature = ed25519_sign(seed, message);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(hex(*signature), c.signature);
    EXPECT_TRUE(ed25519_verify(*public_key, message, *signature));
    // One appended zero byte must break the signature; in the first row this turns the empty
    // message into a single byte.
    EXPECT_FALSE(ed25519_verify(*public_key, concat(message, Bytes{0}), *signature));
  }
}

TEST(Ed25519, WrongSizesAreRefused) {
  const Ed25519Case c = rfc8032_cases()[1];
  const Bytes signature = unhex(c.signature);
  EXPECT_FALSE(ed25519_public_from_seed(repeat(1, 31)).has_value());
  EXPECT_FALSE(ed25519_sign(repeat(1, 33), as_bytes("m")).has_value());
  // The signatures here are genuine apart from a missing or an added byte, so it is the length
  // that has to cause the refusal.
  EXPECT_FALSE(ed25519_verify(unhex(c.public_key), unhex(c.message), ByteView(signature).first(63)));
  EXPECT_FALSE(ed25519_verify(unhex(c.public_key), unhex(c.message), concat(signature, Bytes{0})));
  // The temporary key lives until the call has finished, so the 31-byte view into it stays valid.
  EXPECT_FALSE(ed25519_verify(ByteView(unhex(c.public_key)).first(31), unhex(c.message), signature));
}

// Little-endian encoding of y with the sign bit of x.
Bytes point_bytes(const char* y_little_endian_hex, bool x_sign) {
  Bytes bytes = unhex(y_little_endian_hex);
  // y is below 2^255, so the top bit of the last byte is free to carry the sign: a last byte of
  // 0x7f becomes 0xff. The constant must have 32 bytes for this index to exist.
  if (x_sign) bytes[31] |= 0x80;
  return bytes;
}

const char* const kYOne = "0100000000000000000000000000000000000000000000000000000000000000";
const char* const kYTwo = "0200000000000000000000000000000000000000000000000000000000000000";
const char* const kYPMinusOne = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
// The field prime p = 2^255 - 19, lowest byte first. That byte is 0x100 - 0x13 = 0xed, so p - 1
// starts with 0xec and p + 1 with 0xee.
const char* const kYP = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const char* const kYPPlusOne = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const char* const kYMax = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const char* const kBasePoint = "5866666666666666666666666666666666666666666666666666666666666666";

TEST(Ed25519, PointValidity) {
  struct Case {
    const char* name;
    Bytes key;
    bool valid;
  };
  // A key is valid if y is below p and some x with the requested sign fits the curve. For y = 1
  // and y = p - 1 the only x is 0, which has no negative, so a set sign bit is refused. p + 1
  // equals 1 modulo p but is a second spelling of it. The first two rows cover both ways of
  // finding the root: directly, or after multiplying by sqrt(-1).
  const Case cases[] = {
      {"public key of vector 1 (root times sqrt(-1))", unhex(rfc8032_cases()[0].public_key), true},
      {"public key of vector 2 (root found directly)", unhex(rfc8032_cases()[1].public_key), true},
      {"base point", unhex(kBasePoint), true},
      {"y = 1, x = 0", point_bytes(kYOne, false), true},
      {"y = 1, x = 0 with sign bit", point_bytes(kYOne, true), false},
      {"y = p - 1, x = 0", point_bytes(kYPMinusOne, false), true},
      {"y = p - 1, x = 0 with sign bit", point_bytes(kYPMinusOne, true), false},
      {"y = 2 has no x", point_bytes(kYTwo, false), false},
      {"y = 2 has no x, sign bit set", point_bytes(kYTwo, true), false},
      {"y = p", point_bytes(kYP, false), false},
      {"y = p + 1 (y = 1 not reduced)", point_bytes(kYPPlusOne, false), false},
      {"y = 2^255 - 1", point_bytes(kYMax, true), false},
      {"31 bytes", Bytes(31, 0x01), false},
      {"33 bytes", concat(unhex(kBasePoint), Bytes{0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_ed25519_point(c.key), c.valid);
  }
}

TEST(Ed25519, VerifyRefusesKeysThatAreNotCanonicalPoints) {
  // R = B and S = 1 satisfy [S]B = R + [k]A for every message when A is the neutral point (y = 1). OpenSSL
  // reduces y = p + 1 to 1 and would accept this signature; the key is not a canonical encoding and is
  // refused.
  const Bytes signature = concat(unhex(kBasePoint), unhex(kYOne));
  EXPECT_FALSE(ed25519_verify(point_bytes(kYPPlusOne, false), as_bytes("anything"), signature));

  const Ed25519Case c = rfc8032_cases()[0];
  // No point has this y, so there is nothing to verify against; message and signature are a
  // genuine pair for a different key.
  EXPECT_FALSE(ed25519_verify(point_bytes(kYTwo, false), unhex(c.message), unhex(c.signature)));
}

// a + b for 32-byte little-endian numbers whose sum fits.
Bytes add_little_endian(ByteView a, ByteView b) {
  Bytes sum(32);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // At most 255 + 255 + 1 = 511, which stores 0xff and carries 1, so the carry stays 0 or 1.
    // Both inputs must have 32 bytes, as the loop does not check.
    const unsigned digit = a[i] + b[i] + carry;
    sum[i] = static_cast<std::uint8_t>(digit & 0xff);
    carry = digit >> 8;
  }
  // A carry left over would mean that the sum needed a 33rd byte and was cut; the test data would
  // then be wrong, not the code under test.
  EXPECT_EQ(carry, 0u);
  return sum;
}

TEST(Ed25519, VerifyRefusesScalarsOutsideTheGroupOrder) {
  // The group order L in little-endian form, a little above 2^252. As S is below L, S + L stays
  // below 2^254 and fits the 32 bytes of the helper.
  const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const Ed25519Case c = rfc8032_cases()[0];
  const Bytes public_key = unhex(c.public_key);
  const Bytes message = unhex(c.message);
  const Bytes signature = unhex(c.signature);
  // Both halves are views into signature, which has to outlive them.
  const ByteView r = ByteView(signature).first(32);
  const ByteView s = ByteView(signature).subspan(32);
  // The control: with the signature unchanged everything passes, so the refusals below come from S
  // alone.
  ASSERT_TRUE(ed25519_verify(public_key, message, signature));
  // S + L names the same scalar modulo L, so only the range check refuses it.
  EXPECT_FALSE(ed25519_verify(public_key, message, concat(r, add_little_endian(s, order))));
  // L itself is the smallest value out of range, which catches a check written with <= in place of
  // <. The next line uses the largest value 32 bytes can hold.
  EXPECT_FALSE(ed25519_verify(public_key, message, concat(r, order)));
  EXPECT_FALSE(ed25519_verify(public_key, message, concat(r, repeat(0xff, 32))));
}

}  // namespace
}  // namespace morvel
