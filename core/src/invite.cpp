/*
 * Turns an invitation, given as a link or as a bare room code, into a RoomInvite whose keys and
 * ids are derived from the room secret, so that members with the same code reach the same room.
 * decode_room_code removes the link, picks the layout by the first four characters and passes the
 * code to the dated or the JSON decoder. Both check their input before they fill the invite, and
 * both finish in derive_room_values. Dated rooms depend on the local-midnight search, JSON rooms
 * on the relay address check. Buffers that held the secret are wiped along the way, and
 * wipe_room_invite clears the result once its user is done.
 */
#include "morvel/invite.h"

#include <algorithm>
#include <array>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <ctime>
#include <limits>
#include <vector>

#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/json.h"
#include "morvel/text.h"

namespace morvel {
namespace {

// After "join" one form has "/" and the other "#", so neither is a prefix of the other and the
// order of the tests does not matter.
constexpr std::string_view kLinkPrefixWithSlash = "morvel://join/#";
constexpr std::string_view kLinkPrefix = "morvel://join#";
constexpr std::string_view kDateCodePrefix = "HM1-";

// These texts feed the key derivation. Members whose builds differ in one of them derive different
// values from the same code and no longer meet.
constexpr std::string_view kDateRoomAuthSalt = "Haldmere-room-auth-v1";
constexpr std::string_view kRoomAuthSalt = "Tovrakeli-room-auth-v2";
constexpr std::string_view kRelayAccessSalt = "Tovrakeli-relay-access-v1";
constexpr std::string_view kRelayRoomIdLabel = "TovrakeliRelay|1|";

constexpr std::int64_t kSecondsPerDay = 86'400;

// Runs a clean-up when the scope ends, whichever way it ends.
template <class F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  // A copy would run the clean-up a second time.
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { f_(); }

 private:
  F f_;
};

// ---- invitation links ----

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// An escape's two bytes read as a number 0-255: two hexadecimal digits, or "+" and one hexadecimal digit.
std::optional<unsigned char> escape_value(char first, char second) {
  auto low = hex_digit(second);
  if (!low) return std::nullopt;
  // "+a" gives 10, where "4a" gives 4 * 16 + 10 = 74.
  if (first == '+') return static_cast<unsigned char>(*low);
  auto high = hex_digit(first);
  if (!high) return std::nullopt;
  return static_cast<unsigned char>(*high * 16 + *low);
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  // The result is never longer than the input, so this one reservation prevents a later
  // reallocation, which would leave a copy of the secret in freed memory that wipe_string cannot
  // reach.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // What was decoded so far is part of a room code, secret included.
    auto value = text.size() - i < 3 ? std::nullopt : escape_value(text[i + 1], text[i + 2]);
    if (!value) {
      wipe_string(out);
      return err_text(kInviteLinkEncodingInvalid);
    }
    out.push_back(static_cast<char>(*value));
    // The loop's own increment takes the third character of the escape.
    i += 2;
  }
  // Checked once at the end because one character may span several escapes: in "%C3%A9" neither
  // byte is valid UTF-8 alone, but together they are.
  if (!is_valid_utf8(out)) {
    wipe_string(out);
    return err_text(kInviteLinkEncodingInvalid);
  }
  return out;
}

// ---- relay addresses ----

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when a host name would be read as an IPv4 address by a URL parser: its last label (a single trailing
// dot aside) is all digits or a "0x" hexadecimal number.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  // Without a dot, rfind returns npos, and npos + 1 wraps to 0, so the whole host is taken as the
  // last label.
  std::string_view last = host.substr(host.rfind('.') + 1);
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  if (last.starts_with("0x") || last.starts_with("0X")) {
    // A bare "0x" counts as a number too, since all_of is true for an empty range.
    return std::ranges::all_of(last.substr(2), [](char c) { return hex_digit(c).has_value(); });
  }
  return false;
}

bool is_normalised_host_name(std::string_view host) {
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

// The shortest form of an IPv6 address: lower-case pieces without leading zeros, the longest run of two or
// more zero pieces (the first of equal runs) written as "::".
std::string normalised_ipv6(const boost::urls::ipv6_address& address) {
  const auto bytes = address.to_bytes();
  std::array<unsigned, 8> pieces{};
  // The bytes are in network order, high byte first: 0x20 and 0x01 make 0x2001.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  // A length of 1 to beat leaves a single zero piece written out as "0"; a start of 8 means that
  // no run was found.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    // The strict comparison keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 the runs at
    // pieces 2 and 5 both have length 2, so the one at 2 stays and the result is
    // [2001:db8::1:0:0:1].
    if (end - i > best_length) best_start = i, best_length = end - i;
    i = end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    // The piece right after the run takes no colon, as "::" already separates it.
    if (i > 0 && i != best_start + best_length) out += ':';
    std::array<char, 8> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), pieces[i], 16).ptr;
    out.append(digits.data(), end);
  }
  out += "]";
  return out;
}

// ---- local dates ----

std::optional<std::tm> local_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm out{};
  if (localtime_r(&t, &out) == nullptr) return std::nullopt;
  return out;
}

bool is_local_midnight_of(const std::tm& tm, std::chrono::year_month_day date) {
  return tm.tm_year + 1900 == static_cast<int>(date.year()) &&
         tm.tm_mon + 1 == static_cast<int>(static_cast<unsigned>(date.month())) &&
         tm.tm_mday == static_cast<int>(static_cast<unsigned>(date.day())) && tm.tm_hour == 0 &&
         tm.tm_min == 0 && tm.tm_sec == 0;
}

// Expects at least eight characters, all digits, as decode_date_code has checked, so the
// conversion results go untested. A date missing from the calendar, such as 20240230, is refused
// by ok().
std::optional<std::chrono::year_month_day> room_date_of(std::string_view digits) {
  int year = 0;
  unsigned month = 0, day = 0;
  std::from_chars(digits.data(), digits.data() + 4, year);
  std::from_chars(digits.data() + 4, digits.data() + 6, month);
  std::from_chars(digits.data() + 6, digits.data() + 8, day);
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// ---- derived values ----

// Fills the values every member derives from the room secret. `context` is the room date (version 1) or the
// binding text; `auth_info` and `relay_info` are the HKDF infos of the version.
void derive_room_values(RoomInvite& invite, const SecretBytes& secret, std::string_view auth_salt,
                        std::string_view auth_info, std::string_view context, std::string_view relay_info) {
  // The order of these steps matters: the discovery tag is keyed with room_auth_key, and the relay
  // room id hashes relay_token.
  invite.room_auth_key = hkdf_sha256(view(secret), as_bytes(auth_salt), as_bytes(auth_info), 32);

  std::string discover = "discover|";
  discover += context;
  const Mac tag = hmac_sha256(view(invite.room_auth_key), as_bytes(discover));
  // 18 bytes encode to exactly 24 characters, with no partial group at the end.
  invite.discovery_tag = encode_base64url(ByteView(tag.data(), 18));

  SecretBytes token = hkdf_sha256(view(secret), as_bytes(kRelayAccessSalt), as_bytes(relay_info), 32);
  std::string token_text = encode_base64url(view(token));
  invite.relay_token = SecretString(token_text);
  // relay_token has its own copy by now, so the plain one is cleared at once.
  wipe_string(token_text);

  // The caller must have set expires_at before this function runs, since the end time is hashed
  // into the relay room id.
  SecretString room_id_input(kRelayRoomIdLabel);
  room_id_input.append(std::to_string(invite.expires_at));
  room_id_input.append("|");
  room_id_input.append(invite.relay_token.view());
  invite.relay_room_id = encode_base64url(sha256_digest(as_bytes(room_id_input.view())));
}

// Reads a code of the form HM1-YYYYMMDD-secret. The room is open on that one local day and ends at
// the midnight that follows. Without `now_ms` the day is not compared with today.
Result<RoomInvite> decode_date_code(std::string_view code, std::optional<std::uint64_t> now_ms) {
  const std::string_view rest = code.substr(kDateCodePrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return err_text(kCodeFormatInvalid);
  if (dash != 8) return err_text(kRoomDateInvalid);
  const std::string_view digits = rest.substr(0, 8);
  if (!std::ranges::all_of(digits, is_ascii_digit)) return err_text(kRoomDateInvalid);
  const auto date = room_date_of(digits);
  if (!date) return err_text(kRoomDateInvalid);

  // Local time below follows the zone the process has now, for the probes and mktime alike.
  tzset();
  if (now_ms) {
    // A larger value would turn negative in the cast to a signed number.
    if (*now_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return err_text(kLocalDateInvalid);
    }
    const auto today = local_date_of_millis(static_cast<std::int64_t>(*now_ms));
    if (!today) return err_text(kLocalDateInvalid);
    // A date still to come is refused with the same error as one that has passed.
    if (*today != *date) return err_text(kRoomCodeExpired);
  }

  // Adding the day as sys_days carries over month and year ends: 20241231 is followed by 1 January
  // 2025.
  const std::chrono::year_month_day next_day{std::chrono::sys_days(*date) + std::chrono::days{1}};
  const auto midnight = first_local_midnight(next_day);
  // An end at or before the epoch cannot be stored: 0 would read as a room that never ends.
  if (!midnight || *midnight <= 0) return err_text(kDateInvalid);

  auto secret = decode_base64url_secret(rest.substr(dash + 1));
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (secret->size() != 32) return err_text(kSecretInvalid);

  RoomInvite invite;
  invite.room_date = std::string(digits);
  // A dated code has no members for mode or retention, so both are fixed here.
  invite.mode = "lan";
  invite.retention = "burn";
  invite.version = 1;
  // Midnight is in seconds, while expires_at is kept in milliseconds.
  invite.expires_at = static_cast<std::uint64_t>(*midnight) * 1000;
  std::string auth_info = "auth|" + invite.room_date;
  derive_room_values(invite, *secret, kDateRoomAuthSalt, auth_info, invite.room_date, "");
  wipe_bytes(*secret);
  return invite;
}

// Version 2 has no retention member and is read as "burn"; version 5 adds the owner's key.
constexpr std::array<std::string_view, 5> kKeysV2 = {"expiresAt", "mode", "relayUrl", "secret", "v"};
constexpr std::array<std::string_view, 6> kKeysV3V4 = {"expiresAt", "mode",   "relayUrl",
                                                       "retention", "secret", "v"};
constexpr std::array<std::string_view, 7> kKeysV5 = {
    "expiresAt", "mode", "ownerPublicKey", "relayUrl", "retention", "secret", "v"};

bool mode_allowed(int version, std::string_view mode) {
  const bool known = mode == "auto" || mode == "internet" || mode == "lan" || mode == "offline";
  if (!known) return false;
  switch (version) {
    case 2:
    case 3:
      return mode != "auto";
    case 4:
      return mode == "auto";
    default:
      // Version 5 accepts each of the four known modes.
      return true;
  }
}

Result<RoomInvite> decode_rules_code(std::string_view code, int version, std::optional<std::uint64_t> now_ms,
                                     Json& object) {
  // The JSON text is read into `object`, which the caller wipes: it holds the secret.
  auto text = decode_base64url_secret(code.substr(4));
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view json_text = as_text(view(*text));
  auto parsed = parse_json(json_text);
  // Wiped whether or not parsing succeeded, but not before it, because json_text is a view of
  // these bytes.
  wipe_bytes(*text);
  if (!parsed) return err_text(kCodeFormatInvalid);
  object = std::move(*parsed);
  if (!object.is_object()) return err_text(kCodeFormatInvalid);

  const Json* v = get_member(object, "v");
  if (v == nullptr || !is_unsigned_integer(*v)) return err_text(kVersionInvalid);
  // The version stands both in the prefix and in `v`, and the two must agree. A `v` of 12 gives
  // the five characters HM12-, which cannot equal a prefix of four.
  if ("HM" + std::to_string(v->get<std::uint64_t>()) + "-" != code.substr(0, 4)) {
    return err_text(kVersionMismatch);
  }

  const bool exact = version == 2   ? has_exact_keys(object, kKeysV2)
                     : version == 5 ? has_exact_keys(object, kKeysV5)
                                    : has_exact_keys(object, kKeysV3V4);
  if (!exact) return err_text(kInviteFieldsInvalid);

  const auto mode = get_string(object, "mode");
  if (!mode || !mode_allowed(version, *mode)) return err_text(kModeInvalid);

  std::string_view retention = "burn";
  if (version >= 3) {
    const auto given = get_string(object, "retention");
    if (!given) return err_text(kRetentionInvalid);
    retention = *given;
  }

  // The exact key check above guarantees that this member exists, so the pointer is not null.
  const auto expires_at = safe_unsigned(*get_member(object, "expiresAt"));
  if (!expires_at) return err_text(kExpiryInvalid);

  const bool room = retention == "room";
  const bool burn = retention == "burn";
  // A "room" never ends and must say so with 0, while a "burn" room needs an end. Any other
  // retention leaves both flags false and fails here.
  bool rules_hold = (room && *expires_at == 0) || (burn && *expires_at != 0);
  if (burn && now_ms) {
    // Near the top of the 64-bit range the sum would wrap to a small number and refuse codes that
    // are still good, so the limit stops at the maximum instead.
    const std::uint64_t latest = *now_ms > std::numeric_limits<std::uint64_t>::max() - kMaxBurnWindowMs
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : *now_ms + kMaxBurnWindowMs;
    // An end equal to the present moment is already too late, while one exactly kMaxBurnWindowMs
    // ahead is still accepted.
    rules_hold = rules_hold && *now_ms < *expires_at && *expires_at <= latest;
  }
  // Version 3 leaves "room" as its one valid retention, so its expiresAt has to be 0.
  if (version == 3 && burn) rules_hold = false;
  if (!rules_hold) return err_text(kInviteExpiredOrRulesInvalid);

  const auto relay_url = get_string(object, "relayUrl");
  if (!relay_url) return err_text(kRelayUrlInvalid);
  // These two modes need a relay; "lan" and "offline" must leave the address empty.
  if (*mode == "internet" || *mode == "auto") {
    switch (check_relay_address(*relay_url)) {
      case RelayAddressCheck::origin:
        break;
      case RelayAddressCheck::not_a_url:
        return err_text(kRelayUrlInvalid);
      case RelayAddressCheck::not_secure_origin:
        return err_text(kRelayUrlNotSecureOrigin);
    }
  } else if (!relay_url->empty()) {
    return err_text(kLocalModeRelayUrlInvalid);
  }

  const auto secret_text = get_string(object, "secret");
  if (!secret_text) return err_text(kSecretInvalid);
  auto secret = decode_base64url_secret(*secret_text);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (secret->size() != 32) return err_text(kSecretInvalid);

  // Rebuilt in a fixed order, so key order and white space in the code never change the room.
  Json binding = Json::object();
  binding["v"] = static_cast<std::uint64_t>(version);
  binding["mode"] = *mode;
  // Version 2 goes without this member. Adding it would change the binding text, and with it the
  // values derived for those rooms.
  if (version >= 3) binding["retention"] = retention;
  binding["expiresAt"] = *expires_at;
  // The address enters as written, so two spellings of one relay would derive two different rooms.
  // check_relay_address therefore accepts a single spelling.
  binding["relayUrl"] = *relay_url;

  std::string owner_public_key;
  if (version == 5) {
    const auto owner = get_string(object, "ownerPublicKey");
    if (!owner) return err_text(kOwnerKeyInvalid);
    auto owner_bytes = decode_base64url_strict(*owner);
    if (!owner_bytes) return std::unexpected(std::move(owner_bytes.error()));
    // This checks the length alone; verify_room_avatar tests whether the bytes are a point on the
    // curve.
    if (owner_bytes->size() != 32) return err_text(kOwnerKeyInvalid);
    owner_public_key = std::string(*owner);
    binding["ownerPublicKey"] = owner_public_key;
  }

  RoomInvite invite;
  invite.mode = std::string(*mode);
  invite.binding = compact(binding);
  invite.relay_url = std::string(*relay_url);
  invite.retention = std::string(retention);
  invite.owner_public_key = std::move(owner_public_key);
  invite.version = version;
  invite.expires_at = *expires_at;
  // The binding serves as context and as both infos, so a code with one rule altered, say a later
  // end, derives other keys and another room even with the same secret.
  derive_room_values(invite, *secret, kRoomAuthSalt, invite.binding, invite.binding, invite.binding);
  wipe_bytes(*secret);
  return invite;
}

}  // namespace

// Finds the earliest instant at which local clocks show 00:00:00 on `date`, or nullopt if they
// skip it, as when summer time starts at midnight. Subtracting each candidate offset gives a
// guess, which counts only if converting it back shows that midnight. For 1 June 2024 at UTC+2,
// naive is 1717200000, the offset 7200 and the instant 1717192800.
std::optional<std::int64_t> first_local_midnight(std::chrono::year_month_day date) {
  // Midnight read as UTC; the instants sought are this minus the local offset in force at them.
  const std::int64_t naive = std::chrono::sys_days(date).time_since_epoch().count() * kSecondsPerDay;
  std::vector<long> offsets;
  auto add_offset = [&](long offset) {
    if (std::ranges::find(offsets, offset) == offsets.end()) offsets.push_back(offset);
  };
  // Every offset in force within 18 hours of that moment (offsets never reach that far from UTC).
  for (int k = -6; k <= 6; ++k) {
    if (auto tm = local_time(naive + k * 3 * 3600)) add_offset(tm->tm_gmtoff);
  }
  std::optional<std::int64_t> first;
  auto consider = [&](std::int64_t instant) {
    auto tm = local_time(instant);
    if (!tm) return;
    add_offset(tm->tm_gmtoff);
    // When clocks go back from 01:00 to 00:00 the day has two midnights, and the earlier one is
    // kept.
    if (is_local_midnight_of(*tm, date) && (!first || instant < *first)) first = instant;
  };
  // The list grows when an instant shows an offset not yet seen; it is bounded by the zone's few offsets.
  for (std::size_t i = 0; i < offsets.size() && i < 32; ++i) consider(naive - offsets[i]);
  // The C library's own reading of the local time as well, in case the zone's clock is not plain UTC +
  // offset.
  for (int is_dst : {-1, 0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_isdst = is_dst;
    const std::time_t t = std::mktime(&tm);
    // mktime rewrites `tm` to the time it settled on, so a skipped midnight comes back as another
    // hour and is dropped.
    if (is_local_midnight_of(tm, date)) consider(t);
  }
  return first;
}

Result<std::string> strip_invite_link(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // This limit applies to the text before unescaping; decode_room_code has a second one for the
  // code that comes out.
  if (trimmed.size() > kMaxInviteLinkBytes) return err_text(kInviteTooLong);
  if (trimmed.starts_with(kLinkPrefixWithSlash))
    return percent_decode(trimmed.substr(kLinkPrefixWithSlash.size()));
  if (trimmed.starts_with(kLinkPrefix)) return percent_decode(trimmed.substr(kLinkPrefix.size()));
  // A bare code is not unescaped, so a "%" in it stays as it is.
  return std::string(trimmed);
}

// Without `now_ms` a code is decoded even if its room has ended, but its form and rules are still
// checked.
Result<RoomInvite> decode_room_code(std::string_view text, std::optional<std::uint64_t> now_ms) {
  auto stripped = strip_invite_link(text);
  if (!stripped) return std::unexpected(std::move(stripped.error()));
  std::string& code = *stripped;
  // Declared after `stripped`, so it runs while the string still exists, on every return below.
  // The invite must therefore own its strings rather than view `code`.
  AtExit wipe_code([&] { wipe_string(code); });

  if (code.size() > kMaxRoomCodeBytes) return err_text(kCodeTooLong);
  // The prefix tests below need four characters.
  if (code.size() < 4) return err_text(kCodeInvalid);
  if (code.starts_with(kDateCodePrefix)) return decode_date_code(code, now_ms);

  // A UTF-8 continuation byte here means that the cut after four bytes would split a character: in
  // "HM2é" byte 3 is 0xC3 and byte 4 is 0xA9, and 0xA9 & 0xc0 is 0x80.
  if (code.size() > 4 && (static_cast<unsigned char>(code[4]) & 0xc0) == 0x80) return err_text(kCodeInvalid);
  const std::string_view prefix = std::string_view(code).substr(0, 4);
  int version = 0;
  if (prefix == "HM2-") version = 2;
  if (prefix == "HM3-") version = 3;
  if (prefix == "HM4-") version = 4;
  if (prefix == "HM5-") version = 5;
  if (version == 0) return err_text(kCodeVersionUnsupported);

  Json object;
  // Set up before parsing, so the secret inside the JSON is wiped on the error returns as well.
  AtExit wipe_object([&] { wipe_json(object); });
  return decode_rules_code(code, version, now_ms, object);
}

std::optional<std::chrono::year_month_day> local_date_of_millis(std::int64_t ms) {
  // Division truncates towards zero, so negative remainders need one second less: -1 ms belongs to
  // second -1, not 0.
  const std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const auto tm = local_time(seconds);
  if (!tm) return std::nullopt;
  const long year = static_cast<long>(tm->tm_year) + 1900;
  // std::chrono::year holds no more than this range.
  if (year < -32767 || year > 32767) return std::nullopt;
  return std::chrono::year_month_day{std::chrono::year{static_cast<int>(year)},
                                     std::chrono::month{static_cast<unsigned>(tm->tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm->tm_mday)}};
}

// Accepts an address only if it equals the origin rebuilt from its parsed parts. Text that is no
// URL is sorted out first, so the caller can tell it from a URL that is not a plain wss origin.
RelayAddressCheck check_relay_address(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return RelayAddressCheck::not_a_url;
  const boost::urls::url_view url = *parsed;

  // What a URL parser refuses outright: a port beyond 65535, an empty or future-format host, a path glued to
  // the authority.
  std::optional<unsigned> port;
  if (url.has_port() && !url.port().empty()) {
    const std::string_view digits = url.port();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
      return RelayAddressCheck::not_a_url;
    }
    port = value;
  }
  if (url.has_authority() &&
      (url.host_type() == boost::urls::host_type::ipvfuture || url.encoded_host().empty() ||
       (!url.encoded_path().empty() && !url.encoded_path().starts_with('/')))) {
    // After an authority the path is empty or starts with "/": "host:8o" is no port followed by a path.
    return RelayAddressCheck::not_a_url;
  }

  if (text.size() > kMaxRelayUrlBytes) return RelayAddressCheck::not_secure_origin;
  if (url.scheme() != "wss" || !url.has_authority() || url.has_userinfo()) {
    return RelayAddressCheck::not_secure_origin;
  }
  std::string host;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      host = std::string(url.encoded_host());
      break;
    case boost::urls::host_type::ipv6:
      host = normalised_ipv6(url.host_ipv6_address());
      break;
    case boost::urls::host_type::name:
      host = std::string(url.encoded_host());
      // Escapes and upper case would be normalised away; a numeric ending would be read as an address.
      if (!is_normalised_host_name(host) || ends_in_number(host)) return RelayAddressCheck::not_secure_origin;
      break;
    default:
      return RelayAddressCheck::not_secure_origin;
  }
  std::string origin = "wss://" + host;
  // 443 is the default port for wss and is left out, so an address that spells out ":443" is
  // refused.
  if (port && *port != 443) origin += ":" + std::to_string(*port);
  // This one comparison also refuses a trailing slash, a path, a query, a fragment and a port with
  // leading zeros, since the rebuilt origin contains none of them.
  return origin == text ? RelayAddressCheck::origin : RelayAddressCheck::not_secure_origin;
}

void wipe_room_invite(RoomInvite& invite) {
  // The key and the token are cleared in place before the reset, rather than leaving that to the
  // assignment. Afterwards the invite is an empty one and can be filled again.
  wipe_bytes(invite.room_auth_key);
  invite.relay_token.wipe();
  invite = RoomInvite{};
}

}  // namespace morvel
