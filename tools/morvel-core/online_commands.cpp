// The online content and feedback rules, for checks from outside.
#include "command.h"
#include "online/feedback_commands.h"
#include "online/feedback_exchange.h"
#include "online/feedback_store.h"

namespace morvel::tool {
namespace {

// ---- feedback letters ----

Result<Json> run_feedback_text(const Json& request) {
  const Json& required = member(request, "required");
  if (!required.is_boolean()) throw BadRequest("\"required\" must be a boolean");
  Result<std::string> accepted =
      check_feedback_text(text(request, "text"), unsigned_number(request, "limit"), required.get<bool>());
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  return Json::object({{"text", *accepted}});
}

Result<Json> run_feedback_tickets(const Json& request) {
  Result<std::vector<FeedbackTicket>> tickets = read_feedback_ticket_list(member(request, "value"));
  if (!tickets) return std::unexpected(std::move(tickets.error()));
  return Json::object({{"views", feedback_ticket_views(*tickets)}});
}

Result<Json> run_feedback_thread_check(const Json& request) {
  Result<Json> thread = read_feedback_thread(text(request, "body"), text(request, "id"));
  if (!thread) return std::unexpected(std::move(thread.error()));
  return Json::object({{"thread", *thread}});
}

Result<Json> run_feedback_poll_taken(const Json& request) {
  return Json::object({{"taken", poll_answer_taken(member(request, "stored"), member(request, "answer"))}});
}

Result<Json> run_feedback_save(const Json& request) {
  Result<std::vector<FeedbackTicket>> list = read_feedback_ticket_list(member(request, "list"));
  if (!list) return std::unexpected(std::move(list.error()));
  Result<FeedbackTicket> ticket = read_feedback_ticket(member(request, "ticket"));
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  if (Result<void> placed = place_feedback_ticket(*list, std::move(*ticket)); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return Json::object({{"list", feedback_ticket_list_json(*list)}});
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"feedback-text", R"({"text", "limit", "required"})", R"({"text"})",
                             run_feedback_text},
                     Command{"feedback-tickets", R"({"value": the stored list})",
                             R"({"views": newest first})", run_feedback_tickets},
                     Command{"feedback-thread-check", R"({"id", "body": the answer's text})", R"({"thread"})",
                             run_feedback_thread_check},
                     Command{"feedback-poll-taken", R"({"stored", "answer"})", R"({"taken"})",
                             run_feedback_poll_taken},
                     Command{"feedback-save", R"({"list", "ticket"})", R"({"list"})", run_feedback_save});

}  // namespace morvel::tool
