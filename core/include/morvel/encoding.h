// Identifiers and the byte encodings every record uses: strict URL-safe base64 without padding, canonical
// standard base64, lower-case hex. Pure functions; any thread may call them.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/result.h"
#include "morvel/secret.h"

namespace morvel {

inline constexpr std::string_view kEncodingInvalid = "编码无效";
inline constexpr std::string_view kEncodingNonCanonical = "编码不规范";

// True when some byte is not an ASCII letter, digit, '-' or '_'; false for the empty text.
bool has_invalid_id_char(std::string_view text);

enum class MemberIdCheck { valid, invalid, absent };
// Member ids are 16 to 64 identifier bytes. `absent` when the JSON value was missing or not a text; callers
// treat it like invalid.
MemberIdCheck is_valid_member_id(std::optional<std::string_view> id);

// URL-safe base64 without padding, unused trailing bits zero, and re-encoding to the same text.
// Errors: kEncodingInvalid, kEncodingNonCanonical.
Result<Bytes> decode_base64url_strict(std::string_view text);
// The same, into a wiping buffer (for secrets).
Result<SecretBytes> decode_base64url_secret(std::string_view text);
std::string encode_base64url(ByteView bytes);

// Standard base64 with padding. Decoding refuses (nullopt) anything but the canonical text of its bytes:
// missing or extra padding, white space, URL-safe characters, non-zero unused bits.
std::string encode_base64(ByteView bytes);
std::optional<Bytes> decode_base64_canonical(std::string_view text);
// The same, into a wiping buffer (for secrets: a keychain password, a protection key).
std::optional<SecretBytes> decode_base64_canonical_secret(std::string_view text);

std::string hex_lower(ByteView bytes);
// Lower-case hex only; nullopt for odd length, upper case or other characters.
std::optional<Bytes> decode_hex_lower(std::string_view text);

}  // namespace morvel
