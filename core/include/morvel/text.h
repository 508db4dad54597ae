// UTF-8 reading and writing for the modules that check, clean or cut texts from outside: message content,
// room codes and invitation links, old key files and the room model. Strict UTF-8 throughout: shortest forms
// only, no surrogates, nothing above U+10FFFF. Pure functions; any thread may call them.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel {

// What a byte that starts no valid sequence decodes to in the lossy readers below.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes, 1 to 4
};

// The code point starting at `text[at]` and its length; nullopt when no valid sequence starts there (a stray
// continuation byte, a lead byte that is never used, a truncated or overlong sequence, a surrogate, or a
// value above U+10FFFF). Caller: `at < text.size()`.
std::optional<Utf8Char> utf8_at(std::string_view text, std::size_t at);

// True when the whole text is strict UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view text);

// Lossy reading: the code point at `pos`, advancing past it. A byte that starts no valid sequence yields
// kReplacementCharacter and advances by one byte, so every byte of any input is accounted for.
// Caller: `pos < text.size()`.
char32_t next_scalar(std::string_view text, std::size_t& pos);
// Every code point of a text, read as next_scalar does.
std::vector<char32_t> decode_scalars(std::string_view text);

// Appends the UTF-8 form of `c`. Caller passes a Unicode scalar value (no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::span<const char32_t> chars);

// The UTF-16 code units of a text read as next_scalar does (surrogate pairs above U+FFFF). Offsets and
// lengths that other clients count in UTF-16 units are measured on this.
std::vector<char16_t> utf16_units(std::string_view text);

// Unicode White_Space.
bool is_white_space(char32_t c);
// The C0 and C1 control characters and DEL.
bool is_control(char32_t c);

// The text without white space at either end. Trimming stops at a byte that starts no valid sequence, so
// invalid text is kept as it is for the caller to refuse.
std::string_view trim_white_space(std::string_view text);
std::span<const char32_t> trim_white_space(std::span<const char32_t> chars);

}  // namespace morvel
