// Offline identities: this device's key pair in a room (`OfflineKeys`), its published half
// (`OfflineCapability`), and the sealed, signed `OfflineEnvelope` that carries one room item to a member not
// reachable over a live route. Used by the room domain (keys, sealing, opening) and the mailbox client
// (sign_text, the capability's address). Pure functions apart from the random bytes drawn by
// generate_offline_keys and seal_offline_envelope.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/crypto.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "morvel/secret.h"

namespace morvel {

// Keys and capabilities.
inline constexpr std::string_view kOwnOfflineKeysInvalid = "本机离线密钥无效";
inline constexpr std::string_view kOfflineCapabilityVersionInvalid = "离线能力版本无效";
inline constexpr std::string_view kOfflineIdentityInvalid = "离线身份无效";
inline constexpr std::string_view kOfflineKeyInvalid = "离线密钥无效";
inline constexpr std::string_view kOfflineAddressInvalid = "离线地址无效";
// Sealing.
inline constexpr std::string_view kOfflineRecipientInvalid = "离线接收方无效";
inline constexpr std::string_view kOfflineRoomExpired = "房间已到期";
inline constexpr std::string_view kOfflineMessageInvalid = "离线消息无效";
inline constexpr std::string_view kOfflineMessageTooLarge = "离线消息过大";
inline constexpr std::string_view kOfflineCipherKeyInvalid = "密钥无效";
inline constexpr std::string_view kOfflineEncryptionFailed = "离线加密失败";
// Opening.
inline constexpr std::string_view kOfflineTimeInvalid = "离线时间无效";
inline constexpr std::string_view kOfflineEnvelopeInvalidOrExpired = "离线信封无效或到期";
inline constexpr std::string_view kOfflineSignatureInvalid = "离线签名无效";
inline constexpr std::string_view kOfflineSignatureMismatch = "离线签名不匹配";
inline constexpr std::string_view kOfflineHandshakeInvalid = "离线握手无效";
inline constexpr std::string_view kOfflineNonceInvalid = "离线随机数无效";
inline constexpr std::string_view kOfflineCiphertextTooLarge = "离线密文过大";
inline constexpr std::string_view kOfflineTagInvalid = "离线认证无效";
inline constexpr std::string_view kOfflineParametersInvalid = "离线参数无效";
inline constexpr std::string_view kOfflineAuthenticationFailed = "离线认证失败";
inline constexpr std::string_view kOfflineContentTooLarge = "离线内容过大";
inline constexpr std::string_view kOfflineContentInvalid = "离线内容无效";

// An envelope lives at most 7 days; a sender clock up to 5 minutes ahead is tolerated.
inline constexpr std::int64_t kOfflineEnvelopeLifetimeMs = 604'800'000;
inline constexpr std::int64_t kOfflineClockSkewMs = 300'000;
// Limits on the payload's compact JSON and on the `ct` text.
inline constexpr std::size_t kOfflinePlaintextMax = 90'000;
inline constexpr std::size_t kOfflineCiphertextTextMax = 120'000;

// This device's offline identity in one room: an Ed25519 signing pair and an X25519 encryption pair. The
// public halves are derived from the secrets when the keys are made or imported.
struct OfflineKeys {
  SecretBytes signing_seed;  // 32 bytes
  PublicKey signing_public;
  SecretBytes encryption_secret;  // 32 bytes; X25519 clamps it when used
  PublicKey encryption_public;
  // The same secrets loaded once, by generate_offline_keys and import_offline_keys, so sealing and opening
  // do not rebuild them per envelope. Absent in keys put together by hand: built per use from the secrets.
  std::optional<Ed25519SigningKey> signing_key;
  std::optional<X25519Key> encryption_key;
};

// A new pair from the secure random source (a failing source aborts).
OfflineKeys generate_offline_keys();

// The stored form {"signing": PKCS #8 Ed25519, "encryption": PKCS #8 X25519}, both base64url. It holds the
// secrets in clear: the caller seals it into the room's record and wipes it (wipe_json) when done.
Json export_offline_keys(const OfflineKeys& keys);

// Reads the stored form. Errors: kOwnOfflineKeysInvalid (missing, not a text, wrong length or kind of key),
// kEncodingInvalid, kEncodingNonCanonical.
Result<OfflineKeys> import_offline_keys(const Json& value);

// The published capability {"v": 1, "signing", "encryption", "address"}.
Json offline_capability(const OfflineKeys& keys);

// Checks a capability received from another member; other keys than the four are ignored. Errors:
// kOfflineCapabilityVersionInvalid (also for a non-object), kOfflineIdentityInvalid, kOfflineKeyInvalid,
// kOfflineAddressInvalid, and those of decode_public_key_der.
Result<void> parse_offline_capability(const Json& value);

// base64url (86 characters) of the Ed25519 signature of the text's UTF-8 bytes under the signing key.
std::string sign_text(const OfflineKeys& keys, std::string_view text);

// The compact JSON array of the envelope's ten header values (absent keys as null): the associated data of
// the content cipher. The envelope's texts must be valid UTF-8 (parse_json guarantees it), else this throws.
std::string offline_envelope_fields_text(const Json& envelope);
// "Morvel-offline-envelope-v1", NUL, and the compact JSON array of the header values, `iv`, `ct` and `tag`:
// the text the sender signs. Same precondition as above.
std::string offline_envelope_signing_text(const Json& envelope);

// Seals `payload` for the member whose capability is `recipient`. `room` is the room tag, `from`/`to` the
// member ids; `room_expires_at_ms` is the room's end (0: none) and caps `expiresAt`; `now_ms` is wall-clock
// time. Errors: those of parse_offline_capability, kOfflineRecipientInvalid, kOfflineRoomExpired,
// kOfflineKeyInvalid, kOfflineMessageInvalid, kOfflineMessageTooLarge, kOfflineCipherKeyInvalid.
Result<Json> seal_offline_envelope(const OfflineKeys& sender, const Json& recipient, std::string_view room,
                                   std::string_view from, std::string_view to, const Json& payload,
                                   std::int64_t room_expires_at_ms, std::int64_t now_ms);

// Opens an envelope expected in room `room`, from member `from` (whose recorded capability is `sender`), to
// this device's member `to`. Answers the payload (any JSON value; the caller checks its content). Errors:
// those of parse_offline_capability, decode_public_key_der and decode_base64url_strict, and the opening texts
// above.
Result<Json> open_offline_envelope(const OfflineKeys& own, const Json& envelope, std::string_view room,
                                   std::string_view from, std::string_view to, const Json& sender,
                                   std::int64_t now_ms);

}  // namespace morvel
