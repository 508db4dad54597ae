#include "morvel/encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace morvel {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// For each of the four places of a character in a group, its six bits already shifted into place; a
// character outside the alphabet reads as kRefused, which no OR of valid places can produce.
constexpr std::uint32_t kRefused = 0x80000000u;
struct ReverseTables {
  std::array<std::array<std::uint32_t, 256>, 4> place;
};
constexpr ReverseTables reverse_tables(std::string_view alphabet) {
  ReverseTables tables{};
  for (std::size_t k = 0; k < 4; ++k) {
    tables.place[k].fill(kRefused);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      tables.place[k][static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint32_t>(i)
                                                                 << (18 - 6 * k);
    }
  }
  return tables;
}

constexpr ReverseTables kUrlReverse = reverse_tables(kUrlAlphabet);
constexpr ReverseTables kStandardReverse = reverse_tables(kStandardAlphabet);

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Two characters for every 12 bits: the encoder looks up pairs, half as many lookups as characters.
using PairTable = std::array<std::uint16_t, 4096>;
constexpr PairTable pair_table(std::string_view alphabet) {
  PairTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Stored in memory order: first character in the lower byte (as a little-endian load reads it back).
    table[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[i >> 6]) |
                                          (static_cast<unsigned char>(alphabet[i & 63]) << 8));
  }
  return table;
}
constexpr PairTable kUrlPairs = pair_table(kUrlAlphabet);
constexpr PairTable kStandardPairs = pair_table(kStandardAlphabet);

inline void put_pair(char* out, std::uint16_t pair) {
  out[0] = static_cast<char>(pair & 0xff);
  out[1] = static_cast<char>(pair >> 8);
}

// Writes the encoding of `bytes` into `out`, which holds encoded_size(...) characters: whole groups of three
// bytes first, then the last one or two.
void encode_into(ByteView bytes, std::string_view alphabet, const PairTable& pairs, bool pad, char* out) {
  const std::uint8_t* in = bytes.data();
  const char* digits = alphabet.data();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Six bytes into eight characters at a time, read and written whole (eight bytes read, two of them
    // belonging to the next round).
    for (; i + 8 <= bytes.size(); i += 6) {
      std::uint64_t w;
      std::memcpy(&w, in + i, 8);
      w = __builtin_bswap64(w);
      const std::uint64_t chars =
          std::uint64_t{pairs[w >> 52]} | (std::uint64_t{pairs[(w >> 40) & 0xfff]} << 16) |
          (std::uint64_t{pairs[(w >> 28) & 0xfff]} << 32) | (std::uint64_t{pairs[(w >> 16) & 0xfff]} << 48);
      std::memcpy(out, &chars, 8);
      out += 8;
    }
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    put_pair(out, pairs[n >> 12]);
    put_pair(out + 2, pairs[n & 0xfff]);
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

std::string encode(ByteView bytes, std::string_view alphabet, const PairTable& pairs, bool pad) {
  // Written once, without zeroing the text first: an image's text is several MB.
  std::string out;
  const std::size_t size = encoded_size(bytes.size(), pad);
  out.resize_and_overwrite(size, [&](char* text, std::size_t) {
    encode_into(bytes, alphabet, pairs, pad, text);
    return size;
  });
  return out;
}

// Decodes unpadded text with the given table into `out` (replacing its contents): every character in the
// alphabet, no length remainder of 1, unused trailing bits zero. Those three rules make the text the one
// encoding of the bytes, so nothing needs encoding again to compare.
template <class Buffer>
bool decode_unpadded(std::string_view text, const ReverseTables& tables, Buffer& out) {
  if (text.size() % 4 == 1) return false;
  out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto& [p0, p1, p2, p3] = tables.place;
  std::uint8_t* to = out.data();
  std::uint32_t refused = 0;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight characters into six bytes at a time, written whole while eight bytes of room are left.
    const std::uint8_t* const last_whole_store =
        out.data() + out.size() - std::min<std::size_t>(out.size(), 8);
    for (; i + 8 <= text.size() && to <= last_whole_store && out.size() >= 8; i += 8) {
      const std::uint32_t high = p0[in[i]] | p1[in[i + 1]] | p2[in[i + 2]] | p3[in[i + 3]];
      const std::uint32_t low = p0[in[i + 4]] | p1[in[i + 5]] | p2[in[i + 6]] | p3[in[i + 7]];
      refused |= high | low;
      const std::uint64_t bytes =
          __builtin_bswap64(((std::uint64_t{high & 0xffffff} << 24) | std::uint64_t{low & 0xffffff}) << 16);
      std::memcpy(to, &bytes, 8);
      to += 6;
    }
  }
  for (; i + 4 <= text.size(); i += 4) {
    const std::uint32_t n = p0[in[i]] | p1[in[i + 1]] | p2[in[i + 2]] | p3[in[i + 3]];
    refused |= n;
    to[0] = static_cast<std::uint8_t>(n >> 16);
    to[1] = static_cast<std::uint8_t>(n >> 8);
    to[2] = static_cast<std::uint8_t>(n);
    to += 3;
  }
  const std::size_t rest = text.size() - i;
  if (rest >= 2) {
    const std::uint32_t n = p0[in[i]] | p1[in[i + 1]] | (rest == 3 ? p2[in[i + 2]] : 0);
    refused |= n;
    *to++ = static_cast<std::uint8_t>(n >> 16);
    if (rest == 3) *to++ = static_cast<std::uint8_t>(n >> 8);
    // The bits after the last whole byte (4 with two characters, 2 with three) must be zero.
    if ((n & (rest == 3 ? 0xffu : 0xffffu)) != 0) refused = kRefused;
  }
  return (refused & kRefused) == 0;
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

std::string encode_base64url(ByteView bytes) { return encode(bytes, kUrlAlphabet, kUrlPairs, false); }

std::string encode_base64(ByteView bytes) { return encode(bytes, kStandardAlphabet, kStandardPairs, true); }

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
