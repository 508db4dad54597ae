/*
 * Signs and checks two kinds of statement with Ed25519: a device's record for one session and a
 * room's avatar. Both sign a label, a NUL byte and a compact JSON array, so signer and verifier
 * must build that array from the same values in the same order. Checking a device record
 * recomputes the fingerprint from the record's key and the transcript from the caller's context.
 * An avatar is signed when the room has an owner key and goes unsigned otherwise; signing ends by
 * passing the finished update through the verifier.
 */
#include "morvel/identity.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "morvel/content.h"
#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/random.h"

namespace morvel {
namespace {

// A separate label for each use keeps a signature over a session transcript from passing as one
// over an avatar. Changing a label breaks the match with fingerprints and signatures made under
// the old one.
constexpr std::string_view kFingerprintLabel = "Morvel-device-fingerprint-v1";
constexpr std::string_view kDeviceSessionLabel = "Morvel-device-session-v1";
constexpr std::string_view kRoomAvatarLabel = "Morvel-room-avatar-v1";
constexpr std::string_view kAlgorithm = "Ed25519";
constexpr std::size_t kFingerprintGroupDigits = 8;

// A label, one NUL byte and the compact JSON array of the signed values.
std::string labelled_text(std::string_view label, const Json& values) {
  std::string out(label);
  // The labels hold no NUL themselves, so the first NUL marks where the label ends.
  out.push_back('\0');
  out.append(compact(values));
  return out;
}

bool is_context_id(std::optional<std::string_view> id) {
  return id && id->size() >= kMinContextIdLength && id->size() <= kMaxContextIdLength &&
         !has_invalid_id_char(*id);
}

// A missing member counts as not being one, so the version has to be present.
bool is_integer_one(const Json* value) { return value != nullptr && safe_integer(*value) == 1; }

std::string fingerprint_of(const PublicKey& key) {
  std::string input(kFingerprintLabel);
  input.push_back('\0');
  // The hash covers the key in its DER form, prefix included; hashing the raw key alone gives
  // another fingerprint.
  input.append(as_text(kEd25519PublicDerPrefix));
  input.append(as_text(key));
  Digest digest = sha256_digest(as_bytes(input));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // A byte gives two digits, so a space goes before bytes 4, 8, 12 and so on: the 32 bytes of
    // SHA-256 become eight groups of eight digits, 71 characters with the seven spaces.
    if (i > 0 && i % (kFingerprintGroupDigits / 2) == 0) out.push_back(' ');
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0f]);
  }
  return out;
}

// Strict base64url that must decode to exactly `size` bytes; nullopt otherwise, whatever the reason.
std::optional<Bytes> decode_exact(std::string_view text, std::size_t size) {
  auto bytes = decode_base64url_strict(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

SecretBytes new_device_seed() { return random_secret(kDeviceSeedSize); }

// Aborts when the seed gives no key, so the seed's size must be checked first, as
// sign_device_record does.
std::string encode_device_public_key(ByteView seed) {
  auto key = ed25519_public_from_seed(seed);
  if (!key) std::abort();
  return encode_der_key(kEd25519PublicDerPrefix, *key);
}

// A wrong prefix or length is reported as an invalid device key, while text that is not strict
// base64url keeps its own error. The prefix selects the key type: Ed25519 for identities, X25519
// for session keys.
Result<PublicKey> parse_device_public_key(std::string_view text, ByteView prefix) {
  auto key = decode_public_key_der(text, prefix);
  if (!key && key.error() == kPublicKeyDerInvalid) return err_text(kDevicePublicKeyInvalid);
  return key;
}

Result<std::string> device_fingerprint(std::string_view public_key_text) {
  auto key = parse_device_public_key(public_key_text, kEd25519PublicDerPrefix);
  if (!key) return std::unexpected(std::move(key.error()));
  return fingerprint_of(*key);
}

Json device_session_context(std::string_view room_tag, std::string_view peer_id,
                            std::string_view remote_peer_id, std::string_view local_ephemeral_key,
                            std::string_view remote_ephemeral_key) {
  Json context = Json::object();
  context["roomTag"] = room_tag;
  context["peerId"] = peer_id;
  context["remotePeerId"] = remote_peer_id;
  context["localEphemeralKey"] = local_ephemeral_key;
  context["remoteEphemeralKey"] = remote_ephemeral_key;
  return context;
}

// The order of the two sides is part of the signed text. A record verifies only against a context
// that gives them the roles the signer used; swapping the ids or the keys makes another
// transcript.
Result<std::string> device_session_transcript(const Json& context) {
  std::optional<std::string_view> room_tag = get_string(context, "roomTag");
  std::optional<std::string_view> peer_id = get_string(context, "peerId");
  std::optional<std::string_view> remote_peer_id = get_string(context, "remotePeerId");
  // An absent id fails is_context_id too, so the three optionals can be dereferenced below.
  if (!is_context_id(room_tag) || !is_context_id(peer_id) || !is_context_id(remote_peer_id)) {
    return err_text(kDeviceContextInvalid);
  }
  if (*peer_id == *remote_peer_id) return err_text(kCannotVerifySelf);
  Json values = Json::array({*room_tag, *peer_id, *remote_peer_id});
  for (std::string_view key : {"localEphemeralKey", "remoteEphemeralKey"}) {
    std::optional<std::string_view> ephemeral = get_string(context, key);
    if (!ephemeral) return err_text(kKexPublicKeyInvalid);
    auto parsed = parse_device_public_key(*ephemeral, kX25519PublicDerPrefix);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The key's text is signed, not its bytes. Strict decoding accepts a single text per key, so
    // this still pins down the key.
    values.push_back(*ephemeral);
  }
  return labelled_text(kDeviceSessionLabel, values);
}

Result<Json> sign_device_record(ByteView seed, const Json& context) {
  // A seed of another size is a damaged identity, answered rather than aborting in the key derivation.
  if (seed.size() != kDeviceSeedSize) return err_text(kDeviceIdentityDamaged);
  std::string public_key = encode_device_public_key(seed);
  auto fingerprint = device_fingerprint(public_key);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  auto transcript = device_session_transcript(context);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  auto signature = ed25519_sign(seed, as_bytes(*transcript));
  if (!signature) std::abort();  // the seed's size was already checked above
  Json record = Json::object();
  record["version"] = 1;
  record["algorithm"] = kAlgorithm;
  record["publicKey"] = std::move(public_key);
  record["fingerprint"] = std::move(*fingerprint);
  record["signature"] = encode_base64url(*signature);
  return record;
}

Result<Json> verify_device_record(const Json& record, const Json& context) {
  // An absent algorithm compares unequal to kAlgorithm, so it needs no test of its own.
  if (!is_integer_one(get_member(record, "version")) || get_string(record, "algorithm") != kAlgorithm) {
    return err_text(kDeviceSignatureInvalid);
  }
  std::optional<std::string_view> public_key = get_string(record, "publicKey");
  if (!public_key) return err_text(kDevicePublicKeyInvalid);
  auto fingerprint = device_fingerprint(*public_key);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  // A record may leave the fingerprint out, but one that is given has to equal the one computed
  // from its key.
  if (get_member(record, "fingerprint") != nullptr && get_string(record, "fingerprint") != *fingerprint) {
    return err_text(kDeviceFingerprintInvalid);
  }
  auto key = parse_device_public_key(*public_key, kEd25519PublicDerPrefix);
  if (!key) return std::unexpected(std::move(key.error()));
  // The DER check looks at prefix and length alone, and not every 32-byte value encodes a point on
  // the curve.
  if (!is_valid_ed25519_point(*key)) return err_text(kDevicePublicKeyInvalid);
  auto transcript = device_session_transcript(context);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  std::optional<std::string_view> signature_text = get_string(record, "signature");
  if (!signature_text) return err_text(kDeviceSignatureInvalid);
  auto signature = decode_base64url_strict(*signature_text);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // An Ed25519 signature is 64 bytes; another length is reported as malformed, apart from one that
  // does not match.
  if (signature->size() != 64) return err_text(kDeviceSignatureInvalid);
  if (!ed25519_verify(*key, as_bytes(*transcript), *signature)) return err_text(kDeviceSignatureMismatch);

  // Built afresh from the checked values: extra members of the record are not copied, and the
  // fingerprint is present even where the record had none.
  Json identity = Json::object();
  identity["version"] = 1;
  identity["algorithm"] = kAlgorithm;
  identity["publicKey"] = *public_key;
  identity["fingerprint"] = std::move(*fingerprint);
  return identity;
}

// The room's tag ties a signature to one room. Counter, author and image are signed together, so
// changing one of them breaks the signature.
std::string room_avatar_text(std::string_view room_tag, const Json& counter, const Json& author,
                             const Json& image) {
  return labelled_text(kRoomAvatarLabel, Json::array({room_tag, counter, author, image}));
}

Result<Json> sign_room_avatar(const RoomInvite& room, std::string_view image, std::uint64_t counter,
                              std::string_view fallback_author, std::optional<ByteView> owner_seed) {
  auto checked = check_avatar(Json(image));
  if (!checked) return std::unexpected(std::move(checked.error()));
  bool owned = !room.owner_public_key.empty();
  Json update = Json::object();
  update["v"] = 1;
  update["counter"] = counter;
  update["author"] = owned ? std::string_view(room.owner_public_key) : fallback_author;
  update["image"] = std::move(*checked);
  // The member must exist even when unsigned: the verifier wants exactly five keys, and an empty
  // signature in a room without an owner.
  update["signature"] = "";
  if (owned) {
    if (!owner_seed) return err_text(kOnlyOwnerChangesAvatar);
    auto owner_key = ed25519_public_from_seed(*owner_seed);
    // The room holds its owner's key as base64url of the raw bytes, without the DER prefix that
    // device keys carry, so the plain encoding is compared.
    if (!owner_key || encode_base64url(*owner_key) != room.owner_public_key) {
      return err_text(kOwnerIdentityMismatch);
    }
    std::string text =
        room_avatar_text(room.discovery_tag, update["counter"], update["author"], update["image"]);
    auto signature = ed25519_sign(*owner_seed, as_bytes(text));
    if (!signature) std::abort();  // the seed's size was already checked above
    update["signature"] = encode_base64url(*signature);
  }
  // The verifier also catches what was not tested above, such as a counter of 0 or a malformed
  // fallback author, so signing never returns an update that this room would refuse.
  return verify_room_avatar(room, update);
}

Result<Json> verify_room_avatar(const RoomInvite& room, const Json& update) {
  static constexpr std::array<std::string_view, 5> kKeys = {"author", "counter", "image", "signature", "v"};
  // With exactly these keys present, the update.at calls below cannot miss a member.
  if (!has_exact_keys(update, kKeys) || !is_integer_one(get_member(update, "v"))) {
    return err_text(kRoomAvatarInvalid);
  }
  // Counters start at 1. Just the value itself is checked here, not whether it is newer than an
  // earlier update's.
  std::optional<std::uint64_t> counter = safe_unsigned(update.at("counter"));
  if (!counter || *counter < 1) return err_text(kRoomAvatarInvalid);
  auto image = check_avatar(update.at("image"));
  if (!image) return std::unexpected(std::move(image.error()));

  std::optional<std::string_view> author = get_string(update, "author");
  std::optional<std::string_view> signature_text = get_string(update, "signature");
  // A room without an owner has no key to verify with, so the author needs only the right form and
  // the signature must be the empty string.
  if (room.owner_public_key.empty()) {
    if (!author || author->size() != kLegacyAvatarAuthorLength || has_invalid_id_char(*author) ||
        signature_text != "") {
      return err_text(kLegacyAvatarAuthorInvalid);
    }
    return update;
  }
  if (author != room.owner_public_key) return err_text(kOnlyOwnerChangesAvatar);
  auto owner_key = decode_base64url_strict(room.owner_public_key);
  if (!owner_key) return std::unexpected(std::move(owner_key.error()));
  if (owner_key->size() != 32 || !is_valid_ed25519_point(*owner_key)) return err_text(kOwnerPublicKeyInvalid);
  if (!signature_text) return err_text(kAvatarSignatureInvalid);
  auto signature = decode_exact(*signature_text, 64);
  if (!signature) return err_text(kAvatarSignatureInvalid);
  // Built from the members of `update` itself, which is returned unchanged, so the values verified
  // are the ones the caller receives.
  std::string text =
      room_avatar_text(room.discovery_tag, update.at("counter"), update.at("author"), update.at("image"));
  if (!ed25519_verify(*owner_key, as_bytes(text), *signature)) return err_text(kAvatarSignatureMismatch);
  return update;
}

}  // namespace morvel
