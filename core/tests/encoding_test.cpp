/*
 * Exercises the identifier checks, the base64url, standard base64 and lower-case hex codecs, and
 * random tokens. Fixed tables pin down which texts are accepted or refused, and loops over random
 * bytes check that encoding followed by decoding gives the same bytes back. For both base64
 * alphabets a slow reference decoder gives the expected verdict whenever one character of a text
 * is replaced. A recurring rule is that each byte string has one accepted text, so non-zero unused
 * bits, wrong padding or a letter of the other alphabet are refused.
 */
#include "morvel/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "morvel/random.h"
#include "test_support.h"

namespace morvel {
namespace {

// Characters are judged apart from length: the empty text has no invalid character and so passes
// here, though it is far too short for a member id.
TEST(Identifiers, InvalidCharacters) {
  struct Case {
    const char* text;
    bool invalid;
  };
  const Case cases[] = {
      {"", false}, {"abcXYZ019-_", false}, {"a b", true},  {"a.b", true},
      {"é", true}, {"房间", true},         {"a\tb", true}, {"a+b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_invalid_id_char(c.text), c.invalid);
  }
}

TEST(Identifiers, MemberIdLengths) {
  // The accepted range is 16 to 64 characters, both ends included, so each bound is tried with its
  // outside neighbour.
  EXPECT_EQ(is_valid_member_id(std::string(15, 'a')), MemberIdCheck::invalid);
  EXPECT_EQ(is_valid_member_id(std::string(16, 'a')), MemberIdCheck::valid);
  EXPECT_EQ(is_valid_member_id(std::string(64, '_')), MemberIdCheck::valid);
  EXPECT_EQ(is_valid_member_id(std::string(65, 'a')), MemberIdCheck::invalid);
  // With the dot this text is 16 long, so the length passes and only the character can make it
  // invalid.
  EXPECT_EQ(is_valid_member_id(std::string(15, 'a') + "."), MemberIdCheck::invalid);
  // A missing id is reported as absent, which callers can tell apart from a malformed one.
  EXPECT_EQ(is_valid_member_id(std::nullopt), MemberIdCheck::absent);
}

TEST(Base64Url, StrictDecodingTable) {
  // A row sets either bytes or error. A null error means success is expected, and bytes is then
  // dereferenced, so it must be filled in.
  struct Case {
    const char* name;
    std::string text;
    std::optional<Bytes> bytes;
    const char* error;
  };
  // "AB" is 000000 000001: the first eight bits make byte 0 and the left-over 0001 is not zero, so
  // it is refused where "AA" passes. "-_8" has values 62, 63, 60, which give fb ff and two zero
  // bits.
  const Case cases[] = {
      {"empty", "", Bytes{}, nullptr},
      {"two letters A", "AA", Bytes{0}, nullptr},
      {"non-zero unused bits", "AB", std::nullopt, "编码无效"},
      {"length remainder 1", "A", std::nullopt, "编码无效"},
      {"padding", "AA=", std::nullopt, "编码无效"},
      {"full padding", "AA==", std::nullopt, "编码无效"},
      {"plus", "+A", std::nullopt, "编码无效"},
      {"slash", "/A", std::nullopt, "编码无效"},
      {"white space", "AA AA", std::nullopt, "编码无效"},
      {"url alphabet", "-_8", Bytes{0xfb, 0xff}, nullptr},
      {"three bytes", "AQID", Bytes{1, 2, 3}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_base64url_strict(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(error_of(decoded), c.error);
    } else {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, *c.bytes);
    }
  }
}

TEST(Base64Url, LengthsOfTheSystemsValues) {
  // 22 characters carry 132 bits, 16 bytes and 4 spare; 43 carry 258, 32 bytes and 2 spare. The
  // letter A has value 0, so the spare bits are zero as strict decoding demands.
  EXPECT_EQ(value_of(decode_base64url_strict(std::string(22, 'A'))).size(), 16u);
  EXPECT_EQ(value_of(decode_base64url_strict(std::string(43, 'A'))).size(), 32u);
  for (std::size_t n : {16u, 18u, 32u, 44u, 64u}) {
    SCOPED_TRACE(n);
    // This is 4n/3 rounded up, the length without padding: 16 bytes give 66 / 3 = 22 characters.
    EXPECT_EQ(encode_base64url(Bytes(n, 0xff)).size(), (4 * n + 2) / 3);
  }
}

TEST(Base64Url, RandomBytesRoundTripAndAChangedLastCharacterIsRefused) {
  for (std::size_t n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    Bytes bytes = random_bytes(n);
    std::string text = encode_base64url(bytes);
    auto decoded = decode_base64url_strict(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
    // It also skips n = 0, whose text is empty and has no last character to change.
    if (n % 3 == 0) continue;  // a full last group has no unused bits to disturb
    // Setting the lowest unused bit of the last character makes a text no encoder writes.
    std::string changed = text;
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The encoder leaves the unused low bits zero, so the last value is even and the OR always
    // picks a different letter, for example w (48) becomes x (49).
    changed.back() = kAlphabet[kAlphabet.find(changed.back()) | 1];
    EXPECT_EQ(error_of(decode_base64url_strict(changed)), "编码无效");
  }
}

TEST(Base64Url, SecretDecodingMatches) {
  auto secret = decode_base64url_secret("AQID");
  ASSERT_TRUE(secret);
  EXPECT_EQ(Bytes(secret->begin(), secret->end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(error_of(decode_base64url_secret("AB")), "编码无效");
}

TEST(Base64Standard, OnlyTheCanonicalTextDecodes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"empty", "", Bytes{}},
      {"one byte", "AA==", Bytes{0}},
      {"two bytes", "+/8=", Bytes{0xfb, 0xff}},
      {"missing padding", "AA", std::nullopt},
      {"extra padding", "AA===", std::nullopt},
      {"non-zero unused bits", "AB==", std::nullopt},
      {"url alphabet", "-_8=", std::nullopt},
      {"white space", "AA==\n", std::nullopt},
      {"padding inside", "A=A=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_base64_canonical(c.text), c.bytes);
    // The decoder for secrets (into a wiping buffer) follows the same rules.
    std::optional<SecretBytes> secret = decode_base64_canonical_secret(c.text);
    // Stops the test on a mismatch, so that the dereference of c.bytes below only happens when the
    // row has bytes.
    ASSERT_EQ(secret.has_value(), c.bytes.has_value());
    if (secret) {
      EXPECT_EQ(Bytes(secret->begin(), secret->end()), *c.bytes);
    }
  }
  for (std::size_t n = 0; n < 50; ++n) {
    Bytes bytes = random_bytes(n);
    EXPECT_EQ(decode_base64_canonical(encode_base64(bytes)), bytes);
    std::optional<SecretBytes> secret = decode_base64_canonical_secret(encode_base64(bytes));
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(Bytes(secret->begin(), secret->end()), bytes);
  }
}

// A decoder written from the rules one character at a time: the fast decoder (whole groups of four, then the
// rest) must agree with it on every text of up to 9 characters with any one character changed to any byte.
std::optional<Bytes> decode_by_the_rules(std::string_view text, std::string_view alphabet) {
  // One character beyond whole groups holds six bits, too few for a byte. Without this check "A"
  // would leave zero bits and pass as empty.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t value = alphabet.find(c);
    if (value == std::string_view::npos || c == '\0') return std::nullopt;
    // At most six bits are carried over from earlier characters, so bits never holds more than
    // twelve and cannot overflow.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The top eight bits leave as a byte and the mask keeps the rest. For "AQ" (0, 16) count
      // reaches 12, byte 1 is written and four zero bits stay.
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  if (bits != 0) return std::nullopt;
  return out;
}

TEST(Base64, EveryOneCharacterChangeIsJudgedAsTheRulesSay) {
  static constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static constexpr std::string_view kStandard =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Zero to six bytes cover each remainder modulo 3, with and without a whole group in front.
  for (std::size_t n = 0; n <= 6; ++n) {
    const Bytes bytes = random_bytes(n);
    const std::string url = encode_base64url(bytes);
    const std::string standard = encode_base64(bytes);
    // Padding can make the standard text longer than the url one, so the loop runs to the longer
    // length and each half checks its own bound.
    for (std::size_t at = 0; at < std::max(url.size(), standard.size()); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(testing::Message() << n << " bytes, position " << at << ", byte " << byte);
        if (at < url.size()) {
          std::string changed = url;
          changed[at] = static_cast<char>(byte);
          Result<Bytes> decoded = decode_base64url_strict(changed);
          std::optional<Bytes> expected = decode_by_the_rules(changed, kUrl);
          ASSERT_EQ(decoded.has_value(), expected.has_value());
          if (decoded) {
            EXPECT_EQ(*decoded, *expected);
          }
        }
        if (at < standard.size()) {
          std::string changed = standard;
          changed[at] = static_cast<char>(byte);
          std::string_view body = changed;
          // At most two trailing signs are stripped; a further one stays in the body and is
          // refused as outside the alphabet. A change can also yield a valid shorter text: "AQID"
          // turned into "AQI=" decodes to 1, 2.
          const std::size_t padding = body.ends_with("==") ? 2 : body.ends_with("=") ? 1 : 0;
          body.remove_suffix(padding);
          std::optional<Bytes> expected = decode_by_the_rules(body, kStandard);
          // The padding must be exactly what the body's length leaves to a multiple of four.
          if (changed.size() % 4 != 0) expected.reset();
          EXPECT_EQ(decode_base64_canonical(changed), expected);
        }
      }
    }
  }
}

TEST(Hex, LowerCaseOnly) {
  EXPECT_EQ(hex_lower(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(decode_hex_lower("00abff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(decode_hex_lower("00ABff"), std::nullopt);
  // Three digits are all valid hex, so the odd length alone causes the refusal; "zz" has an even
  // length and fails on its characters.
  EXPECT_EQ(decode_hex_lower("abc"), std::nullopt);
  EXPECT_EQ(decode_hex_lower("zz"), std::nullopt);
}

TEST(RandomToken, LengthsAndAlphabet) {
  // Pairs of byte count and resulting text length; 12 and 18 fill whole groups, while the others
  // end in a partial one.
  const std::pair<std::size_t, std::size_t> cases[] = {{10, 14}, {12, 16}, {16, 22}, {18, 24}, {32, 43}};
  for (auto [bytes, characters] : cases) {
    SCOPED_TRACE(bytes);
    std::string token = random_token(bytes);
    EXPECT_EQ(token.size(), characters);
    EXPECT_FALSE(has_invalid_id_char(token));
    EXPECT_EQ(value_of(decode_base64url_strict(token)).size(), bytes);
  }
  EXPECT_NE(random_token(16), random_token(16));
}

}  // namespace
}  // namespace morvel
