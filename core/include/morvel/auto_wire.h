// The automatic-channel frame: the numbered data and acknowledgement frames that carry session-channel
// packets, their checker and the authenticated wrapper they travel in. Used by the secure-channel subsystem,
// which passes the room's authentication key. Pure functions; any thread may call them.
#pragma once
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kAutoFormatInvalid = "通道格式无效";
inline constexpr std::string_view kAutoSeqInvalid = "通道序号无效";
inline constexpr std::string_view kAutoStreamInvalid = "通道标识无效";
inline constexpr std::string_view kAutoKindInvalid = "通道类型无效";
inline constexpr std::string_view kAutoAckInvalid = "通道确认无效";
inline constexpr std::string_view kAutoDigestInvalid = "通道摘要无效";
inline constexpr std::string_view kAutoMessageInvalid = "通道消息无效";

// The largest packet a data frame carries, as compact JSON text.
inline constexpr std::size_t kMaxAutoPacketBytes = 245'760;
inline constexpr std::string_view kAutoMacLabel = "Morvel-auto-stream|1|";

// Succeeds when `frame` is a valid data frame {v: 1, kind: "data", stream, seq, packet} or acknowledgement
// frame {v: 1, kind: "ack", stream, seq, route, digest}. Errors: kAutoFormatInvalid, kAutoSeqInvalid,
// kAutoStreamInvalid, kAutoKindInvalid, kAutoAckInvalid, kAutoDigestInvalid, kAutoMessageInvalid, and the
// strict base64url texts (kEncodingInvalid, kEncodingNonCanonical) of `stream` and `digest`.
Result<void> parse_auto_frame(const Json& frame);

// The wrapped frame {t: "enc", auto: frame, mac}: `mac` is the base64url HMAC-SHA-256 under `key` of
// "Morvel-auto-stream|1|" + first + "|" + second + "|" + the frame's compact JSON. The frame is checked first
// (parse_auto_frame's texts) and moved into the result. The caller holds `key` (the room's authentication
// key) in a secret buffer.
Result<Json> wrap_auto_frame(ByteView key, std::string_view first, std::string_view second, Json frame);

}  // namespace morvel
