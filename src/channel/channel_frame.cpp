/*
 * Turns inner JSON frames into numbered encrypted frames and back, and builds the other frames a
 * room's members exchange. Each direction holds a chain key and its last number: a frame's key is
 * derived from the current chain key, and once the frame is sealed or opened the chain key is
 * replaced and the number raised. Both ends therefore have to handle the same frames in the same
 * order. Sealing and opening change the direction they are given without a lock, so one direction
 * must not be used by two threads at once.
 */
#include "channel/channel_frame.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "morvel/auto_wire.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/random.h"

namespace morvel {
namespace {

// A sealing buffer grown by a large frame is released rather than kept.
constexpr std::size_t kKeptPlaintextCapacity = 64 * 1024;

// The label separates the two uses of one chain key: the message key and the next chain key come
// from different HMAC inputs, so neither reveals the other.
SecretBytes keyed_step(ByteView chain_key, std::string_view label) {
  const Mac mac = hmac_sha256(chain_key, as_bytes(label));
  SecretBytes out = secret_bytes(ByteView(mac.data(), mac.size()));
  cleanse(const_cast<std::uint8_t*>(mac.data()), mac.size());
  return out;
}

}  // namespace

// Sender "a", receiver "b" and number 3 give "Haldmere|1|a|b|3". A frame sent back to its author
// or renumbered therefore fails authentication.
std::string enc_associated_data(std::string_view sender, std::string_view receiver, std::uint64_t s) {
  std::string out(kAssociatedDataLabel);
  out.append(sender).append("|").append(receiver).append("|").append(std::to_string(s));
  return out;
}

SecretBytes chain_message_key(ByteView chain_key) { return keyed_step(chain_key, kMessageKeyLabel); }

void advance_chain(SecretBytes& chain_key) {
  SecretBytes next = keyed_step(view(chain_key), kNextChainKeyLabel);
  // The old key's buffer is zeroed as it is released by the assignment.
  chain_key = std::move(next);
}

Result<Json> seal_enc_frame(ChainDirection& sending, const Json& inner) {
  Bytes iv(kEncIvBytes);
  fill_public_random(iv);
  return seal_enc_frame_with_iv(sending, inner, iv);
}

// Every error return comes before the chain is stepped, so after a failure the next call uses the
// same number and key again.
Result<Json> seal_enc_frame_with_iv(ChainDirection& sending, const Json& inner, ByteView iv) {
  if (iv.size() != kEncIvBytes) std::abort();
  if (!inner.is_object()) return err_text(kFrameFormatInvalid);
  // With `last` at 2^53 - 2 one more frame goes out, numbered 2^53 - 1; after that the sender
  // refuses.
  if (sending.last > kLastSendableAfter) return err_text(kSessionNeedsReconnect);
  const std::uint64_t s = sending.last + 1;
  if (sending.chain_key.size() != 32) return err_text(kChannelKeyInvalid);
  SecretBytes message_key = chain_message_key(view(sending.chain_key));
  std::optional<RecordCipher> cipher = record_cipher(view(message_key));
  if (!cipher) return err_text(kChannelKeyInvalid);
  // The inner frame's text is written once into this thread's wiping buffer, encrypted from there straight
  // into the ciphertext-and-tag buffer, and wiped at once.
  thread_local SecretBytes plaintext;
  // Declared after the buffer and before the first write, so its destructor covers the error
  // return below as well as success.
  const ReusedBufferWipe wipe(plaintext, kKeptPlaintextCapacity);
  try {
    // Throws for text that is not UTF-8, which becomes an error result here.
    compact_secret_into(inner, plaintext);
  } catch (const std::exception&) {
    return err_text(kFrameFormatInvalid);
  }
  const std::string aad = enc_associated_data(sending.sender, sending.receiver, s);
  // The ciphertext is as long as the plaintext and the tag follows it: 100 bytes of text need 116,
  // of which the first 100 become `ct` and the last 16 `tag`.
  Bytes sealed(plaintext.size() + kEncTagBytes);
  cipher->seal_into(iv, as_bytes(aad), view(plaintext), sealed.data());
  const ByteView sealed_view(sealed);
  Json frame = Json::object();
  auto& members = frame.get_ref<Json::object_t&>();
  members.reserve(6);
  members.emplace_back("t", kEncFrameType);
  members.emplace_back("v", 1);
  members.emplace_back("s", s);
  members.emplace_back("iv", encode_base64url(iv));
  members.emplace_back("ct", encode_base64url(sealed_view.first(plaintext.size())));
  members.emplace_back("tag", encode_base64url(sealed_view.last(kEncTagBytes)));
  // Stepped last, once the whole frame exists; the receiver makes the same step after opening it.
  advance_chain(sending.chain_key);
  sending.last = s;
  return frame;
}

std::string_view refusal_name(EncRefusal refusal) {
  switch (refusal) {
    case EncRefusal::malformed:
      return "malformed";
    case EncRefusal::out_of_order:
      return "out of order";
    case EncRefusal::not_authentic:
      return "not authentic";
    case EncRefusal::not_an_object:
      return "not an object";
  }
  // Reached only by a value outside the enumerators.
  return "refused";
}

// Cheap checks of form and number come first, then decoding, then the cipher. The direction is
// written only at the end, so a forged or damaged frame cannot move the chain.
std::expected<Json, EncRefusal> open_enc_frame(ChainDirection& receiving, const Json& frame) {
  using Refused = std::unexpected<EncRefusal>;
  if (!frame.is_object() || get_string(frame, "t") != kEncFrameType) return Refused(EncRefusal::malformed);
  const Json* version = get_member(frame, "v");
  if (version == nullptr || !version->is_number_integer() || safe_integer(*version) != 1) {
    return Refused(EncRefusal::malformed);
  }
  const Json* number = get_member(frame, "s");
  if (number == nullptr || !is_unsigned_integer(*number)) return Refused(EncRefusal::malformed);
  // An integer beyond 64 bits never parses as one, so the value read here is the frame's own.
  const std::uint64_t s = number->get<std::uint64_t>();
  // With `last` at 4 only 5 is taken: a repeated 4 and a skipped-to 6 are both out of order. The
  // first test keeps `last + 1` from wrapping to 0.
  if (receiving.last == UINT64_MAX || s != receiving.last + 1) return Refused(EncRefusal::out_of_order);
  const auto iv_text = get_string(frame, "iv");
  const auto ct_text = get_string(frame, "ct");
  const auto tag_text = get_string(frame, "tag");
  if (!iv_text || !ct_text || !tag_text) return Refused(EncRefusal::malformed);
  auto iv = decode_base64url_strict(*iv_text);
  auto ct = decode_base64url_strict(*ct_text);
  auto tag = decode_base64url_strict(*tag_text);
  // The sizes are fixed before the cipher sees them, so a shortened tag is refused as malformed.
  if (!iv || !ct || !tag || iv->size() != kEncIvBytes || tag->size() != kEncTagBytes) {
    return Refused(EncRefusal::malformed);
  }
  // An unusable key of our own is reported like a failed authentication; there is no separate
  // reason for it.
  if (receiving.chain_key.size() != 32) return Refused(EncRefusal::not_authentic);
  SecretBytes message_key = chain_message_key(view(receiving.chain_key));
  std::optional<RecordCipher> cipher = record_cipher(view(message_key));
  if (!cipher) return Refused(EncRefusal::not_authentic);
  const std::string aad = enc_associated_data(receiving.sender, receiving.receiver, s);
  std::optional<SecretBytes> plaintext = cipher->open(*iv, as_bytes(aad), *ct, *tag);
  if (!plaintext) return Refused(EncRefusal::not_authentic);
  std::optional<Json> inner =
      parse_json(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!inner || !inner->is_object()) {
    // The text was decrypted, so even a value of the wrong kind is wiped before it is dropped.
    if (inner) wipe_json(*inner);
    return Refused(EncRefusal::not_an_object);
  }
  advance_chain(receiving.chain_key);
  receiving.last = s;
  return std::move(*inner);
}

Result<Json> auto_data_frame(ByteView room_key, std::string_view sender, std::string_view receiver,
                             std::string_view stream, std::uint64_t seq, Json packet) {
  Json frame = Json::object();
  frame["v"] = 1;
  frame["kind"] = "data";
  frame["stream"] = stream;
  frame["seq"] = seq;
  frame["packet"] = std::move(packet);
  return wrap_auto_frame(room_key, sender, receiver, std::move(frame));
}

// `digest` is expected to be the `auto_frame_digest` of the received outer frame, which ties the
// acknowledgement to its content and not just its number.
Result<Json> auto_ack_frame(ByteView room_key, std::string_view sender, std::string_view receiver,
                            std::string_view stream, std::uint64_t seq, std::string_view digest,
                            std::string_view route) {
  Json frame = Json::object();
  frame["v"] = 1;
  frame["kind"] = "ack";
  frame["stream"] = stream;
  frame["seq"] = seq;
  frame["digest"] = digest;
  frame["route"] = route;
  return wrap_auto_frame(room_key, sender, receiver, std::move(frame));
}

std::string auto_frame_digest(const Json& outer) { return text_digest(outer); }

// Takes the fields by value and moves them into the frame. An empty avatar image is still written
// as "", whereas `autoWindow` is left out entirely outside mode "auto".
Json profile_frame(ProfileFields fields) {
  Json frame = Json::object();
  frame["t"] = kProfileFrame;
  frame["alias"] = std::move(fields.alias);
  frame["avatarIndex"] = fields.avatar_index;
  frame["avatarImage"] = std::move(fields.avatar_image);
  frame["messageActions"] = true;
  frame["stickers"] = true;
  frame["images"] = true;
  frame["offline"] = std::move(fields.offline);
  if (fields.auto_mode) frame["autoWindow"] = kAutoWindow;
  frame["identityProof"] = std::move(fields.identity_proof);
  return frame;
}

// The type is tested first because the string reference below needs a string; 31 or 33 characters
// are refused.
bool is_local_check_nonce(const Json& nonce) {
  if (!nonce.is_string()) return false;
  const std::string& text = nonce.get_ref<const std::string&>();
  return text.size() == kLocalCheckNonceChars && !has_invalid_id_char(text);
}

Json local_check_frame(std::string_view nonce) {
  Json frame = Json::object();
  frame["t"] = kLocalCheckFrame;
  frame["nonce"] = nonce;
  return frame;
}

Json local_check_reply_frame(std::string_view nonce, std::string_view route) {
  Json frame = Json::object();
  frame["t"] = kLocalCheckReplyFrame;
  frame["nonce"] = nonce;
  frame["route"] = route;
  return frame;
}

Json nearby_open_frame() {
  Json frame = Json::object();
  frame["t"] = kNearbyOpenFrame;
  return frame;
}

Json offline_envelope_frame(Json envelope) {
  Json frame = Json::object();
  frame["t"] = kOfflineEnvelopeFrame;
  frame["envelope"] = std::move(envelope);
  return frame;
}

// A bare string can never pass as an `enc` frame, since `open_enc_frame` refuses anything but an
// object.
bool is_reconnect_marker_frame(const Json& frame) {
  return frame.is_string() && frame.get_ref<const std::string&>() == kReconnectMarker;
}

}  // namespace morvel
