/*
 * Checks the messages two devices exchange to prove they belong to the same room: the hello that
 * opens a link, the keep-alive offer inside it, and the keep-alives sent later. Messages are built
 * as one member and parsed as the other, then altered a field at a time to pin down which error
 * each change gives. Parsing a hello and accepting its keep-alive offer are separate steps, so a
 * bad offer does not cost the link. The last test covers the code comparison on its own.
 */
#include "routes/local_hello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "room_codes.h"
#include "test_support.h"

namespace morvel {
namespace {

constexpr std::string_view kOwn = "own-member-0001";
constexpr std::string_view kPeer = "peer-member-0002";
constexpr std::string_view kNonce = "AAAAAAAAAAAAAAAAAAAAAA";  // 22 characters, as drawn

RoomInvite invite_of(std::uint8_t seed) {
  return decode_room_code(fakes::lasting_room_code(seed), std::nullopt).value();
}

// room_ must be declared before hello_, which is built from it. As the fixture is rebuilt for each
// test, hello_ carries a newly drawn nonce each time.
class LocalHelloTest : public ::testing::Test {
 protected:
  RoomInvite room_ = invite_of(1);
  RoomInvite other_room_ = invite_of(2);
  Json hello_ = build_local_hello(room_, kPeer);
};

TEST_F(LocalHelloTest, FreshHelloHasItsKeysInOrderAndIsAccepted) {
  // The order matters as well as the set: the vectors are compared element by element.
  EXPECT_EQ(json_object_keys(hello_),
            (std::vector<std::string>{"type", "v", "r", "p", "n", "m", "keepAlive", "keepAliveMac"}));
  EXPECT_EQ(hello_["n"].get<std::string>().size(), 22u);
  EXPECT_NE(build_local_hello(room_, kPeer)["n"], hello_["n"]);
  // With no expected member, as when the link was opened by the other side, the sender is taken
  // from the hello and returned. Naming the expected member, as below, also requires that it
  // match.
  auto sender = parse_local_hello(room_, kOwn, std::nullopt, hello_);
  ASSERT_TRUE(sender);
  EXPECT_EQ(*sender, kPeer);
  auto expected = parse_local_hello(room_, kOwn, kPeer, hello_);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(check_keepalive_cap(room_, kPeer, hello_));
}

TEST_F(LocalHelloTest, RefusalsInOrder) {
  const std::string mac = hello_["m"].get<std::string>();
  // The code is 32 bytes, or 43 base64url characters. Dropping or adding a byte and encoding again
  // gives well-formed text of the wrong length, which tests the length rule apart from the
  // decoding.
  const Bytes tag = decode_base64url_strict(mac).value();
  Bytes short_tag(tag.begin(), tag.end() - 1);
  Bytes long_tag = tag;
  long_tag.push_back(0);
  // Wrong in two ways at once; the error it gets shows which check runs first.
  Json both_bad = with(with(hello_, "p", kOwn), "n", "short");
  struct Case {
    const char* name;
    Json hello;
    std::optional<std::string_view> expected;
    std::string_view error;
  };
  // The cases follow the order of the checks: the member id, then the form of the nonce, then
  // everything that gives the authentication error. A device's own id is refused even with a valid
  // code, which stops it from linking to itself. The version must be the integer 2, so 2.0 is
  // refused although it is numerically equal. In the last case the nonce is well formed, so just
  // the code, made for a different nonce, can give it away.
  const std::vector<Case> cases{
      {"not an object", Json::array({1, 2}), std::nullopt, kLocalMemberInvalid},
      {"no p", without(hello_, "p"), std::nullopt, kLocalMemberInvalid},
      {"p a number", with(hello_, "p", 12345678), std::nullopt, kLocalMemberInvalid},
      {"p of 7 bytes", with(hello_, "p", "abcdefg"), std::nullopt, kLocalMemberInvalid},
      {"p of 65 bytes", with(hello_, "p", std::string(65, 'a')), std::nullopt, kLocalMemberInvalid},
      {"p with a dot", with(hello_, "p", "peer.member.02"), std::nullopt, kLocalMemberInvalid},
      {"own id, code valid", build_local_hello(room_, kOwn), std::nullopt, kLocalMemberInvalid},
      {"own id before the nonce", both_bad, std::nullopt, kLocalMemberInvalid},
      {"15-character nonce", with(hello_, "n", "AAAAAAAAAAAAAAA"), std::nullopt, kLocalHandshakeInvalid},
      {"65-character nonce", with(hello_, "n", std::string(65, 'A')), std::nullopt, kLocalHandshakeInvalid},
      {"nonce with =", with(hello_, "n", "AAAAAAAAAAAAAAAAAAAAA="), std::nullopt, kLocalHandshakeInvalid},
      {"no nonce", without(hello_, "n"), std::nullopt, kLocalHandshakeInvalid},
      {"type welcome", with(hello_, "type", "welcome"), std::nullopt, kLocalHandshakeAuthFailed},
      {"v 2.0", with(hello_, "v", 2.0), std::nullopt, kLocalHandshakeAuthFailed},
      {"v \"2\"", with(hello_, "v", "2"), std::nullopt, kLocalHandshakeAuthFailed},
      {"v 1", with(hello_, "v", 1), std::nullopt, kLocalHandshakeAuthFailed},
      {"another room's tag", with(hello_, "r", other_room_.discovery_tag), std::nullopt,
       kLocalHandshakeAuthFailed},
      {"another room's key", build_local_hello(other_room_, kPeer), std::nullopt, kLocalHandshakeAuthFailed},
      {"unexpected member", hello_, "third-member-03", kLocalHandshakeAuthFailed},
      {"padded m", with(hello_, "m", mac + "="), std::nullopt, kLocalHandshakeAuthFailed},
      {"31-byte m", with(hello_, "m", encode_base64url(short_tag)), std::nullopt, kLocalHandshakeAuthFailed},
      {"33-byte m", with(hello_, "m", encode_base64url(long_tag)), std::nullopt, kLocalHandshakeAuthFailed},
      {"m not text", with(hello_, "m", 1), std::nullopt, kLocalHandshakeAuthFailed},
      {"m of another nonce", with(hello_, "n", std::string(kNonce)), std::nullopt, kLocalHandshakeAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_local_hello(room_, kOwn, c.expected, c.hello);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST_F(LocalHelloTest, AFailedOfferLeavesAHelloWithoutKeepAlive) {
  const Json other_nonce = build_local_hello_with_nonce(room_, kPeer, kNonce);
  // All of these still parse as hellos, although their main code was made before the change, so
  // that code does not cover the keep-alive fields. They have their own code, tied to the nonce:
  // one taken from a hello with another nonce fails, and so does the hello's main code put in its
  // place.
  for (const Json& hello :
       {with(hello_, "keepAlive", 2), with(hello_, "keepAlive", 1.0), without(hello_, "keepAlive"),
        with(hello_, "keepAliveMac", other_nonce["keepAliveMac"]),
        with(hello_, "keepAliveMac", hello_["m"])}) {
    SCOPED_TRACE(compact(hello));
    ASSERT_TRUE(parse_local_hello(room_, kOwn, std::nullopt, hello));
    EXPECT_FALSE(check_keepalive_cap(room_, kPeer, hello));
  }
}

TEST_F(LocalHelloTest, KeepAliveChecks) {
  const Json keepalive = build_keepalive(room_, kPeer);
  EXPECT_EQ(json_object_keys(keepalive), (std::vector<std::string>{"type", "v", "p", "n", "m"}));
  EXPECT_TRUE(parse_keepalive(room_, kPeer, keepalive));
  struct Case {
    const char* name;
    Json value;
  };
  // The first entry is a valid keep-alive, but from a member other than the one this link belongs
  // to. The short nonce is built in rather than patched in afterwards, so its code matches and the
  // nonce rule itself has to refuse it. Values of another shape, null included, must give a
  // refusal and not an exception.
  const std::vector<Case> refused{
      {"a third member's", build_keepalive(room_, "third-member-03")},
      {"another room's key", build_keepalive(other_room_, kPeer)},
      {"v 1.0", with(keepalive, "v", 1.0)},
      {"type hello", with(keepalive, "type", "hello")},
      {"15-character nonce", build_keepalive_with_nonce(room_, kPeer, "AAAAAAAAAAAAAAA")},
      {"padded m", with(keepalive, "m", keepalive["m"].get<std::string>() + "=")},
      {"the peer's hello", hello_},
      {"an app message", Json::object({{"type", "app"}, {"packet", nullptr}})},
      {"null", nullptr},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_keepalive(room_, kPeer, c.value));
  }
}

TEST_F(LocalHelloTest, AHelloCodeNeverVerifiesAsAKeepAlive) {
  // Sharing room, member and nonce leaves the kind of message as the difference between the codes.
  // Without that separation, a code seen in a hello could be replayed as a keep-alive.
  const Json hello = build_local_hello_with_nonce(room_, kPeer, kNonce);
  const Json keepalive = build_keepalive_with_nonce(room_, kPeer, kNonce);
  EXPECT_NE(hello["m"], keepalive["m"]);
  EXPECT_NE(hello["keepAliveMac"], keepalive["m"]);
  EXPECT_FALSE(parse_keepalive(room_, kPeer, with(keepalive, "m", hello["m"])));
  EXPECT_FALSE(parse_keepalive(room_, kPeer, with(keepalive, "m", hello["keepAliveMac"])));
  // The untouched message still passes, so the two refusals above come from the swapped code
  // alone.
  EXPECT_TRUE(parse_keepalive(room_, kPeer, keepalive));
}

TEST(VerifyLinkMac, AcceptsOnlyTheExactStrictCode) {
  const Bytes key(32, 7);
  const std::string code = hmac_sha256_text(key, as_bytes(std::string_view("text")));
  EXPECT_TRUE(verify_link_mac(key, "text", code));
  EXPECT_FALSE(verify_link_mac(key, "texT", code));
  EXPECT_FALSE(verify_link_mac(Bytes(32, 8), "text", code));
  // The code is taken as JSON straight from a message, so a value that is not text has to be
  // refused without throwing.
  EXPECT_FALSE(verify_link_mac(key, "text", Json(nullptr)));
  EXPECT_FALSE(verify_link_mac(key, "text", code + "="));
  // The last character carries two unused bits; setting one is a different, non-canonical text.
  std::string loose = code;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 43 characters hold 258 bits for a 256-bit code, so the last character's index is a multiple of
  // 4. Setting its lowest bit turns, say, index 8 ('I') into 9 ('J'). A lenient decoder would get
  // the same 32 bytes from both, so this passes only if decoding is strict.
  loose.back() = alphabet[alphabet.find(loose.back()) | 1];
  ASSERT_NE(loose, code);
  EXPECT_FALSE(verify_link_mac(key, "text", loose));
}

}  // namespace
}  // namespace morvel
