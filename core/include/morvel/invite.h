// Room codes and invitation links: decoding, and the values every member derives from a room's secret.
// Every room operation, the opening of the local records, the import of older records and the transports
// decode the stored code text again whenever they need its values. Pure functions; any thread may call them.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/result.h"
#include "morvel/secret.h"

namespace morvel {

inline constexpr std::string_view kInviteTooLong = "邀请内容过长";
inline constexpr std::string_view kInviteLinkEncodingInvalid = "邀请链接编码无效";
inline constexpr std::string_view kCodeTooLong = "邀请码过长";
inline constexpr std::string_view kCodeInvalid = "邀请码无效";
inline constexpr std::string_view kCodeVersionUnsupported = "不支持的邀请码版本";
inline constexpr std::string_view kCodeFormatInvalid = "邀请码格式无效";
inline constexpr std::string_view kVersionInvalid = "版本无效";
inline constexpr std::string_view kVersionMismatch = "版本不匹配";
inline constexpr std::string_view kInviteFieldsInvalid = "邀请字段无效";
inline constexpr std::string_view kModeInvalid = "模式无效";
inline constexpr std::string_view kRetentionInvalid = "保留规则无效";
inline constexpr std::string_view kExpiryInvalid = "期限无效";
inline constexpr std::string_view kInviteExpiredOrRulesInvalid = "邀请已过期或规则无效";
inline constexpr std::string_view kRelayUrlInvalid = "服务地址无效";
inline constexpr std::string_view kRelayUrlNotSecureOrigin =
    "公网服务地址必须是安全的 WSS 主机地址，不含路径、账号或参数";
inline constexpr std::string_view kLocalModeRelayUrlInvalid = "本地模式服务地址无效";
inline constexpr std::string_view kSecretInvalid = "密钥无效";
inline constexpr std::string_view kOwnerKeyInvalid = "房主身份无效";
inline constexpr std::string_view kRoomDateInvalid = "房间日期无效";
inline constexpr std::string_view kLocalDateInvalid = "本机日期无效";
inline constexpr std::string_view kRoomCodeExpired = "这个房间码已过期";
inline constexpr std::string_view kDateInvalid = "日期无效";

inline constexpr std::size_t kMaxInviteLinkBytes = 8192;
inline constexpr std::size_t kMaxRoomCodeBytes = 1200;
inline constexpr std::size_t kMaxRelayUrlBytes = 300;
// A burn room ends at most this long (26 hours) after the moment its code is checked.
inline constexpr std::uint64_t kMaxBurnWindowMs = 93'600'000;

// A decoded room code or invitation link. The room secret itself is never kept: the decoder wipes it once the
// derived values exist. `room_auth_key` and `relay_token` wipe themselves on release.
struct RoomInvite {
  std::string room_date;         // version 1: the eight date digits YYYYMMDD; otherwise empty
  std::string mode;              // "auto", "internet", "lan" or "offline" ("lan" for version 1)
  std::string binding;           // versions 2-5: the compact JSON of the room's rules; version 1: empty
  std::string relay_url;         // the relay origin; empty for version 1 and the modes "lan" and "offline"
  std::string retention;         // "room" or "burn"
  std::string owner_public_key;  // version 5: the owner's key as written in the code; otherwise empty
  SecretBytes room_auth_key;     // 32 bytes
  std::string discovery_tag;     // 24 characters; the room's id everywhere in the system
  std::string relay_room_id;     // 43 characters; the room's id at the relay
  SecretString relay_token;      // 43 characters; the room's access token at the relay
  int version = 0;               // 1 to 5
  std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch; 0 when the room does not expire
};

// The room code inside an invitation link ("morvel://join/#" or "morvel://join#" + the percent-encoded code),
// or the text itself, trimmed of Unicode white space, when it is not a link.
// Errors: kInviteTooLong, kInviteLinkEncodingInvalid.
Result<std::string> strip_invite_link(std::string_view text);

// Decodes a room code or an invitation link and derives the room's values. `now_ms` given (wall-clock
// milliseconds): the code must be valid at that moment (an HM1 code on its local date, a burn code inside its
// window). Absent: stored rooms reopen whatever the date. Reads the process's local time zone for version 1.
// Errors: the k* texts above (and kEncodingInvalid / kEncodingNonCanonical), the first failing check's only.
Result<RoomInvite> decode_room_code(std::string_view text, std::optional<std::uint64_t> now_ms);

// The local calendar date (system time zone) of an instant in milliseconds since the Unix epoch, whole
// seconds taken by floor division. nullopt when the time zone cannot place the instant or the year lies
// outside -32767..32767.
std::optional<std::chrono::year_month_day> local_date_of_millis(std::int64_t ms);

// The first instant (seconds since the epoch) at which the local clock reads 00:00:00 on `date`; nullopt when
// the local clock skips that midnight. When the clock passes it twice, the earlier instant. Reads the zone
// the C library holds now (the caller runs tzset() first when TZ may have changed).
std::optional<std::int64_t> first_local_midnight(std::chrono::year_month_day date);

// How a text fares under the relay address rule: a secure WebSocket origin written out exactly as its origin
// ("wss://" + lower-case host + ":port" only when not 443), at most 300 bytes.
enum class RelayAddressCheck { origin, not_a_url, not_secure_origin };
RelayAddressCheck check_relay_address(std::string_view text);

// Wipes the room's derived secrets over their whole capacity, then releases every field; the invite is left
// empty.
void wipe_room_invite(RoomInvite& invite);

}  // namespace morvel
