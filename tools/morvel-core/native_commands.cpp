// Commands over the native services helper's lines: the request line the client writes, what its reader makes
// of a line, the checks of an "http" reply, and the wait of a request.
#include "command.h"
#include "morvel/encoding.h"
#include "system/native_http.h"
#include "system/native_services.h"

namespace morvel::tool {
namespace {

// Two steps with the same id and command: the given payload is first turned into the one to be
// sent, and that one is then written into the line. Passing the member straight to
// native_request_line would skip the first step.
Result<Json> run_native_request_line(const Json& request) {
  const std::string id = text(request, "id");
  const std::string command = text(request, "command");
  const Json payload = native_request_payload(id, command, member(request, "payload"));
  Result<std::string> line = native_request_line(id, command, payload);
  if (!line) return std::unexpected(line.error());
  return Json(std::move(*line));
}

// The line travels as base64 so that a test can also give bytes no JSON string may hold, such as
// broken UTF-8.
Result<Json> run_native_reply_read(const Json& request) {
  std::optional<Bytes> bytes = decode_base64_canonical(text(request, "bytes"));
  if (!bytes) throw BadRequest("\"bytes\" must be standard base64");
  // The view borrows the decoded bytes without copying, so "bytes" has to stay alive while the
  // line is read.
  NativeLine read =
      read_native_line(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  Json answer = Json::object();
  switch (read.kind) {
    case NativeLine::Kind::reply:
      answer["kind"] = "reply";
      answer["id"] = read.id;
      // An error carried by a reply is still a successful reading of the line. It is placed in the
      // ok answer under "error" and does not become this command's own failure.
      if (read.outcome) {
        answer["value"] = std::move(*read.outcome);
      } else {
        answer["error"] = read.outcome.error();
      }
      break;
    case NativeLine::Kind::event:
      answer["kind"] = "event";
      // Only the event's name and, when there is one, its socket id are answered; other members of
      // the event are left out of the comparison.
      answer["event"] = read.event["event"];
      if (const Json* socket_id = get_member(read.event, "socketId")) answer["socketId"] = *socket_id;
      break;
    // Skipped and stop lines are answered by kind alone, without a reason.
    case NativeLine::Kind::skipped:
      answer["kind"] = "skipped";
      break;
    case NativeLine::Kind::stop:
      answer["kind"] = "stop";
      break;
  }
  return answer;
}

// "maxBytes" is handed to the check as the limit, so a test can reach it with a small body.
Result<Json> run_native_http_reply(const Json& request) {
  Result<HttpAnswer> answer =
      check_native_http_reply(member(request, "value"), unsigned_number(request, "maxBytes"));
  if (!answer) return std::unexpected(answer.error());
  Json out = Json::object();
  out["status"] = answer->status;
  // The body is viewed as bytes and encoded because it may not be valid text. This is
  // encode_base64, not the URL-safe form used for keys elsewhere in the tool.
  out["body"] = encode_base64(
      ByteView(reinterpret_cast<const std::uint8_t*>(answer->body.data()), answer->body.size()));
  return out;
}

// count() drops the unit of the duration. The command's description promises seconds, so another
// duration type here would change the numbers without any error.
Result<Json> run_native_wait(const Json& request) {
  return Json(native_request_wait(text(request, "command"), member(request, "payload")).count());
}

}  // namespace

MORVEL_TOOL_COMMANDS(
    Command{"native-request-line", R"({"id", "command", "payload"})",
            "the request line without its line feed", run_native_request_line},
    Command{"native-reply-read", R"({"bytes": standard base64 of one line without its line feed})",
            R"({"kind": "reply", "id", "value" | "error"} | {"kind": "event", "event", "socketId"?} | )"
            R"({"kind": "skipped"} | {"kind": "stop"})",
            run_native_reply_read},
    Command{"native-http-reply", R"({"value": the reply's value, "maxBytes"})",
            R"({"status", "body": base64})", run_native_http_reply},
    Command{"native-wait", R"({"command", "payload"})", "seconds", run_native_wait});

}  // namespace morvel::tool
