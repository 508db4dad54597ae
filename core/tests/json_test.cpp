/*
 * Exercises the JSON layer: reading text under strict rules, writing one compact form, and the
 * small helpers that compare values or pick typed members out of them. Tables of named rows drive
 * much of it, and SCOPED_TRACE puts the row's name into a failure. The reader is also compared
 * with parse_json_thorough and the writer with the library's dump, so there the expected result is
 * computed and not written down. The tests share no state, but the helper tests build their inputs
 * with parse_json, so a broken reader makes them fail as well.
 */
#include "morvel/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "morvel/secret.h"
#include "test_support.h"

namespace morvel {
namespace {

// Gives exactly `depth` levels of arrays, the innermost one empty: nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An object with the keys k0 .. k(count-1), then `extra` keys appended as they are.
std::string object_of(std::size_t count, std::initializer_list<const char*> extra = {}) {
  // Needs at least one member in total, because the last step overwrites the final comma with the
  // closing brace. object_of(2) grows to {"k0":0,"k1":0, and then ends in } in place of that
  // comma.
  std::string text = "{";
  // The key goes in without escaping, so it must not hold a quote, a backslash or a control
  // character.
  auto member = [&text](std::string_view key) { text.append("\"").append(key).append("\":0,"); };
  for (std::size_t i = 0; i < count; ++i) member(std::string("k").append(std::to_string(i)));
  for (const char* key : extra) member(key);
  text.back() = '}';
  return text;
}

TEST(ParseJson, RefusesWhatOutsideInputMustNotCarry) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The limit is 128 levels of arrays and objects counted together, so 128 brackets around one
  // object make 129 and are refused. object_of(16, {"k0"}) writes k0 to k15 and then k0 again as
  // the seventeenth member. The two rows with a NUL byte pass an explicit length, since a string
  // built from the bare literal would stop at the NUL and turn into a valid text.
  const Case cases[] = {
      {"plain object", R"({"a":1,"b":[true,null]})", true},
      {"duplicate key", R"({"a":1,"a":2})", false},
      {"duplicate key nested", R"({"x":{"k":1,"k":1}})", false},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", true},
      // Small objects are searched member by member, larger ones through a set: both ways, and the change.
      {"many distinct keys", object_of(40), true},
      {"duplicate in a small object", object_of(10, {"k3"}), false},
      {"duplicate as the 17th key", object_of(16, {"k0"}), false},
      {"duplicate of an early key in a large object", object_of(30, {"k1"}), false},
      {"duplicate of a late key in a large object", object_of(30, {"k29"}), false},
      {"depth 128", nested(128), true},
      {"depth 129", nested(129), false},
      {"objects too deep", std::string(128, '[') + "{\"a\":1}" + std::string(128, ']'), false},
      {"trailing content", R"({"a":1} x)", false},
      {"two values", "1 2", false},
      {"invalid UTF-8", "\"\xff\"", false},
      {"lone surrogate escape", R"("\ud800")", false},
      {"empty text", "", false},
      {"comment", "{} // no", false},
      {"surrounding white space", " \n{\"a\":1}\t", true},
      {"leading byte-order mark", "\xEF\xBB\xBF{}", false},
      {"text after a NUL byte", std::string("{}\0{\"a\":1}", 10), false},
      {"NUL byte alone after the value", std::string("[1]\0", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the verdict alone; the error text has its own test below.
    EXPECT_EQ(parse_json(c.text).has_value(), c.accepted);
  }
}

TEST(ParseJson, LargeObjectsKeepTheirOrder) {
  std::optional<Json> value = parse_json(object_of(40));
  ASSERT_TRUE(value);
  std::vector<std::string> keys = json_object_keys(*value);
  ASSERT_EQ(keys.size(), 40u);
  // Sorted keys would also begin with k0, but would have k24 at index 17 and k9 at index 39, so
  // the two checks after this one are what tell text order from sorted order.
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[39], "k39");
  EXPECT_EQ(keys[17], "k17");
}

TEST(ParseJson, KeepsInsertionOrderAndNumberKinds) {
  // The keys are deliberately not in alphabetical order, so an object type that sorts its members
  // would fail the comparison below.
  auto value = parse_json(R"({"z":1,"a":1.0,"m":-1,"big":18446744073709551615})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_object_keys(*value), (std::vector<std::string>{"z", "a", "m", "big"}));
  EXPECT_TRUE((*value)["z"].is_number_unsigned());
  EXPECT_TRUE((*value)["a"].is_number_float());
  // The library answers true here for signed and unsigned integers alike, so this check rules out
  // a float.
  EXPECT_TRUE((*value)["m"].is_number_integer());
}

TEST(ParseJson, AnswersTheCallersOwnText) {
  // The second argument is the error text handed back on failure; a duplicate key serves as the
  // failing input.
  EXPECT_EQ(error_of(parse_json(R"({"a":1,"a":1})", "邀请码无效")), "邀请码无效");
  // The parsed 1 is unsigned and the one built here is signed. The library's == compares them by
  // value, so this passes where same_tree would not.
  EXPECT_EQ(parse_json("[1]", "x").value(), Json::array({1}));
}

TEST(Compact, WritesTheOneCanonicalForm) {
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {"short escapes", Json("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"quote and backslash", Json("\"\\"), R"("\"\\")"},
      {"other controls lower-case", Json(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")"},
      {"slash raw", Json("a/b"), R"("a/b")"},
      {"DEL raw", Json("\x7f"), "\"\x7f\""},
      {"non-ASCII raw", Json("房间 ✓ 😀"), "\"房间 ✓ 😀\""},
      {"no white space, stored order", Json{{"b", 1}, {"a", {true, nullptr}}}, R"({"b":1,"a":[true,null]})"},
      {"float keeps its point", Json(1.0), "1.0"},
      {"negative", Json(-5), "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.value), c.text);
  }
}

// The same value, node for node: the same kind everywhere (an unsigned 1 is not a signed 1, nor 1.0), the
// same members in the same order.
bool same_tree(const Json& a, const Json& b) {
  // Must come before the final ==, which would call 1 and 1.0 equal.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Walking the stored members as a sequence makes their order count; looking them up by key
    // would hide a difference in order.
    const auto& x = a.get_ref<const Json::object_t&>();
    const auto& y = b.get_ref<const Json::object_t&>();
    // The form of std::equal with both ends answers false for different lengths, so objects need
    // no size check of their own.
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& m, const auto& n) {
      return m.first == n.first && same_tree(m.second, n.second);
    });
  }
  if (a.is_array()) {
    // The loop below indexes b up to the size of a, so the sizes must match first.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_tree(a[i], b[i])) return false;
    }
    return true;
  }
  // Reached by scalars of the same kind only, where the library's == compares the plain values.
  return a == b;
}

void expect_readers_agree(const std::string& text) {
  std::optional<Json> fast = parse_json(text);
  std::optional<Json> thorough = parse_json_thorough(text);
  // The assertion leaves this helper when the verdicts differ, so below it a value in `fast` means
  // there is one in `thorough` too. Error texts are not compared.
  ASSERT_EQ(fast.has_value(), thorough.has_value()) << testing::PrintToString(text);
  if (fast) {
    EXPECT_TRUE(same_tree(*fast, *thorough)) << testing::PrintToString(text);
  }
}

// Texts near every rule of the reader: the fast reader must give what the library's reader gives, for each
// of them, each of their prefixes and each of them with one byte changed.
TEST(ParseJson, FastReaderAgreesWithTheLibrarysReader) {
  // Some seeds are valid and others break a rule on purpose. The mixed ones near the end test the
  // depth limit across both container kinds: 64 arrays, one object and nested(63) make 128 levels,
  // and nested(64) makes 129.
  const std::string seeds[] = {
      R"({"t":"message","id":"m-1","text":"hello","n":[1,-2,0,true,false,null],"o":{}})",
      R"([[],{},"",[{"a":[{"b":{}}]}]])",
      R"("\" \\ \/ \b \f \n \r \t \u0000 \u001f \u00e9 \u20AC \ud83d\ude00")",
      R"(["\ud800", "\udc00", "\ud800\u0041", "\ud800\\", "\uD83D\uDE00", "\u12", "\x"])",
      "\"\xc3\xa9 \xe6\x88\xbf \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"",
      "[\"\xc0\x80\", \"\xe0\x80\x80\", \"\xed\xa0\x80\", \"\xf4\x90\x80\x80\", \"\xf5\x80\x80\x80\", "
      "\"\xc3\"]",
      "\"a\x01\" \"\x7f\"",
      R"([0,-0,01,-01,1.0,1e2,1E+2,-1.5e-3,123456789012345678,1234567890123456789,12345678901234567890])",
      R"([9223372036854775807,-9223372036854775808,-9223372036854775809,18446744073709551615,18446744073709551616])",
      R"([-, -a, 1., .5, 1e, +1, 0x10, Infinity, NaN])",
      R"({"a":1,"b":2,"a":3})",
      object_of(20),
      object_of(20, {"k7"}),
      R"({"k":{"k":{"k":1}},"l":[{"k":1},{"k":2}]})",
      " \t\r\n[ 1 , { \"a\" : \"b\" } ] \n",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "[1,]",
      "{1:2}",
      "truefalse",
      "[tru, nul, fals]",
      nested(128),
      nested(129),
      std::string(64, '[') + std::string(64, '{') + "\"x\":1" + std::string(64, '}'),
      std::string(64, '[') + "{\"a\":" + nested(63) + "}" + std::string(64, ']'),
      std::string(64, '[') + "{\"a\":" + nested(64) + "}" + std::string(64, ']'),
      "\"" + std::string(40, 'x') + "\\u00e9" + std::string(9, 'y') + "\xe2\x82\xac" + std::string(13, 'z') +
          "\"",
  };
  // Structural characters, pieces of numbers and escapes, the control byte 0x1f and DEL on either
  // side of what a string may hold raw, and bytes that start, continue or can never occur in
  // UTF-8.
  const char substitutes[] = {'"', '\\', ',', ':',    '0',    '-',    '.',    'e',    '{',    '}',    '[',
                              ']', ' ',  'u', '\x1f', '\x7f', '\x80', '\xbf', '\xc3', '\xed', '\xf4', '\xff'};
  for (const std::string& seed : seeds) {
    SCOPED_TRACE(seed);
    expect_readers_agree(seed);
    // Starts with the empty text and stops short of the full seed, which was read just above.
    for (std::size_t cut = 0; cut < seed.size(); ++cut) expect_readers_agree(seed.substr(0, cut));
    for (std::size_t at = 0; at < seed.size(); ++at) {
      for (char substitute : substitutes) {
        // A fresh copy each time keeps the change to a single byte. A seed of 4 bytes such as
        // "[1,]" is thus read once whole, 4 times cut and 4 * 22 = 88 times changed.
        std::string changed = seed;
        changed[at] = substitute;
        expect_readers_agree(changed);
      }
    }
  }
}

// The writer of our own against the library's writer with the same options: the same text, or the same
// error for a string that is not UTF-8.
TEST(Compact, WritesWhatTheLibrarysWriterWrites) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  // The string with the 128 ASCII characters is used as a key as well as a value, since both have
  // to be escaped alike. The numbers include both ends of the 64-bit range and floats whose text
  // depends on the formatting rules.
  const Json values[] = {
      Json(every_ascii),
      Json{{every_ascii, every_ascii}, {"", Json::array()}},
      Json("\xc3\xa9\xe6\x88\xbf\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf" + std::string(17, 'q') + "\n"),
      Json::array({0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                   0.1, -0.0, 1e300, 3.0, true, false, nullptr, Json::object(), Json::array()}),
      Json{{"t", "message"}, {"nested", {{"a", {1, {{"b", "c"}}}}}}},
      Json(std::string(1000, 'x') + "\"" + std::string(7, 'y')),
  };
  for (const Json& value : values) {
    // Indent -1 means no white space, `false` leaves non-ASCII characters raw, and strict makes
    // invalid UTF-8 an exception instead of a replacement character.
    const std::string expected = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    EXPECT_EQ(compact(value), expected);
    EXPECT_EQ(as_text(view(compact_secret(value))), expected);
  }
  // In order: a byte that never occurs in UTF-8, a cut-off sequence, an encoded surrogate, an
  // overlong form, a code point above U+10FFFF, and a sequence cut off after 20 plain bytes.
  const std::string not_utf8[] = {"\xff",     "ab\xc3",           "\xed\xa0\x80",
                                  "\xc0\x80", "\xf4\x90\x80\x80", std::string(20, 'a') + "\xe2\x82"};
  for (const std::string& text : not_utf8) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string expected;
    try {
      (void)Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& error) {
      expected = error.what();
    }
    // Makes sure the library did refuse the text; otherwise the loop below would have no message
    // to compare with.
    ASSERT_FALSE(expected.empty());
    // The same message is expected for the bare string, for one deep inside a value and for a key,
    // so it may depend on the string but not on where it stands.
    for (const Json& value : {Json(text), Json{{"k", Json::array({1, text})}}, Json{{text, 1}}}) {
      try {
        (void)compact(value);
        // Records the failure without throwing, so control does not slip into the catch below.
        ADD_FAILURE() << "no error";
      } catch (const Json::exception& error) {
        EXPECT_EQ(std::string(error.what()), expected);
      }
    }
  }
}

TEST(JsonEqual, IsTheEqualityTheSystemMeans) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"member order ignored", R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"nested member order ignored", R"({"x":{"a":1,"b":[1,2]}})", R"({"x":{"b":[1,2],"a":1}})", true},
      {"array order matters", "[1,2]", "[2,1]", false},
      {"integer is not float", "1", "1.0", false},
      {"float equals float", "1.5", "1.5", true},
      {"extra member", R"({"a":1})", R"({"a":1,"b":2})", false},
      {"text vs number", R"("1")", "1", false},
      {"null", "null", "null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked in both directions, because an extra member must be noticed whichever side holds it.
    // The texts are dereferenced unchecked and so have to be valid JSON.
    EXPECT_EQ(json_equal(*parse_json(c.a), *parse_json(c.b)), c.equal);
    EXPECT_EQ(json_equal(*parse_json(c.b), *parse_json(c.a)), c.equal);
  }
  // Built in code, 5 is a signed integer; parsed, it is unsigned. They are the same number.
  EXPECT_TRUE(json_equal(Json(5), *parse_json("5")));
  EXPECT_FALSE(json_equal(Json(-5), *parse_json("5")));
}

TEST(Integers, SafeRangeAndKinds) {
  EXPECT_EQ(safe_unsigned(*parse_json("0")), 0u);
  // 9007199254740991 is 2^53 - 1, the last accepted value; one more is refused.
  EXPECT_EQ(safe_unsigned(*parse_json("9007199254740991")), kMaxSafeInteger);
  EXPECT_EQ(safe_unsigned(*parse_json("9007199254740992")), std::nullopt);
  EXPECT_EQ(safe_unsigned(*parse_json("1.0")), std::nullopt);
  EXPECT_EQ(safe_unsigned(*parse_json("-1")), std::nullopt);
  // Built in code, 7 is stored as signed, yet it is accepted because its value is not negative.
  // 1.0 above is refused for its kind although it is whole.
  EXPECT_EQ(safe_unsigned(Json(7)), 7u);
  EXPECT_EQ(safe_unsigned(Json("7")), std::nullopt);
  // This check looks at the kind and sign alone, so 2^64 - 1 passes although it lies far beyond
  // the safe range.
  EXPECT_TRUE(is_unsigned_integer(*parse_json("18446744073709551615")));
  EXPECT_FALSE(is_unsigned_integer(*parse_json("-0.0")));
  EXPECT_EQ(safe_integer(*parse_json("-9007199254740991")), -static_cast<std::int64_t>(kMaxSafeInteger));
  EXPECT_EQ(safe_integer(*parse_json("-9007199254740992")), std::nullopt);
  EXPECT_EQ(safe_integer(*parse_json("2.5")), std::nullopt);
}

TEST(ExactKeys, RefusesAnyDifference) {
  static constexpr std::string_view kExpected[] = {"a", "b", "c"};
  struct Case {
    const char* name;
    std::string object;
    bool accepted;
  };
  // The row that differs in case has three keys, so a count alone would let it through; the array
  // row holds the right texts but is no object.
  const Case cases[] = {
      {"exact, any order", R"({"c":1,"a":2,"b":3})", true},
      {"one extra", R"({"a":1,"b":2,"c":3,"d":4})", false},
      {"one missing", R"({"a":1,"b":2})", false},
      {"differs in case", R"({"a":1,"B":2,"c":3})", false},
      {"not an object", R"(["a","b","c"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_exact_keys(*parse_json(c.object), kExpected), c.accepted);
  }
}

TEST(SameTextList, ComparesLengthAndBytes) {
  std::vector<std::string> a{"x", "y"};
  std::vector<std::string> b{"x", "y"};
  std::vector<std::string> c{"x", "Y"};
  // A true prefix of `a`, so comparing the common part without the lengths would call them equal.
  std::vector<std::string> d{"x"};
  EXPECT_TRUE(same_text_list(a, b));
  EXPECT_FALSE(same_text_list(a, c));
  EXPECT_FALSE(same_text_list(a, d));
}

TEST(Readers, AnswerOnlyTheRightType) {
  Json object = *parse_json(R"({"s":"text","b":true,"n":1})");
  EXPECT_EQ(get_string(object, "s"), "text");
  // A member of the wrong type and a missing one give the same empty answer.
  EXPECT_EQ(get_string(object, "n"), std::nullopt);
  EXPECT_EQ(get_string(object, "missing"), std::nullopt);
  EXPECT_EQ(get_bool(object, "b"), true);
  EXPECT_EQ(get_bool(object, "s"), std::nullopt);
  // On a value that is not an object the lookup answers null and does not throw.
  EXPECT_EQ(get_member(Json::array(), "s"), nullptr);
}

}  // namespace
}  // namespace morvel
