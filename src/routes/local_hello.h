// The local link handshake and keep-alive: the hello each side of a local link sends to prove it holds the
// room (with its keep-alive offer), the keep-alive messages, and the room-keyed codes they and the discovery
// announcement carry. Pure functions over a room's decoded invitation; any thread. Used by the local link
// loop and local discovery.
//
// A hello covers only its sender's own nonce, so a captured hello can be replayed on the local network: the
// peers' protocol needs it as it is. What such a link carries is end-to-end encrypted channel frames only.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kLocalMemberInvalid = "本地成员无效";
inline constexpr std::string_view kLocalHandshakeInvalid = "本地握手无效";
inline constexpr std::string_view kLocalHandshakeAuthFailed = "本地握手认证失败";

inline constexpr std::string_view kHelloType = "hello";
inline constexpr std::string_view kKeepAliveType = "keepalive";
inline constexpr int kHelloVersion = 2;
inline constexpr int kKeepAliveVersion = 1;
inline constexpr std::size_t kLinkNonceBytes = 16;  // drawn as 22 characters

// The texts the codes cover; fields joined by "|" as they are, without escaping.
std::string hello_code_text(std::string_view discovery_tag, std::string_view peer, std::string_view nonce);
std::string keepalive_cap_code_text(std::string_view discovery_tag, std::string_view peer,
                                    std::string_view nonce);
std::string keepalive_code_text(std::string_view discovery_tag, std::string_view peer,
                                std::string_view nonce);

// True when `value` is the text of a strict URL-safe base64 encoding of exactly 32 bytes equal to the
// HMAC-SHA-256 of `code_text` under `key` (compared in constant time). Anything else is false.
bool verify_link_mac(ByteView key, std::string_view code_text, const Json& value);

// True when `text` is 8..64 (member) or 16..64 (nonce) bytes of identifier characters.
bool is_link_member_id(const Json& value);
bool is_link_nonce(const Json& value);

// This device's hello with its keep-alive offer, under a fresh nonce (or the given one, for test vectors).
Json build_local_hello(const RoomInvite& invite, std::string_view own_member_id);
Json build_local_hello_with_nonce(const RoomInvite& invite, std::string_view own_member_id,
                                  std::string_view nonce);

// The sender's member id of a received hello, checked in this order: its `p` (kLocalMemberInvalid: missing,
// not 8..64 identifier bytes, or this device's own id), its `n` (kLocalHandshakeInvalid), then `type`, `v`
// (the integer 2), `r` (the room's tag), the expected member when one is given and the code `m`
// (kLocalHandshakeAuthFailed).
Result<std::string> parse_local_hello(const RoomInvite& invite, std::string_view own_member_id,
                                      std::optional<std::string_view> expected_member_id, const Json& hello);

// True when the hello carries a valid keep-alive offer from `member_id`. Never an error.
bool check_keepalive_cap(const RoomInvite& invite, std::string_view member_id, const Json& hello);

// A keep-alive from this device under a fresh nonce (or the given one, for test vectors).
Json build_keepalive(const RoomInvite& invite, std::string_view own_member_id);
Json build_keepalive_with_nonce(const RoomInvite& invite, std::string_view own_member_id,
                                std::string_view nonce);

// True when `value` is a valid keep-alive from `member_id`. Never an error.
bool parse_keepalive(const RoomInvite& invite, std::string_view member_id, const Json& value);

}  // namespace morvel
