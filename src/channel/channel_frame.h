// The frames two members of a room exchange inside their session channel: the `enc` frame with its key
// schedule and strict numbering, the wrapping of every frame of a room in mode "auto", and the reconnect
// marker. The room transport task writes and reads them; the routes recognise the marker. Pure functions over
// the chain state they are given; any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "morvel/secret.h"

namespace morvel {

// Encryption failures, returned to the pump.
inline constexpr std::string_view kSessionNotReady = "安全会话未就绪";
inline constexpr std::string_view kFrameFormatInvalid = "消息格式无效";
inline constexpr std::string_view kSessionNeedsReconnect = "会话需要重新连接";
// The process's random source aborts rather than fail, so this text is declared for the pump's list only.
inline constexpr std::string_view kSecureRandomUnavailable = "无法获取安全随机数";
inline constexpr std::string_view kChannelKeyInvalid = "密钥无效";
inline constexpr std::string_view kFrameEncryptFailed = "消息加密失败";
// The test tool's answer for an `enc` frame the session refuses. Refusals never reach the user: the
// transport resets the member's session instead.
inline constexpr std::string_view kEncFrameRefused = "加密帧无效";

// Wire constants of the `enc` frame.
inline constexpr std::string_view kEncFrameType = "enc";
inline constexpr std::string_view kAssociatedDataLabel = "Haldmere|1|";
inline constexpr std::string_view kMessageKeyLabel = "message-key";
inline constexpr std::string_view kNextChainKeyLabel = "next-chain-key";
inline constexpr std::size_t kEncIvBytes = 12;
inline constexpr std::size_t kEncTagBytes = 16;
// A sender whose last number is above this refuses to send, so `s` never exceeds 2^53 - 1.
inline constexpr std::uint64_t kLastSendableAfter = 9'007'199'254'740'990;

// The bare JSON text (never an object, never encrypted) that tells a member's link task that this device
// dropped the session on that link.
inline constexpr std::string_view kReconnectMarker = "__morvel_local_route_reconnect_v1";

// One direction of a keyed session: its chain key, who sends and who receives on it, and the last sequence
// number sent (sending) or received (receiving), 0 before the first frame. The key wipes itself on release.
struct ChainDirection {
  SecretBytes chain_key;  // 32 bytes
  std::string sender;
  std::string receiver;
  std::uint64_t last = 0;
};

// The associated data of the frame numbered `s`: "Haldmere|1|" + sender + "|" + receiver + "|" + s.
std::string enc_associated_data(std::string_view sender, std::string_view receiver, std::uint64_t s);

// HMAC-SHA-256(chain key, "message-key"): the key of the frame at the chain's current step.
SecretBytes chain_message_key(ByteView chain_key);
// Replaces the chain key by HMAC-SHA-256(chain key, "next-chain-key"); the old key is wiped.
void advance_chain(SecretBytes& chain_key);

// Encrypts `inner` (a JSON object) as the next frame of `sending`: {t "enc", v 1, s, iv, ct, tag} with a
// fresh 12-byte `iv` from the secure random source. On success the chain steps and `last` becomes `s`; on
// failure nothing changes. Errors: kFrameFormatInvalid (not an object, or a text that is not UTF-8),
// kSessionNeedsReconnect, kChannelKeyInvalid (a chain key that is not 32 bytes).
Result<Json> seal_enc_frame(ChainDirection& sending, const Json& inner);
// The same with the `iv` given (12 bytes; anything else is a programming error and aborts): for the test
// tool, which must produce frames another implementation can predict.
Result<Json> seal_enc_frame_with_iv(ChainDirection& sending, const Json& inner, ByteView iv);

// Why an `enc` frame was not taken.
enum class EncRefusal {
  malformed,  // not an object, `t` not "enc", `v` not 1, `s` not an unsigned integer, bad encodings or sizes
  out_of_order,   // `s` is not the last received number + 1
  not_authentic,  // the cipher refused it: wrong key, associated data, iv, ciphertext or tag
  not_an_object,  // the plaintext is not a JSON object
};
std::string_view refusal_name(EncRefusal refusal);

// Decrypts the next frame of `receiving`: taken only when `s` is the last received number + 1 and every
// check passes. Answers the inner frame (the caller wipes it with wipe_json when done); the chain steps and
// `last` becomes `s`. On refusal nothing changes and the caller resets the member's session.
std::expected<Json, EncRefusal> open_enc_frame(ChainDirection& receiving, const Json& frame);

// ---- mode "auto" ----

// The outer frame of a data frame: {t "enc", auto {v 1, kind "data", stream, seq, packet}, mac} from
// `sender` to `receiver` under the room's authentication key. Errors: those of wrap_auto_frame.
Result<Json> auto_data_frame(ByteView room_key, std::string_view sender, std::string_view receiver,
                             std::string_view stream, std::uint64_t seq, Json packet);
// The outer frame acknowledging the data frame (`stream`, `seq`, `digest`) that arrived on `route`.
// Errors: those of wrap_auto_frame.
Result<Json> auto_ack_frame(ByteView room_key, std::string_view sender, std::string_view receiver,
                            std::string_view stream, std::uint64_t seq, std::string_view digest,
                            std::string_view route);
// The digest that acknowledgements name: text_digest of the whole outer frame {t, auto, mac}.
std::string auto_frame_digest(const Json& outer);

// ---- inner frames the transport itself writes (the plaintext of `enc`) ----

inline constexpr std::string_view kProfileFrame = "profile";
inline constexpr std::string_view kLocalCheckFrame = "local-check";
inline constexpr std::string_view kLocalCheckReplyFrame = "local-check-reply";
inline constexpr std::string_view kNearbyOpenFrame = "nearby-open";
inline constexpr std::string_view kOfflineEnvelopeFrame = "offline-envelope";
inline constexpr std::size_t kLocalCheckNonceChars = 32;
inline constexpr std::uint64_t kAutoWindow = 4;

// What this device tells a member about itself once the session is keyed.
struct ProfileFields {
  std::string alias;
  std::uint64_t avatar_index = 0;
  std::string avatar_image;  // empty when the room has none
  Json offline;              // this device's OfflineCapability in the room
  bool auto_mode = false;    // announces `autoWindow` 4
  Json identity_proof;       // the DeviceRecord signing the session transcript
};
// {t "profile", alias, avatarIndex, avatarImage, messageActions true, stickers true, images true, offline,
// autoWindow 4 (mode "auto" only), identityProof}, keys in this order.
Json profile_frame(ProfileFields fields);
// True for a nonce of exactly 32 identifier characters (ASCII letters, digits, '-', '_').
bool is_local_check_nonce(const Json& nonce);
// {t "local-check", nonce}.
Json local_check_frame(std::string_view nonce);
// {t "local-check-reply", nonce, route}: the answer to a check that arrived on `route`.
Json local_check_reply_frame(std::string_view nonce, std::string_view route);
// {t "nearby-open"}.
Json nearby_open_frame();
// {t "offline-envelope", envelope}.
Json offline_envelope_frame(Json envelope);

// True exactly when `frame` is the bare JSON text of the reconnect marker.
bool is_reconnect_marker_frame(const Json& frame);

}  // namespace morvel
