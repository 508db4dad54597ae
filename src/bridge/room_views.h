// Room status and member views: how the open room is connected, who is in it and whether each member's device
// was verified. Answers of the room channels and payloads of the "room-state" and "room-profiles" events.
// Plain reads: the caller holds the `LocalRecords` lock and nothing changes. Members come in ascending byte
// order of their ids, so an unchanged room always gives the same view (the events are sent only when a digest
// changes).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"
#include "rooms/connectivity.h"

namespace morvel {

// The vault item of the device fingerprints the user confirmed.
inline constexpr std::string_view kVerifiedDevicesItem = "verified-devices";
// The domain text hashed before the comparison code's JSON text (followed by one NUL byte).
inline constexpr std::string_view kPairVerificationDomain = "Morvel-pair-verification-v1";
// Days a mailbox keeps an offline message.
inline constexpr int kMailboxTtlDays = 7;

// The three service gates as they stand now, each read once: the usage gate, the local-transport gate and
// the network generation. For one connectivity summary.
ConnectivityGates connectivity_gates();

// The room state: retention, offlineDelivery, roomName, roomAvatar, canEditRoomAvatar, active, mode, peerId,
// roomTag, securePeers, transportPeers, discovery, communication, version, day, relayUrl, expiresAt. Missing
// or mistyped keys take their fallbacks; a code that does not decode gives version 0 and empty day and
// relayUrl. Never fails. Caller holds the lock.
Json room_status_view(const LocalRecords& records, std::string_view room, const ConnectivityGates& gates);

// This device first ({peerId, alias, avatarIndex, avatarImage, messageActions, stickers, images, self}), then
// every member's profile with self false, online and canQueue set and offline removed, by member id. Never
// fails. Caller holds the lock.
Json profiles_view(const LocalRecords& records, std::string_view room);

// {local: {version, algorithm, publicKey, fingerprint}, peers: one pair_verification_view per member by id,
// error ""}. Errors: "设备身份损坏" (kDeviceIdentityDamaged), the vault's texts for "verified-devices", those
// of device_fingerprint. Caller holds the lock.
Result<Json> identity_view(LocalRecords& records, std::string_view room);

// {peerId, alias, identity, comparisonCode, verified} of one member: the comparison code of `own_key` and the
// profile's identity key (null when there is none), verified when `verified` (an array; anything else counts
// as empty) holds the identity's fingerprint. Never fails.
Json pair_verification_view(std::string_view own_key, std::string_view room, const Json& verified,
                            std::string_view member_id, const Json& profile);

// The 79-character code two users compare by eye: 16 groups of 4 upper-case hex digits of the SHA-256 of the
// domain text, NUL and the compact [room, smaller key, larger key]. The same whichever key comes first.
// nullopt when a key is not an Ed25519 device key or the room id is not 16-128 letters, digits, '-', '_'.
std::optional<std::string> pair_comparison_code(std::string_view room, std::string_view key_a,
                                                std::string_view key_b);

}  // namespace morvel
