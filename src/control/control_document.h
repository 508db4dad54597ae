// The control document: the publisher's signed JSON that says whether the service is enabled and which oldest
// version may communicate. Its verification, the exact signed text, the binding that ties the local-transport
// permit to one document, and whether a new copy may replace the held one. Every path that accepts a control
// document (network, cache file, checkpoint) verifies it here. Pure functions; any thread may call them.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kPolicyInvalid = "无效策略";
inline constexpr std::string_view kControlKeyInvalid = "无效公钥";
inline constexpr std::string_view kControlSignatureInvalid = "无效签名";
inline constexpr std::string_view kControlSignatureMismatch = "签名不匹配";

// The label that opens the signed text.
inline constexpr std::string_view kControlSignatureLabel = "Morvel-global-control-v1";
inline constexpr std::string_view kControlApp = "morvel";
// How far `issuedAt` may lie ahead of the local clock.
inline constexpr std::uint64_t kMaxIssuedAheadMs = 300'000;

// The payload's values in the order of the given keys, each copied; a missing key gives null.
Json collect_payload_values(const Json& payload, std::span<const std::string> keys);

// The exact bytes the signature covers: the label, one zero byte and the compact JSON array of the payload's
// values in the byte order of its keys.
std::string control_signed_text(const Json& payload);

// The binding of a payload: the SHA-256 of its compact JSON text (members in received order), as 64
// lower-case hex digits.
std::string control_document_binding(const Json& payload);

// Verifies a parsed document against `verification_key` (59 characters of URL-safe base64 that decode to a
// 44-byte SubjectPublicKeyInfo of an Ed25519 key; only its last 32 bytes are used) at the wall-clock time
// `now_ms`. Answers a copy of the payload. Errors, first failing check first: "无效策略" (kPolicyInvalid),
// "无效公钥" (kControlKeyInvalid), "无效签名" (kControlSignatureInvalid), "签名不匹配"
// (kControlSignatureMismatch).
Result<Json> verify_control_document(const Json& document, std::uint64_t now_ms,
                                     std::string_view verification_key);
// The same with the configured key (control_verification_key) and the current time.
Result<Json> verify_control_document(const Json& document);

// Whether `candidate` may replace `held` (none: always): a higher unsigned revision replaces one that is
// lower or not an unsigned integer; otherwise only an identical payload (json_equal) is acceptable.
bool revision_acceptable(const Json* held, const Json& candidate);

// Whether both payloads carry equal `revision` values (json_equal; both missing counts as equal).
bool same_revision(const Json& a, const Json& b);

}  // namespace morvel
