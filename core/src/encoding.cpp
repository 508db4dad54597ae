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

// Writes the encoding of `bytes` character by character into `put`.
template <class Put>
void encode_into(ByteView bytes, std::string_view alphabet, bool pad, Put&& put) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    put(alphabet[(n >> 18) & 63]);
    put(alphabet[(n >> 12) & 63]);
    put(alphabet[(n >> 6) & 63]);
    put(alphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    put(alphabet[(n >> 18) & 63]);
    put(alphabet[(n >> 12) & 63]);
    if (pad) {
      put('=');
      put('=');
    }
  } else if (rest == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    put(alphabet[(n >> 18) & 63]);
    put(alphabet[(n >> 12) & 63]);
    put(alphabet[(n >> 6) & 63]);
    if (pad) put('=');
  }
}

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  encode_into(bytes, alphabet, pad, [&out](char c) { out.push_back(c); });
  return out;
}

// Whether `text` is exactly the encoding of `bytes`. Compared as it is produced, so decoded secrets are never
// written out again into a plain string left behind in freed memory.
bool encodes_to(ByteView bytes, std::string_view alphabet, bool pad, std::string_view text) {
  std::size_t at = 0;
  bool same = true;
  encode_into(bytes, alphabet, pad, [&](char c) {
    same = same && at < text.size() && text[at] == c;
    ++at;
  });
  return same && at == text.size();
}

// Decodes unpadded text with the given table: every character in the alphabet, no length remainder of 1,
// unused trailing bits zero. Appends to `out`.
template <class Buffer>
bool decode_unpadded(std::string_view text, const std::array<std::int8_t, 256>& table, Buffer& out) {
  if (text.size() % 4 == 1) return false;
  out.reserve(out.size() + text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t value = table[static_cast<unsigned char>(c)];
    if (value < 0) return false;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xff));
    }
  }
  // Leftover bits (2 or 4) must be zero, or the text is not the encoding of any byte string.
  return (accumulator & ((1u << bits) - 1)) == 0;
}

template <class Buffer>
Result<Buffer> decode_url_strict(std::string_view text) {
  Buffer out;
  if (!decode_unpadded(text, kUrlReverse, out)) return err_text(kEncodingInvalid);
  if (!encodes_to(ByteView(out.data(), out.size()), kUrlAlphabet, false, text)) {
    return err_text(kEncodingNonCanonical);
  }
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
  Buffer out;
  if (!decode_unpadded(body, kStandardReverse, out)) return std::nullopt;
  if (!encodes_to(ByteView(out.data(), out.size()), kStandardAlphabet, true, text)) return std::nullopt;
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
