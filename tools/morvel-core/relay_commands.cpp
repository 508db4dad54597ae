// Commands over the relay's messages: the welcome check and the receipt check with its RelayReceiptCheck.
#include "command.h"
#include "routes/relay_receipts.h"
#include "routes/relay_welcome.h"

namespace morvel::tool {
namespace {

// Runs the relay's welcome and receipt checks on values from the request. The receipt check keeps
// nothing between commands: it fills a fresh PendingSends with the one send given as "sent" and
// judges "message" against it.
Result<Json> run_relay_welcome_check(const Json& request) {
  return Json(welcome_is_valid(member(request, "welcome"), unsigned_number(request, "expiresAt"),
                               text(request, "peer")));
}

Result<Json> run_relay_receipt_check(const Json& request) {
  const std::string sent_text = text(request, "sent");
  std::optional<Json> sent = parse_json(sent_text);
  // The order matters: value() throws on anything but an object, so is_object comes first. A
  // missing id reads as null and fails the integer test, which keeps the get below valid.
  if (!sent || !sent->is_object() || !is_unsigned_integer(sent->value("id", Json())) ||
      !sent->contains("packet"))
    throw BadRequest("\"sent\" must be the text of a send message");
  PendingSends table;
  // The send's text is recorded as it came, not written anew from the parsed value.
  record_relay_send(table, (*sent)["id"].get<std::uint64_t>(), sent_text, (*sent)["packet"],
                    sent->value("to", ""), sent->value("toConnection", ""));
  RelayReceiptOutcome outcome = check_relay_receipt(table, member(request, "message"));
  Json answer = Json::object();
  answer["stage"] = outcome.stage;
  answer["check"] = outcome.check ? *outcome.check : Json(nullptr);
  return answer;
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"relay-welcome-check", R"({"welcome", "peer", "expiresAt"})", "true | false",
                             run_relay_welcome_check},
                     Command{"relay-receipt-check", R"({"sent": send message text, "message"})",
                             R"({"stage", "check": RelayReceiptCheck | null})", run_relay_receipt_check});

}  // namespace morvel::tool
