/*
 * Checks the conversions between UTF-8, code points and UTF-16, the character classes and the
 * trimming of white space, mostly with tables of edge cases. One shared table drives three
 * decoders over the same bytes: the strict check, the lossy reading and the reading of a single
 * character, so that they cannot disagree unnoticed. The lossy rule it fixes is one U+FFFD for
 * each byte that belongs to no valid character. The trimming tests cover both forms, UTF-8 text
 * and a span of code points.
 */
#include "morvel/text.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

struct Case {
  const char* name;
  // A std::string rather than a C string, so that it can hold a zero byte: the NUL case passes its
  // length, 3, where a bare literal would end after "a".
  std::string bytes;
  // The lossy reading; for valid text, its code points.
  std::u32string scalars;
  bool valid;
};

// The table is built on the first call and lives until the program ends, so the reference stays
// valid.
const std::vector<Case>& decoding_cases() {
  static const std::vector<Case> cases = {
      {"empty", "", U"", true},
      {"ascii", "a\x7f", U"a\x7f", true},
      {"two bytes", "\xc2\x80\xdf\xbf", U"\u0080\u07ff", true},
      {"three bytes", "\xe0\xa0\x80\xef\xbf\xbf", U"\u0800\uffff", true},
      {"four bytes", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", U"\U00010000\U0010ffff", true},
      {"overlong two-byte slash", "\xc0\xaf", U"\ufffd\ufffd", false},
      {"overlong C1 lead", "\xc1\xbf", U"\ufffd\ufffd", false},
      {"overlong three bytes", "\xe0\x9f\xbf", U"\ufffd\ufffd\ufffd", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", U"\ufffd\ufffd\ufffd\ufffd", false},
      {"first surrogate", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd", false},
      {"last surrogate", "\xed\xbf\xbf", U"\ufffd\ufffd\ufffd", false},
      {"just below surrogates", "\xed\x9f\xbf", U"\ud7ff", true},
      {"above U+10FFFF", "\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd", false},
      {"F5 lead", "\xf5\x80\x80\x80", U"\ufffd\ufffd\ufffd\ufffd", false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", U"\ufffd\ufffd\ufffd\ufffd\ufffd", false},
      {"FF byte", "a\xff", U"a\ufffd", false},
      {"truncated two bytes", "\xc3", U"\ufffd", false},
      {"truncated three bytes", "\xe6\x88", U"\ufffd\ufffd", false},
      {"truncated four bytes then ascii", "\xf0\x9f\x98z", U"\ufffd\ufffd\ufffdz", false},
      {"lone continuation byte",
       "a\x80"
       "b",
       U"a\ufffdb", false},
      {"continuation bytes after a character", "\xc3\xa9\xa9", U"\u00e9\ufffd", false},
      {"lead byte followed by ascii", "\xe6z\x88", U"\ufffdz\ufffd", false},
      {"nul is a character", std::string("a\0b", 3), std::u32string(U"a\0b", 3), true},
  };
  return cases;
}

TEST(Utf8, DecodesStrictlyAndLossily) {
  for (const Case& c : decoding_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // For F0 9F 98 followed by "z", the three bytes of the cut-off character give three U+FFFD and
    // the "z" survives.
    const std::vector<char32_t> scalars = decode_scalars(c.bytes);
    EXPECT_EQ(std::u32string(scalars.begin(), scalars.end()), c.scalars);
    if (!c.bytes.empty()) {
      // Reading at 0 depends on the first character alone: "a" followed by FF is invalid as a
      // whole, yet its "a" decodes. The valid flag comes first so that a text really starting with
      // U+FFFD would still count as readable.
      EXPECT_EQ(utf8_at(c.bytes, 0).has_value(), c.valid || c.scalars[0] != U'\ufffd');
    }
  }
}

TEST(Utf8, CharacterAtGivesCodePointAndLength) {
  // Characters of 1, 2, 3 and 4 bytes, so they start at 0, 1, 3 and 6 and the text is 10 bytes
  // long.
  const std::string text = "a\xc3\xa9\xe6\x88\xbf\xf0\x9f\x98\x80";
  struct At {
    std::size_t at;
    char32_t code_point;
    std::size_t length;
  };
  for (const At& a : {At{0, U'a', 1}, At{1, U'\u00e9', 2}, At{3, U'\u623f', 3}, At{6, U'\U0001f600', 4}}) {
    SCOPED_TRACE(a.at);
    auto decoded = utf8_at(text, a.at);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->code_point, a.code_point);
    EXPECT_EQ(decoded->length, a.length);
  }
  // Inside a character: a continuation byte starts nothing.
  EXPECT_FALSE(utf8_at(text, 2).has_value());
  // Byte 9 is the last one of the four-byte character that starts at 6.
  EXPECT_FALSE(utf8_at(text, 9).has_value());
}

TEST(Utf8, EncodesEveryLengthAtItsEdges) {
  // Both sides of each change of length, and the two neighbours of the surrogate range, D7FF and
  // E000.
  for (char32_t c : {U'\0', U'\x7f', U'\u0080', U'\u07ff', U'\u0800', U'\ud7ff', U'\ue000', U'\uffff',
                     U'\U00010000', U'\U0010ffff'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    std::string out;
    append_utf8(out, c);
    auto decoded = utf8_at(out, 0);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->code_point, c);
    EXPECT_EQ(decoded->length, out.size());
  }
  const std::u32string chars = U"h\u00e9\u623f\U0001f600";
  // The loop only shows that encoder and decoder agree; this compares with fixed bytes.
  EXPECT_EQ(encode_utf8(chars), "h\xc3\xa9\xe6\x88\xbf\xf0\x9f\x98\x80");
}

TEST(Utf16, UnitsUseSurrogatePairsAndOneUnitPerBadByte) {
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(utf16_units("a\xc3\xa9\xf0\x9f\x98\x80"),
            (std::vector<char16_t>{u'a', u'\u00e9', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_units("\U0010ffff"), (std::vector<char16_t>{0xDBFF, 0xDFFF}));
  EXPECT_EQ(utf16_units("\xed\xa0\x80"), (std::vector<char16_t>{0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_TRUE(utf16_units("").empty());
}

TEST(CharacterClasses, WhiteSpaceAndControls) {
  for (char32_t c : {U'\t', U'\n', U'\r', U'\v', U'\f', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte-order mark are not white space.
  for (char32_t c : {U'a', U'\x08', U'\x0e', U'\u200b', U'\ufeff', U'\u180e', U'\u3001'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\0', U'\x1f', U'\x7f', U'\u0080', U'\u009f'}) {
    EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  }
  // Space and tilde lie just inside the printable ASCII range, and U+00A0 just after the last
  // control, U+009F.
  for (char32_t c : {U' ', U'~', U'\u00a0', U'\u200b'})
    EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
}

TEST(Trimming, TextKeepsInnerSpaceAndStopsAtInvalidBytes) {
  struct Trim {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Trim cases[] = {
      {"nothing to trim", "a b", "a b"},
      {"ascii both ends", " \t a b \n", "a b"},
      {"wide spaces both ends", "\u3000\u00a0a\u2029\u3000", "a"},
      {"only white space", " \u3000 ", ""},
      {"invalid byte stops trimming at the start", "\xff a", "\xff a"},
      {"invalid byte stops trimming at the end", "a \x80", "a \x80"},
      {"truncated wide space at the end is kept", "a\xe3\x80", "a\xe3\x80"},
      {"zero-width space is kept", "\u200ba\u200b", "\u200ba\u200b"},
  };
  for (const Trim& c : cases) {
    SCOPED_TRACE(c.name);
    // The explicit view picks the UTF-8 form of the function, which also has one for spans of code
    // points.
    EXPECT_EQ(trim_white_space(std::string_view(c.text)), c.trimmed);
  }
}

TEST(Trimming, CharactersTrimBothEnds) {
  const std::u32string chars = U" \u3000a b\u2028\t";
  const std::span<const char32_t> trimmed = trim_white_space(std::span<const char32_t>(chars));
  // A span owns no characters, so they are copied into a string to be compared.
  EXPECT_EQ(std::u32string(trimmed.begin(), trimmed.end()), U"a b");
  const std::u32string blank = U" \u00a0 ";
  EXPECT_TRUE(trim_white_space(std::span<const char32_t>(blank)).empty());
}

}  // namespace
}  // namespace morvel
