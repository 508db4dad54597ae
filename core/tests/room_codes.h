// Room codes for tests, built from the written code format so that each test can pick the rules it needs.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/json.h"

namespace morvel::fakes {

inline std::string room_secret_text(std::uint8_t seed) {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return encode_base64url(secret);
}

// A version 3 code: a "lan" room kept until it is deleted, no expiry.
inline std::string lasting_room_code(std::uint8_t seed) {
  Json code = Json::object();
  code["v"] = 3;
  code["mode"] = "lan";
  code["retention"] = "room";
  code["expiresAt"] = 0;
  code["relayUrl"] = "";
  code["secret"] = room_secret_text(seed);
  return "HM3-" + encode_base64url(as_bytes(compact(code)));
}

// A code of a lasting room in `mode` (version 4 for "auto", else 3).
inline std::string moded_room_code(std::uint8_t seed, std::string_view mode) {
  Json code = Json::object();
  code["v"] = mode == "auto" ? 4 : 3;
  code["mode"] = mode;
  code["retention"] = "room";
  code["expiresAt"] = 0;
  code["relayUrl"] = mode == "auto" || mode == "internet" ? "wss://relay.example.test" : "";
  code["secret"] = room_secret_text(seed);
  return (mode == "auto" ? "HM4-" : "HM3-") + encode_base64url(as_bytes(compact(code)));
}

// A version 2 code: a "lan" burn room that ends at `expires_at`.
inline std::string burn_room_code(std::uint8_t seed, std::uint64_t expires_at) {
  Json code = Json::object();
  code["v"] = 2;
  code["mode"] = "lan";
  code["expiresAt"] = expires_at;
  code["relayUrl"] = "";
  code["secret"] = room_secret_text(seed);
  return "HM2-" + encode_base64url(as_bytes(compact(code)));
}

// A version 1 code for the local date of `at_ms`.
inline std::string date_room_code(std::uint8_t seed, std::uint64_t at_ms) {
  const auto date = local_date_of_millis(static_cast<std::int64_t>(at_ms)).value();
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d%02u%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return "HM1-" + std::string(digits) + "-" + room_secret_text(seed);
}

// The room id (discovery tag) of a code.
inline std::string room_id_of(const std::string& code) {
  RoomInvite invite = decode_room_code(code, std::nullopt).value();
  std::string id = invite.discovery_tag;
  wipe_room_invite(invite);
  return id;
}

}  // namespace morvel::fakes
