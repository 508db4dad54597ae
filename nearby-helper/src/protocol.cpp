/*
 * Checks and converts the values that pass between commands, the network and events. The two TXT
 * functions are the gates for the entries, one for those a client wants to advertise and one for
 * those found on the network; txt_object then renders accepted entries for an event. The functions
 * keep no state between calls.
 */
#include "protocol.h"

#include <utf8proc.h>

#include <cerrno>
#include <cstdio>

#include "morvel/random.h"
#include "morvel/text.h"

namespace tovra::nearby {

// Walks the code points and counts one wherever a grapheme cluster begins, so "e" followed by
// U+0301 counts once. For valid text the walk ends at stop_after + 1: with a bound of 64, the 65th
// character returns 65, enough to show that the text is too long.
std::size_t count_user_characters(std::string_view text, std::size_t stop_after) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  std::size_t count = 0;
  while (remaining > 0) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &code_point);
    if (length <= 0) {
      // Not reachable with valid UTF-8; count the byte so a caller's bound still holds.
      ++count;
      ++bytes;
      --remaining;
      previous = -1;
      continue;
    }
    // A negative previous means there is no code point to join with, so a new character starts.
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, code_point, &state)) ++count;
    if (count > stop_after) return count;
    previous = code_point;
    bytes += length;
    remaining -= length;
  }
  return count;
}

bool is_valid_service_name(std::string_view name) {
  if (name.size() < 8 || name.size() > 63) return false;
  // Explicit ASCII ranges keep the result independent of the locale. The upper bound of 63 is also
  // the longest DNS label.
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<TxtEntries> start_txt(const Json& txt) {
  // The size test together with finding all four keys makes the match exact: an extra key fails
  // here, and a foreign key in place of "m" fails in the loop.
  if (!txt.is_object() || txt.size() != std::size(kTxtKeys)) return std::nullopt;
  TxtEntries entries;
  for (const std::string_view key : kTxtKeys) {
    const auto value = morvel::get_string(txt, key);
    if (!value || value->empty() || value->size() > kMaxTxtValue) return std::nullopt;
    entries.emplace(std::string(key), std::string(*value));
  }
  return entries;
}

// Unlike start_txt, this ignores additional keys in the record, so a peer that advertises more is
// still reported with the four.
std::optional<TxtEntries> reported_txt(const TxtEntries& record) {
  TxtEntries entries;
  for (const std::string_view key : kTxtKeys) {
    const auto found = record.find(std::string(key));
    // A value that is not UTF-8 cannot be written in an event line: such a record is not reported, and so
    // takes none of the remembered endpoints.
    if (found == record.end() || found->second.size() > kMaxTxtValue || !morvel::is_valid_utf8(found->second))
      return std::nullopt;
    entries.emplace(found->first, found->second);
  }
  return entries;
}

std::string network_code(const NetError& error) {
  switch (error.kind) {
    case NetError::Kind::posix:
      switch (error.number) {
        case EPERM:
          return std::string(kCodeEperm);
        case EACCES:
          return std::string(kCodeEacces);
        case ENETDOWN:
          return std::string(kCodeEnetdown);
        case ENETUNREACH:
          return std::string(kCodeEnetunreach);
        case ETIMEDOUT:
          return std::string(kCodeEtimedout);
        case ECONNREFUSED:
          return std::string(kCodeEconnrefused);
        default:
          // An errno of 104 gives "POSIX_104". Daemon numbers keep their sign, so -5 gives
          // "DNS_-5".
          return std::string(kCodePosixPrefix) + std::to_string(error.number);
      }
    case NetError::Kind::dns:
      return std::string(kCodeDnsPrefix) + std::to_string(error.number);
    case NetError::Kind::other:
      break;
  }
  return std::string(kCodeNetworkError);
}

std::string new_uuid_text() {
  morvel::Bytes bytes = morvel::random_bytes(16);
  // Only the high bits are fixed: 0xB7 becomes 0x47 here, and 0xF3 in byte 8 becomes 0xB3. The
  // other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which makes 32 digits and 4 hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

Json txt_object(const TxtEntries& entries) {
  Json object = Json::object();
  for (const std::string_view key : {"v", "r", "p", "m"}) {
    const auto found = entries.find(std::string(key));
    // An absent entry is left out of the object, not written as null.
    if (found != entries.end()) object[std::string(key)] = found->second;
  }
  return object;
}

}  // namespace tovra::nearby
