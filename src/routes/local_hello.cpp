/*
 * Builds and checks the hello and keep-alive messages of a local link, each authenticated with an
 * HMAC under the room's key. A sender puts its member id and a nonce into the message and codes
 * them together with the room's discovery tag; a receiver rebuilds the same text from the received
 * fields and its own invitation, then compares codes. Builders and checkers therefore have to use
 * the same code text functions. A hello goes through parse_local_hello, which yields the sender's
 * id, and that id is what check_keepalive_cap and parse_keepalive take to tie later claims to the
 * same member.
 */
#include "routes/local_hello.h"

#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/random.h"

namespace morvel {
namespace {

// `head` brings its own closing bar, so tag T, peer P and nonce N under "hello|2|" give
// "hello|2|T|P|N". The three heads differ while the key is the same, which keeps a code made for
// one purpose from passing as another.
std::string code_text(std::string_view head, std::string_view tag, std::string_view peer,
                      std::string_view nonce) {
  std::string text(head);
  text += tag;
  text += '|';
  text += peer;
  text += '|';
  text += nonce;
  return text;
}

std::string link_mac(const RoomInvite& invite, std::string_view code) {
  return hmac_sha256_text(view(invite.room_auth_key), as_bytes(code));
}

// The type test has to come first, because get_ref throws on a value that is not a string. Lengths
// count bytes, both ends included.
bool is_identifier(const Json& value, std::size_t shortest, std::size_t longest) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() >= shortest && text.size() <= longest && !has_invalid_id_char(text);
}

// A missing key, or a value that is not an object, yields a shared null that the type tests in
// this file refuse, so callers need no pointer checks. Otherwise the reference points into
// `object` and is valid only as long as that is.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  const Json* found = object.is_object() ? get_member(object, key) : nullptr;
  return found != nullptr ? *found : null_value;
}

bool integer_is(const Json& value, std::int64_t expected) {
  const std::optional<std::int64_t> number = safe_integer(value);
  return number && *number == expected;
}

bool text_is(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

}  // namespace

std::string hello_code_text(std::string_view discovery_tag, std::string_view peer, std::string_view nonce) {
  return code_text("hello|2|", discovery_tag, peer, nonce);
}
std::string keepalive_cap_code_text(std::string_view discovery_tag, std::string_view peer,
                                    std::string_view nonce) {
  return code_text("keepalive-cap|1|", discovery_tag, peer, nonce);
}
std::string keepalive_code_text(std::string_view discovery_tag, std::string_view peer,
                                std::string_view nonce) {
  return code_text("keepalive|1|", discovery_tag, peer, nonce);
}

bool verify_link_mac(ByteView key, std::string_view code_text, const Json& value) {
  if (!value.is_string()) return false;
  Result<Bytes> tag = decode_base64url_strict(value.get_ref<const std::string&>());
  // Checked before the comparison, so a shortened tag is refused rather than matched on its
  // leading bytes.
  if (!tag || tag->size() != 32) return false;
  HmacSha256 mac(key);
  mac.update(as_bytes(code_text));
  return mac.verify(*tag);
}

bool is_link_member_id(const Json& value) { return is_identifier(value, 8, 64); }
bool is_link_nonce(const Json& value) { return is_identifier(value, 16, 64); }

Json build_local_hello(const RoomInvite& invite, std::string_view own_member_id) {
  return build_local_hello_with_nonce(invite, own_member_id, random_token(kLinkNonceBytes));
}

Json build_local_hello_with_nonce(const RoomInvite& invite, std::string_view own_member_id,
                                  std::string_view nonce) {
  Json hello = Json::object();
  hello["type"] = kHelloType;
  hello["v"] = kHelloVersion;
  hello["r"] = invite.discovery_tag;
  hello["p"] = own_member_id;
  hello["n"] = nonce;
  // Both codes cover the one nonce sent in `n`, which ties the keep-alive offer to this hello.
  // check_keepalive_cap rebuilds its text from `n`, so a separate nonce for the offer would make
  // it fail.
  hello["m"] = link_mac(invite, hello_code_text(invite.discovery_tag, own_member_id, nonce));
  hello["keepAlive"] = 1;
  hello["keepAliveMac"] =
      link_mac(invite, keepalive_cap_code_text(invite.discovery_tag, own_member_id, nonce));
  return hello;
}

Result<std::string> parse_local_hello(const RoomInvite& invite, std::string_view own_member_id,
                                      std::optional<std::string_view> expected_member_id, const Json& hello) {
  const Json& peer = member_or_null(hello, "p");
  // Refusing the own id stops a device from linking to itself. The test also proves `p` is a
  // string before get_ref reads it here and below.
  if (!is_link_member_id(peer) || peer.get_ref<const std::string&>() == own_member_id) {
    return err_text(kLocalMemberInvalid);
  }
  const std::string& sender = peer.get_ref<const std::string&>();
  const Json& nonce = member_or_null(hello, "n");
  if (!is_link_nonce(nonce)) return err_text(kLocalHandshakeInvalid);
  // The code is checked last, after the cheap comparisons, and a failure of any of them gives the
  // same error. Without an expected member, any id passes that step, but the code still has to
  // match the id the hello claims.
  const bool authentic =
      text_is(member_or_null(hello, "type"), kHelloType) &&
      integer_is(member_or_null(hello, "v"), kHelloVersion) &&
      text_is(member_or_null(hello, "r"), invite.discovery_tag) &&
      (!expected_member_id || sender == *expected_member_id) &&
      verify_link_mac(view(invite.room_auth_key),
                      hello_code_text(invite.discovery_tag, sender, nonce.get_ref<const std::string&>()),
                      member_or_null(hello, "m"));
  if (!authentic) return err_text(kLocalHandshakeAuthFailed);
  return sender;
}

// Looks only at the offer, not at `type`, `v` or `m`, so it complements parse_local_hello and does
// not replace it. A hello without an offer can still be accepted there; false here only means that
// no valid keep-alive offer was made.
bool check_keepalive_cap(const RoomInvite& invite, std::string_view member_id, const Json& hello) {
  const Json& nonce = member_or_null(hello, "n");
  if (!integer_is(member_or_null(hello, "keepAlive"), 1) || !nonce.is_string()) return false;
  return verify_link_mac(
      view(invite.room_auth_key),
      keepalive_cap_code_text(invite.discovery_tag, member_id, nonce.get_ref<const std::string&>()),
      member_or_null(hello, "keepAliveMac"));
}

Json build_keepalive(const RoomInvite& invite, std::string_view own_member_id) {
  return build_keepalive_with_nonce(invite, own_member_id, random_token(kLinkNonceBytes));
}

Json build_keepalive_with_nonce(const RoomInvite& invite, std::string_view own_member_id,
                                std::string_view nonce) {
  Json keepalive = Json::object();
  keepalive["type"] = kKeepAliveType;
  keepalive["v"] = kKeepAliveVersion;
  keepalive["p"] = own_member_id;
  keepalive["n"] = nonce;
  // The room's tag is not a field of a keep-alive; it enters only through the code. The receiver
  // supplies its own tag, so a message built for a different tag fails verification.
  keepalive["m"] = link_mac(invite, keepalive_code_text(invite.discovery_tag, own_member_id, nonce));
  return keepalive;
}

bool parse_keepalive(const RoomInvite& invite, std::string_view member_id, const Json& value) {
  const Json& nonce = member_or_null(value, "n");
  // The order matters: is_link_nonce has to hold before get_ref reads the nonce, since a missing
  // or non-string `n` would otherwise throw instead of giving false.
  return text_is(member_or_null(value, "type"), kKeepAliveType) &&
         integer_is(member_or_null(value, "v"), kKeepAliveVersion) &&
         text_is(member_or_null(value, "p"), member_id) && is_link_nonce(nonce) &&
         verify_link_mac(
             view(invite.room_auth_key),
             keepalive_code_text(invite.discovery_tag, member_id, nonce.get_ref<const std::string&>()),
             member_or_null(value, "m"));
}

}  // namespace morvel
