/*
 * Checks signed device identities and signed room avatars, both built on Ed25519 keys made from
 * fixed seeds. Rooms come from invite codes assembled here and decoded by the real decoder, and
 * their discovery tags go into the signed texts. Device tests verify a record against the same or
 * an altered session context; avatar tests do so with an update and a room. The refusal tables
 * change a valid input and expect one exact error text, so they also pin which check answers.
 */
#include "morvel/identity.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "morvel/content.h"
#include "morvel/crypto.h"
#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/session.h"
#include "test_support.h"

namespace morvel {
namespace {

// Both ids have 17 characters, within the 16 to 128 that TranscriptContextRules accepts. They must
// differ, because a device cannot verify itself.
constexpr std::string_view kAlice = "alice-member-0001";
constexpr std::string_view kBob = "bob-member-000002";
constexpr std::string_view kAuthor = "legacy-author-00000001";  // 22 identifier characters
// 1 x 1 and 2 x 2 RGBA PNG avatars.
constexpr std::string_view kImage =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mMQUDD4DwACBAFgUuKpYQAAAABJRU5E"
    "rkJggg==";
// A second valid PNG, so that swapping it into a signed update fails on the signature and not on
// the image format.
constexpr std::string_view kOtherImage =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR42mOY0FDwH4QZYAwAV3QJ/W/"
    "04mEAAAAA"
    "SUVORK5CYII=";

// Builds a lan room code that does not expire. With an owner key it is version 5, without one
// version 3; the prefix and the v member must name the same version or decoding refuses the code.
// The fill byte sets the secret, so room_code(5) and room_code(6) are different rooms with equal
// rules.
std::string room_code(std::uint8_t fill, std::optional<ByteView> owner_key = std::nullopt) {
  Json rules = Json::object();
  rules["v"] = owner_key ? 5 : 3;
  rules["mode"] = "lan";
  rules["retention"] = "room";
  rules["expiresAt"] = 0;
  rules["relayUrl"] = "";
  rules["secret"] = encode_base64url(Bytes(32, fill));
  if (owner_key) rules["ownerPublicKey"] = encode_base64url(*owner_key);
  return (owner_key ? "HM5-" : "HM3-") + encode_base64url(as_bytes(compact(rules)));
}

RoomInvite decode(const std::string& code) {
  auto room = decode_room_code(code, std::nullopt);
  EXPECT_TRUE(room.has_value()) << room.error();
  return std::move(*room);
}

Bytes seed(std::uint8_t fill) { return Bytes(32, fill); }

// ---- device identity ----

TEST(DeviceFingerprint, KnownValueAndShape) {
  // From the independent oracle (tools/oracle/session.py) for the all-zero seed.
  const std::string public_key = encode_device_public_key(seed(0));
  EXPECT_EQ(public_key, "MCowBQYDK2VwAyEAO2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik");
  auto fingerprint = device_fingerprint(public_key);
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_EQ(*fingerprint, "AACBCD10 791E593D A8EF34D0 BE6E6B92 D4C54274 27171535 7C809D50 1021E670");

  for (std::uint8_t fill : {1, 2, 3, 200}) {
    auto other = device_fingerprint(encode_device_public_key(seed(fill)));
    ASSERT_TRUE(other.has_value());
    // Eight groups of eight digits and seven spaces: 8 * 8 + 7 = 71. The last index, 70, gives 70
    // % 9 = 7, so the text ends in a digit.
    ASSERT_EQ(other->size(), 71u);
    for (std::size_t i = 0; i < other->size(); ++i) {
      char c = (*other)[i];
      if (i % 9 == 8) {
        EXPECT_EQ(c, ' ');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *other;
      }
    }
  }
}

TEST(DeviceFingerprint, Refusals) {
  // This key has the right length and a valid form, and differs from a device key in its DER
  // prefix, so the row shows that the algorithm is checked.
  const std::string x25519_key = encode_der_key(kX25519PublicDerPrefix, Bytes(32, 9));
  const std::string device_key = encode_device_public_key(seed(0));
  struct Case {
    const char* name;
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {"an X25519 key", x25519_key, kDevicePublicKeyInvalid},
      {"a raw 32-byte key", encode_base64url(Bytes(32, 1)), kDevicePublicKeyInvalid},
      {"padded", device_key + "=", kEncodingInvalid},
      {"the empty text", "", kDevicePublicKeyInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(device_fingerprint(c.text)), c.error);
  }
}

// Alice signs her record inside a channel to Bob; Bob verifies it with the same context seen from Alice's
// side.
class DeviceRecordTest : public ::testing::Test {
 protected:
  // Members are initialised in this order, and the order matters: ephemeral() reads room_, and
  // context_ needs the room tag and both ephemeral keys.
  RoomInvite room_ = decode(room_code(5));
  RoomInvite other_room_ = decode(room_code(6));
  std::string alice_ephemeral_ = ephemeral(kAlice, kBob);
  std::string bob_ephemeral_ = ephemeral(kBob, kAlice);
  Json context_ = device_session_context(room_.discovery_tag, kAlice, kBob, alice_ephemeral_, bob_ephemeral_);
  Bytes seed_ = seed(0x31);

  // Runs the first step of a key exchange and keeps just the public key text of its message.
  // Repeated calls with the same ids give different keys, which VerifyRefusals uses to get a
  // context from another session.
  std::string ephemeral(std::string_view self, std::string_view peer) {
    auto started = start_key_exchange(self, peer, room_);
    EXPECT_TRUE(started.has_value());
    return started->message["pub"];
  }

  Json signed_record() {
    auto record = sign_device_record(seed_, context_);
    EXPECT_TRUE(record.has_value()) << record.error();
    return *record;
  }

  Json with(std::string_view key, Json value) const {
    Json changed = context_;
    changed[std::string(key)] = std::move(value);
    return changed;
  }
};

TEST_F(DeviceRecordTest, SignedRecordVerifiesInItsOwnContext) {
  Json record = signed_record();
  EXPECT_EQ(json_object_keys(record),
            (std::vector<std::string>{"version", "algorithm", "publicKey", "fingerprint", "signature"}));
  EXPECT_EQ(record["publicKey"], encode_device_public_key(seed_));
  // A 64-byte signature takes 86 base64url characters without padding: 21 groups of three bytes
  // give 84, the last byte gives 2.
  EXPECT_EQ(record["signature"].get<std::string>().size(), 86u);

  auto identity = verify_device_record(record, context_);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(json_object_keys(*identity),
            (std::vector<std::string>{"version", "algorithm", "publicKey", "fingerprint"}));
  EXPECT_TRUE(json_equal((*identity)["version"], Json(1)));
  EXPECT_EQ((*identity)["algorithm"], "Ed25519");
  EXPECT_EQ((*identity)["publicKey"], record["publicKey"]);
  EXPECT_EQ((*identity)["fingerprint"], record["fingerprint"]);

  // The fingerprint is optional in a record: verification derives it from the public key when it
  // is absent. One that is present must match, as VerifyRefusals shows.
  Json without_fingerprint = record;
  without_fingerprint.erase("fingerprint");
  auto still = verify_device_record(without_fingerprint, context_);
  ASSERT_TRUE(still.has_value()) << still.error();
  EXPECT_EQ((*still)["fingerprint"], record["fingerprint"]);
}

// A seed of another size is answered, not a reason to end the process.
TEST_F(DeviceRecordTest, SigningWithASeedNotOf32BytesIsRefused) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    Result<Json> record = sign_device_record(Bytes(size, 0x31), context_);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(error_of(record), kDeviceIdentityDamaged);
  }
}

TEST_F(DeviceRecordTest, VerifyRefusals) {
  const Json record = signed_record();
  auto record_with = [&](std::string_view key, Json value) {
    Json changed = record;
    changed[std::string(key)] = std::move(value);
    return changed;
  };
  Json no_signature = record;
  no_signature.erase("signature");
  // y = 2 is not the y of any curve point.
  Bytes not_point(32, 0);
  not_point[0] = 2;
  Json not_point_record = record_with("publicKey", encode_der_key(kEd25519PublicDerPrefix, not_point));
  // The old fingerprint does not belong to the replaced key. It is removed so that the refusal
  // comes from the key itself, not from the fingerprint comparison.
  not_point_record.erase("fingerprint");
  std::string lower_fingerprint = record["fingerprint"];
  for (char& c : lower_fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string other_ephemeral = ephemeral(kAlice, kBob);
  struct Case {
    const char* name;
    Json record;
    Json context;
    std::string_view error;
  };
  // Two signature errors are kept apart. A well-formed record checked against another context
  // gives kDeviceSignatureMismatch; a wrong version or algorithm, or a signature that is missing
  // or not 64 bytes, gives kDeviceSignatureInvalid. Bad context members have their own errors.
  const Case cases[] = {
      {"another room's tag", record, with("roomTag", other_room_.discovery_tag), kDeviceSignatureMismatch},
      {"other ephemeral keys", record, with("localEphemeralKey", other_ephemeral), kDeviceSignatureMismatch},
      {"the ephemeral keys swapped", record,
       device_session_context(room_.discovery_tag, kAlice, kBob, bob_ephemeral_, alice_ephemeral_),
       kDeviceSignatureMismatch},
      {"version \"1\"", record_with("version", "1"), context_, kDeviceSignatureInvalid},
      {"algorithm \"ed25519\"", record_with("algorithm", "ed25519"), context_, kDeviceSignatureInvalid},
      {"publicKey not a text", record_with("publicKey", 1), context_, kDevicePublicKeyInvalid},
      {"fingerprint in lower case", record_with("fingerprint", lower_fingerprint), context_,
       kDeviceFingerprintInvalid},
      {"fingerprint null", record_with("fingerprint", nullptr), context_, kDeviceFingerprintInvalid},
      {"publicKey not a curve point", not_point_record, context_, kDevicePublicKeyInvalid},
      {"signature missing", no_signature, context_, kDeviceSignatureInvalid},
      {"signature of 63 bytes", record_with("signature", encode_base64url(Bytes(63, 1))), context_,
       kDeviceSignatureInvalid},
      {"signature padded", record_with("signature", record["signature"].get<std::string>() + "=="), context_,
       kEncodingInvalid},
      {"equal peer ids", record, with("remotePeerId", std::string(kAlice)), kCannotVerifySelf},
      {"a 15-character room tag", record, with("roomTag", std::string(15, 'T')), kDeviceContextInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_device_record(c.record, c.context);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(error_of(verified), c.error);
  }
}

// Signing and building the transcript must judge a context alike, so each row is put through both
// and has to give the same error.
TEST_F(DeviceRecordTest, TranscriptContextRules) {
  Json no_remote_key = context_;
  no_remote_key.erase("remoteEphemeralKey");
  struct Case {
    const char* name;
    Json context;
    std::string_view error;  // empty: accepted
  };
  // The first row takes ids at both ends of the allowed length, 16 and 128. A missing ephemeral
  // key and one of the wrong algorithm give different errors.
  const Case cases[] = {
      {"16- and 128-character ids",
       device_session_context(std::string(128, 'T'), std::string(16, 'p'), std::string(128, 'q'),
                              alice_ephemeral_, bob_ephemeral_),
       ""},
      {"a 15-character room tag", with("roomTag", std::string(15, 'T')), kDeviceContextInvalid},
      {"a 129-character peer id", with("peerId", std::string(129, 'p')), kDeviceContextInvalid},
      {"a remote peer id with a space", with("remotePeerId", "bob member 000002"), kDeviceContextInvalid},
      {"a numeric room tag", with("roomTag", 5), kDeviceContextInvalid},
      {"equal peer ids", with("remotePeerId", std::string(kAlice)), kCannotVerifySelf},
      {"a missing ephemeral key", no_remote_key, kKexPublicKeyInvalid},
      {"an Ed25519 ephemeral key", with("localEphemeralKey", encode_device_public_key(seed_)),
       kDevicePublicKeyInvalid},
      {"a padded ephemeral key", with("localEphemeralKey", alice_ephemeral_ + "="), kEncodingInvalid},
      {"not an object", Json::array(), kDeviceContextInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transcript = device_session_transcript(c.context);
    auto record = sign_device_record(seed_, c.context);
    if (c.error.empty()) {
      EXPECT_TRUE(transcript.has_value());
      EXPECT_TRUE(record.has_value());
    } else {
      EXPECT_EQ(error_of(transcript), c.error);
      EXPECT_EQ(error_of(record), c.error);
    }
  }

  auto transcript = device_session_transcript(context_);
  ASSERT_TRUE(transcript.has_value());
  // The label has 24 characters and the NUL after it is the 25th byte. The length is spelled out
  // because a string built from a plain C string would stop before that NUL.
  std::string expected("Morvel-device-session-v1\0", 25);
  // The context follows as a compact JSON array, so the order of the five values is part of what
  // is signed. Swapping the two ephemeral keys therefore breaks the signature.
  expected += compact(Json::array({room_.discovery_tag, kAlice, kBob, alice_ephemeral_, bob_ephemeral_}));
  EXPECT_EQ(*transcript, expected);
}

// ---- room avatars ----

class RoomAvatarTest : public ::testing::Test {
 protected:
  // Declaration order matters here too: the key is derived from the seed and the owned rooms from
  // the key. owned_ and owned_elsewhere_ share an owner but not a secret, so a signature made for
  // one can be tried in the other.
  Bytes owner_seed_ = seed(0x51);
  PublicKey owner_key_ = *ed25519_public_from_seed(owner_seed_);
  RoomInvite owned_ = decode(room_code(1, owner_key_));
  RoomInvite owned_elsewhere_ = decode(room_code(2, owner_key_));
  RoomInvite unowned_ = decode(room_code(1));

  // The owner seed is passed for unowned rooms as well, where the update still keeps the given
  // author and gets an empty signature. A failed signing yields a null value, so the test can go
  // on and report.
  Json sign(const RoomInvite& room, std::uint64_t counter = 3, std::string_view image = kImage) {
    auto update = sign_room_avatar(room, image, counter, kAuthor, ByteView(owner_seed_));
    EXPECT_TRUE(update.has_value()) << update.error();
    return update.value_or(Json());
  }
};

TEST_F(RoomAvatarTest, SignedUpdatesHaveTheirShape) {
  Json owned = sign(owned_);
  EXPECT_EQ(json_object_keys(owned),
            (std::vector<std::string>{"v", "counter", "author", "image", "signature"}));
  // In an owned room the author argument is replaced by the owner's public key.
  EXPECT_EQ(owned["author"], owned_.owner_public_key);
  EXPECT_EQ(owned["image"], kImage);
  EXPECT_TRUE(json_equal(owned["counter"], Json(3)));
  EXPECT_EQ(owned["signature"].get<std::string>().size(), 86u);
  // The signed text is rebuilt from the update and the room's tag. The update does not carry the
  // tag, so verification has to take it from the room, and that ties a signature to one room.
  std::string text = room_avatar_text(owned_.discovery_tag, Json(3), owned["author"], owned["image"]);
  auto signature = decode_base64url_strict(owned["signature"].get<std::string>());
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(ed25519_verify(owner_key_, as_bytes(text), *signature));

  Json plain = sign(unowned_, 1);
  EXPECT_EQ(plain["author"], kAuthor);
  EXPECT_EQ(plain["signature"], "");

  // An empty image is accepted, although other texts that are not PNG data URLs are refused.
  Json removed = sign(owned_, 4, "");
  EXPECT_EQ(removed["image"], "");
}

TEST_F(RoomAvatarTest, SigningRefusals) {
  // The table holds views into this seed and owner_seed_, so both must live as long as the rows.
  Bytes foreign = seed(0x52);
  struct Case {
    const char* name;
    const RoomInvite* room;
    std::string_view image;
    std::uint64_t counter;
    std::string_view author;
    std::optional<ByteView> owner_seed;
    std::string_view error;
  };
  // The counter rows sit just outside 1 to 2^53 - 1, the range in which a double holds whole
  // numbers exactly. A seed of 31 bytes is answered like a foreign one.
  const Case cases[] = {
      {"owned room without the owner seed", &owned_, kImage, 3, kAuthor, std::nullopt,
       kOnlyOwnerChangesAvatar},
      {"a foreign owner seed", &owned_, kImage, 3, kAuthor, ByteView(foreign), kOwnerIdentityMismatch},
      {"a seed of the wrong size", &owned_, kImage, 3, kAuthor, ByteView(foreign).first(31),
       kOwnerIdentityMismatch},
      {"counter 0", &owned_, kImage, 0, kAuthor, ByteView(owner_seed_), kRoomAvatarInvalid},
      {"counter 2^53", &owned_, kImage, kMaxSafeInteger + 1, kAuthor, ByteView(owner_seed_),
       kRoomAvatarInvalid},
      {"not a PNG data URL", &owned_, "data:image/jpeg;base64,AAAA", 3, kAuthor, ByteView(owner_seed_),
       kAvatarNotPng},
      {"unowned room, 21-character author", &unowned_, kImage, 1, "legacy-author-0000001", std::nullopt,
       kLegacyAvatarAuthorInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = sign_room_avatar(*c.room, c.image, c.counter, c.author, c.owner_seed);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(error_of(update), c.error);
  }
}

TEST_F(RoomAvatarTest, VerifyTable) {
  const Json owned = sign(owned_);
  const Json plain = sign(unowned_, 1);
  auto changed = [](Json update, std::string_view key, Json value) {
    update[std::string(key)] = std::move(value);
    return update;
  };
  Json without_signature = owned;
  without_signature.erase("signature");
  // A room whose owner key is 32 bytes but no curve point (y = 2).
  Bytes not_point(32, 0);
  not_point[0] = 2;
  // Decoding accepts this key, as it has 32 bytes; the bad point shows up when an update is
  // verified against it.
  RoomInvite bad_owner = decode(room_code(1, not_point));
  struct Case {
    const char* name;
    const RoomInvite* room;
    Json update;
    std::string_view error;  // empty: accepted unchanged
  };
  // An update needs exactly five members and a counter that is an integer of at least 1. In an
  // owned room the author must equal the owner key, which is why the bad-owner row replaces the
  // author too. In an unowned room a signature is refused rather than ignored, so the owner's
  // genuine update fails there.
  const Case cases[] = {
      {"owned room, the owner's update", &owned_, owned, ""},
      {"unowned room, 22-character author and no signature", &unowned_, plain, ""},
      {"owned room, another author", &owned_, changed(owned, "author", std::string(kAuthor)),
       kOnlyOwnerChangesAvatar},
      {"signed over another room's tag", &owned_, sign(owned_elsewhere_), kAvatarSignatureMismatch},
      {"counter raised after signing", &owned_, changed(owned, "counter", 4), kAvatarSignatureMismatch},
      {"image replaced after signing", &owned_, changed(owned, "image", std::string(kOtherImage)),
       kAvatarSignatureMismatch},
      {"counter 0", &owned_, changed(owned, "counter", 0), kRoomAvatarInvalid},
      {"counter 1.0", &owned_, changed(owned, "counter", 1.0), kRoomAvatarInvalid},
      {"v \"1\"", &owned_, changed(owned, "v", "1"), kRoomAvatarInvalid},
      {"a sixth key", &owned_, changed(owned, "extra", true), kRoomAvatarInvalid},
      {"no signature key", &owned_, without_signature, kRoomAvatarInvalid},
      {"not an object", &owned_, Json::array({owned}), kRoomAvatarInvalid},
      {"signature of 63 bytes", &owned_, changed(owned, "signature", encode_base64url(Bytes(63, 1))),
       kAvatarSignatureInvalid},
      {"signature not a text", &owned_, changed(owned, "signature", nullptr), kAvatarSignatureInvalid},
      {"owner key not a valid point", &bad_owner, changed(owned, "author", bad_owner.owner_public_key),
       kOwnerPublicKeyInvalid},
      {"unowned room, 21-character author", &unowned_, changed(plain, "author", "legacy-author-0000001"),
       kLegacyAvatarAuthorInvalid},
      {"unowned room, a non-empty signature", &unowned_, changed(plain, "signature", owned["signature"]),
       kLegacyAvatarAuthorInvalid},
      {"unowned room, the owner's update", &unowned_, owned, kLegacyAvatarAuthorInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_room_avatar(*c.room, c.update);
    if (c.error.empty()) {
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(compact(*verified), compact(c.update));
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(error_of(verified), c.error);
    }
  }
}

}  // namespace
}  // namespace morvel
