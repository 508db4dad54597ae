/*
 * Checks sealed offline messages from end to end: key storage, public capabilities, the signed
 * text of an envelope, sealing, opening and the refusal each bad input must give. Most envelope
 * tests seal from one member to another, change one thing in the result or in the arguments, and
 * compare the error text, which shows which check stopped it. Where a change would otherwise stop
 * at the signature, the envelope is signed again so that a later check is reached. A separate
 * Python implementation then seals for this code and opens what this code sealed, so a mistake
 * shared by both C++ directions still shows. Time is passed in as an argument, which keeps the
 * expiry cases exact.
 */
#include "morvel/offline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "morvel/der.h"
#include "morvel/encoding.h"
#include "test_support.h"

namespace morvel {
namespace {

constexpr std::string_view kRoom = "Rm7c2QvKx0aZ9pLm3NtY8wEb";
// Same length and alphabet as kRoom, differing only in the first two characters, so a refusal
// comes from the room not matching and not from its format.
constexpr std::string_view kOtherRoom = "Zz7c2QvKx0aZ9pLm3NtY8wEb";
constexpr std::string_view kAliceId = "alice-member-0001";
constexpr std::string_view kBobId = "bob-member-000002";
constexpr std::string_view kCarolId = "carol-member-0003";
// A fixed clock in milliseconds, handed to seal and open, so results do not depend on when the
// tests run.
constexpr std::int64_t kNow = 1'760'000'000'000;
// Seven days in milliseconds: 7 * 24 * 3,600 * 1,000 = 604,800,000. The tests expect this as the
// longest life of an envelope.
constexpr std::int64_t kWeek = 604'800'000;

// One party with fresh random keys and the capability made from them. The capability's initializer
// reads keys, and members are initialized in declaration order, so keys has to stay first.
struct Member {
  OfflineKeys keys = generate_offline_keys();
  Json capability = offline_capability(keys);
};

// Mixes non-ASCII text, escaped quotes, a tab and a control character, so a round trip also
// exercises JSON escaping.
Json message_payload() {
  return Json::parse(
      R"({"t":"message","messageId":"m-0123456789abcdef","text":"你好 \"q\" / \t\u0001 end"})");
}

// A payload whose compact JSON is exactly `size` bytes.
Json payload_of_size(std::size_t size) {
  // The right side of the assignment runs first, so compact() measures {"t":"x"}, 9 bytes, before
  // pad exists. For size 90,000 the fill is 90,000 - 9 - 9 = 89,982 letters. The size must be at
  // least 18, or the unsigned subtraction wraps.
  Json payload = Json::object();
  payload["t"] = "x";
  payload["pad"] = std::string(size - compact(payload).size() - 9, 'a');  // 9 = ,"pad":""
  return payload;
}

// Changes the first character and stays inside the base64url alphabet. That character carries six
// full data bits, so the text still decodes at the same length and only its value differs. The
// text must not be empty.
std::string bump_first(std::string text) {
  text[0] = text[0] == 'B' ? 'C' : 'B';
  return text;
}

// Runs the independent oracle tools/oracle/offline.py with one request.
Json oracle(std::string_view command, const Json& request) {
  return run_oracle_script("offline.py", command, request);
}

// Alice seals to Bob, and Carol is the outsider. GoogleTest builds a new fixture for each test, so
// keys and envelope_ are fresh and a test may change its copy freely.
class OfflineEnvelopeTest : public ::testing::Test {
 protected:
  // A room_expires of 0 stands for a room without an expiry, and the envelope then gets the full
  // week.
  Result<Json> seal(const Json& payload, std::int64_t room_expires = 0, std::int64_t now = kNow) {
    return seal_offline_envelope(alice_.keys, bob_.capability, kRoom, kAliceId, kBobId, payload, room_expires,
                                 now);
  }
  // Opens as Bob with the room, ids and sender that envelope_ was sealed for, so a refusal comes
  // from the envelope or the clock and not from the arguments.
  Result<Json> open(const Json& envelope, std::int64_t now = kNow) {
    return open_offline_envelope(bob_.keys, envelope, kRoom, kAliceId, kBobId, alice_.capability, now);
  }
  // The envelope re-signed by Alice after a change, so that only the changed check can refuse it.
  Json resigned(Json envelope) {
    // The signature is not part of the signing text, so the old one can still be in the envelope
    // while the new one is computed.
    envelope["signature"] = sign_text(alice_.keys, offline_envelope_signing_text(envelope));
    return envelope;
  }

  Member alice_, bob_, carol_;
  // Must follow alice_ and bob_, because its initializer seals with Alice's keys for Bob's
  // capability and members are initialized in declaration order.
  Json envelope_ = *seal(message_payload());
};

// Decoding has two layers with different errors. Text that is not strict base64url gives the
// encoding error, while text that decodes but does not have the expected prefix and length gives
// the key error.
TEST(DerKeys, DecodePublicKeyTable) {
  PublicKey key{};
  key.fill(7);
  const std::string ed = encode_der_key(kEd25519PublicDerPrefix, key);
  const std::string x = encode_der_key(kX25519PublicDerPrefix, key);
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The 44 DER bytes fill 58 characters and 4 bits of the 59th, leaving 2 bits unused. A final B
  // has the value 1, which sets one of those unused bits, so the strict decoder refuses it. This
  // keeps one key from having several spellings.
  const Case cases[] = {
      {"Ed25519 key", ed, nullptr},
      {"X25519 key for an Ed25519 prefix", x, "离线公钥无效"},
      {"private form", encode_der_key(kEd25519PrivateDerPrefix, key), "离线公钥无效"},
      {"one byte short",
       encode_base64url(Bytes(kEd25519PublicDerPrefix.begin(), kEd25519PublicDerPrefix.end())),
       "离线公钥无效"},
      {"padded", ed + "=", "编码无效"},
      {"non-zero unused bits", ed.substr(0, 58) + "B", "编码无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_public_key_der(c.text, kEd25519PublicDerPrefix);
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, key);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(error_of(decoded), c.error);
    }
  }
  // The public form is a 12-byte prefix plus a 32-byte key, 44 bytes or 59 unpadded characters.
  // The private form has a 16-byte prefix, so 48 bytes or 64 characters.
  EXPECT_EQ(ed.size(), 59u);
  EXPECT_EQ(encode_der_key(kX25519PrivateDerPrefix, key).size(), 64u);
}

TEST(OfflineKeys, ExportImportKeepsCapabilityAndSignatures) {
  Member member;
  Json stored = export_offline_keys(member.keys);
  // The stored form holds just these two texts, in this order, so import has to rebuild the public
  // halves from them for the capability comparison below to hold.
  EXPECT_EQ(json_object_keys(stored), (std::vector<std::string>{"signing", "encryption"}));
  auto imported = import_offline_keys(stored);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_TRUE(json_equal(offline_capability(*imported), member.capability));
  EXPECT_EQ(sign_text(*imported, "text"), sign_text(member.keys, "text"));
  EXPECT_TRUE(parse_offline_capability(member.capability));
}

TEST(OfflineKeys, DerEncodingsEqualTheOracleSerialisation) {
  Member member;
  Json stored = export_offline_keys(member.keys);
  Json request = Json::object();
  request["stored"] = stored;
  // Only the stored keys are sent. The oracle answers with its own serialisation and its own
  // capability, so both DER forms and the derived public values are compared with an independent
  // result.
  Json answer = oracle("check-keys", request);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(json_equal(answer["ok"]["stored"], stored));
  EXPECT_TRUE(json_equal(answer["ok"]["capability"], member.capability));
}

TEST(OfflineKeys, ImportRefusals) {
  Member member;
  const Json stored = export_offline_keys(member.keys);
  const std::string ed_public = member.capability["signing"];
  struct Case {
    const char* name;
    Json signing;
    Json encryption;
    const char* error;
  };
  // Each row puts a wrong kind of value in one slot or both. Swapped keys are refused because the
  // DER prefix names the algorithm, even though both hold 32 key bytes. Padding fails earlier, in
  // the text decoder, and so has a different error.
  const Case cases[] = {
      {"signing holds the public key", ed_public, stored["encryption"], "本机离线密钥无效"},
      {"signing not a text", 1, stored["encryption"], "本机离线密钥无效"},
      {"encryption missing", stored["signing"], nullptr, "本机离线密钥无效"},
      {"kinds swapped", stored["encryption"], stored["signing"], "本机离线密钥无效"},
      {"signing padded", std::string(stored["signing"]) + "=", stored["encryption"], "编码无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = Json::object();
    value["signing"] = c.signing;
    // A null in the table means the key is left out of the object, not stored as a null value.
    if (!c.encryption.is_null()) value["encryption"] = c.encryption;
    auto imported = import_offline_keys(value);
    ASSERT_FALSE(imported);
    EXPECT_EQ(error_of(imported), c.error);
  }
}

TEST(OfflineCapability, ParseRefusals) {
  Member member, other;
  const Json& good = member.capability;
  auto changed = [&](std::string_view key, Json value) {
    Json copy = good;
    copy[std::string(key)] = std::move(value);
    return copy;
  };
  const std::string signing = good["signing"];
  struct Case {
    const char* name;
    Json capability;
    const char* error;
  };
  // The version must be the integer 1: the text "1" and the float 1.0 are both refused. The last
  // two rows fail alike because the address is derived from the signing key, so changing either
  // one breaks the match.
  const Case cases[] = {
      {"extra keys ignored", changed("name", "x"), nullptr},
      {"version 2", changed("v", 2), "离线能力版本无效"},
      {"version text", changed("v", "1"), "离线能力版本无效"},
      {"version float", changed("v", 1.0), "离线能力版本无效"},
      {"not an object", Json::array({1}), "离线能力版本无效"},
      {"signing not a text", changed("signing", 5), "离线身份无效"},
      {"signing is an X25519 key", changed("signing", good["encryption"]), "离线公钥无效"},
      {"signing padded", changed("signing", signing + "="), "编码无效"},
      {"encryption not a text", changed("encryption", nullptr), "离线密钥无效"},
      {"address changed", changed("address", bump_first(good["address"])), "离线地址无效"},
      {"signing of another identity", changed("signing", other.capability["signing"]), "离线地址无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_offline_capability(c.capability);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(error_of(parsed), c.error);
    }
  }
}

TEST(OfflineKeys, SignTextIsDeterministicAndVerifies) {
  Member member;
  // Ed25519 derives its nonce from the key and the message, so signing twice gives the same text.
  // 64 signature bytes make 86 unpadded characters.
  std::string first = sign_text(member.keys, "房间|put|1");
  EXPECT_EQ(first, sign_text(member.keys, "房间|put|1"));
  EXPECT_EQ(first.size(), 86u);
  EXPECT_TRUE(
      ed25519_verify(member.keys.signing_public, as_bytes("房间|put|1"), *decode_base64url_strict(first)));
}

// The derived texts equal the compact writer's text of the value arrays, whatever the values hold.
TEST(OfflineEnvelopeTexts, EqualTheCompactTextOfTheValues) {
  // The values are of deliberately wrong kinds, and to, senderKey, ephemeral and tag are absent.
  // The text functions do not validate: they write whatever is there, and null for a missing key.
  Json envelope = Json::object();
  envelope["v"] = 1;
  envelope["id"] = "quote\" backslash\\ tab\t nul-free \u0001 del\u007f";
  envelope["room"] = "房间-ü";
  envelope["from"] = Json::array({1, "x", nullptr});
  envelope["toBox"] = Json{{"a", "/"}};
  envelope["createdAt"] = -5;
  envelope["expiresAt"] = 1.5;
  envelope["ct"] = std::string(6000, 'A') + "-_";
  envelope["iv"] = "";
  // The signed order is this list and not the order of keys in the object. Changing it on one side
  // would make signatures stop matching.
  const std::vector<std::string_view> header = {"v",     "id",        "room",      "from",      "to",
                                                "toBox", "senderKey", "ephemeral", "createdAt", "expiresAt"};
  Json values = Json::array();
  for (std::string_view key : header)
    values.push_back(envelope.contains(key) ? envelope[key] : Json(nullptr));
  EXPECT_EQ(offline_envelope_fields_text(envelope), compact(values));
  // Extends the same array, so the signing text is the ten header values followed by iv, ct and
  // tag. The envelope above stores ct before iv, which must not affect the result.
  for (std::string_view key : {"iv", "ct", "tag"}) {
    values.push_back(envelope.contains(key) ? envelope[key] : Json(nullptr));
  }
  // The NUL is added as a single char, because a NUL inside the literal would end the string
  // there. It separates the fixed label from the JSON.
  EXPECT_EQ(offline_envelope_signing_text(envelope),
            std::string("Morvel-offline-envelope-v1") + '\0' + compact(values));
}

// Keys put together by hand, without the loaded key objects, sign the same and seal and open alike.
TEST_F(OfflineEnvelopeTest, KeysWithoutLoadedKeyObjectsWorkAlike) {
  // Copies only the four raw key fields, leaving the rest of OfflineKeys at its defaults.
  auto bare = [](const OfflineKeys& keys) {
    OfflineKeys copy;
    copy.signing_seed = keys.signing_seed;
    copy.signing_public = keys.signing_public;
    copy.encryption_secret = keys.encryption_secret;
    copy.encryption_public = keys.encryption_public;
    return copy;
  };
  const OfflineKeys alice = bare(alice_.keys);
  const OfflineKeys bob = bare(bob_.keys);
  EXPECT_EQ(sign_text(alice, "text"), sign_text(alice_.keys, "text"));
  Result<Json> sealed =
      seal_offline_envelope(alice, bob_.capability, kRoom, kAliceId, kBobId, message_payload(), 0, kNow);
  ASSERT_TRUE(sealed) << sealed.error();
  // One envelope sealed with bare keys is opened by both forms of Bob's keys. The last open below
  // covers the reverse, sealed with loaded keys and opened with bare ones.
  for (const OfflineKeys* own : std::initializer_list<const OfflineKeys*>{&bob, &bob_.keys}) {
    Result<Json> opened =
        open_offline_envelope(*own, *sealed, kRoom, kAliceId, kBobId, alice_.capability, kNow);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(json_equal(*opened, message_payload()));
  }
  Result<Json> opened =
      open_offline_envelope(bob, envelope_, kRoom, kAliceId, kBobId, alice_.capability, kNow);
  ASSERT_TRUE(opened) << opened.error();
}

TEST_F(OfflineEnvelopeTest, SealedEnvelopeHasItsFormat) {
  EXPECT_EQ(json_object_keys(envelope_),
            (std::vector<std::string>{"v", "id", "room", "from", "to", "toBox", "senderKey", "ephemeral",
                                      "createdAt", "expiresAt", "iv", "ct", "tag", "signature"}));
  // Unpadded base64url lengths show the byte sizes: 16 characters hold a 12-byte iv, 22 a 16-byte
  // tag, 86 a 64-byte signature and 59 a 44-byte DER key.
  EXPECT_EQ(envelope_["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(envelope_["ephemeral"].get<std::string>().size(), 59u);
  EXPECT_EQ(envelope_["iv"].get<std::string>().size(), 16u);
  EXPECT_EQ(envelope_["tag"].get<std::string>().size(), 22u);
  EXPECT_EQ(envelope_["signature"].get<std::string>().size(), 86u);
  EXPECT_TRUE(json_equal(envelope_["toBox"], bob_.capability["address"]));
  EXPECT_TRUE(json_equal(envelope_["senderKey"], alice_.capability["signing"]));
  EXPECT_EQ(envelope_["createdAt"], kNow);
  EXPECT_EQ(envelope_["expiresAt"], kNow + kWeek);
  const std::string text = offline_envelope_signing_text(envelope_);
  // The length 31 is given because the literal contains a NUL: 26 label characters, the NUL and
  // the four characters [1," make 31. Five characters of the id bring it to 36.
  EXPECT_EQ(text.substr(0, 36), std::string("Morvel-offline-envelope-v1\0[1,\"", 31) +
                                    envelope_["id"].get<std::string>().substr(0, 5));
  EXPECT_EQ(offline_envelope_fields_text(Json::object()),
            "[null,null,null,null,null,null,null,null,null,null]");
  auto opened = open(envelope_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(json_equal(*opened, message_payload()));
}

TEST_F(OfflineEnvelopeTest, OnlyTheIntendedMemberRoomAndSenderOpen) {
  struct Case {
    const char* name;
    const OfflineKeys* keys;
    std::string_view room, from, to;
    const Json* sender;
  };
  // The envelope is intact in every row and only the opener's arguments vary. In the "another
  // mailbox" row Carol uses Bob's id, so the ids match and it is the toBox address that does not
  // fit her keys. All rows share one error, which does not reveal which part failed.
  const Case cases[] = {
      {"another member", &carol_.keys, kRoom, kAliceId, kCarolId, &alice_.capability},
      {"another member's id", &bob_.keys, kRoom, kAliceId, kCarolId, &alice_.capability},
      {"another mailbox", &carol_.keys, kRoom, kAliceId, kBobId, &alice_.capability},
      {"another room", &bob_.keys, kOtherRoom, kAliceId, kBobId, &alice_.capability},
      {"another sender id", &bob_.keys, kRoom, kCarolId, kBobId, &alice_.capability},
      {"another sender capability", &bob_.keys, kRoom, kAliceId, kBobId, &carol_.capability},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_offline_envelope(*c.keys, envelope_, c.room, c.from, c.to, *c.sender, kNow);
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_of(opened), kOfflineEnvelopeInvalidOrExpired);
  }
}

TEST_F(OfflineEnvelopeTest, OneChangedCharacterBreaksTheSignature) {
  // These changes still decode to the right lengths. The expected error therefore also shows that
  // the signature is checked before decryption, which would fail with the authentication error
  // instead.
  for (const char* key : {"ct", "iv", "tag"}) {
    SCOPED_TRACE(key);
    Json changed = envelope_;
    changed[key] = bump_first(changed[key]);
    EXPECT_EQ(error_of(open(changed)), kOfflineSignatureMismatch);
  }
  Json changed = envelope_;
  // One millisecond ahead is well inside the allowed clock difference, so the time checks pass and
  // the signature is what refuses it.
  changed["createdAt"] = kNow + 1;
  EXPECT_EQ(error_of(open(changed)), kOfflineSignatureMismatch);
}

TEST_F(OfflineEnvelopeTest, TimeWindowEdges) {
  struct Case {
    const char* name;
    std::int64_t now;
    bool opens;
  };
  // The clock moves while the envelope stays the same. A sender's clock may be up to and including
  // 300,000 ms ahead, but expiry is exclusive: at now equal to expiresAt the envelope is already
  // closed.
  const Case cases[] = {
      {"created 300,000 ms ahead", kNow - 300'000, true},
      {"created 300,001 ms ahead", kNow - 300'001, false},
      {"one ms before expiry", kNow + kWeek - 1, true},
      {"expiresAt equals now", kNow + kWeek, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(envelope_, c.now);
    if (c.opens) {
      EXPECT_TRUE(opened) << opened.error();
    } else {
      EXPECT_EQ(error_of(opened), kOfflineEnvelopeInvalidOrExpired);
    }
  }
  // The lifetime is one millisecond over a week and the signature is valid, so even the genuine
  // sender cannot extend the limit.
  Json over = envelope_;
  over["expiresAt"] = kNow + kWeek + 1;
  EXPECT_EQ(error_of(open(resigned(over))), kOfflineEnvelopeInvalidOrExpired);
}

TEST_F(OfflineEnvelopeTest, StructureAndFieldRefusals) {
  auto with = [&](std::string_view key, Json value) {
    Json copy = envelope_;
    copy[std::string(key)] = std::move(value);
    return copy;
  };
  auto without = [&](std::string_view key) {
    Json copy = envelope_;
    copy.erase(std::string(key));
    return copy;
  };
  PublicKey low_order{};  // zero is a point of small order: every shared secret with it is zero
  struct Case {
    const char* name;
    Json envelope;
    std::string_view error;
  };
  // Rows follow the order of the checks. Times are read first, which is why an empty array gives
  // the time error, then the set of keys and the simple fields, then the form of the signature.
  // Those rows are not signed again, since they must fail before verification. From ephemeral on,
  // the rows are re-signed to get past it.
  const Case cases[] = {
      {"createdAt float", with("createdAt", 1.7e12), kOfflineTimeInvalid},
      {"createdAt negative", with("createdAt", -1), kOfflineTimeInvalid},
      {"expiresAt missing", without("expiresAt"), kOfflineTimeInvalid},
      {"not an object", Json::array(), kOfflineTimeInvalid},
      {"fifteenth key", with("extra", 1), kOfflineEnvelopeInvalidOrExpired},
      {"key missing", without("tag"), kOfflineEnvelopeInvalidOrExpired},
      {"v float", with("v", 1.0), kOfflineEnvelopeInvalidOrExpired},
      {"id with a dot", with("id", "abcdefghijklmnop.q"), kOfflineEnvelopeInvalidOrExpired},
      {"signature not a text", with("signature", 1), kOfflineSignatureInvalid},
      {"signature 63 bytes", with("signature", encode_base64url(Bytes(63))), kOfflineSignatureInvalid},
      {"signature padded", with("signature", envelope_["signature"].get<std::string>() + "=="),
       kEncodingInvalid},
      {"ephemeral not a text", resigned(with("ephemeral", 7)), kOfflineHandshakeInvalid},
      {"ephemeral of low order",
       resigned(with("ephemeral", encode_der_key(kX25519PublicDerPrefix, low_order))),
       kOfflineHandshakeInvalid},
      {"ephemeral an Ed25519 key", resigned(with("ephemeral", alice_.capability["signing"])),
       kPublicKeyDerInvalid},
      {"iv not a text", resigned(with("iv", 0)), kOfflineNonceInvalid},
      {"ct not a text", resigned(with("ct", 0)), kOfflineCiphertextTooLarge},
      {"ct over 120,000 characters", resigned(with("ct", std::string(120'004, 'A'))),
       kOfflineCiphertextTooLarge},
      {"tag not a text", resigned(with("tag", false)), kOfflineTagInvalid},
      {"iv 16 bytes", resigned(with("iv", encode_base64url(Bytes(16)))), kOfflineParametersInvalid},
      {"tag 15 bytes", resigned(with("tag", encode_base64url(Bytes(15)))), kOfflineParametersInvalid},
      {"ct changed and re-signed", resigned(with("ct", bump_first(envelope_["ct"]))),
       kOfflineAuthenticationFailed},
  };
  // The long ct has 120,004 characters, a multiple of four, so it is well-formed text and only its
  // length is wrong. The iv and tag of wrong size decode cleanly too and fail on byte count. The
  // last row passes the signature and is caught only by the authentication tag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(c.envelope);
    ASSERT_FALSE(opened);
    EXPECT_EQ(error_of(opened), c.error);
  }
}

TEST_F(OfflineEnvelopeTest, SenderKeyOffTheCurveIsRefusedBeforeVerifying) {
  // The top bit of the encoding is the sign of x, which leaves y = 2^255 - 1, above the prime
  // 2^255 - 19.
  PublicKey off_curve;
  off_curve.fill(0xff);  // y above the field prime
  Json sender = alice_.capability;
  sender["signing"] = encode_der_key(kEd25519PublicDerPrefix, off_curve);
  Bytes der(kEd25519PublicDerPrefix.begin(), kEd25519PublicDerPrefix.end());
  der.insert(der.end(), off_curve.begin(), off_curve.end());
  // The address is the hash of the signing key's DER form, so it is recomputed here. Otherwise the
  // capability would be refused for its address, and the assertion below shows that parsing does
  // not look at the curve point.
  sender["address"] = encode_base64url(sha256_digest(der));
  ASSERT_TRUE(parse_offline_capability(sender));
  Json changed = envelope_;
  // senderKey must equal the sender's signing key, or the envelope would be refused as not
  // matching the sender. The old signature stays, so a mismatch error would mean that verification
  // ran first.
  changed["senderKey"] = sender["signing"];
  auto opened = open_offline_envelope(bob_.keys, changed, kRoom, kAliceId, kBobId, sender, kNow);
  EXPECT_EQ(error_of(opened), kOfflineIdentityInvalid);
}

TEST_F(OfflineEnvelopeTest, PayloadLimits) {
  auto exact = seal(payload_of_size(90'000));
  ASSERT_TRUE(exact) << exact.error();
  // The ciphertext is as long as the payload, and 90,000 / 3 * 4 = 120,000 characters, so the
  // payload limit when sealing meets the ct limit when opening exactly.
  EXPECT_EQ(exact->at("ct").get<std::string>().size(), 120'000u);
  auto opened = open(*exact);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(json_equal(*opened, payload_of_size(90'000)));

  EXPECT_EQ(error_of(seal(payload_of_size(90'001))), kOfflineMessageTooLarge);
  // Neither value has a JSON text: the first is not valid UTF-8 and the second holds a NaN. Both
  // must come back as an error result instead of an exception.
  EXPECT_EQ(error_of(seal(Json("\xff"))), kOfflineMessageInvalid);
  EXPECT_EQ(error_of(seal(Json::array({std::nan("")}))), kOfflineMessageInvalid);
}

TEST_F(OfflineEnvelopeTest, RoomExpiryCapsTheEnvelope) {
  // The envelope expires at the earlier of the room's end and one week from now: an hour wins over
  // the week, and two weeks are cut to one. A room ending exactly now counts as expired.
  auto hour = seal(message_payload(), kNow + 3'600'000);
  ASSERT_TRUE(hour) << hour.error();
  EXPECT_EQ(hour->at("expiresAt"), kNow + 3'600'000);
  auto later = seal(message_payload(), kNow + 2 * kWeek);
  EXPECT_EQ(later->at("expiresAt"), kNow + kWeek);
  EXPECT_EQ(error_of(seal(message_payload(), kNow)), kOfflineRoomExpired);
  EXPECT_EQ(error_of(seal(message_payload(), kNow - 1)), kOfflineRoomExpired);
  // Adding a week to this clock would pass the largest int64 value. Only success is asserted, not
  // the expiry that results.
  auto near_end = seal(message_payload(), 0, std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_TRUE(near_end) << near_end.error();
}

TEST_F(OfflineEnvelopeTest, SealRefusesBadIdentifiersAndLowOrderRecipient) {
  // Lengths just outside what is accepted for ids; the ids used elsewhere have 17 characters. A
  // bad recipient, sender or room gives the same error.
  const std::string fifteen(15, 'b'), sixty_five(65, 'a');
  EXPECT_EQ(
      error_of(seal_offline_envelope(alice_.keys, bob_.capability, kRoom, kAliceId, fifteen, 1, 0, kNow)),
      kOfflineRecipientInvalid);
  EXPECT_EQ(
      error_of(seal_offline_envelope(alice_.keys, bob_.capability, kRoom, sixty_five, kBobId, 1, 0, kNow)),
      kOfflineRecipientInvalid);
  EXPECT_EQ(
      error_of(seal_offline_envelope(alice_.keys, bob_.capability, "short", kAliceId, kBobId, 1, 0, kNow)),
      kOfflineRecipientInvalid);
  // The address covers the signing key only, so it still matches after this change, and the
  // refusal has to come from the encryption key itself.
  Json low_order = bob_.capability;
  low_order["encryption"] = encode_der_key(kX25519PublicDerPrefix, PublicKey{});
  EXPECT_EQ(error_of(seal_offline_envelope(alice_.keys, low_order, kRoom, kAliceId, kBobId, 1, 0, kNow)),
            kOfflineKeyInvalid);
  Json bad = bob_.capability;
  bad["v"] = 2;
  EXPECT_EQ(error_of(seal_offline_envelope(alice_.keys, bad, kRoom, kAliceId, kBobId, 1, 0, kNow)),
            kOfflineCapabilityVersionInvalid);
}

// Payloads that exercise the compact writer on both sides: escapes, non-ASCII, nesting, numbers, the size
// limit.
std::vector<Json> two_way_payloads() {
  return {
      message_payload(),
      Json::parse(R"({"t":"read","ids":["a","b"],"n":-5,"f":1.5,"ok":true,"none":null,"nested":{"z":[{}]}})"),
      Json("control \u0001\u001f\u007f and ünïcode 🙂"), Json(42), payload_of_size(90'000)};
}

TEST(OfflineEnvelopeOracle, OracleSealsAndCppOpens) {
  // The answer holds the private keys under stored and the public part under capability. Keys made
  // by the oracle also test that this code accepts its key encoding.
  Json sender = oracle("keys-new", Json::object())["ok"];
  Member bob;
  for (const Json& payload : two_way_payloads()) {
    // The trace is cut to 60 characters because one payload is 90,000 bytes long.
    SCOPED_TRACE(compact(payload).substr(0, 60));
    Json request = Json::object();
    request["keys"] = sender["stored"];
    request["recipient"] = bob.capability;
    request["room"] = kRoom;
    request["from"] = kAliceId;
    request["to"] = kBobId;
    request["payload"] = payload;
    request["roomExpiresAt"] = 0;
    request["now"] = kNow;
    Json sealed = oracle("seal", request);
    ASSERT_TRUE(sealed.contains("ok")) << sealed.dump();
    auto opened =
        open_offline_envelope(bob.keys, sealed["ok"], kRoom, kAliceId, kBobId, sender["capability"], kNow);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(json_equal(*opened, payload));
    // The same envelope is tried with the wrong room, so the success above cannot come from a room
    // argument that is ignored.
    auto elsewhere = open_offline_envelope(bob.keys, sealed["ok"], kOtherRoom, kAliceId, kBobId,
                                           sender["capability"], kNow);
    EXPECT_EQ(error_of(elsewhere), kOfflineEnvelopeInvalidOrExpired);
  }
}

TEST(OfflineEnvelopeOracle, CppSealsAndOracleOpens) {
  Json recipient = oracle("keys-new", Json::object())["ok"];
  Member alice;
  for (const Json& payload : two_way_payloads()) {
    SCOPED_TRACE(compact(payload).substr(0, 60));
    // The room ends in an hour, so the envelope given to the oracle has a shortened expiry and not
    // the default week.
    auto sealed = seal_offline_envelope(alice.keys, recipient["capability"], kRoom, kAliceId, kBobId, payload,
                                        kNow + 3'600'000, kNow);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->at("expiresAt"), kNow + 3'600'000);
    Json request = Json::object();
    request["keys"] = recipient["stored"];
    request["envelope"] = *sealed;
    request["room"] = kRoom;
    request["from"] = kAliceId;
    request["to"] = kBobId;
    request["sender"] = alice.capability;
    request["now"] = kNow;
    Json opened = oracle("open", request);
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    EXPECT_TRUE(json_equal(opened["ok"], payload));
    Json tampered = *sealed;
    // Confirms that the oracle really verifies the signature. Without this, its successful opens
    // would say nothing about the signatures made here.
    tampered["iv"] = bump_first(tampered["iv"]);
    request["envelope"] = tampered;
    EXPECT_EQ(oracle("open", request)["error"], "离线签名不匹配");
  }
}

}  // namespace
}  // namespace morvel
