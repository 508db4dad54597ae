// The protocol's own checks: user-perceived characters, service names, TXT rules, network codes, and ids.
#include "protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace tovra::nearby {
namespace {

TEST(ProtocolTest, CountsUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii", "window-1", 8},
      {"e with combining acute", "e\xCC\x81", 1},
      {"CRLF is one", "\r\n", 1},
      {"family joined by ZWJ", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
      {"two flags", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 2},
      {"Hangul jamo syllable", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},
      {"three CJK", "\xE6\x88\xBF\xE9\x97\xB4\xE7\xA0\x81", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_user_characters(c.text, 64), c.count);
  }
  // 64 characters of four bytes each: 256 bytes, still 64 characters.
  std::string wide;
  // Each turn adds an e and two combining marks of two bytes each, so 64 turns give 320 bytes and
  // 192 code points, yet 64 characters.
  for (int i = 0; i < 64; ++i) wide += "e\xCC\x81\xCC\x82";
  EXPECT_EQ(count_user_characters(wide, 64), 64u);
  // One character over the bound gives 65, the bound plus one, which is how too long differs from
  // exactly full.
  EXPECT_EQ(count_user_characters(wide + "x", 64), 65u);
  EXPECT_EQ(count_user_characters(std::string(1000, 'a'), 64), 65u);  // stops counting past the bound
}

TEST(ProtocolTest, ServiceNames) {
  EXPECT_TRUE(is_valid_service_name("tk-Ab_9-z"));
  EXPECT_TRUE(is_valid_service_name(std::string(8, 'a')));
  EXPECT_TRUE(is_valid_service_name(std::string(63, 'a')));
  // Lengths 7 and 64 lie one outside the accepted range of 8 to 63, whose ends are checked above.
  EXPECT_FALSE(is_valid_service_name(std::string(7, 'a')));
  EXPECT_FALSE(is_valid_service_name(std::string(64, 'a')));
  // The last three names are within the length range, so only the dot, the space and the non-ASCII
  // letter can get them refused.
  EXPECT_FALSE(is_valid_service_name("tk-abc.def"));
  EXPECT_FALSE(is_valid_service_name("tk-abc def"));
  EXPECT_FALSE(is_valid_service_name("tk-abcdé"));
}

TEST(ProtocolTest, StartTxtRules) {
  const Json valid{{"v", "1"}, {"r", "r"}, {"p", "p"}, {"m", std::string(128, 'm')}};
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(start_txt(valid));
  EXPECT_EQ(start_txt(valid)->at("m").size(), 128u);
  struct Case {
    const char* name;
    Json txt;
  };
  // In the row of 129 bytes with a two-byte character, p has 64 + 32 + 2 + 31 = 129 bytes but 128
  // characters, so the limit of 128 has to count bytes.
  std::vector<Case> cases = {
      {"not an object", Json::array()},
      {"three keys", Json{{"v", "1"}, {"r", "r"}, {"p", "p"}}},
      {"fifth key", Json{{"v", "1"}, {"r", "r"}, {"p", "p"}, {"m", "m"}, {"x", "x"}}},
      {"wrong key", Json{{"v", "1"}, {"r", "r"}, {"p", "p"}, {"n", "m"}}},
      {"empty value", Json{{"v", ""}, {"r", "r"}, {"p", "p"}, {"m", "m"}}},
      {"129 bytes", Json{{"v", "1"}, {"r", std::string(129, 'r')}, {"p", "p"}, {"m", "m"}}},
      {"129 bytes of two-byte characters",
       Json{{"v", "1"},
            {"r", "r"},
            {"p", std::string(64, 'a') + std::string(32, 'x') + "\xC3\xA9" + std::string(31, 'b')},
            {"m", "m"}}},
      {"not a text", Json{{"v", 1}, {"r", "r"}, {"p", "p"}, {"m", "m"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(start_txt(c.txt));
  }
}

TEST(ProtocolTest, NetworkCodesByMeaning) {
  using K = NetError::Kind;
  struct Case {
    NetError error;
    const char* code;
  };
  // A posix error without a name of its own falls back to its number; ECONNRESET is 104 on Linux,
  // so that row depends on the platform. A dns number keeps its sign, and K::other drops its
  // number.
  const std::vector<Case> cases = {
      {{K::posix, EPERM}, "EPERM"},
      {{K::posix, EACCES}, "EACCES"},
      {{K::posix, ENETDOWN}, "ENETDOWN"},
      {{K::posix, ENETUNREACH}, "ENETUNREACH"},
      {{K::posix, ETIMEDOUT}, "ETIMEDOUT"},
      {{K::posix, ECONNREFUSED}, "ECONNREFUSED"},
      {{K::posix, ECONNRESET}, "POSIX_104"},  // this machine's own number
      {{K::dns, -26}, "DNS_-26"},
      {{K::dns, 3}, "DNS_3"},
      {{K::other, 7}, "NETWORK_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(network_code(c.error), c.code);
  }
}

TEST(ProtocolTest, UuidTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid_text();
    // The size check must stop the test, because the checks below index up to position 23.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-');
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
    // Position 14 opens the third group and holds the UUID version, 4 for random ones.
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated id would leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tovra::nearby
