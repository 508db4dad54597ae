// Session key exchange: two members of a room agree one chain key per direction with a single exchange of
// ephemeral X25519 keys, each message bound to the room by an HMAC under the room authentication key.
// The secure channel runs it for every member it opens a session channel to. Pure computations (plus secure
// random bytes for a new state); any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "morvel/secret.h"

namespace morvel {

inline constexpr std::string_view kKexMemberIdInvalid = "成员标识无效";
inline constexpr std::string_view kKexIdentityInvalid = "握手身份无效";
inline constexpr std::string_view kKexPublicKeyInvalid = "握手公钥无效";
inline constexpr std::string_view kKexAuthInvalid = "握手认证无效";
inline constexpr std::string_view kKexAuthFailed = "握手认证失败";

// Ids taking part in an exchange: 1 to this many identifier characters. Deliberately wider than member ids.
inline constexpr std::size_t kMaxKexIdLength = 128;
inline constexpr std::size_t kChainKeySize = 32;

// The pending half of an exchange, from start_key_exchange until accept_key_exchange consumes it.
struct KexState {
  std::string local_id;
  std::string remote_id;
  SecretBytes secret;  // 32-byte X25519 secret
};

// A key-exchange message: the JSON object {"t": "kex", "v": 1, "p": sender's id, "pub": sender's ephemeral
// X25519 key (SubjectPublicKeyInfo, base64url, 59 characters), "m": base64url HMAC-SHA-256 (43 characters)},
// keys in this order.
using KexMessage = Json;

// One direction of a session: its chain key and a message counter that starts at 0.
struct ChainState {
  SecretBytes chain_key;  // 32 bytes
  std::string local_id;
  std::string remote_id;
  std::uint64_t counter = 0;
};

// The result of an exchange.
struct SessionKeys {
  ChainState receiving;
  ChainState sending;
};

struct KexStart {
  KexState state;
  KexMessage message;
};

// A fresh state with 32 secure random bytes. Both ids must be 1 to 128 identifier characters and differ.
// Errors: kKexMemberIdInvalid.
Result<KexState> new_kex_state(std::string_view local_id, std::string_view remote_id);

// The message that `state`'s side sends in `room` (its discovery_tag and room_auth_key). The caller holds a
// state whose secret is 32 bytes (anything else is a programming error and aborts).
KexMessage kex_message(const KexState& state, const RoomInvite& room);

// A new state and the message to send. The caller keeps the state and the message's `pub` text (its local
// ephemeral key) with the channel. Errors: kKexMemberIdInvalid.
Result<KexStart> start_key_exchange(std::string_view local_id, std::string_view remote_id,
                                    const RoomInvite& room);

// Accepts the remote member's message against the pending state and derives both chain keys. The state is
// consumed and its secret zeroed whether this succeeds or fails: to only test a message, run it on a fresh
// state from new_kex_state. Errors: kKexIdentityInvalid, kKexPublicKeyInvalid, kKexAuthInvalid,
// kEncodingInvalid, kEncodingNonCanonical, kKexAuthFailed.
Result<SessionKeys> accept_key_exchange(KexState state, const RoomInvite& room, const Json& message);

// The receiving chain (the key the remote member sends with), counter 0: the member with the byte-wise lower
// id sends with bytes 0-31 of HKDF-SHA-256(salt room_auth_key, ikm shared secret, info
// "session|lower|higher", 64).
ChainState derive_session_keys(ByteView shared_secret, ByteView room_auth_key, std::string_view local_id,
                               std::string_view remote_id);

}  // namespace morvel
