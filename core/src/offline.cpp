/*
 * Encrypts a JSON payload into a signed envelope that one recipient can open within a limited
 * time, and checks and opens such envelopes. Sealing combines a one-time X25519 key with the
 * recipient's encryption key, derives a content key, encrypts with the header fields as associated
 * data and signs the result with Ed25519. Opening checks header and signature before it derives
 * the same key and decrypts. Both sides rebuild the authenticated texts from the envelope, so
 * field order and JSON form belong to the format. Long-term keys can be generated, exported and
 * imported, and their public halves are handed out as a capability that both directions validate
 * first.
 */
#include "morvel/offline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/random.h"

namespace morvel {
namespace {

// The first string goes into key derivation, the second in front of the signed text. Changing
// either one makes existing envelopes fail to open.
constexpr std::string_view kContentKeyInfo = "Morvel-offline-v1";
constexpr std::string_view kSigningLabel = "Morvel-offline-envelope-v1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kEnvelopeIdBytes = 18;

// This order is the order of the values in the encrypted message's associated data and in the
// signed text, so reordering breaks existing envelopes. With iv, ct, tag and signature these ten
// make up the 14 envelope keys.
constexpr std::array<std::string_view, 10> kHeaderKeys = {
    "v", "id", "room", "from", "to", "toBox", "senderKey", "ephemeral", "createdAt", "expiresAt"};
// The 14 keys of an envelope, sorted byte-wise for has_exact_keys.
constexpr std::array<std::string_view, 14> kSortedEnvelopeKeys = {
    "createdAt", "ct",        "ephemeral", "expiresAt", "from", "id",    "iv",
    "room",      "senderKey", "signature", "tag",       "to",   "toBox", "v"};

bool is_id(std::string_view text) { return is_valid_member_id(text) == MemberIdCheck::valid; }

// JSON has no text for NaN or infinity; the writer would silently put null in their place.
bool has_non_finite_number(const Json& value) {
  // Only floating-point values can be non-finite, so integers, strings, booleans and null fall
  // through to false. Arrays and objects are searched to any depth.
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    return std::any_of(value.begin(), value.end(),
                       [](const Json& item) { return has_non_finite_number(item); });
  }
  return false;
}

// The number check runs first because the writer would not report such a value. Text the writer
// cannot encode, such as invalid UTF-8, throws instead and becomes the same error.
Result<SecretBytes> write_payload(const Json& payload) {
  if (has_non_finite_number(payload)) return err_text(kOfflineMessageInvalid);
  try {
    return compact_secret(payload);
  } catch (const Json::exception&) {
    return err_text(kOfflineMessageInvalid);
  }
}

// Appends the compact JSON text of `value`. A text of printable ASCII without quotation mark or backslash is
// written as it is, between quotation marks, as the compact writer would: the long base64url texts of an
// envelope (`ct` above all) then skip the writer's escaping pass.
void append_compact(std::string& out, const Json* value) {
  // An absent key and a literal null give the same text. When opening, binding_holds has already
  // refused envelopes with absent keys.
  if (value == nullptr) {
    out += "null";
    return;
  }
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      // Where char is signed, bytes from 0x80 up would be negative; the cast makes the range test
      // hold on all platforms.
      const auto byte = static_cast<unsigned char>(c);
      return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
    });
    if (plain) {
      out.push_back('"');
      out += text;
      out.push_back('"');
      return;
    }
  }
  // Numbers such as the two times take this path, and so do texts that need escaping. It can throw
  // for invalid UTF-8, which open_offline_envelope catches.
  out += compact(*value);
}

// The compact JSON array of the envelope's values under `keys` (absent keys as null), appended to `out`.
template <class Keys>
void append_values(std::string& out, const Json& envelope, const Keys& keys, bool first) {
  // The callers add the brackets. Passing first as false continues a list already begun, so the
  // sealed values follow the header values after a comma.
  for (std::string_view key : keys) {
    if (!first) out.push_back(',');
    first = false;
    append_compact(out, get_member(envelope, key));
  }
}

std::vector<std::uint8_t> public_der(ByteView prefix, const PublicKey& key) {
  std::vector<std::uint8_t> der(prefix.begin(), prefix.end());
  der.insert(der.end(), key.begin(), key.end());
  return der;
}

// The address is the SHA-256 of the DER form of the signing key, so it names that key alone; the
// encryption key has no part in it.
std::string address_of(const PublicKey& signing_public) {
  return encode_base64url(sha256_digest(public_der(kEd25519PublicDerPrefix, signing_public)));
}

// The room takes part in the derivation, so the same shared secret gives a different key in
// another room. Sender and recipient must pass the identical room text.
SecretBytes content_key(const SecretBytes& shared, std::string_view room) {
  return hkdf_sha256(view(shared), as_bytes(room), as_bytes(kContentKeyInfo), 32);
}

// Compares against the maximum minus b, so the test itself cannot overflow. With a at 5 below the
// maximum and b = 10, the sum would not fit and the maximum is returned.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The header binding and time window; every failure is the same message so a prober learns nothing of which
// field differed.
bool binding_holds(const Json& envelope, std::string_view room, std::string_view from, std::string_view to,
                   const Json& own_address, const Json& sender_signing, std::uint64_t created,
                   std::uint64_t expires, std::int64_t now) {
  // Must stay first: indexing a const JSON object with a missing key is undefined, and the lines
  // below index v, toBox and senderKey directly.
  if (!has_exact_keys(envelope, kSortedEnvelopeKeys)) return false;
  if (safe_integer(envelope["v"]) != 1) return false;
  auto id = get_string(envelope, "id");
  if (!id || !is_id(*id)) return false;
  // A missing or non-text member is an empty optional, which equals none of the expected names.
  if (get_string(envelope, "room") != room || get_string(envelope, "from") != from ||
      get_string(envelope, "to") != to) {
    return false;
  }
  // Ties the envelope to this recipient's own address and to the exact signing key text in the
  // sender's capability.
  if (!json_equal(envelope["toBox"], own_address) || !json_equal(envelope["senderKey"], sender_signing)) {
    return false;
  }
  // A sender's clock may run ahead by the allowed skew. std::cmp_greater compares by value,
  // whereas a plain comparison would turn a negative now into a huge unsigned number.
  if (std::cmp_greater(created, saturating_add(now, kOfflineClockSkewMs))) return false;
  // An envelope whose expiry equals now has already expired. Requiring expires above created also
  // keeps the unsigned subtraction below from wrapping.
  if (!std::cmp_greater(expires, now) || expires <= created) return false;
  // Equality is accepted because the sealer uses the full lifetime unless the room ends sooner.
  return expires - created <= static_cast<std::uint64_t>(kOfflineEnvelopeLifetimeMs);
}

}  // namespace

// Loads the secrets once and fills the public halves from them.
void load_offline_keys(OfflineKeys& keys) {
  // Both secrets must be in place before this call. Whoever replaces a secret must call it again,
  // or the loaded keys and public halves would still belong to the old one.
  keys.signing_key = Ed25519SigningKey::from_seed(view(keys.signing_seed));
  keys.signing_public = keys.signing_key->public_key();
  keys.encryption_key = X25519Key::from_secret(view(keys.encryption_secret));
  keys.encryption_public = keys.encryption_key->public_key();
}

OfflineKeys generate_offline_keys() {
  OfflineKeys keys;
  // The two secrets are drawn separately, so neither can be worked out from the other.
  keys.signing_seed = random_secret(32);
  keys.encryption_secret = random_secret(32);
  load_offline_keys(keys);
  return keys;
}

// Stores only the private halves, since import_offline_keys recomputes the public ones. The
// returned JSON holds the private keys themselves and needs the care of a secret.
Json export_offline_keys(const OfflineKeys& keys) {
  Json stored = Json::object();
  stored["signing"] = encode_der_key(kEd25519PrivateDerPrefix, view(keys.signing_seed));
  stored["encryption"] = encode_der_key(kX25519PrivateDerPrefix, view(keys.encryption_secret));
  return stored;
}

// Reverses export_offline_keys: decodes both texts, takes the raw keys out of their DER forms and
// loads them. No keys are returned unless both halves are valid.
Result<OfflineKeys> import_offline_keys(const Json& value) {
  auto signing_text = get_string(value, "signing");
  if (!signing_text) return err_text(kOwnOfflineKeysInvalid);
  auto signing_der = decode_base64url_secret(*signing_text);
  if (!signing_der) return std::unexpected(std::move(signing_der.error()));
  auto encryption_text = get_string(value, "encryption");
  if (!encryption_text) return err_text(kOwnOfflineKeysInvalid);
  auto encryption_der = decode_base64url_secret(*encryption_text);
  if (!encryption_der) return std::unexpected(std::move(encryption_der.error()));

  auto seed = private_key_from_der(view(*signing_der), kEd25519PrivateDerPrefix);
  auto secret = private_key_from_der(view(*encryption_der), kX25519PrivateDerPrefix);
  if (!seed || !secret) return err_text(kOwnOfflineKeysInvalid);
  OfflineKeys keys;
  keys.signing_seed = std::move(*seed);
  keys.encryption_secret = std::move(*secret);
  load_offline_keys(keys);
  return keys;
}

// Contains public values only. The fields must keep satisfying parse_offline_capability, which the
// other side runs on them.
Json offline_capability(const OfflineKeys& keys) {
  Json capability = Json::object();
  capability["v"] = 1;
  capability["signing"] = encode_der_key(kEd25519PublicDerPrefix, keys.signing_public);
  capability["encryption"] = encode_der_key(kX25519PublicDerPrefix, keys.encryption_public);
  capability["address"] = address_of(keys.signing_public);
  return capability;
}

// Returns no parsed value; success means that address, signing and encryption are present as text
// and that both keys decode. Sealing and opening rely on this when they index the capability
// directly.
Result<void> parse_offline_capability(const Json& value) {
  const Json* version = get_member(value, "v");
  if (version == nullptr || safe_integer(*version) != 1) return err_text(kOfflineCapabilityVersionInvalid);
  auto signing_text = get_string(value, "signing");
  if (!signing_text) return err_text(kOfflineIdentityInvalid);
  auto signing = decode_public_key_der(*signing_text, kEd25519PublicDerPrefix);
  if (!signing) return std::unexpected(std::move(signing.error()));
  auto encryption_text = get_string(value, "encryption");
  if (!encryption_text) return err_text(kOfflineKeyInvalid);
  auto encryption = decode_public_key_der(*encryption_text, kX25519PublicDerPrefix);
  if (!encryption) return std::unexpected(std::move(encryption.error()));
  // The address is recomputed from the signing key, so a capability cannot pair one key with the
  // address of another.
  if (get_string(value, "address") != address_of(*signing)) return err_text(kOfflineAddressInvalid);
  return {};
}

// Uses the loaded key if there is one and otherwise works from the seed. Ed25519 signing is
// deterministic, so both ways give the same signature.
std::string sign_text(const OfflineKeys& keys, std::string_view text) {
  if (keys.signing_key) return encode_base64url(keys.signing_key->sign(as_bytes(text)));
  return encode_base64url(*ed25519_sign(view(keys.signing_seed), as_bytes(text)));
}

// This text is the associated data of the encryption. It covers the header alone, because iv, ct
// and tag do not exist yet when the sender needs it. With v 1 and id "abc" it begins [1,"abc", and
// continues in header order.
std::string offline_envelope_fields_text(const Json& envelope) {
  std::string text = "[";
  append_values(text, envelope, kHeaderKeys, true);
  text.push_back(']');
  return text;
}

// Signs the label, a zero byte and one array of 13 values: the ten header fields, then iv, ct and
// tag. The signature cannot cover itself and is left out.
std::string offline_envelope_signing_text(const Json& envelope) {
  constexpr std::array<std::string_view, 3> kSealedKeys = {"iv", "ct", "tag"};
  std::string text(kSigningLabel);
  // The label is copied from a string_view without a terminator, so the zero byte that ends it is
  // added explicitly.
  text.push_back('\0');
  text.push_back('[');
  append_values(text, envelope, kHeaderKeys, true);
  append_values(text, envelope, kSealedKeys, false);
  text.push_back(']');
  return text;
}

// The steps depend on each other: the header must be complete before encryption, and iv, ct and
// tag must be set before signing. Changing a signed field afterwards invalidates the envelope.
Result<Json> seal_offline_envelope(const OfflineKeys& sender, const Json& recipient, std::string_view room,
                                   std::string_view from, std::string_view to, const Json& payload,
                                   std::int64_t room_expires_at_ms, std::int64_t now_ms) {
  if (auto checked = parse_offline_capability(recipient); !checked) return std::unexpected(checked.error());
  if (!is_id(room) || !is_id(from) || !is_id(to)) return err_text(kOfflineRecipientInvalid);
  std::int64_t expires_at = saturating_add(now_ms, kOfflineEnvelopeLifetimeMs);
  // Zero stands for a room without an end. Otherwise the earlier time wins: with now at 1000 and a
  // room ending at 900, expires_at becomes 900 and the next line refuses to seal.
  if (room_expires_at_ms != 0 && room_expires_at_ms < expires_at) expires_at = room_expires_at_ms;
  if (expires_at <= now_ms) return err_text(kOfflineRoomExpired);

  // The one-time key lives only in this key object, which wipes it when released.
  const X25519Key one_time = X25519Key::generate();
  Json envelope = Json::object();
  envelope["v"] = 1;
  envelope["id"] = random_token(kEnvelopeIdBytes);
  envelope["room"] = room;
  envelope["from"] = from;
  envelope["to"] = to;
  // The capability check at the top guarantees this member and encryption, which is read below
  // without a further test.
  envelope["toBox"] = recipient["address"];
  envelope["senderKey"] = encode_der_key(kEd25519PublicDerPrefix, sender.signing_public);
  envelope["ephemeral"] = encode_der_key(kX25519PublicDerPrefix, one_time.public_key());
  envelope["createdAt"] = now_ms;
  envelope["expiresAt"] = expires_at;

  auto recipient_key =
      decode_public_key_der(recipient["encryption"].get_ref<const std::string&>(), kX25519PublicDerPrefix);
  if (!recipient_key) return std::unexpected(std::move(recipient_key.error()));
  std::optional<SecretBytes> shared = one_time.shared(*recipient_key);
  if (!shared) return err_text(kOfflineKeyInvalid);
  SecretBytes key = content_key(*shared, room);
  // The content key is all that is needed from here on, so the shared secret is wiped at once.
  wipe_bytes(*shared);

  // The nonce is sent openly as iv. Each call makes a new one-time key and with it a new content
  // key, so a nonce is not relied on to be unique across envelopes.
  Bytes nonce(kNonceSize);
  fill_public_random(nonce);
  auto plaintext = write_payload(payload);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  // The recipient applies the same limit after decrypting, so a larger payload would be sealed
  // only to be refused there.
  if (plaintext->size() > kOfflinePlaintextMax) return err_text(kOfflineMessageTooLarge);
  std::optional<RecordCipher> cipher = record_cipher(view(key));
  if (!cipher) return err_text(kOfflineCipherKeyInvalid);
  GcmSealed sealed = cipher->seal(nonce, as_bytes(offline_envelope_fields_text(envelope)), view(*plaintext));

  envelope["iv"] = encode_base64url(nonce);
  envelope["ct"] = encode_base64url(sealed.ciphertext);
  envelope["tag"] = encode_base64url(sealed.tag);
  // Comes last, because the signed text reads iv, ct and tag from the envelope.
  envelope["signature"] = sign_text(sender, offline_envelope_signing_text(envelope));
  return envelope;
}

// Works from the outside in: sender capability, times, header binding, signature, and only then
// key agreement and decryption. The room and member names are the caller's expectations, and the
// envelope's own claims must match them.
Result<Json> open_offline_envelope(const OfflineKeys& own, const Json& envelope, std::string_view room,
                                   std::string_view from, std::string_view to, const Json& sender,
                                   std::int64_t now_ms) {
  if (auto checked = parse_offline_capability(sender); !checked) return std::unexpected(checked.error());
  const Json* created = get_member(envelope, "createdAt");
  const Json* expires = get_member(envelope, "expiresAt");
  // These tests make the conversions to uint64 below valid; texts, negative numbers and missing
  // times stop here.
  if (created == nullptr || expires == nullptr || !is_unsigned_integer(*created) ||
      !is_unsigned_integer(*expires)) {
    return err_text(kOfflineTimeInvalid);
  }
  if (!binding_holds(envelope, room, from, to, address_of(own.signing_public), sender["signing"],
                     created->get<std::uint64_t>(), expires->get<std::uint64_t>(), now_ms)) {
    return err_text(kOfflineEnvelopeInvalidOrExpired);
  }

  auto sender_key =
      decode_public_key_der(sender["signing"].get_ref<const std::string&>(), kEd25519PublicDerPrefix);
  if (!sender_key) return std::unexpected(std::move(sender_key.error()));
  // The point is checked and loaded once, and the verification below does not check it again.
  std::optional<Ed25519PublicKey> sender_public = Ed25519PublicKey::from_bytes(*sender_key);
  if (!sender_public) return err_text(kOfflineIdentityInvalid);

  auto signature_text = get_string(envelope, "signature");
  if (!signature_text) return err_text(kOfflineSignatureInvalid);
  auto signature = decode_base64url_strict(*signature_text);
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (signature->size() != kSignatureSize) return err_text(kOfflineSignatureInvalid);
  std::string signing_text;
  try {
    // Rebuilt from the received values, so it matches what the sender signed only if both sides
    // write the same compact JSON.
    signing_text = offline_envelope_signing_text(envelope);
  } catch (const Json::exception&) {
    // A text that is not valid UTF-8 has no compact form, so no sender can have signed it.
    return err_text(kOfflineSignatureMismatch);
  }
  // Verified before the private encryption key is used, so an envelope with a bad signature causes
  // no key agreement or decryption.
  if (!sender_public->verify(as_bytes(signing_text), *signature)) {
    return err_text(kOfflineSignatureMismatch);
  }

  auto ephemeral_text = get_string(envelope, "ephemeral");
  if (!ephemeral_text) return err_text(kOfflineHandshakeInvalid);
  auto ephemeral = decode_public_key_der(*ephemeral_text, kX25519PublicDerPrefix);
  if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
  // Both branches compute the same secret; the second serves keys whose encryption key object has
  // not been loaded.
  std::optional<SecretBytes> shared = own.encryption_key
                                          ? own.encryption_key->shared(*ephemeral)
                                          : x25519_shared(view(own.encryption_secret), *ephemeral);
  if (!shared) return err_text(kOfflineHandshakeInvalid);
  SecretBytes key = content_key(*shared, room);
  wipe_bytes(*shared);

  auto iv_text = get_string(envelope, "iv");
  if (!iv_text) return err_text(kOfflineNonceInvalid);
  auto nonce = decode_base64url_strict(*iv_text);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto ct_text = get_string(envelope, "ct");
  // The limit is on the encoded text, so an oversized one is refused before it is decoded. A
  // missing ct gets the same error.
  if (!ct_text || ct_text->size() > kOfflineCiphertextTextMax) return err_text(kOfflineCiphertextTooLarge);
  auto ciphertext = decode_base64url_strict(*ct_text);
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
  auto tag_text = get_string(envelope, "tag");
  if (!tag_text) return err_text(kOfflineTagInvalid);
  auto tag = decode_base64url_strict(*tag_text);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Decoding accepts other lengths, so the 12-byte nonce and 16-byte tag are enforced here, before
  // the cipher sees them.
  if (nonce->size() != kNonceSize || tag->size() != kTagSize) return err_text(kOfflineParametersInvalid);

  std::optional<RecordCipher> cipher = record_cipher(view(key));
  if (!cipher) return err_text(kOfflineAuthenticationFailed);
  std::optional<SecretBytes> plaintext =
      cipher->open(*nonce, as_bytes(offline_envelope_fields_text(envelope)), *ciphertext, *tag);
  // Reached when key, nonce, header text, ciphertext and tag do not belong together; the cipher
  // does not tell which one is wrong.
  if (!plaintext) return err_text(kOfflineAuthenticationFailed);
  if (plaintext->size() > kOfflinePlaintextMax) return err_text(kOfflineContentTooLarge);
  std::optional<Json> payload = parse_json(as_text(view(*plaintext)));
  if (!payload) return err_text(kOfflineContentInvalid);
  return std::move(*payload);
}

}  // namespace morvel
