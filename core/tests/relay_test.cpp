/*
 * Checks the join request made from a decoded room code and the relay endpoints chosen for a
 * room's address. The join tests go through decode_room_code, so they cover the path from code
 * text to request. The endpoint tests read the built-in list at run time and depend on its length
 * of four, not on its values.
 */
#include "morvel/relay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "morvel/deployment.h"
#include "morvel/encoding.h"

namespace morvel {
namespace {

const std::string kPeer = "peer-0123456789abcdef";

// `version` sets only the prefix; the object's own "v" is written as given, so callers must pass
// matching values.
std::string code_of(const Json& object, int version) {
  return "HM" + std::to_string(version) + "-" + encode_base64url(as_bytes(compact(object)));
}

Json room_rules() {
  Json object = Json::object();
  object["v"] = 4;
  object["mode"] = "auto";
  object["retention"] = "room";
  object["expiresAt"] = 0;
  object["relayUrl"] = "wss://relay.example.invalid";
  object["secret"] = encode_base64url(Bytes(32, 7));
  return object;
}

TEST(RelayJoin, KeysInOrderWithTheRoomsDerivedValues) {
  auto invite = decode_room_code(code_of(room_rules(), 4), std::nullopt);
  ASSERT_TRUE(invite) << invite.error();
  const RelayJoin join = relay_join_request(*invite, kPeer);
  // Compares text instead of Json values, so a change in key order fails too.
  EXPECT_EQ(compact(join), R"({"type":"join","v":1,"roomId":")" + invite->relay_room_id + R"(","peerId":")" +
                               kPeer + R"(","token":")" + std::string(invite->relay_token.view()) +
                               R"(","expiresAt":0})");
}

TEST(RelayJoin, DateCodeRoomCarriesTheNextLocalMidnight) {
  const char* previous = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. After that the pointer serves
  // only as a null test, which tells an unset TZ from an empty one.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  auto invite = decode_room_code("HM1-20300115-" + encode_base64url(Bytes(32, 7)), std::nullopt);
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Restored before the first assertion: a failing ASSERT_TRUE returns at once and would leave
  // later tests on Tokyo time.
  tzset();
  ASSERT_TRUE(invite) << invite.error();
  // 2030-01-16T00:00+09:00
  EXPECT_EQ(relay_join_request(*invite, kPeer)["expiresAt"].get<std::uint64_t>(), 1'894'719'600'000u);
}

TEST(RelayEndpoints, ChoiceTable) {
  const std::vector<std::string>& built_in = relay_endpoints();
  ASSERT_EQ(built_in.size(), 4u);
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> expected;
  };
  // The exact text of a built-in address selects the whole list in its own order; an added slash
  // or an upper-case scheme makes it an ordinary address, returned alone and unchanged.
  const Case cases[] = {
      {"console entry host", built_in[0], built_in},
      {"second built-in", built_in[1], built_in},
      {"relay host", built_in[3], built_in},
      {"built-in with trailing slash", built_in[1] + "/", {built_in[1] + "/"}},
      {"built-in in upper case", "WSS" + built_in[2].substr(3), {"WSS" + built_in[2].substr(3)}},
      {"a room's own relay", "wss://own.example.invalid:8443", {"wss://own.example.invalid:8443"}},
      {"no relay", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_endpoints_for(c.url), c.expected);
  }
}

TEST(RelayEndpoints, BuiltInEndpointsAreSecureOrigins) {
  for (const std::string& endpoint : relay_endpoints()) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(check_relay_address(endpoint), RelayAddressCheck::origin);
    EXPECT_TRUE(endpoint.starts_with("wss://"));
    EXPECT_EQ(endpoint.find(':', 6), std::string::npos) << "no port";
  }
  EXPECT_TRUE(deployment_config().is_object());
  EXPECT_NE(compiled_deployment_text().find("relayEndpoints"), std::string_view::npos);
}

}  // namespace
}  // namespace morvel
