/*
 * Checks how invite links and room codes are turned into a room. A text is trimmed and, if it is a
 * link, percent-decoded; what remains is a dated version 1 code or a base64url JSON object of
 * versions 2 to 5, whose rules and derived values fill a RoomInvite. Builders make valid codes for
 * the tests to alter. Dated codes depend on local midnight, so those tests set the process's time
 * zone, and some compare the answer with an independent Python oracle run as a child process.
 */
#include "morvel/invite.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

#include "morvel/encoding.h"
#include "morvel/json.h"
#include "test_support.h"

namespace morvel {
namespace {

constexpr std::uint64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
const std::string kRelay = "wss://relay.example.invalid";

std::string secret_text(std::size_t size = 32, std::uint8_t fill = 7) {
  return encode_base64url(Bytes(size, fill));
}

// A code of the given prefix around a JSON object: compact text, base64url, prefix.
std::string code_of(const Json& object, std::string_view prefix) {
  return std::string(prefix) + encode_base64url(as_bytes(compact(object)));
}
// The version is given apart from the object so that the prefix and the v member can disagree, as
// in the row "v of another version".
std::string code_of(int version, const Json& object) {
  return code_of(object, "HM" + std::to_string(version) + "-");
}

// A valid object of each version; tests change one member at a time.
Json rules(int version) {
  // Version 2 has no retention member and counts as burn. Versions 3 and 4 are built as rooms that
  // do not end, so their expiry must be 0. The lan mode of version 3 requires an empty relay URL.
  Json object = Json::object();
  object["v"] = version;
  switch (version) {
    case 2:
      object["mode"] = "internet";
      object["expiresAt"] = kNow + 3'600'000;
      object["relayUrl"] = kRelay;
      break;
    case 3:
      object["mode"] = "lan";
      object["retention"] = "room";
      object["expiresAt"] = 0;
      object["relayUrl"] = "";
      break;
    case 4:
      object["mode"] = "auto";
      object["retention"] = "room";
      object["expiresAt"] = 0;
      object["relayUrl"] = kRelay;
      break;
    // Used for version 5, which carries an owner key; it burns one minute after kNow, well within
    // the 26-hour window.
    default:
      object["mode"] = "internet";
      object["retention"] = "burn";
      object["expiresAt"] = kNow + 60'000;
      object["relayUrl"] = kRelay;
      object["ownerPublicKey"] = secret_text(32, 9);
      break;
  }
  object["secret"] = secret_text();
  return object;
}

// Version 1 is not JSON: date and secret stand between dashes in plain text. The date is not
// checked here, so malformed ones can be passed on.
std::string date_code(std::string_view date, std::string_view secret = secret_text()) {
  return "HM1-" + std::string(date) + "-" + std::string(secret);
}

// The answer of `morvel-core invite-decode`, the shape the oracle writes.
Json answer_of(const Result<RoomInvite>& decoded) {
  // Holds either error or ok, not both, so two answers can be compared as a whole. The
  // authentication key is raw bytes and has to be encoded to fit in JSON.
  Json out = Json::object();
  if (!decoded) {
    out["error"] = decoded.error();
    return out;
  }
  const RoomInvite& invite = *decoded;
  Json ok = Json::object();
  ok["version"] = invite.version;
  ok["roomDate"] = invite.room_date;
  ok["mode"] = invite.mode;
  ok["binding"] = invite.binding;
  ok["relayUrl"] = invite.relay_url;
  ok["retention"] = invite.retention;
  ok["ownerPublicKey"] = invite.owner_public_key;
  ok["expiresAt"] = invite.expires_at;
  ok["discoveryTag"] = invite.discovery_tag;
  ok["relayRoomId"] = invite.relay_room_id;
  ok["relayToken"] = std::string(invite.relay_token.view());
  ok["roomAuthKey"] = encode_base64url(view(invite.room_auth_key));
  out["ok"] = std::move(ok);
  return out;
}

// What the independent oracle answers for one code decoded in a named time zone.
Json oracle_decode(const std::string& zone, const std::string& text, std::optional<std::uint64_t> now) {
  // The script runs in a child process and its standard output is read back through a pipe. A
  // failed pipe, a script that does not start or output that is not JSON yields null.
  std::vector<std::string> args = {MORVEL_PYTHON, std::string(MORVEL_SOURCE_DIR) + "/tools/oracle/invite.py",
                                   "decode", zone, text};
  if (now) args.push_back(std::to_string(*now));
  int out[2];
  if (pipe(out) != 0) return nullptr;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit ends the child without running the test program's exit
    // handlers or flushing its buffered output a second time.
    _exit(127);
  }
  // The parent must give up its write end, or read would wait forever instead of seeing the end of
  // the output.
  close(out[1]);
  std::string text_out;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text_out.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after reading: a child blocked on a full pipe would not end. The call also keeps
  // the child from staying behind as a zombie.
  waitpid(child, &status, 0);
  auto parsed = parse_json(text_out);
  return parsed ? *parsed : Json(nullptr);
}

// Sets the process's time zone for one test and restores the previous one afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied because setenv may invalidate the pointer from getenv. tzset makes the
  // C library take up the change. TZ belongs to the whole process, so other threads must not work
  // with local time while this object lives.
  explicit ScopedTimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    if (previous != nullptr) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// One text that must be refused. Without now the comparisons with the clock are skipped, so they
// cannot hide the error under test.
struct Refusal {
  const char* name;
  std::string text;
  std::optional<std::uint64_t> now;
  std::string_view error;
};

// Rows built from rules() break one rule and expect that rule's text. Where the change would break
// a second rule, the row mends it: "v4 lan" also empties the relay URL, because lan does not allow
// one.
TEST(RoomCode, EveryRefusalText) {
  // The long rows are one over their limits: 14 prefix characters and 8179 make 8193 against 8192,
  // and 4 and 1197 make 1201 against 1200. In "prefix splits a character" the fourth byte, where
  // the dash belongs, is the first half of a two-byte character. A clock of 2^63 does not fit a
  // signed 64-bit integer.
  const Refusal cases[] = {
      {"link too long", "morvel://join#" + std::string(8179, 'A'), std::nullopt, kInviteTooLong},
      {"link escape cut short", "morvel://join#HM4-%4", std::nullopt, kInviteLinkEncodingInvalid},
      {"code too long", "HM4-" + std::string(1197, 'A'), std::nullopt, kCodeTooLong},
      {"three bytes", "HM4", std::nullopt, kCodeInvalid},
      {"prefix splits a character", "HM2\xc3\xa9", std::nullopt, kCodeInvalid},
      {"unknown version", code_of(6, with(rules(4), "v", 6)), std::nullopt, kCodeVersionUnsupported},
      {"body not base64url", "HM4-$$$$", std::nullopt, kEncodingInvalid},
      {"body not JSON", "HM4-" + encode_base64url(as_bytes("{v:4}")), std::nullopt, kCodeFormatInvalid},
      {"body not an object", "HM4-" + encode_base64url(as_bytes("[4]")), std::nullopt, kCodeFormatInvalid},
      {"duplicate key", "HM4-" + encode_base64url(as_bytes(R"({"v":4,"v":4})")), std::nullopt,
       kCodeFormatInvalid},
      {"body with a NUL byte after the object",
       "HM4-" + encode_base64url(as_bytes(compact(rules(4)) + std::string(1, '\0') + "x")), std::nullopt,
       kCodeFormatInvalid},
      {"body behind a byte-order mark",
       "HM4-" + encode_base64url(as_bytes("\xEF\xBB\xBF" + compact(rules(4)))), std::nullopt,
       kCodeFormatInvalid},
      {"v missing", code_of(4, without(rules(4), "v")), std::nullopt, kVersionInvalid},
      {"v negative", code_of(4, with(rules(4), "v", -4)), std::nullopt, kVersionInvalid},
      {"v a float", code_of(4, with(rules(4), "v", 4.0)), std::nullopt, kVersionInvalid},
      {"v of another version", code_of(4, with(rules(4), "v", 5)), std::nullopt, kVersionMismatch},
      {"extra key", code_of(4, with(rules(4), "extra", 1)), std::nullopt, kInviteFieldsInvalid},
      {"missing key", code_of(4, without(rules(4), "secret")), std::nullopt, kInviteFieldsInvalid},
      {"v2 with retention", code_of(2, with(rules(2), "retention", "burn")), std::nullopt,
       kInviteFieldsInvalid},
      {"v2 auto", code_of(2, with(rules(2), "mode", "auto")), std::nullopt, kModeInvalid},
      {"v4 lan", code_of(4, with(with(rules(4), "mode", "lan"), "relayUrl", "")), std::nullopt, kModeInvalid},
      {"mode not a text", code_of(5, with(rules(5), "mode", true)), std::nullopt, kModeInvalid},
      {"retention not a text", code_of(4, with(rules(4), "retention", nullptr)), std::nullopt,
       kRetentionInvalid},
      {"expiry 2^53", code_of(5, with(rules(5), "expiresAt", std::uint64_t{1} << 53)), std::nullopt,
       kExpiryInvalid},
      {"expiry negative", code_of(4, with(rules(4), "expiresAt", -1)), std::nullopt, kExpiryInvalid},
      {"v2 expiry 0 counts as burn", code_of(2, with(rules(2), "expiresAt", 0)), std::nullopt,
       kInviteExpiredOrRulesInvalid},
      {"v3 burn", code_of(3, with(with(rules(3), "retention", "burn"), "expiresAt", kNow + 1)), std::nullopt,
       kInviteExpiredOrRulesInvalid},
      {"unknown retention", code_of(4, with(rules(4), "retention", "forever")), std::nullopt,
       kInviteExpiredOrRulesInvalid},
      {"room with expiry", code_of(4, with(rules(4), "expiresAt", 5)), std::nullopt,
       kInviteExpiredOrRulesInvalid},
      {"relay not a text", code_of(4, with(rules(4), "relayUrl", 1)), std::nullopt, kRelayUrlInvalid},
      {"relay not a URL", code_of(4, with(rules(4), "relayUrl", "relay example")), std::nullopt,
       kRelayUrlInvalid},
      {"relay with path", code_of(4, with(rules(4), "relayUrl", kRelay + "/room")), std::nullopt,
       kRelayUrlNotSecureOrigin},
      {"relay for lan", code_of(3, with(rules(3), "relayUrl", kRelay)), std::nullopt,
       kLocalModeRelayUrlInvalid},
      {"secret not a text", code_of(4, with(rules(4), "secret", 1)), std::nullopt, kSecretInvalid},
      {"secret 31 bytes", code_of(4, with(rules(4), "secret", secret_text(31))), std::nullopt,
       kSecretInvalid},
      {"secret with padding", code_of(4, with(rules(4), "secret", secret_text() + "=")), std::nullopt,
       kEncodingInvalid},
      {"owner not a text", code_of(5, with(rules(5), "ownerPublicKey", nullptr)), std::nullopt,
       kOwnerKeyInvalid},
      {"owner 31 bytes", code_of(5, with(rules(5), "ownerPublicKey", secret_text(31))), std::nullopt,
       kOwnerKeyInvalid},
      {"date code without second dash", "HM1-20300115", std::nullopt, kCodeFormatInvalid},
      {"date dash at 7", date_code("2030011"), std::nullopt, kRoomDateInvalid},
      {"thirtieth of February", date_code("20300230"), std::nullopt, kRoomDateInvalid},
      {"clock beyond 64-bit signed", date_code("20300115"), std::uint64_t{1} << 63, kLocalDateInvalid},
      {"date code on another day", date_code("20300115"), kNow, kRoomCodeExpired},
      {"date code secret 33 bytes", date_code("20300115", secret_text(33)), std::nullopt, kSecretInvalid},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_room_code(c.text, c.now);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(error_of(decoded), c.error);
  }
}

TEST(RoomCode, LengthLimitsCountAfterTrimming) {
  // The 14 characters of the prefix count towards the 8192, which leaves 8178 after stripping. The
  // white space around the link does not count. Stripping alone does not apply the limit for
  // codes.
  const std::string link_8192 = "morvel://join#" + std::string(8192 - 14, 'A');
  EXPECT_EQ(strip_invite_link(" \t" + link_8192 + "\u3000\n").value().size(), 8192u - 14);
  EXPECT_EQ(error_of(strip_invite_link(link_8192 + "A")), kInviteTooLong);
  // 1,200 bytes is still a code (it fails later, on its content); 1,201 is not.
  EXPECT_EQ(error_of(decode_room_code("HM4-" + std::string(1196, 'A'), std::nullopt)), kCodeFormatInvalid);
  EXPECT_EQ(error_of(decode_room_code("  HM4-" + std::string(1197, 'A') + " ", std::nullopt)), kCodeTooLong);
  EXPECT_EQ(error_of(decode_room_code("HM4-", std::nullopt)), kCodeFormatInvalid);
  EXPECT_EQ(error_of(decode_room_code("\u00a0HM4\u2028", std::nullopt)), kCodeInvalid);
}

TEST(InviteLink, StripTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> code;
  };
  // Escapes are decoded behind a link prefix, with or without its slash, and left alone in a bare
  // code. An escape is two hexadecimal digits or a plus and one digit, so %+B is byte 11, while
  // %++ and %-1 are refused. The decoded bytes must be UTF-8: %E6%88%BF is a whole three-byte
  // character, %E6%88 is cut short.
  const Case cases[] = {
      {"not a link: trimmed, not decoded", " HM4-%41 ", "HM4-%41"},
      {"empty", " \t\r\n", ""},
      {"escape upper case", "morvel://join#%2B", "+"},
      {"escape lower case", "morvel://join/#%2b%2D", "+-"},
      {"plus and one digit", "morvel://join#%+B", "\x0b"},
      {"plus outside an escape", "morvel://join#a+b", "a+b"},
      {"escaped UTF-8", "morvel://join#%E6%88%BF", "房"},
      {"raw UTF-8", "morvel://join#房", "房"},
      {"Unicode white space trimmed", "\u3000\u0085\u2029morvel://join#x\u00a0\u202f", "x"},
      {"zero-width space is not white space", "\u200bmorvel://join#x", "\u200bmorvel://join#x"},
      {"prefix without hash", "morvel://join/HM4-", "morvel://join/HM4-"},
      {"lone percent", "morvel://join#%", std::nullopt},
      {"one byte after percent", "morvel://join#%4", std::nullopt},
      {"not hexadecimal", "morvel://join#%G1", std::nullopt},
      {"plus plus", "morvel://join#%++", std::nullopt},
      {"minus sign", "morvel://join#%-1", std::nullopt},
      {"plus without digit", "morvel://join#%+", std::nullopt},
      {"escape splits UTF-8", "morvel://join#%E6%88", std::nullopt},
      {"escaped invalid byte", "morvel://join#%FF", std::nullopt},
      {"non-ASCII after percent", "morvel://join#%房", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stripped = strip_invite_link(c.text);
    if (c.code) {
      ASSERT_TRUE(stripped) << stripped.error();
      EXPECT_EQ(*stripped, *c.code);
    } else {
      ASSERT_FALSE(stripped);
      EXPECT_EQ(error_of(stripped), kInviteLinkEncodingInvalid);
    }
  }
}

TEST(InviteLink, LinksDecodeToTheSameRoom) {
  const std::string code = code_of(4, rules(4));
  std::string escaped_all;
  // Each byte becomes three: H is 0x48, so the high half picks 4 and the low half 8, giving %48.
  // The unsigned type keeps the shifted value within the 16 entries of the table.
  for (unsigned char c : code) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    escaped_all += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  std::string escaped_some = code;
  escaped_some.replace(0, 4, "%48M%34%2d");  // "HM4-"
  const Json bare = answer_of(decode_room_code(code, kNow));
  // Without this check, links that failed alike would still compare equal to a failed reference.
  ASSERT_TRUE(bare.contains("ok")) << bare.dump();
  for (const std::string& link : {"morvel://join/#" + code, "morvel://join#" + code,
                                  "morvel://join#" + escaped_all, "morvel://join/#" + escaped_some,
                                  "\n\t morvel://join#" + escaped_some + " \u3000", " " + code + "\r\n"}) {
    SCOPED_TRACE(link);
    EXPECT_TRUE(json_equal(answer_of(decode_room_code(link, kNow)), bare));
  }
}

TEST(RoomCode, BurnWindowEdges) {
  struct Case {
    const char* name;
    std::uint64_t expires_at;
    std::optional<std::uint64_t> now;
    bool accepted;
  };
  // The end must be later than now and at most 26 hours after it, with that last millisecond
  // included. Without a clock even an end of 1 passes. The largest clock value is a case of its
  // own because adding 26 hours to it would wrap around in 64 bits.
  const Case cases[] = {
      {"ends now", kNow, kNow, false},
      {"ends one millisecond from now", kNow + 1, kNow, true},
      {"ends 26 hours from now", kNow + kMaxBurnWindowMs, kNow, true},
      {"ends 26 hours and a millisecond from now", kNow + kMaxBurnWindowMs + 1, kNow, false},
      {"ended long ago, no now", 1, std::nullopt, true},
      {"clock at the end of time", kMaxSafeInteger, std::numeric_limits<std::uint64_t>::max(), false},
      {"latest expiry, clock 26 hours before", kMaxSafeInteger, kMaxSafeInteger - kMaxBurnWindowMs, true},
  };
  for (int version : {2, 4, 5}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(version) + " " + c.name);
      Json object = with(rules(version), "expiresAt", c.expires_at);
      // rules(4) describes a room that does not end, which may not have an expiry. Version 2 must
      // not get the member at all, since it would be refused as an extra one.
      if (version == 4) object["retention"] = "burn";
      auto decoded = decode_room_code(code_of(version, object), c.now);
      if (c.accepted) {
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->expires_at, c.expires_at);
        EXPECT_EQ(decoded->retention, "burn");
      } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(error_of(decoded), kInviteExpiredOrRulesInvalid);
      }
    }
  }
}

TEST(RelayAddress, Classification) {
  struct Case {
    std::string text;
    RelayAddressCheck check;
  };
  using enum RelayAddressCheck;
  const std::string host_296 = std::string(280, 'a') + ".example.invalid";  // "wss://" + 294 bytes = 300
  // An origin must already be in its canonical spelling. Texts that parse but would be written
  // differently, such as an upper-case host, port 443 (the default for wss), a port with a leading
  // zero or an IPv6 address not fully shortened, are not_secure_origin, as are those with another
  // scheme, a user, a path or a query. Texts that do not parse are not_a_url, for example port
  // 65536, one above the highest port.
  const Case cases[] = {
      {"wss://relay.example.invalid", origin},
      {"wss://relay.example.invalid:8443", origin},
      {"wss://relay.example.invalid:0", origin},
      {"wss://relay-1_a.example.invalid", origin},
      {"wss://192.0.2.1", origin},
      {"wss://[2001:db8::1]", origin},
      {"wss://[::1]:9000", origin},
      {"wss://" + host_296.substr(2), origin},
      {"wss://" + host_296.substr(1), not_secure_origin},  // 301 bytes
      {"wss://relay.example.invalid/", not_secure_origin},
      {"wss://Relay.example.invalid", not_secure_origin},
      {"WSS://relay.example.invalid", not_secure_origin},
      {"ws://relay.example.invalid", not_secure_origin},
      {"https://relay.example.invalid", not_secure_origin},
      {"wss://user@relay.example.invalid", not_secure_origin},
      {"wss://user:pw@relay.example.invalid", not_secure_origin},
      {"wss://@relay.example.invalid", not_secure_origin},
      {"wss://relay.example.invalid/join", not_secure_origin},
      {"wss://relay.example.invalid?room=1", not_secure_origin},
      {"wss://relay.example.invalid?", not_secure_origin},
      {"wss://relay.example.invalid#x", not_secure_origin},
      {"wss://relay.example.invalid:443", not_secure_origin},
      {"wss://relay.example.invalid:0443", not_secure_origin},
      {"wss://relay.example.invalid:08443", not_secure_origin},
      {"wss://relay.example.invalid:", not_secure_origin},
      {"wss://rel%61y.example.invalid", not_secure_origin},
      {"wss://127.1", not_secure_origin},
      {"wss://relay.0x10", not_secure_origin},
      {"wss://[2001:DB8::1]", not_secure_origin},
      {"wss://[2001:db8:0:0::1]", not_secure_origin},
      {"wss:relay.example.invalid", not_secure_origin},
      {"wss://relay.example.invalid:65536", not_a_url},
      {"wss://relay.example.invalid:8o", not_a_url},
      {"wss://", not_a_url},
      {"wss://:8443", not_a_url},
      {"wss://[v1.x]", not_a_url},
      {"relay.example.invalid", not_a_url},
      {"wss://relay example", not_a_url},
      {"", not_a_url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_relay_address(c.text), c.check);
  }
}

TEST(RoomCode, KeyOrderAndWhiteSpaceBindTheSameRoom) {
  const std::string secret = secret_text();
  const std::string in_order = code_of(4, rules(4));
  // The same members in another order and with spaces and a line break, so the base64url text
  // differs from in_order although the rules are equal.
  const std::string reordered =
      "HM4-" +
      encode_base64url(as_bytes("{ \"secret\": \"" + secret + "\", \"relayUrl\": \"" + kRelay +
                                "\",\n \"retention\": \"room\", \"expiresAt\": 0, \"mode\": \"auto\", "
                                "\"v\": 4 }"));
  auto first = decode_room_code(in_order, kNow);
  auto again = decode_room_code(in_order, kNow);
  auto other = decode_room_code(reordered, kNow);
  ASSERT_TRUE(first && again && other);
  // The binding lists the rules in a fixed order, whatever their order in the code. The secret is
  // not part of it, which is why the room with another secret further down has the same binding.
  EXPECT_EQ(first->binding,
            R"({"v":4,"mode":"auto","retention":"room","expiresAt":0,"relayUrl":")" + kRelay + "\"}");
  EXPECT_TRUE(json_equal(answer_of(first), answer_of(again)));
  EXPECT_TRUE(json_equal(answer_of(first), answer_of(other)));
  // A different secret is a different room with the same rules.
  auto different = decode_room_code(code_of(4, with(rules(4), "secret", secret_text(32, 8))), kNow);
  ASSERT_TRUE(different);
  EXPECT_EQ(different->binding, first->binding);
  // The tag does depend on the secret, so equal rules alone do not lead to the same room.
  EXPECT_NE(different->discovery_tag, first->discovery_tag);
  EXPECT_EQ(first->discovery_tag.size(), 24u);
  EXPECT_EQ(first->relay_room_id.size(), 43u);
  EXPECT_EQ(first->relay_token.size(), 43u);
  EXPECT_EQ(first->room_auth_key.size(), 32u);
}

TEST(RoomCode, WipeLeavesNothing) {
  // Version 5 is used because it fills the owner key and has an expiry above 0, so the fields
  // checked below had something to lose.
  auto decoded = decode_room_code(code_of(5, rules(5)), kNow);
  ASSERT_TRUE(decoded);
  wipe_room_invite(*decoded);
  EXPECT_TRUE(decoded->room_auth_key.empty());
  EXPECT_TRUE(decoded->relay_token.empty());
  EXPECT_TRUE(decoded->binding.empty());
  EXPECT_TRUE(decoded->owner_public_key.empty());
  EXPECT_EQ(decoded->expires_at, 0u);
}

// ---- local dates (the process's time zone is set per test) ----

TEST(DateCode, DatedYesterdayOrTomorrow) {
  ScopedTimeZone zone("UTC");
  const std::uint64_t noon = kNow + 12 * 3'600'000;  // 2026-01-01T12:00Z
  // A dated code is valid on its own local day and ends at the next local midnight, here
  // 86,400,000 ms after kNow. It is refused a day early as well as a day late.
  auto today = decode_room_code(date_code("20260101"), noon);
  ASSERT_TRUE(today) << today.error();
  EXPECT_EQ(today->expires_at, kNow + 86'400'000);
  EXPECT_EQ(today->mode, "lan");
  EXPECT_EQ(today->retention, "burn");
  EXPECT_EQ(today->version, 1);
  for (const char* date : {"20251231", "20260102"}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(error_of(decode_room_code(date_code(date), noon)), kRoomCodeExpired);
  }
  // Without a clock the day is not compared, but its end is still worked out: 31 December ends at
  // kNow, 2 January two days later.
  EXPECT_EQ(value_of(decode_room_code(date_code("20251231"), std::nullopt)).expires_at, kNow);
  EXPECT_EQ(value_of(decode_room_code(date_code("20260102"), std::nullopt)).expires_at,
            kNow + 2 * 86'400'000);
}

TEST(DateCode, EndBeforeTheEpochIsRefused) {
  // 0 would read as a room that never ends.
  ScopedTimeZone zone("UTC");
  // 31 December 1969 ends at exactly 0 and 1 January 1970 one day later, so these are the last
  // refused date and the first accepted one.
  EXPECT_EQ(error_of(decode_room_code(date_code("19691231"), std::nullopt)), kDateInvalid);
  EXPECT_EQ(error_of(decode_room_code(date_code("19000101"), std::nullopt)), kDateInvalid);
  EXPECT_EQ(value_of(decode_room_code(date_code("19700101"), std::nullopt)).expires_at, 86'400'000u);
}

TEST(DateCode, LocalDateOfMillisFloorsToSeconds) {
  ScopedTimeZone zone("UTC");
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  // Rounding down puts -1 ms into second -1, still in 1969. Division that truncates towards zero
  // would give second 0 and the wrong date.
  EXPECT_EQ(local_date_of_millis(-1), (std::chrono::year_month_day{year{1969}, month{12}, day{31}}));
  EXPECT_EQ(local_date_of_millis(0), (std::chrono::year_month_day{year{1970}, month{1}, day{1}}));
  EXPECT_EQ(local_date_of_millis(86'399'999), (std::chrono::year_month_day{year{1970}, month{1}, day{1}}));
  // The largest count lies about 292 million years ahead, while std::chrono::year ends at 32767,
  // so there is no date to return.
  EXPECT_FALSE(local_date_of_millis(std::numeric_limits<std::int64_t>::max()));
}

struct ZoneCase {
  const char* name;
  const char* zone;
  std::string date;
  std::optional<std::uint64_t> now;
};

// Each case is decoded here with TZ set and by the oracle with Python's zoneinfo; the answers must agree,
// derived values included.
TEST(DateCode, AgreesWithTheOracleAcrossTimeZones) {
  // Skipped and repeated midnights matter because a code ends at the midnight after its date. In
  // the Tokyo row, kNow minus nine hours is midnight of 1 January there, while UTC is still at
  // 15:00 on 31 December.
  const ZoneCase cases[] = {
      // Asia/Beirut skips 2024-03-31 00:00 (00:00 -> 01:00): a code of the 30th has no end.
      {"skipped midnight", "Asia/Beirut", "20240330", std::nullopt},
      {"day after skipped midnight", "Asia/Beirut", "20240331", std::nullopt},
      // America/Havana passes 2024-11-03 00:00 twice (01:00 -> 00:00): the earlier instant counts.
      {"repeated midnight", "America/Havana", "20241102", std::nullopt},
      {"day of repeated midnight", "America/Havana", "20241103", std::nullopt},
      {"skipped midnight in Havana", "America/Havana", "20240309", std::nullopt},
      // 2024-11-02 23:59:59.999 in Havana (03:59:59.999Z on the 3rd) is still the 2nd there.
      {"last millisecond of the local day", "America/Havana", "20241102", 1'730'606'399'999},
      {"first millisecond of the next local day", "America/Havana", "20241102", 1'730'606'400'000},
      {"ahead of UTC", "Asia/Tokyo", "20260101", kNow - 9 * 3'600'000},
      {"UTC", "UTC", "20300115", std::nullopt},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.zone);
    const std::string code = date_code(c.date);
    // The oracle is given the zone as an argument and runs before TZ is changed, so the child does
    // not inherit the test's setting.
    const Json expected = oracle_decode(c.zone, code, c.now);
    ASSERT_TRUE(expected.is_object()) << "the oracle did not answer";
    ScopedTimeZone zone(c.zone);
    const Json actual = answer_of(decode_room_code(code, c.now));
    EXPECT_TRUE(json_equal(actual, expected)) << actual.dump() << "\n" << expected.dump();
  }
}

TEST(DateCode, RepeatedAndSkippedMidnightsPinned) {
  // The oracle's instants, fixed here so a change in either side shows.
  {
    ScopedTimeZone zone("America/Havana");
    // This is 04:00 UTC, the first midnight, still on summer time at UTC-4; the second comes an
    // hour later at 05:00 UTC.
    EXPECT_EQ(value_of(decode_room_code(date_code("20241102"), std::nullopt)).expires_at, 1'730'606'400'000u);
  }
  {
    ScopedTimeZone zone("Asia/Beirut");
    // The end would be 00:00 on the 31st, a time the local clock jumps over.
    EXPECT_EQ(error_of(decode_room_code(date_code("20240330"), std::nullopt)), kDateInvalid);
  }
}

}  // namespace
}  // namespace morvel
