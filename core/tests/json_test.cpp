#include "morvel/json.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace morvel {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An object with the keys k0 .. k(count-1), then `extra` keys appended as they are.
std::string object_of(std::size_t count, std::initializer_list<const char*> extra = {}) {
  std::string text = "{";
  auto member = [&text](std::string_view key) {
    text.append("\"").append(key).append("\":0,");
  };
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
    EXPECT_EQ(parse_json(c.text).has_value(), c.accepted);
  }
}

TEST(ParseJson, LargeObjectsKeepTheirOrder) {
  std::optional<Json> value = parse_json(object_of(40));
  ASSERT_TRUE(value);
  std::vector<std::string> keys = json_object_keys(*value);
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[39], "k39");
  EXPECT_EQ(keys[17], "k17");
}

TEST(ParseJson, KeepsInsertionOrderAndNumberKinds) {
  auto value = parse_json(R"({"z":1,"a":1.0,"m":-1,"big":18446744073709551615})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_object_keys(*value), (std::vector<std::string>{"z", "a", "m", "big"}));
  EXPECT_TRUE((*value)["z"].is_number_unsigned());
  EXPECT_TRUE((*value)["a"].is_number_float());
  EXPECT_TRUE((*value)["m"].is_number_integer());
}

TEST(ParseJson, AnswersTheCallersOwnText) {
  EXPECT_EQ(error_of(parse_json(R"({"a":1,"a":1})", "邀请码无效")), "邀请码无效");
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
    EXPECT_EQ(json_equal(*parse_json(c.a), *parse_json(c.b)), c.equal);
    EXPECT_EQ(json_equal(*parse_json(c.b), *parse_json(c.a)), c.equal);
  }
  // Built in code, 5 is a signed integer; parsed, it is unsigned. They are the same number.
  EXPECT_TRUE(json_equal(Json(5), *parse_json("5")));
  EXPECT_FALSE(json_equal(Json(-5), *parse_json("5")));
}

TEST(Integers, SafeRangeAndKinds) {
  EXPECT_EQ(safe_unsigned(*parse_json("0")), 0u);
  EXPECT_EQ(safe_unsigned(*parse_json("9007199254740991")), kMaxSafeInteger);
  EXPECT_EQ(safe_unsigned(*parse_json("9007199254740992")), std::nullopt);
  EXPECT_EQ(safe_unsigned(*parse_json("1.0")), std::nullopt);
  EXPECT_EQ(safe_unsigned(*parse_json("-1")), std::nullopt);
  EXPECT_EQ(safe_unsigned(Json(7)), 7u);
  EXPECT_EQ(safe_unsigned(Json("7")), std::nullopt);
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
  std::vector<std::string> d{"x"};
  EXPECT_TRUE(same_text_list(a, b));
  EXPECT_FALSE(same_text_list(a, c));
  EXPECT_FALSE(same_text_list(a, d));
}

TEST(Readers, AnswerOnlyTheRightType) {
  Json object = *parse_json(R"({"s":"text","b":true,"n":1})");
  EXPECT_EQ(get_string(object, "s"), "text");
  EXPECT_EQ(get_string(object, "n"), std::nullopt);
  EXPECT_EQ(get_string(object, "missing"), std::nullopt);
  EXPECT_EQ(get_bool(object, "b"), true);
  EXPECT_EQ(get_bool(object, "s"), std::nullopt);
  EXPECT_EQ(get_member(Json::array(), "s"), nullptr);
}

}  // namespace
}  // namespace morvel
