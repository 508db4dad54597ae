/*
 * Checks the key exchange that gives two room members matching message chains. start_key_exchange
 * yields a secret state and a signed message; each side passes its own state and the other's
 * message to accept_key_exchange, and one side's sending chain must equal the other's receiving
 * chain. The fixture holds two rooms so that a message can carry a MAC from the wrong one. Derived
 * keys are compared with an independent script, and other tests cover the message's shape, refused
 * messages and the id rules.
 */
#include "morvel/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "morvel/crypto.h"
#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "test_support.h"

namespace morvel {
namespace {

constexpr std::string_view kAlice = "alice-member-0001";
constexpr std::string_view kBob = "bob-member-000002";
// Carol signs with the same room key as the others but is not the peer Alice expects, so her
// well-signed message must still be refused.
constexpr std::string_view kCarol = "carol-member-0003";

// A version-3 room code (mode "lan", retention "room") with the given 32-byte secret.
std::string room_code(std::uint8_t fill) {
  Json rules = Json::object();
  rules["v"] = 3;
  rules["mode"] = "lan";
  rules["retention"] = "room";
  rules["expiresAt"] = 0;
  rules["relayUrl"] = "";
  rules["secret"] = encode_base64url(Bytes(32, fill));
  return "HM3-" + encode_base64url(as_bytes(compact(rules)));
}

RoomInvite decode(const std::string& code) {
  auto room = decode_room_code(code, std::nullopt);
  EXPECT_TRUE(room.has_value()) << room.error();
  return std::move(*room);
}

// Runs the independent oracle tools/oracle/session.py on one request.
Json oracle(std::string_view command, const Json& request) {
  return run_oracle_script("session.py", command, request);
}

// Text form, so that a key compares directly with the strings the oracle returns.
std::string key_text(const ChainState& chain) { return encode_base64url(view(chain.chain_key)); }

class KeyExchangeTest : public ::testing::Test {
 protected:
  // Must stay declared before room_, whose initialiser decodes it: members are initialised in
  // declaration order. The oracle is given this same text.
  std::string code_ = room_code(7);
  RoomInvite room_ = decode(code_);
  RoomInvite other_room_ = decode(room_code(8));

  // The state keeps this side's secret and is later moved into accept_key_exchange, while the
  // message goes to the peer. Use the two from one call together, since the message carries the
  // public key of that state's secret.
  KexStart start(std::string_view self, std::string_view peer) {
    auto started = start_key_exchange(self, peer, room_);
    EXPECT_TRUE(started.has_value()) << started.error();
    return std::move(*started);
  }

  // A message from `sender` whose MAC is valid for its `pub` text, whatever that text is.
  Json signed_message(std::string_view sender, std::string_view pub, const RoomInvite& room) const {
    // The MAC covers the room, the sender and the public key text, so changing one of them alone
    // breaks it. Taking both tag and key from `room` lets a caller sign for another room.
    std::string text = "kex|1|" + room.discovery_tag + "|" + std::string(sender) + "|" + std::string(pub);
    Json message = Json::object();
    message["t"] = "kex";
    message["v"] = 1;
    message["p"] = sender;
    message["pub"] = pub;
    message["m"] = encode_base64url(hmac_sha256(view(room.room_auth_key), as_bytes(text)));
    return message;
  }

  // The state is moved into accept_key_exchange, so each call makes a new one. Bob's message does
  // not depend on Alice's secret, which is why one message can serve many calls.
  Result<SessionKeys> accept_as_alice(const Json& message) {
    auto state = new_kex_state(kAlice, kBob);
    EXPECT_TRUE(state.has_value());
    return accept_key_exchange(std::move(*state), room_, message);
  }

  // What the oracle derives for one side from its secret and the other side's message.
  Json oracle_keys(std::string_view self, std::string_view peer, const SecretBytes& secret,
                   const Json& message) {
    Json request = Json::object();
    request["code"] = code_;
    request["self"] = self;
    request["peer"] = peer;
    request["secret"] = encode_base64url(view(secret));
    request["message"] = message;
    return oracle("kex-accept", request);
  }
};

TEST_F(KeyExchangeTest, BothSidesAgreeWhicheverMessageArrivesFirst) {
  // The two messages cross, each made before the other is accepted, so the keys must not depend on
  // who finishes first.
  for (bool alice_first : {true, false}) {
    SCOPED_TRACE(alice_first ? "Alice accepts first" : "Bob accepts first");
    KexStart alice = start(kAlice, kBob);
    KexStart bob = start(kBob, kAlice);
    // Copied before the states are moved away, as the oracle needs the same secrets afterwards.
    SecretBytes alice_secret = alice.state.secret;
    SecretBytes bob_secret = bob.state.secret;
    Result<SessionKeys> alice_keys, bob_keys;
    if (alice_first) {
      alice_keys = accept_key_exchange(std::move(alice.state), room_, bob.message);
      bob_keys = accept_key_exchange(std::move(bob.state), room_, alice.message);
    } else {
      bob_keys = accept_key_exchange(std::move(bob.state), room_, alice.message);
      alice_keys = accept_key_exchange(std::move(alice.state), room_, bob.message);
    }
    ASSERT_TRUE(alice_keys.has_value()) << alice_keys.error();
    ASSERT_TRUE(bob_keys.has_value()) << bob_keys.error();
    EXPECT_EQ(key_text(alice_keys->sending), key_text(bob_keys->receiving));
    EXPECT_EQ(key_text(alice_keys->receiving), key_text(bob_keys->sending));
    // Both counters start at 0, so with one shared key the two senders would use the same key and
    // counter.
    EXPECT_NE(key_text(alice_keys->sending), key_text(alice_keys->receiving));
    EXPECT_EQ(alice_keys->sending.counter, 0u);
    EXPECT_EQ(alice_keys->receiving.counter, 0u);
    EXPECT_EQ(alice_keys->sending.local_id, kAlice);
    EXPECT_EQ(alice_keys->sending.remote_id, kBob);

    // The independent derivation from the same secrets and messages.
    Json alice_oracle = oracle_keys(kAlice, kBob, alice_secret, bob.message);
    Json bob_oracle = oracle_keys(kBob, kAlice, bob_secret, alice.message);
    EXPECT_EQ(alice_oracle["ok"]["send"], key_text(alice_keys->sending));
    EXPECT_EQ(alice_oracle["ok"]["receive"], key_text(alice_keys->receiving));
    EXPECT_EQ(bob_oracle["ok"]["send"], key_text(bob_keys->sending));
    EXPECT_EQ(bob_oracle["ok"]["receive"], key_text(bob_keys->receiving));
  }
}

TEST(DeriveSessionKeys, LowerIdSendsWithTheFirstHalf) {
  const Bytes shared(32, 0x11);
  const Bytes auth(32, 0x22);
  struct Case {
    const char* name;
    std::string lower;
    std::string higher;
  };
  // Ids are ordered by their bytes: "abc" comes before "abcd" as its prefix, and "Zed" before
  // "abc" because 'Z' is 0x5a and 'a' is 0x61.
  const Case cases[] = {
      {"letters", std::string(kAlice), std::string(kBob)},
      {"a prefix is lower", "abc", "abcd"},
      {"upper case before lower case", "Zed", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The info text names the lower id first whichever side computes it, as in "session|abc|abcd",
    // so both sides expand the same 64 bytes.
    std::string info = "session|" + c.lower + "|" + c.higher;
    SecretBytes both = hkdf_sha256(shared, auth, as_bytes(info), 64);
    // Bytes 0 to 31 are the key of one direction, bytes 32 to 63 that of the other.
    std::string lower_sends = encode_base64url(view(both).first(32));
    std::string higher_sends = encode_base64url(view(both).subspan(32));
    EXPECT_EQ(key_text(derive_session_keys(shared, auth, c.lower, c.higher)), higher_sends);
    EXPECT_EQ(key_text(derive_session_keys(shared, auth, c.higher, c.lower)), lower_sends);
  }
}

TEST_F(KeyExchangeTest, MessageShape) {
  KexStart alice = start(kAlice, kBob);
  const Json& message = alice.message;
  // Comparing vectors makes the order of the keys count, not just their presence.
  EXPECT_EQ(json_object_keys(message), (std::vector<std::string>{"t", "v", "p", "pub", "m"}));
  EXPECT_EQ(message["t"], "kex");
  EXPECT_TRUE(json_equal(message["v"], Json(1)));
  EXPECT_EQ(message["p"], kAlice);
  std::string pub = message["pub"];
  // A 12-byte DER prefix and the 32-byte key make 44 bytes: 14 groups of three and two bytes over,
  // so 14 * 4 + 3 = 59 characters without padding. The 32-byte MAC below gives 10 * 4 + 3 = 43 in
  // the same way.
  ASSERT_EQ(pub.size(), 59u);
  auto raw = decode_public_key_der(pub, kX25519PublicDerPrefix);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, *x25519_public_from_secret(view(alice.state.secret)));
  EXPECT_EQ(message["m"].get<std::string>().size(), 43u);
  // A fresh secret each time.
  EXPECT_NE(start(kAlice, kBob).message["pub"], message["pub"]);
}

TEST_F(KeyExchangeTest, Refusals) {
  KexStart bob = start(kBob, kAlice);
  // The base of most cases. The last line of the test accepts it unchanged, which shows that the
  // refusals come from the alterations.
  const Json good = bob.message;
  const std::string good_pub = good["pub"];
  // Leaves the MAC as it was; a case that has to get past the MAC check with another `pub` uses
  // signed_message instead.
  auto changed = [&](std::string_view key, Json value) {
    Json message = good;
    message[std::string(key)] = std::move(value);
    return message;
  };
  auto without = [&](std::string_view key) {
    Json message = good;
    message.erase(std::string(key));
    return message;
  };
  const std::string ed25519_pub = encode_der_key(kEd25519PublicDerPrefix, Bytes(32, 0x42));
  const std::string zero_pub = encode_der_key(kX25519PublicDerPrefix, Bytes(32, 0));
  const std::string other_pub = start(kCarol, kAlice).message["pub"];
  // 32 bytes leave two unused bits in the last character; flipping its lowest bit sets one.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bad_bits_mac = good["m"];
  // For example 'A' (0) becomes 'B' (1) and 'Q' (16) becomes 'R' (17). The bits that carry data
  // stay the same, so only a decoder that insists on zero unused bits refuses the text.
  bad_bits_mac.back() = kAlphabet[kAlphabet.find(bad_bits_mac.back()) ^ 1];
  struct Case {
    const char* name;
    Json message;
    std::string_view error;
  };
  // The expected error tells which check refused the message. The 31-byte MAC is well-formed
  // base64url, so it fails as a wrong MAC, while padding or stray bits fail as bad encoding. The
  // Ed25519 key is correctly signed and has the right length, so the refusal has to come from its
  // key type.
  const Case cases[] = {
      {"a third member's message with a valid MAC", start(kCarol, kAlice).message, kKexIdentityInvalid},
      {"pub changed after the MAC", changed("pub", other_pub), kKexAuthFailed},
      {"made with another room's key", signed_message(kBob, good_pub, other_room_), kKexAuthFailed},
      {"v 1.0", changed("v", 1.0), kKexIdentityInvalid},
      {"v \"1\"", changed("v", "1"), kKexIdentityInvalid},
      {"v true", changed("v", true), kKexIdentityInvalid},
      {"t \"KEX\"", changed("t", "KEX"), kKexIdentityInvalid},
      {"p missing", without("p"), kKexIdentityInvalid},
      {"not an object", Json::array({good}), kKexIdentityInvalid},
      {"an Ed25519 public key with a valid MAC", signed_message(kBob, ed25519_pub, room_),
       kKexPublicKeyInvalid},
      {"the all-zero point with a valid MAC", signed_message(kBob, zero_pub, room_), kKexPublicKeyInvalid},
      {"pub not base64url with a valid MAC", signed_message(kBob, "not base64url!", room_), kEncodingInvalid},
      {"pub missing", without("pub"), kKexPublicKeyInvalid},
      {"pub not a text", changed("pub", 5), kKexPublicKeyInvalid},
      {"m missing", without("m"), kKexAuthInvalid},
      {"m not a text", changed("m", nullptr), kKexAuthInvalid},
      {"m padded", changed("m", good["m"].get<std::string>() + "="), kEncodingInvalid},
      {"m of 31 bytes", changed("m", encode_base64url(Bytes(31, 0))), kKexAuthFailed},
      {"m with unused bits set", changed("m", bad_bits_mac), kEncodingInvalid},
      {"m made over the receiver's own id", changed("m", signed_message(kAlice, good_pub, room_)["m"]),
       kKexAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = accept_as_alice(c.message);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(error_of(keys), c.error);
  }
  EXPECT_TRUE(accept_as_alice(good).has_value());
}

TEST(NewKexState, IdRules) {
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  struct Case {
    const char* name;
    std::string local;
    std::string remote;
    bool accepted;
  };
  // 128 characters is the longest accepted id, and 129 fails in either position. The last case is
  // a letter of two UTF-8 bytes, both outside ASCII.
  const Case cases[] = {
      {"ordinary ids", std::string(kAlice), std::string(kBob), true},
      {"one-character ids", "a", "b", true},
      {"128 characters", id128, "b", true},
      {"129 characters", id129, "b", false},
      {"129-character remote id", "b", id129, false},
      {"equal ids", std::string(kAlice), std::string(kAlice), false},
      {"empty local id", "", std::string(kBob), false},
      {"empty remote id", std::string(kAlice), "", false},
      {"a full stop", "alice.member", std::string(kBob), false},
      {"a non-ASCII letter", "\xc3\xa5lice", std::string(kBob), false},
  };
  const RoomInvite room = decode(room_code(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = new_kex_state(c.local, c.remote);
    // Both entry points must apply the same id rules, since a state can also be made without
    // starting an exchange.
    auto started = start_key_exchange(c.local, c.remote, room);
    ASSERT_EQ(state.has_value(), c.accepted);
    ASSERT_EQ(started.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(state->secret.size(), 32u);
      EXPECT_EQ(state->local_id, c.local);
      EXPECT_EQ(state->remote_id, c.remote);
    } else {
      EXPECT_EQ(error_of(state), kKexMemberIdInvalid);
      EXPECT_EQ(error_of(started), kKexMemberIdInvalid);
    }
  }
}

TEST_F(KeyExchangeTest, TestingOnAFreshStateLeavesThePendingStateUsable) {
  KexStart alice = start(kAlice, kBob);
  KexStart bob = start(kBob, kAlice);
  const SecretBytes pending_secret = alice.state.secret;

  auto fresh = new_kex_state(kAlice, kBob);
  ASSERT_TRUE(fresh.has_value());
  // Bob's message can be tried on a throwaway state because the checks need only the ids and the
  // room. The keys from this trial are dropped: they come from a secret whose public key Bob never
  // received.
  ASSERT_TRUE(accept_key_exchange(std::move(*fresh), room_, bob.message).has_value());
  EXPECT_EQ(alice.state.secret, pending_secret);

  auto keys = accept_key_exchange(std::move(alice.state), room_, bob.message);
  // Bob accepts Alice's original message, so the chains match only if her pending state still held
  // the secret behind it.
  auto bob_keys = accept_key_exchange(std::move(bob.state), room_, alice.message);
  ASSERT_TRUE(keys.has_value());
  ASSERT_TRUE(bob_keys.has_value());
  EXPECT_EQ(key_text(keys->sending), key_text(bob_keys->receiving));
  EXPECT_EQ(key_text(keys->receiving), key_text(bob_keys->sending));
}

}  // namespace
}  // namespace morvel
