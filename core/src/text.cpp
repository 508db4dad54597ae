/*
 * Converts text between UTF-8 bytes, code points and UTF-16 units, and trims white space from
 * either form. utf8_at is the strict decoder the byte readers rest on: it yields one well-formed
 * character or nothing. Validation and byte trimming call it directly and stop at malformed input,
 * while next_scalar turns a failure into a replacement character so that decode_scalars and
 * utf16_units get through any input.
 */
#include "morvel/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace morvel {

// The lead byte is read before any length check, so `at` must be below text.size().
std::optional<Utf8Char> utf8_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return Utf8Char{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // 0xC0, 0xC1 and 0xF5-0xF7 pass here and fall to the range check below: they can only start overlong forms
  // or values above U+10FFFF.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // `minimum` refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to 0xD800,
  // a surrogate, and is refused too.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Utf8Char{value, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = utf8_at(text, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  auto decoded = utf8_at(text, pos);
  if (!decoded) {
    // Skipping a single byte keeps callers' loops moving and loses no valid character after a
    // broken one: E2 82 41 gives two replacements, then 'A'.
    ++pos;
    return kReplacementCharacter;
  }
  pos += decoded->length;
  return decoded->code_point;
}

std::vector<char32_t> decode_scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_scalar(text, pos));
  return out;
}

// `c` is not checked: a surrogate would come out as three bytes that utf8_at refuses.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::span<const char32_t> chars) {
  std::string out;
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::vector<char16_t> utf16_units(std::string_view text) {
  std::vector<char16_t> units;
  // Enough for any input: four bytes make at most two units, and a malformed byte makes one.
  units.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = next_scalar(text, pos);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose top bits 0x3D and low ten bits 0x200 give D83D DE00.
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The result views the caller's bytes, so it must not outlive them. Malformed bytes at either end
// stop the trimming there and are kept.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto first = utf8_at(text, 0);
    if (!first || !is_white_space(first->code_point)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto last = utf8_at(text, start);
    // The length test catches a stray continuation byte: in 20 80 the space at 0 ends before the
    // text does, so both bytes stay.
    if (!last || start + last->length != text.size() || !is_white_space(last->code_point)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

std::span<const char32_t> trim_white_space(std::span<const char32_t> chars) {
  auto first = std::find_if_not(chars.begin(), chars.end(), is_white_space);
  // The backward search stops at `first`, so input that is all white space gives an empty span.
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), is_white_space).base();
  return {first, last};
}

}  // namespace morvel
