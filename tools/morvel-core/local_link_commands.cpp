// Commands over the local network's messages: the discovery announcement and its receive checks, the link
// hello and the keep-alive. A room is given by its code; nonces may be given so another implementation can
// compute the same codes.
#include "command.h"
#include "morvel/invite.h"
#include "routes/lan_discovery.h"
#include "routes/local_hello.h"

namespace morvel::tool {
namespace {

// The check hands back no reason for a refusal, so each ignored announcement gets this one text.
constexpr std::string_view kAnnouncementIgnored = "announcement ignored";

// Unlike the invite commands, a code that does not decode throws BadRequest here, so the handlers
// below can use the invite without a check of their own. No time is passed to the decoder. The
// caller owns the returned invite and wipes it once its last use is over.
RoomInvite invite_of(const Json& request) {
  auto invite = decode_room_code(text(request, "code"), std::nullopt);
  if (!invite) throw BadRequest("\"code\" does not decode: " + invite.error());
  return std::move(*invite);
}

// The answer is the announcement's text as a JSON string, so the exact datagram can be compared or
// handed to lan-announcement-check.
Result<Json> run_lan_announcement(const Json& request) {
  RoomInvite invite = invite_of(request);
  const std::uint64_t port = unsigned_number(request, "port");
  // The range check must precede the narrowing cast: 65535 passes, while 65536 would become 0 and
  // 65537 would become 1 without it.
  if (port > 65535) throw BadRequest("\"port\" must fit 16 bits");
  Json announcement = build_lan_announcement(invite, text(request, "peer"), static_cast<std::uint16_t>(port));
  wipe_room_invite(invite);
  return Json(compact(announcement));
}

// Takes the receiver's side: "own" is the listening member's id and "datagram" the raw text, which
// need not be valid JSON for the request to be readable. The invite can be wiped before the result
// is examined because only the peer and port found are used after that.
Result<Json> run_lan_announcement_check(const Json& request) {
  RoomInvite invite = invite_of(request);
  auto heard = check_lan_announcement(invite, text(request, "own"), text(request, "datagram"));
  wipe_room_invite(invite);
  if (!heard) return err_text(kAnnouncementIgnored);
  return Json::object({{"peer", heard->peer}, {"port", heard->port}});
}

Result<Json> run_local_hello(const Json& request) {
  RoomInvite invite = invite_of(request);
  // A missing or null nonce leads to the builder that takes none. With a given nonce the hello can
  // be reproduced, which a comparison with another implementation needs.
  Json hello = has(request, "nonce")
                   ? build_local_hello_with_nonce(invite, text(request, "peer"), text(request, "nonce"))
                   : build_local_hello(invite, text(request, "peer"));
  wipe_room_invite(invite);
  return hello;
}

// Parses the hello first and looks at its keep-alive part only if that worked, since the second
// check needs the sender the first one found. A hello that parses is an ok answer even when
// "keepAlive" is false.
Result<Json> run_local_hello_check(const Json& request) {
  RoomInvite invite = invite_of(request);
  std::optional<std::string> expected;
  // Missing and null both leave this empty, which tells the parser that no particular sender is
  // expected.
  if (has(request, "expected")) expected = text(request, "expected");
  const std::string own = text(request, "own");
  const Json& hello = member(request, "hello");
  auto sender = parse_local_hello(invite, own, expected, hello);
  // The whole answer is built before the wipe because check_keepalive_cap still reads the invite.
  // Both branches are written as Result<Json> to give the conditional a single type.
  Result<Json> out =
      sender ? Result<Json>(Json::object(
                   {{"peer", *sender}, {"keepAlive", check_keepalive_cap(invite, *sender, hello)}}))
             : Result<Json>(std::unexpected(sender.error()));
  wipe_room_invite(invite);
  return out;
}

// The nonce is required here, while run_local_hello can do without one.
Result<Json> run_local_keepalive(const Json& request) {
  RoomInvite invite = invite_of(request);
  Json keepalive = build_keepalive_with_nonce(invite, text(request, "peer"), text(request, "nonce"));
  wipe_room_invite(invite);
  return keepalive;
}

// A keep-alive that fails the check is the ok answer false, not an error; errors are left to
// requests that cannot be read.
Result<Json> run_local_keepalive_check(const Json& request) {
  RoomInvite invite = invite_of(request);
  const bool valid = parse_keepalive(invite, text(request, "peer"), member(request, "message"));
  wipe_room_invite(invite);
  return Json(valid);
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"lan-announcement", R"({"code", "peer", "port"})",
                             "the announcement's compact text", run_lan_announcement},
                     Command{"lan-announcement-check",
                             R"({"code", "own": own member id, "datagram": the received text})",
                             R"({"peer", "port"} when counted, else an error)", run_lan_announcement_check},
                     Command{"local-hello", R"({"code", "peer", "nonce"?: given instead of a fresh one})",
                             "the hello object", run_local_hello},
                     Command{"local-hello-check",
                             R"({"code", "own", "expected": member id or null, "hello": the message object})",
                             R"({"peer", "keepAlive": bool}, or the refusal text)", run_local_hello_check},
                     Command{"local-keepalive", R"({"code", "peer", "nonce"})", "the keep-alive object",
                             run_local_keepalive},
                     Command{"local-keepalive-check", R"({"code", "peer", "nonce", "message"})",
                             "true or false", run_local_keepalive_check});

}  // namespace morvel::tool
