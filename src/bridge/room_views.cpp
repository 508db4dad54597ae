/*
 * Builds the JSON the front end shows for one room out of the local records: its connection state,
 * its members and the check of their devices. The three views that take the records look the room
 * up by id and treat an unknown one as a room with default metadata. status_view puts the room
 * state together from smaller helpers; identity_view hands this device's public key to
 * pair_verification_view for each member, which asks pair_comparison_code for the code. Only
 * identity_view can return an error, since it needs the identity seed and the vault; the others
 * fall back to null, empty or default values.
 */
#include "bridge/room_views.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "bridge/view_values.h"
#include "control/policy.h"
#include "morvel/crypto.h"
#include "morvel/der.h"
#include "morvel/identity.h"
#include "morvel/invite.h"
#include "morvel/record_store.h"
#include "system/recovery.h"

namespace morvel {
namespace {

constexpr std::string_view kDiscovering = "discovering";
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kMailboxWaiting = "waiting";
constexpr std::size_t kMinPairRoomLength = 16;
constexpr std::size_t kMaxPairRoomLength = 128;

// Stands in for the metadata of a room that has no record. It lives as long as the program, so the
// views can bind one reference either to it or to the stored Meta without copying.
const Meta kNoRoom;

Json array_or_empty(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  return value && value->is_array() ? *value : Json::array();
}

// The member ids of a room in ascending byte order.
std::vector<const std::pair<const std::string, Json>*> members_by_id(const Meta& meta) {
  // These point at the map's own entries, so no profile is copied. They hold only while
  // meta.members stays unchanged, which is one reason the caller keeps the lock until the view is
  // built.
  std::vector<const std::pair<const std::string, Json>*> members;
  members.reserve(meta.members.size());
  for (const auto& member : meta.members) members.push_back(&member);
  // std::string compares as unsigned bytes, so the order depends neither on the locale nor on how
  // the container iterates.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return members;
}

// Summarises the outbox. Both counts come from the same entries, so mediaPending never exceeds
// pending: three entries of which one has queuedMedia true give pending 3 and mediaPending 1.
Json offline_delivery(const Meta& meta) {
  const std::optional<std::string_view> mode = get_string(meta.extra, "mode");
  std::uint64_t media = 0;
  for (const auto& [id, entry] : meta.outbox) media += is_true(entry, "queuedMedia") ? 1 : 0;
  const std::optional<std::string_view> mailbox = get_string(meta.extra, "mailboxStatus");
  Json delivery = object_with_room(6);
  delivery["enabled"] = present(meta.extra, "offlineKeys");
  delivery["pending"] = meta.outbox.size();
  delivery["mediaPending"] = media;
  // An absent mode equals neither text, so a room without one reports false here, in line with the
  // "lan" default in discovery_of.
  delivery["cloud"] = mode == "auto" || mode == "internet";
  delivery["status"] = std::string(mailbox.value_or(kMailboxWaiting));
  delivery["ttlDays"] = kMailboxTtlDays;
  return delivery;
}

// Starts from a copy of the stored discovery entry for the room's current mode and lays the live
// facts over it, so keys of that entry that are not overwritten below reach the page as stored.
Json discovery_of(const Meta& meta, std::string_view status, std::uint64_t online) {
  const Json& extra = meta.extra;
  const std::string mode(get_string(extra, "mode").value_or("lan"));
  const Json* discovery = get_member(extra, "discovery");
  const Json* entry = discovery ? get_member(*discovery, mode) : nullptr;
  // An entry that is not an object cannot carry the other routes' state: it counts as none.
  Json view = entry && entry->is_object() ? *entry : Json{{"status", kDiscovering}};
  make_room(view, 5);
  view["transports"] = discovery && discovery->is_object() ? *discovery : Json::object();
  Json routes = Json::array();
  // Turns the object keyed by peer into a list: {"p1": "x"} becomes [{"peerId": "p1", "route":
  // "x"}].
  if (const Json* kinds = get_member(extra, "routes"); kinds && kinds->is_object()) {
    for (const auto& [peer, route] : kinds->items())
      routes.push_back(Json{{"peerId", peer}, {"route", route}});
  }
  view["routes"] = std::move(routes);
  const Json* transport_peers = get_member(extra, "transportPeers");
  // Here transportPeers is a count, while the key of the same name in status_view holds the list
  // itself.
  view["transportPeers"] = transport_peers && transport_peers->is_array() ? transport_peers->size() : 0;
  view["relayConnected"] = is_true(extra, "relayConnected");
  // The order of these two lines matters: in "auto" the room's own status replaces the stored one,
  // then any online member overrides it with "connected". With mode "internet" and two members
  // online neither line applies, and the status of the stored entry stays.
  if (mode == "auto") view["status"] = status;
  if (online != 0 && mode != "internet") view["status"] = kConnected;
  return view;
}

// What the room code tells the state, read at once and wiped with the decoded secrets.
struct CodeFacts {
  bool decoded = false;
  bool owned = false;
  int version = 0;
  std::string day;
  std::string relay_url;
};

// Copies the few facts the view needs out of the decoded invite. A code that does not decode
// returns the defaults, and `decoded` lets the caller tell that apart from an invite without an
// owner.
CodeFacts code_facts(const Meta& meta) {
  CodeFacts facts;
  Result<RoomInvite> invite = decode_room_code(meta.code, std::nullopt);
  if (!invite) return facts;
  facts.decoded = true;
  facts.owned = !invite->owner_public_key.empty();
  facts.version = invite->version;
  facts.day = invite->version == 1 ? invite->room_date : std::string();
  facts.relay_url = invite->relay_url;
  // Must stay after the last read of the invite; the facts hold their own copies of the strings.
  wipe_room_invite(*invite);
  return facts;
}

// Expects metadata already looked up, so known and unknown rooms take the same path. The code is
// decoded once, and its facts serve both the avatar right and the last keys.
Json status_view(const LocalRecords& records, std::string_view room, const Meta& meta,
                 std::string_view status, std::uint64_t online, const ConnectivityGates& gates) {
  const Json& extra = meta.extra;
  const CodeFacts facts = code_facts(meta);
  Json view = object_with_room(17);
  view["retention"] = copy_or_null(extra, "retention");
  view["offlineDelivery"] = offline_delivery(meta);
  view["roomName"] = meta.name;
  view["roomAvatar"] = room_avatar_image(extra);
  // In a room without an owner key everyone may change the avatar; in an owned room, or when the
  // code does not decode, only a device that holds ownerPrivateKey may.
  view["canEditRoomAvatar"] = (facts.decoded && !facts.owned) || present(extra, "ownerPrivateKey");
  // A missing "left" counts as active, so an unknown room is reported active too.
  view["active"] = !is_true(extra, "left");
  view["mode"] = copy_or_null(extra, "mode");
  view["peerId"] = meta.peer;
  view["roomTag"] = room;
  view["securePeers"] = array_or_empty(extra, "onlinePeers");
  view["transportPeers"] = array_or_empty(extra, "transportPeers");
  view["discovery"] = discovery_of(meta, status, online);
  view["communication"] = connectivity_summary(records, room, gates);
  view["version"] = facts.version;
  view["day"] = facts.day;
  view["relayUrl"] = facts.relay_url;
  view["expiresAt"] = copy_or_null(extra, "expiresAt");
  return view;
}

// Length is counted in bytes and the letters are compared as ASCII ranges, so the result does not
// depend on the locale.
bool valid_pair_room(std::string_view room) {
  if (room.size() < kMinPairRoomLength || room.size() > kMaxPairRoomLength) return false;
  return std::all_of(room.begin(), room.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

ConnectivityGates connectivity_gates() {
  ConnectivityGates gates;
  gates.usage_confirmed = usage_confirmed_recently();
  gates.local_permitted = local_transport_permitted();
  gates.network_epoch = network_generation();
  return gates;
}

Json room_status_view(const LocalRecords& records, std::string_view room, const ConnectivityGates& gates) {
  auto entry = records.rooms.find(room);
  if (entry == records.rooms.end()) return status_view(records, room, kNoRoom, kRoomConnecting, 0, gates);
  return status_view(records, room, entry->second.meta, entry->second.status, entry->second.online, gates);
}

Json profiles_view(const LocalRecords& records, std::string_view room) {
  auto entry = records.rooms.find(room);
  const Meta& meta = entry == records.rooms.end() ? kNoRoom : entry->second.meta;
  Json profiles = Json::array();
  Json self = object_with_room(8);
  self["peerId"] = meta.peer;
  self["alias"] = meta.alias;
  self["avatarIndex"] = copy_or_null(meta.extra, "avatarIndex");
  self["avatarImage"] = copy_or_null(meta.extra, "avatarImage");
  self["messageActions"] = 1;
  self["stickers"] = 1;
  self["images"] = 1;
  self["self"] = true;
  profiles.push_back(std::move(self));
  const Json* online = get_member(meta.extra, "onlinePeers");
  for (const auto* member : members_by_id(meta)) {
    // Works on a copy, so the stored profile keeps its "offline" key. A profile that is not an
    // object becomes an empty one and ends up offline and unable to queue.
    Json profile = member->second.is_object() ? member->second : Json::object();
    make_room(profile, 4);
    // The room domain keeps a member's id under `peer`; the page knows members by `peerId`.
    if (get_member(profile, "peerId") == nullptr) {
      if (const Json* id = get_member(profile, "peer"); id != nullptr) profile["peerId"] = *id;
    }
    // Points into `profile`, so is_online is worked out before the assignments below change that
    // object.
    const Json* peer = get_member(profile, "peerId");
    const bool is_online =
        online && online->is_array() && peer &&
        std::any_of(online->begin(), online->end(), [&](const Json& id) { return json_equal(id, *peer); });
    // Has to be read before "offline" is erased; the page gets only the yes or no.
    const bool can_queue = present(profile, "offline");
    profile["self"] = false;
    profile["online"] = is_online;
    profile["canQueue"] = can_queue;
    profile.erase("offline");
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

// The steps run in order of need, seed, public key, fingerprint, vault, and the first error ends
// the call, so no partial view is returned.
Result<Json> identity_view(LocalRecords& records, std::string_view room) {
  Result<SecretBytes> seed = room_identity_seed(records, room);
  if (!seed) return std::unexpected(std::move(seed.error()));
  const std::string public_key = encode_device_public_key(view(*seed));
  Result<std::string> fingerprint = device_fingerprint(public_key);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  Result<std::optional<Json>> verified = vault_get(records.store, kVerifiedDevicesItem);
  if (!verified) return std::unexpected(std::move(verified.error()));
  // When the vault item was never written the list is empty and no member counts as verified.
  const Json devices = verified->value_or(Json::array());
  Json local = object_with_room(4);
  local["version"] = 1;
  local["algorithm"] = "Ed25519";
  local["publicKey"] = public_key;
  local["fingerprint"] = *fingerprint;
  Json peers = Json::array();
  auto entry = records.rooms.find(room);
  const Meta& meta = entry == records.rooms.end() ? kNoRoom : entry->second.meta;
  for (const auto* member : members_by_id(meta)) {
    peers.push_back(pair_verification_view(public_key, room, devices, member->first, member->second));
  }
  Json identity = object_with_room(3);
  identity["local"] = std::move(local);
  identity["peers"] = std::move(peers);
  identity["error"] = "";
  return identity;
}

Json pair_verification_view(std::string_view own_key, std::string_view room, const Json& verified,
                            std::string_view member_id, const Json& profile) {
  const Json identity = copy_or_null(profile, "identity");
  std::optional<std::string> code;
  // Without a public key no code is computed; a key or room id that pair_comparison_code refuses
  // also leaves it null.
  if (std::optional<std::string_view> key = get_string(identity, "publicKey")) {
    code = pair_comparison_code(room, own_key, *key);
  }
  const Json* fingerprint = get_member(identity, "fingerprint");
  const bool confirmed = fingerprint && verified.is_array() &&
                         std::any_of(verified.begin(), verified.end(),
                                     [&](const Json& value) { return json_equal(value, *fingerprint); });
  Json entry = object_with_room(5);
  entry["peerId"] = member_id;
  entry["alias"] = copy_or_null(profile, "alias");
  entry["identity"] = identity;
  entry["comparisonCode"] = code ? Json(*code) : Json(nullptr);
  entry["verified"] = confirmed;
  return entry;
}

std::optional<std::string> pair_comparison_code(std::string_view room, std::string_view key_a,
                                                std::string_view key_b) {
  if (!parse_device_public_key(key_a, kEd25519PublicDerPrefix) ||
      !parse_device_public_key(key_b, kEd25519PublicDerPrefix) || !valid_pair_room(room)) {
    return std::nullopt;
  }
  // Sorting the keys makes both devices hash the same text, although each passes its own key
  // first.
  const std::string_view first = std::min(key_a, key_b);
  const std::string_view second = std::max(key_a, key_b);
  std::string hashed(kPairVerificationDomain);
  hashed.push_back('\0');
  // The JSON quoting keeps the three parts apart, so shifting characters from one to the next
  // gives a different text.
  hashed += compact(Json::array({room, first, second}));
  const std::string hex = sha256_hex(as_bytes(hashed));
  std::string code;
  // 64 hex digits and 15 spaces between the 16 groups make 79.
  code.reserve(79);
  // i runs 0, 4, ... 60, with a space before each group but the first: "0a1b2c3d..." becomes "0A1B
  // 2C3D ...".
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i != 0) code.push_back(' ');
    for (std::size_t j = i; j < i + 4; ++j) code.push_back(static_cast<char>(std::toupper(hex[j])));
  }
  return code;
}

}  // namespace morvel
