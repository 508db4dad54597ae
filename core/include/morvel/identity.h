// Device identity and room avatar signatures: the installation's long-lived Ed25519 device key, its
// fingerprint, the DeviceRecord that proves the key inside a session channel, and the owner's signature on a
// room's picture. The secure channel signs and verifies device records; the front-end bridge signs avatar
// updates and the room domain verifies received ones. Pure computations (plus secure random bytes for a new
// seed).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/crypto.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "morvel/secret.h"
#include "morvel/session.h"

namespace morvel {

inline constexpr std::string_view kDevicePublicKeyInvalid = "设备公钥无效";
// A device signing seed that is not 32 bytes.
inline constexpr std::string_view kDeviceIdentityDamaged = "设备身份损坏";
inline constexpr std::string_view kDeviceFingerprintInvalid = "设备指纹无效";
inline constexpr std::string_view kDeviceSignatureInvalid = "设备签名无效";
inline constexpr std::string_view kDeviceSignatureMismatch = "设备签名不匹配";
inline constexpr std::string_view kDeviceContextInvalid = "设备验证上下文无效";
inline constexpr std::string_view kCannotVerifySelf = "不能验证自己";
inline constexpr std::string_view kRoomAvatarInvalid = "房间头像无效";
inline constexpr std::string_view kOnlyOwnerChangesAvatar = "只有房主能修改房间头像";
inline constexpr std::string_view kOwnerIdentityMismatch = "房主身份不匹配";
inline constexpr std::string_view kOwnerPublicKeyInvalid = "房主公钥无效";
inline constexpr std::string_view kAvatarSignatureInvalid = "头像签名无效";
inline constexpr std::string_view kAvatarSignatureMismatch = "头像签名不匹配";
inline constexpr std::string_view kLegacyAvatarAuthorInvalid = "旧房间头像作者无效";

inline constexpr std::size_t kDeviceSeedSize = 32;
// Ids of the session context: deliberately wider than member ids.
inline constexpr std::size_t kMinContextIdLength = 16;
inline constexpr std::size_t kMaxContextIdLength = 128;
// The author of an avatar update in a room without owner.
inline constexpr std::size_t kLegacyAvatarAuthorLength = 22;

// ---- device identity ----

// A new device signing seed: 32 bytes from the secure random source. The caller keeps it in the vault.
SecretBytes new_device_seed();

// The device public key text: the Ed25519 key of `seed` as base64url SubjectPublicKeyInfo (59 characters).
// A seed that is not 32 bytes is a programming error and aborts.
std::string encode_device_public_key(ByteView seed);

// The raw key of a base64url SubjectPublicKeyInfo text whose 44 DER bytes begin with `prefix` (the Ed25519 or
// the X25519 public prefix of der.h). Errors: kEncodingInvalid, kEncodingNonCanonical,
// kDevicePublicKeyInvalid.
Result<PublicKey> parse_device_public_key(std::string_view text, ByteView prefix);

// Eight space-separated groups of eight upper-case hex digits (71 characters) of the SHA-256 over
// "Morvel-device-fingerprint-v1", NUL and the key's 44 DER bytes. Errors: those of parse_device_public_key.
Result<std::string> device_fingerprint(std::string_view public_key_text);

// The session context {roomTag, peerId, remotePeerId, localEphemeralKey, remoteEphemeralKey} as the signer
// sees it. A verifier names the signer as peerId and the signer's ephemeral key as localEphemeralKey.
Json device_session_context(std::string_view room_tag, std::string_view peer_id,
                            std::string_view remote_peer_id, std::string_view local_ephemeral_key,
                            std::string_view remote_ephemeral_key);

// "Morvel-device-session-v1", NUL, then the compact JSON array of the context's five values in the order
// above. Errors: kDeviceContextInvalid (an id not 16 to 128 identifier characters), kCannotVerifySelf,
// kKexPublicKeyInvalid (an ephemeral key missing or not a text), the parse_device_public_key texts (X25519
// prefix).
Result<std::string> device_session_transcript(const Json& context);

// The DeviceRecord {version, algorithm, publicKey, fingerprint, signature} signing the context's transcript
// with the device key of a 32-byte `seed`. Errors: kDeviceIdentityDamaged (a seed of another size), those of
// device_session_transcript.
Result<Json> sign_device_record(ByteView seed, const Json& context);

// The verified identity {version, algorithm, publicKey, fingerprint (recomputed)} of a record signed over the
// same context; a record without `fingerprint` is accepted. Errors: kDeviceSignatureInvalid,
// kDevicePublicKeyInvalid, kDeviceFingerprintInvalid, kEncodingInvalid, kEncodingNonCanonical, the
// device_session_transcript texts, kDeviceSignatureMismatch.
Result<Json> verify_device_record(const Json& record, const Json& context);

// ---- room avatar ----

// "Morvel-room-avatar-v1", NUL, then the compact JSON array [room tag, counter, author, image].
std::string room_avatar_text(std::string_view room_tag, const Json& counter, const Json& author,
                             const Json& image);

// A RoomAvatarUpdate {v, counter, author, image, signature} for `room`, checked with verify_room_avatar
// before it is returned. In a room with an owner the author is the owner's key and `owner_seed` must belong
// to it; otherwise `fallback_author` (22 identifier characters) is the author and the signature is empty.
// Errors: the check_avatar texts, kOnlyOwnerChangesAvatar, kOwnerIdentityMismatch, the verify_room_avatar
// texts.
Result<Json> sign_room_avatar(const RoomInvite& room, std::string_view image, std::uint64_t counter,
                              std::string_view fallback_author, std::optional<ByteView> owner_seed);

// The update unchanged when it is a valid RoomAvatarUpdate for `room`. The caller compares `counter` with the
// room's last accepted revision. Errors: kRoomAvatarInvalid, the check_avatar texts, kOnlyOwnerChangesAvatar,
// kEncodingInvalid, kEncodingNonCanonical (the room's owner key), kOwnerPublicKeyInvalid,
// kAvatarSignatureInvalid, kAvatarSignatureMismatch, kLegacyAvatarAuthorInvalid.
Result<Json> verify_room_avatar(const RoomInvite& room, const Json& update);

}  // namespace morvel
