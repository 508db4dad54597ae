/*
 * Runs an authenticated X25519 exchange between two room members and turns the result into one
 * chain key per direction. Each side makes a fresh secret, sends its public key under a MAC keyed
 * with the room's auth key, and keeps the state until the peer's message arrives. Accepting that
 * message consumes the state, checks identity and MAC, and derives both chains. Both sides sort
 * the two ids the same way, so they agree on which half of the derived bytes belongs to whom.
 */
#include "morvel/session.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "morvel/crypto.h"
#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/random.h"

namespace morvel {
namespace {

constexpr std::string_view kKexType = "kex";
constexpr std::size_t kSessionKeyBytes = 2 * kChainKeySize;

bool is_kex_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxKexIdLength && !has_invalid_id_char(id);
}

// "kex|1|" + room tag + "|" + sender id + "|" + pub text: what the sender's MAC covers.
std::string exchange_text(std::string_view room_tag, std::string_view sender_id, std::string_view pub) {
  std::string out = "kex|1|";
  out.append(room_tag).append("|").append(sender_id).append("|").append(pub);
  return out;
}

// Both directions' chain keys: the lower id's sending key first, then the higher id's.
SecretBytes derive_both_chains(ByteView shared_secret, ByteView room_auth_key, std::string_view local_id,
                               std::string_view remote_id) {
  // Sorting makes the result independent of who calls: for ids "a" and "b", both peers use the
  // info text "session|a|b".
  std::string_view lower = std::min(local_id, remote_id);
  std::string_view higher = std::max(local_id, remote_id);
  std::string info = "session|";
  info.append(lower).append("|").append(higher);
  return hkdf_sha256(shared_secret, room_auth_key, as_bytes(info), kSessionKeyBytes);
}

// Returns a view into `both`, not a copy, so callers copy the half out before wiping the buffer.
ByteView half(const SecretBytes& both, bool first) {
  return view(both).subspan(first ? 0 : kChainKeySize, kChainKeySize);
}

}  // namespace

Result<KexState> new_kex_state(std::string_view local_id, std::string_view remote_id) {
  // Equal ids are refused because neither would be the lower one: both sides would then pick the
  // same half for receiving.
  if (!is_kex_id(local_id) || !is_kex_id(remote_id) || local_id == remote_id) {
    return err_text(kKexMemberIdInvalid);
  }
  return KexState{std::string(local_id), std::string(remote_id), random_secret(32)};
}

KexMessage kex_message(const KexState& state, const RoomInvite& room) {
  auto public_key = x25519_public_from_secret(view(state.secret));
  // A failure here concerns our own secret, not peer input, so it ends the process instead of
  // returning an error.
  if (!public_key) std::abort();
  std::string pub = encode_der_key(kX25519PublicDerPrefix, *public_key);
  // The MAC covers the encoded text of the key exactly as sent, so the receiver can check it
  // before decoding the key.
  Mac mac =
      hmac_sha256(view(room.room_auth_key), as_bytes(exchange_text(room.discovery_tag, state.local_id, pub)));
  KexMessage message = Json::object();
  message["t"] = kKexType;
  message["v"] = 1;
  message["p"] = state.local_id;
  message["pub"] = std::move(pub);
  message["m"] = encode_base64url(mac);
  return message;
}

Result<KexStart> start_key_exchange(std::string_view local_id, std::string_view remote_id,
                                    const RoomInvite& room) {
  auto state = new_kex_state(local_id, remote_id);
  if (!state) return std::unexpected(std::move(state.error()));
  KexMessage message = kex_message(*state, room);
  return KexStart{std::move(*state), std::move(message)};
}

Result<SessionKeys> accept_key_exchange(KexState state, const RoomInvite& room, const Json& message) {
  // The state is gone whatever happens below: its secret buffer wipes itself when `state` is released.
  std::optional<std::string_view> type = get_string(message, "t");
  const Json* version = get_member(message, "v");
  std::optional<std::string_view> sender = get_string(message, "p");
  // A missing field compares unequal and fails too. Requiring the remote id as sender also rejects
  // our own message echoed back, since the two ids differ.
  if (type != kKexType || version == nullptr || safe_integer(*version) != 1 || sender != state.remote_id) {
    return err_text(kKexIdentityInvalid);
  }
  std::optional<std::string_view> pub = get_string(message, "pub");
  if (!pub) return err_text(kKexPublicKeyInvalid);
  std::optional<std::string_view> mac_text = get_string(message, "m");
  if (!mac_text) return err_text(kKexAuthInvalid);

  auto mac = decode_base64url_strict(*mac_text);
  if (!mac) return std::unexpected(std::move(mac.error()));
  HmacSha256 expected(view(room.room_auth_key));
  // Rebuilt with the expected remote id and the received key text; any difference from what the
  // sender covered fails the check.
  expected.update(exchange_text(room.discovery_tag, state.remote_id, *pub));
  if (!expected.verify(*mac)) return err_text(kKexAuthFailed);

  auto remote_key = decode_public_key_der(*pub, kX25519PublicDerPrefix);
  if (!remote_key) {
    if (remote_key.error() == kPublicKeyDerInvalid) return err_text(kKexPublicKeyInvalid);
    return std::unexpected(std::move(remote_key.error()));
  }
  // An all-zero shared secret (a low-order point) is refused by x25519_shared itself.
  auto shared = x25519_shared(view(state.secret), *remote_key);
  // Wiped before the result is checked, so the failure path clears it as well.
  wipe_bytes(state.secret);
  if (!shared) return err_text(kKexPublicKeyInvalid);

  SecretBytes both =
      derive_both_chains(view(*shared), view(room.room_auth_key), state.local_id, state.remote_id);
  wipe_secret(std::move(*shared));
  // With local "b" and remote "a" this is false: the first chain, for receiving, takes the first
  // half, which is a's sending key, and the second chain takes the other half.
  bool local_is_lower = state.local_id < state.remote_id;
  SessionKeys keys{
      ChainState{secret_bytes(half(both, !local_is_lower)), state.local_id, state.remote_id, 0},
      ChainState{secret_bytes(half(both, local_is_lower)), state.local_id, state.remote_id, 0},
  };
  wipe_secret(std::move(both));
  return keys;
}

// Derives only the receiving chain from an already computed shared secret, choosing the same half
// as accept_key_exchange; no message or MAC is checked here.
ChainState derive_session_keys(ByteView shared_secret, ByteView room_auth_key, std::string_view local_id,
                               std::string_view remote_id) {
  SecretBytes both = derive_both_chains(shared_secret, room_auth_key, local_id, remote_id);
  bool local_is_lower = local_id < remote_id;
  ChainState receiving{secret_bytes(half(both, !local_is_lower)), std::string(local_id),
                       std::string(remote_id), 0};
  wipe_secret(std::move(both));
  return receiving;
}

}  // namespace morvel
