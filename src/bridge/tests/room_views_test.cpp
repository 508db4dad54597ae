/*
 * Checks the JSON that the room views build for the page (status with discovery and offline
 * delivery, profiles, device identity), along with the connectivity gates and the pair comparison
 * code. The fixture's tests put one room into `records_` with `open_room`, adjust the returned
 * entry, and only then call a view, since each view is built from the records as they stand at the
 * call. Many expectations compare the compact text rather than single fields, so the order of keys
 * counts as much as the values. The last two tests replay the oracle's vectors, which also supply
 * the room codes used by the hand-written cases.
 */
#include "bridge/room_views.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/policy.h"
#include "morvel/clock.h"
#include "morvel/encoding.h"
#include "morvel/identity.h"
#include "morvel/record_store.h"
#include "system/recovery.h"
#include "test_support.h"
#include "view_test_support.h"

namespace morvel {
namespace {

// The tests store their room under this tag whatever its code is; nothing here derives the one
// from the other. Its 24 characters also satisfy `pair_comparison_code`, which refuses tags
// shorter than 16.
constexpr std::string_view kRoom = "Rm7c2QvKx0aZ9pLm3NtY8wEb";

using fakes::parsed;

// The oracle's vectors also lend the tests their room codes.
const Json& oracle_vectors() { return fakes::oracle_view_vectors(); }

// Finds a vector by its exact name. The result refers into the shared vectors, so callers copy
// what they want to change.
const Json& oracle_input(std::string_view name) {
  for (const Json& vector : oracle_vectors()) {
    if (vector["name"] == name) return vector["input"];
  }
  // A non-fatal failure, because the fatal assertions need a function that returns void.
  ADD_FAILURE() << "no vector " << name;
  // Static because the function returns a reference, which must outlive the call.
  static const Json kNone = Json::object();
  return kNone;
}

std::string code_of(std::string_view vector) {
  return oracle_input(vector)["meta"]["code"].get<std::string>();
}
// A version-4 code (no owner), a version-5 code (owned, with a relay) and a version-1 code (dated, local).
std::string unowned_code() { return code_of("a busy auto room with two links"); }
std::string owned_code() { return code_of("an owned internet room on the owner's device"); }
std::string dated_code() { return code_of("a dated local room, no discovery"); }

// `fill` repeats to make a 32-byte seed, from which the public key follows; the identity test
// relies on this when it expects a room with seed 9 to show `device_key_of(9)`.
std::string device_key_of(std::uint8_t fill) { return encode_device_public_key(Bytes(32, fill)); }

// Local records on a real store in a temporary directory, with one open room built in code.
class RoomViewsTest : public ::testing::Test {
 protected:
  // `directory_` is declared before `records_`, so it exists when the store is opened in it and
  // outlives the store at teardown. Swapping the two members would break both. The seed of fives
  // is the device identity that `IdentityView` expects when the room has no seed of its own.
  RoomViewsTest() : records_(fakes::open_scratch_store(directory_), SecretBytes(32, 5)) {}

  // Replaces the room and returns the new entry, so that a test can set its run-time fields or add
  // members. A later call for the same room erases that entry, and references kept from the
  // earlier call must not be used again.
  RoomEntry& open_room(std::string code, Json extra, std::string room = std::string(kRoom)) {
    Meta meta;
    meta.code = std::move(code);
    meta.peer = "self-member-00001";
    meta.alias = "me";
    meta.name = "room";
    meta.extra = std::move(extra);
    // `emplace` keeps an existing entry, so without the erase a second call in one test would
    // silently go on with the old room.
    records_.rooms.erase(room);
    return records_.rooms.emplace(room, RoomEntry(std::move(meta))).first->second;
  }

  Json status(const ConnectivityGates& gates = {}) { return room_status_view(records_, kRoom, gates); }

  fakes::TemporaryDirectory directory_;
  LocalRecords records_;
};

TEST_F(RoomViewsTest, DiscoveryStatusTable) {
  // Both transports are present with different statuses, so the answer shows which entry was read.
  const Json discovery = parsed(R"({"internet":{"status":"relay-ready"},"lan":{"status":"scanning"}})");
  struct Case {
    const char* name;
    Json extra;
    std::uint64_t linked;
    std::string_view status;
  };
  // Links do not count the same in every mode: with mode internet the entry's "relay-ready" stands
  // despite two links, while with lan or auto a single link gives "connected". Without links, auto
  // ignores both entries, and a mode that is not a string is treated like lan.
  const std::vector<Case> cases = {
      {"internet with two linked: the internet entry", Json{{"mode", "internet"}, {"discovery", discovery}},
       2, "relay-ready"},
      {"lan with one linked", Json{{"mode", "lan"}, {"discovery", discovery}}, 1, "connected"},
      {"lan without links: the lan entry", Json{{"mode", "lan"}, {"discovery", discovery}}, 0, "scanning"},
      {"auto without links: the run-time status", Json{{"mode", "auto"}, {"discovery", discovery}}, 0,
       "connecting"},
      {"auto with a link", Json{{"mode", "auto"}}, 1, "connected"},
      {"mode 7: the lan entry", Json{{"mode", 7}, {"discovery", discovery}}, 0, "scanning"},
      {"no extra at all", Json(), 0, "discovering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link count is run-time state of the entry, not part of `extra`, so it is set after the
    // room is built and before the view is taken.
    open_room(unowned_code(), c.extra).online = c.linked;
    EXPECT_EQ(status()["discovery"]["status"], c.status);
  }
  // With no discovery record at all, the view still gives the page every key, each with an empty
  // value.
  open_room(unowned_code(), Json{{"mode", "lan"}});
  EXPECT_EQ(
      compact(status()["discovery"]),
      R"({"status":"discovering","transports":{},"routes":[],"transportPeers":0,"relayConnected":false})");
  // Keys the entry holds keep their places; the others follow in their order.
  open_room(
      unowned_code(),
      parsed(
          R"({"mode":"lan","discovery":{"lan":{"routes":1,"epoch":2,"status":"x"}},)"
          R"("routes":{"zz":"lan","aa":"internet"},"transportPeers":["a","b","c"],"relayConnected":true})"))
      .online = 1;
  // The stored lan entry has routes, epoch, status in that order. `routes` becomes the list of
  // peers and `status` becomes "connected", both in their old positions, while epoch 2 passes
  // through. The copy under `transports` keeps the raw values 1, 2 and "x". The three transport
  // peers are reduced to their count, and the peers stay in stored order, "zz" before "aa".
  EXPECT_EQ(
      compact(status()["discovery"]),
      R"({"routes":[{"peerId":"zz","route":"lan"},{"peerId":"aa","route":"internet"}],"epoch":2,)"
      R"("status":"connected","transports":{"lan":{"routes":1,"epoch":2,"status":"x"}},"transportPeers":3,)"
      R"("relayConnected":true})");
}

TEST_F(RoomViewsTest, CodeFactsAndAvatarRights) {
  struct Case {
    const char* name;
    std::string code;
    Json extra;
    bool can_edit;
    int version;
    std::string_view day;
    bool relay;
  };
  // A seed that is present and not null always gives the right to edit; without one, only a code
  // that decodes and names no owner does. An undecodable code therefore refuses without a seed,
  // and reports version 0, no day and no relay.
  const std::vector<Case> cases = {
      {"no owner key, no seed", unowned_code(), Json::object(), true, 4, "", true},
      {"no owner key, another device's seed", unowned_code(), Json{{"ownerPrivateKey", nullptr}}, true, 4, "",
       true},
      {"owned, with the seed", owned_code(), Json{{"ownerPrivateKey", "seed"}}, true, 5, "", true},
      {"owned, without the seed", owned_code(), Json::object(), false, 5, "", true},
      {"owned, a null seed", owned_code(), Json{{"ownerPrivateKey", nullptr}}, false, 5, "", true},
      {"undecodable, with a seed", "HM9-nothing", Json{{"ownerPrivateKey", "seed"}}, true, 0, "", false},
      {"undecodable, without", "HM9-nothing", Json::object(), false, 0, "", false},
      {"dated local code", dated_code(), Json::object(), true, 1, "20300115", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_room(c.code, c.extra);
    const Json view = status();
    EXPECT_EQ(view["canEditRoomAvatar"], c.can_edit);
    EXPECT_EQ(view["version"], c.version);
    EXPECT_EQ(view["day"], c.day);
    EXPECT_EQ(view["relayUrl"] != "", c.relay);
  }
}

TEST_F(RoomViewsTest, StateKeysAndOfflineDelivery) {
  RoomEntry& entry = open_room(unowned_code(), parsed(R"({"mode":"auto","offlineKeys":null,"left":true,)"
                                                      R"("roomAvatar":{"image":5},"onlinePeers":"x"})"));
  // Three queued messages give pending 3, but only the boolean true counts as media: the number 1
  // and the missing key do not, hence mediaPending 1.
  entry.meta.outbox.emplace("m1", parsed(R"({"queuedMedia":true})"));
  entry.meta.outbox.emplace("m2", parsed(R"({"queuedMedia":1})"));
  entry.meta.outbox.emplace("m3", parsed(R"({})"));
  const Json view = status();
  EXPECT_EQ(
      json_object_keys(view),
      (std::vector<std::string>{"retention", "offlineDelivery", "roomName", "roomAvatar", "canEditRoomAvatar",
                                "active", "mode", "peerId", "roomTag", "securePeers", "transportPeers",
                                "discovery", "communication", "version", "day", "relayUrl", "expiresAt"}));
  EXPECT_EQ(compact(view["offlineDelivery"]),
            R"({"enabled":false,"pending":3,"mediaPending":1,"cloud":true,"status":"waiting","ttlDays":7})");
  // Comes from `left` being true. The other malformed fields, an image that is a number and online
  // peers given as a string, fall back to empty values instead of failing the view.
  EXPECT_EQ(view["active"], false);
  EXPECT_EQ(view["roomAvatar"], "");
  EXPECT_EQ(view["securePeers"], Json::array());
  EXPECT_EQ(view["roomTag"], kRoom);
  // An empty key object is enough to enable offline delivery, where null above was not. Mode lan
  // turns `cloud` off, and a stored mailbox status replaces "waiting".
  open_room(unowned_code(), parsed(R"({"mode":"lan","offlineKeys":{},"mailboxStatus":"connected"})"));
  EXPECT_EQ(
      compact(status()["offlineDelivery"]),
      R"({"enabled":true,"pending":0,"mediaPending":0,"cloud":false,"status":"connected","ttlDays":7})");
}

TEST_F(RoomViewsTest, ProfilesSelfFirstThenById) {
  // Online state is matched by `peerId`, not by the key in `members`: "bob-id" is listed, and the
  // member is stored under "bob".
  RoomEntry& entry = open_room(unowned_code(), parsed(R"({"avatarIndex":4,"onlinePeers":["bob-id"]})"));
  entry.meta.members.emplace("carol", parsed(R"({"peerId":"carol-id","alias":"C","offline":{"k":1}})"));
  entry.meta.members.emplace("bob", parsed(R"({"peerId":"bob-id","offline":null,"alias":"B"})"));
  // The uppercase key sorts before the lowercase ones, so this member comes first after self.
  // Sorting by `peerId` would put it last.
  entry.meta.members.emplace("Zed", parsed(R"({"peerId":"zed-id"})"));
  // Only carol can be queued for, because her `offline` is an object; bob's null and Zed's missing
  // value both give false. Zed's missing alias is left out, not written as null.
  EXPECT_EQ(compact(profiles_view(records_, kRoom)),
            R"([{"peerId":"self-member-00001","alias":"me","avatarIndex":4,"avatarImage":null,)"
            R"("messageActions":1,"stickers":1,"images":1,"self":true},)"
            R"({"peerId":"zed-id","self":false,"online":false,"canQueue":false},)"
            R"({"peerId":"bob-id","alias":"B","self":false,"online":true,"canQueue":false},)"
            R"({"peerId":"carol-id","alias":"C","self":false,"online":false,"canQueue":true}])");
}

// A member record as a received "profile" stores it names the member `peer`: the view gives the page its
// `peerId` and marks it online by that id.
TEST_F(RoomViewsTest, ProfilesOfReceivedMemberRecordsCarryPeerIdAndOnline) {
  RoomEntry& entry = open_room(unowned_code(), parsed(R"({"onlinePeers":["dan-id"]})"));
  entry.meta.members.emplace("dan-id",
                             parsed(R"({"peer":"dan-id","alias":"D","avatarImage":"","avatarIndex":0,)"
                                    R"("messageActions":1,"images":1,"stickers":1})"));
  entry.meta.members.emplace("eve-id", parsed(R"({"peer":"eve-id","alias":"E"})"));
  const Json view = profiles_view(records_, kRoom);
  // Fatal, since the lines below index the second and third profile.
  ASSERT_EQ(view.size(), 3U) << compact(view);
  EXPECT_EQ(view[1]["peerId"], "dan-id");
  EXPECT_EQ(view[1]["online"], true) << compact(view);
  EXPECT_EQ(view[2]["peerId"], "eve-id");
  EXPECT_EQ(view[2]["online"], false) << compact(view);
}

TEST_F(RoomViewsTest, IdentityView) {
  const std::string own = encode_device_public_key(Bytes(32, 5));
  const std::string bob_key = device_key_of(8);
  const std::string bob_fingerprint = value_of(device_fingerprint(bob_key));
  RoomEntry& entry = open_room(unowned_code(), Json::object());
  entry.meta.members.emplace(
      "bob", Json{{"alias", "B"}, {"identity", {{"publicKey", bob_key}, {"fingerprint", bob_fingerprint}}}});
  // Has a fingerprint but no public key, so no comparison code can be made and the view gives
  // null.
  entry.meta.members.emplace("amy", Json{{"identity", {{"fingerprint", "F"}}}});
  entry.meta.members.emplace("cid", Json{{"alias", "C"}});

  Json view = value_of(identity_view(records_, kRoom));
  EXPECT_EQ(compact(view["local"]), R"({"version":1,"algorithm":"Ed25519","publicKey":")" + own +
                                        R"(","fingerprint":")" + value_of(device_fingerprint(own)) + R"("})");
  EXPECT_EQ(view["error"], "");
  // Peers come in the order of their keys, amy, bob, cid, and not in the order they were added.
  ASSERT_EQ(view["peers"].size(), 3u);
  EXPECT_EQ(
      compact(view["peers"][0]),
      R"({"peerId":"amy","alias":null,"identity":{"fingerprint":"F"},"comparisonCode":null,"verified":false})");
  EXPECT_EQ(view["peers"][1]["comparisonCode"], *pair_comparison_code(kRoom, own, bob_key));
  EXPECT_EQ(view["peers"][1]["verified"], false);
  EXPECT_EQ(compact(view["peers"][2]),
            R"({"peerId":"cid","alias":"C","identity":null,"comparisonCode":null,"verified":false})");

  // Only an equal fingerprint verifies; a list that is not an array verifies nothing.
  ASSERT_TRUE(vault_put(records_.store, kVerifiedDevicesItem, Json::array({"F ", bob_fingerprint, 5})));
  // "F " differs from amy's "F" by a trailing space, so no trimming takes place. The number 5 is
  // passed over without spoiling bob's match beside it.
  view = value_of(identity_view(records_, kRoom));
  EXPECT_EQ(view["peers"][0]["verified"], false);
  EXPECT_EQ(view["peers"][1]["verified"], true);
  // The right fingerprint is there, but inside an object. This replaces the array stored before,
  // so bob loses his verified mark.
  ASSERT_TRUE(vault_put(records_.store, kVerifiedDevicesItem, Json{{"0", bob_fingerprint}}));
  EXPECT_EQ(value_of(identity_view(records_, kRoom))["peers"][1]["verified"], false);

  // The room's own identity seed is used when it has one; a damaged one fails the view.
  open_room(unowned_code(), Json{{"identitySeed", encode_base64url(Bytes(32, 9))}});
  EXPECT_EQ(value_of(identity_view(records_, kRoom))["local"]["publicKey"], device_key_of(9));
  // One byte short of the 32 a seed needs.
  open_room(unowned_code(), Json{{"identitySeed", encode_base64url(Bytes(31, 9))}});
  EXPECT_EQ(error_of(identity_view(records_, kRoom)), kDeviceIdentityDamaged);
}

TEST(ConnectivityGatesTest, ReadFromTheInstalledPolicyAndTheNetworkGeneration) {
  FakeClock clock;
  PolicyState state("test-key", clock);
  PolicyState* previous = install_policy_state(&state);
  const ConnectivityGates gates = connectivity_gates();
  // Restores the earlier state before `state` goes out of scope; otherwise the installed pointer
  // would outlive its object.
  install_policy_state(previous);
  EXPECT_FALSE(gates.usage_confirmed);  // nothing confirmed yet
  EXPECT_FALSE(gates.local_permitted);  // no permit
  EXPECT_EQ(gates.network_epoch, network_generation());
}

TEST(PairComparisonCodeTest, SymmetricAndRefusals) {
  const std::string a = device_key_of(1);
  const std::string b = device_key_of(2);
  const std::optional<std::string> code = pair_comparison_code(kRoom, a, b);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 79u);
  EXPECT_EQ(pair_comparison_code(kRoom, b, a), code);
  // The tag differs only in its last character, which shows that the code is bound to the room and
  // not just to the two keys.
  EXPECT_NE(pair_comparison_code("Rm7c2QvKx0aZ9pLm3NtY8wEc", a, b), code);
  // 15 characters are refused and the 16 of the next line accepted, which fixes the lower limit.
  EXPECT_FALSE(pair_comparison_code("abcdefghijklmno", a, b));
  EXPECT_TRUE(pair_comparison_code("abcdefghijklmnop", a, b));
  EXPECT_FALSE(pair_comparison_code("Rm7c2QvKx0aZ9pLm.NtY8wEb", a, b));
  const std::string x25519 = encode_base64url(Bytes{
      0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
      9,    9,    9,    9,    9,    9,    9,    9,    9,    9,    9,    9,    9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  // `a` was accepted above, so the refusal comes from the peer's value alone.
  EXPECT_FALSE(pair_comparison_code(kRoom, a, x25519));
}

// The oracle computes comparison codes and the room state of fixture rooms from the written rules; the views
// must agree byte for byte, key order included.
TEST(RoomViewsOracleTest, VectorsByteForByte) {
  fakes::TemporaryDirectory directory;
  LocalRecords records(fakes::open_scratch_store(directory), SecretBytes(32, 5));
  std::size_t codes = 0;
  std::size_t states = 0;
  for (const Json& vector : oracle_vectors()) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const Json& input = vector["input"];
    // An answer without "ok" becomes null here, the same text a refused comparison code gives
    // below, so refusals are compared as well.
    const std::string expected = compact(vector["answer"].value("ok", Json()));
    if (vector["command"] == "pair-code") {
      std::optional<std::string> code =
          pair_comparison_code(input["room"].get<std::string>(), input["ownKey"].get<std::string>(),
                               input["peerKey"].get<std::string>());
      EXPECT_EQ(compact(code ? Json(*code) : Json(nullptr)), expected);
      ++codes;
    } else if (vector["command"] == "room-status-view") {
      const std::string room = input["room"].get<std::string>();
      // All vectors share one store, so the previous vector's room is removed first.
      records.rooms.clear();
      RoomEntry& entry =
          records.rooms.emplace(room, RoomEntry(value_of(read_room_meta(input["meta"])))).first->second;
      // Status and link count belong to the running entry and are not in the stored meta, so the
      // vector carries them separately.
      entry.status = input["status"].get<std::string>();
      entry.online = input["linked"].get<std::uint64_t>();
      const Json& gates = input["gates"];
      // Filled by position: usage, local, epoch. The first two are both booleans, so a swap would
      // still compile.
      const ConnectivityGates given{gates["usage"].get<bool>(), gates["local"].get<bool>(),
                                    gates["epoch"].get<std::uint64_t>()};
      EXPECT_EQ(compact(room_status_view(records, room, given)), expected);
      ++states;
    }
  }
  // Without these minimums the test would pass having compared nothing, for instance if a command
  // were renamed in the vectors.
  EXPECT_GE(codes, 10u);
  EXPECT_GE(states, 5u);
}

TEST(RoomViewsOracleTest, MemberAndIdentityVectorsByteForByte) {
  std::size_t checked = 0;
  for (const Json& vector : oracle_vectors()) {
    const Json& input = vector["input"];
    if (vector["command"] != "profiles-view" && vector["command"] != "identity-view") continue;
    SCOPED_TRACE(vector["name"].get<std::string>());
    const std::string room = input["room"].get<std::string>();
    // A new store for each vector, because the verified list is written into it and would
    // otherwise carry over to the next one.
    fakes::TemporaryDirectory directory;
    SecretBytes seed = input.contains("deviceSeed")
                           ? value_of(decode_base64url_secret(input["deviceSeed"].get<std::string>()))
                           : SecretBytes(32, 0);
    LocalRecords records(fakes::open_scratch_store(directory), std::move(seed));
    records.rooms.emplace(room, RoomEntry(value_of(read_room_meta(input["meta"]))));
    if (input.contains("verified")) {
      ASSERT_TRUE(vault_put(records.store, kVerifiedDevicesItem, input["verified"]));
    }
    if (vector["command"] == "profiles-view") {
      EXPECT_EQ(compact(profiles_view(records, room)), compact(vector["answer"]["ok"]));
    } else {
      Result<Json> view = identity_view(records, room);
      // Wrapped in the oracle's own answer form, so a vector that expects a failure must match in
      // its error text too.
      EXPECT_EQ(compact(view ? Json{{"ok", *view}} : Json{{"error", view.error()}}),
                compact(vector["answer"]));
    }
    ++checked;
  }
  EXPECT_GE(checked, 5u);
}

}  // namespace
}  // namespace morvel
