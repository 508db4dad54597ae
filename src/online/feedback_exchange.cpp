/*
 * Sends a letter's requests to the console service and accepts an answer only after checking it as
 * a thread of that letter. fetch_feedback_ticket makes one request and passes its body to
 * read_feedback_thread; send_feedback_message chains such requests in the order create, messages,
 * read. It saves progress in between, so a later call goes on where a failed one stopped. The
 * caller holds the letters lock throughout, because each save replaces the whole stored letter
 * with the copy used here.
 */
#include "online/feedback_exchange.h"

#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "morvel/text.h"
#include "system/https.h"

namespace morvel {

namespace {

// The start of each request body. It holds the secret as plain text, which is why
// fetch_feedback_ticket wipes the body it was given.
Json credentials(const FeedbackTicket& ticket) {
  return Json::object({{"id", ticket.id}, {"secret", std::string(ticket.secret.view())}});
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Counts a character above U+FFFF as 2 units, the same measure check_feedback_text uses: "a"
// followed by one emoji gives 3. The loop has no step of its own and relies on next_scalar to move
// `at` forward.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) units += next_scalar(text, at) > 0xFFFF ? 2 : 1;
  return units;
}

// One bad entry refuses the whole answer, so the caller keeps the thread it had.
bool acceptable_thread(const Json& answer, std::string_view id) {
  if (!answer.is_object()) return false;
  if (!is_text(get_member(answer, "id"), id)) return false;
  const Json* status = get_member(answer, "status");
  if (!is_text(status, "open") && !is_text(status, "replied")) return false;
  const Json* messages = get_member(answer, "messages");
  if (messages == nullptr || !messages->is_array() || messages->size() > kMaxThreadMessages) return false;
  std::set<std::string, std::less<>> seen;
  for (const Json& entry : *messages) {
    if (!entry.is_object()) return false;
    const Json* author = get_member(entry, "author");
    if (!is_text(author, "user") && !is_text(author, "team")) return false;
    const Json* message_id = get_member(entry, "id");
    if (message_id == nullptr || !message_id->is_string()) return false;
    const std::string& text = message_id->get_ref<const std::string&>();
    // The length is tested before the insert, so an overlong id never enters `seen`. Ids must be
    // unique because read marks and waiting follow-ups are matched to messages by id alone.
    if (text.empty() || text.size() > kMaxThreadMessageIdBytes || !seen.insert(text).second) return false;
    const Json* content = get_member(entry, "content");
    if (content == nullptr || !content->is_string() ||
        utf16_length(content->get_ref<const std::string&>()) > kFeedbackTextLimit) {
      return false;
    }
  }
  return true;
}

}  // namespace

Json feedback_create_body(const FeedbackTicket& ticket) {
  Json body = credentials(ticket);
  body["type"] = ticket.kind;
  body["content"] = ticket.text;
  body["contact"] = ticket.contact;
  body["version"] = ticket.version;
  return body;
}

Json feedback_message_body(const FeedbackTicket& ticket, const FeedbackMessage& message) {
  Json body = credentials(ticket);
  body["messageId"] = message.id;
  body["content"] = message.text;
  return body;
}

Json feedback_read_body(const FeedbackTicket& ticket) { return credentials(ticket); }

std::string_view feedback_status_error(std::uint16_t status) {
  switch (status) {
    case 403:
    case 404:
      return kFeedbackNotReadable;
    case 409:
      return kFeedbackInProgress;
    case 429:
      return kFeedbackTooMany;
    default:
      return kFeedbackServiceUnreachable;
  }
}

Result<Json> read_feedback_thread(std::string_view body, std::string_view id) {
  std::optional<Json> answer = parse_json(body);
  if (!answer) return err_text(kFeedbackAnswerNotJson);
  if (!acceptable_thread(*answer, id)) return err_text(kFeedbackAnswerInvalid);
  return std::move(*answer);
}

// The parameters are values because the coroutine's frame has to keep them across the request; a
// reference to a caller's temporary could dangle by then.
boost::asio::awaitable<Result<Json>> fetch_feedback_ticket(std::string base, std::string action,
                                                           std::string id, Json body) {
  std::string text;
  try {
    // From here the request text is separate from `body`, so `body` can be wiped before the
    // request starts, and in the failure branch as well.
    text = compact(body);
  } catch (const std::exception&) {
    wipe_json(body);
    co_return err_text(kFeedbackBodyInvalid);
  }
  wipe_json(body);
  Result<HttpAnswer> answer =
      co_await http_get_json(base + std::string(kFeedbackPath) + action, "POST", std::move(text),
                             kFeedbackAnswerLimit, kFeedbackTimeLimitSeconds);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Tested before the body is looked at, so an error page gives the text for its status rather
  // than a complaint about its format.
  if (answer->status < 200 || answer->status > 299) co_return err_text(feedback_status_error(answer->status));
  co_return read_feedback_thread(answer->body, id);
}

boost::asio::awaitable<Result<Json>> send_feedback_message(FeedbackContext context, FeedbackTicket ticket) {
  std::optional<std::string> failure;
  if (!ticket.sent) {
    Result<Json> created = co_await fetch_feedback_ticket(context.console_base, "create", ticket.id,
                                                          feedback_create_body(ticket));
    if (created) {
      ticket.cached = std::move(*created);
      ticket.sent = true;
      // Saved at once: if the program ended with `sent` still false in the store, the next attempt
      // would create the letter again.
      if (Result<void> saved = write_feedback_tickets(context.records, ticket); !saved) {
        co_return std::unexpected(std::move(saved.error()));
      }
    } else {
      failure = std::move(created.error());
    }
  }
  // A failed create skips this loop, since the follow-ups belong to a letter the service has not
  // accepted.
  while (!failure && !ticket.outbox.empty()) {
    Result<Json> taken = co_await fetch_feedback_ticket(context.console_base, "message", ticket.id,
                                                        feedback_message_body(ticket, ticket.outbox.front()));
    if (!taken) {
      failure = std::move(taken.error());
      break;
    }
    ticket.cached = std::move(*taken);
    // A follow-up leaves the outbox only after the service took it. With A and B waiting, if A is
    // accepted and B fails, the saved letter keeps B, `error` holds B's text and no read is made.
    ticket.outbox.erase(ticket.outbox.begin());
    if (Result<void> saved = write_feedback_tickets(context.records, ticket); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }
  if (!failure) {
    Result<Json> read =
        co_await fetch_feedback_ticket(context.console_base, "read", ticket.id, feedback_read_body(ticket));
    if (read) {
      ticket.cached = std::move(*read);
    } else {
      failure = std::move(read.error());
    }
  }
  // A failed request is not an error of this call: its text is stored in the letter and shown in
  // the view, and a run without failure clears the older text.
  ticket.error = failure.value_or("");
  if (Result<void> saved = write_feedback_tickets(context.records, ticket); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  // Several requests may have run since the command asked, each up to 15 s, so the privacy lock is
  // asked once more before the letter's content is handed out.
  if (Result<void> locked = feedback_locked_error(context.lock); !locked) {
    co_return std::unexpected(std::move(locked.error()));
  }
  co_return feedback_ticket_view(ticket);
}

}  // namespace morvel
