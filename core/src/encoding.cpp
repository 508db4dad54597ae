#include "morvel/encoding.h"

#include <array>

namespace morvel {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kUrlReverse = reverse_table(kUrlAlphabet);
constexpr auto kStandardReverse = reverse_table(kStandardAlphabet);

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Writes the encoding of `bytes` into `out`, which holds encoded_size(...) characters: whole groups of three
// bytes first, then the last one or two.
void encode_into(ByteView bytes, std::string_view alphabet, bool pad, char* out) {
  const std::uint8_t* in = bytes.data();
  const char* digits = alphabet.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[0] = digits[n >> 18];
    out[1] = digits[(n >> 12) & 63];
    out[2] = digits[(n >> 6) & 63];
    out[3] = digits[n & 63];
    out += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
  *out++ = digits[n >> 18];
  *out++ = digits[(n >> 12) & 63];
  if (rest == 2) *out++ = digits[(n >> 6) & 63];
  if (pad) {
    *out++ = '=';
    if (rest == 1) *out++ = '=';
  }
}

std::size_t encoded_size(std::size_t bytes, bool pad) {
  return pad ? (bytes + 2) / 3 * 4 : bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out(encoded_size(bytes.size(), pad), '\0');
  encode_into(bytes, alphabet, pad, out.data());
  return out;
}

// Decodes unpadded text with the given table into `out` (replacing its contents): every character in the
// alphabet, no length remainder of 1, unused trailing bits zero. Those three rules make the text the one
// encoding of the bytes, so nothing needs encoding again to compare.
template <class Buffer>
bool decode_unpadded(std::string_view text, const std::array<std::int8_t, 256>& table, Buffer& out) {
  if (text.size() % 4 == 1) return false;
  out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* to = out.data();
  // A character outside the alphabet reads as -1, which sets the high bits of the OR of a group.
  std::int32_t refused = 0;
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const std::int32_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    refused |= a | b | c | d;
    const std::uint32_t n = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    to[0] = static_cast<std::uint8_t>(n >> 16);
    to[1] = static_cast<std::uint8_t>(n >> 8);
    to[2] = static_cast<std::uint8_t>(n);
    to += 3;
  }
  const std::size_t rest = text.size() - i;
  if (rest >= 2) {
    const std::int32_t a = table[in[i]], b = table[in[i + 1]], c = rest == 3 ? table[in[i + 2]] : 0;
    refused |= a | b | c;
    const std::uint32_t n = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6);
    *to++ = static_cast<std::uint8_t>(n >> 16);
    if (rest == 3) *to++ = static_cast<std::uint8_t>(n >> 8);
    // The bits after the last whole byte (4 with two characters, 2 with three) must be zero.
    if ((n & (rest == 3 ? 0xffu : 0xffffu)) != 0) refused = -1;
  }
  return refused >= 0;
}

template <class Buffer>
Result<Buffer> decode_url_strict(std::string_view text) {
  Buffer out;
  if (!decode_unpadded(text, kUrlReverse, out)) return err_text(kEncodingInvalid);
  return out;
}

template <class Buffer>
std::optional<Buffer> decode_standard_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view body = text;
  if (body.ends_with("==")) {
    body.remove_suffix(2);
  } else if (body.ends_with("=")) {
    body.remove_suffix(1);
  }
  // With the length a multiple of four, the padding left off is exactly what the body's length asks for.
  Buffer out;
  if (!decode_unpadded(body, kStandardReverse, out)) return std::nullopt;
  return out;
}

}  // namespace

bool has_invalid_id_char(std::string_view text) {
  for (char c : text) {
    if (!is_id_char(c)) return true;
  }
  return false;
}

MemberIdCheck is_valid_member_id(std::optional<std::string_view> id) {
  if (!id) return MemberIdCheck::absent;
  if (id->size() < 16 || id->size() > 64 || has_invalid_id_char(*id)) return MemberIdCheck::invalid;
  return MemberIdCheck::valid;
}

Result<Bytes> decode_base64url_strict(std::string_view text) { return decode_url_strict<Bytes>(text); }

Result<SecretBytes> decode_base64url_secret(std::string_view text) {
  return decode_url_strict<SecretBytes>(text);
}

std::string encode_base64url(ByteView bytes) { return encode(bytes, kUrlAlphabet, false); }

std::string encode_base64(ByteView bytes) { return encode(bytes, kStandardAlphabet, true); }

std::optional<Bytes> decode_base64_canonical(std::string_view text) {
  return decode_standard_canonical<Bytes>(text);
}

std::optional<SecretBytes> decode_base64_canonical_secret(std::string_view text) {
  return decode_standard_canonical<SecretBytes>(text);
}

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> decode_hex_lower(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace morvel
