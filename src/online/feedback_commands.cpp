/*
 * Carries out the commands on feedback letters: writing, following up, refreshing, confirming
 * replies, and polling the sent ones. Each command asks the privacy lock first, then takes the
 * letters lock and rereads the stored letters under it. Submit, follow-up and refresh keep that
 * lock through their whole exchange with the console service, so two exchanges never mix. The
 * check works the other way round: it takes the check lock, copies the sent letters out, lets the
 * letters lock go while requests run, and merges each answer into a freshly read letter.
 */
#include "online/feedback_commands.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <utility>

#include "morvel/random.h"

namespace morvel {

namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

FeedbackContext exchange_context(const FeedbackApp& app) {
  return FeedbackContext{app.records, app.lock, app.console_base};
}

// The stored letters under the letters lock the caller holds, the privacy lock asked first.
Result<std::vector<FeedbackTicket>> read_unlocked(const FeedbackApp& app) {
  // The wait for the letters lock can last as long as another command's requests, so the answer a
  // command got at its start may be out of date by now.
  if (Result<void> locked = feedback_locked_error(app.lock); !locked) return std::unexpected(locked.error());
  return read_feedback_tickets(app.records);
}

// The index of the letter with `id` in `tickets`.
Result<std::size_t> find_letter(const std::vector<FeedbackTicket>& tickets, std::string_view id) {
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    if (tickets[i].id == id) return i;
  }
  return err_text(kFeedbackUnknownLetter);
}

// The letters lock, held, and the stored letter `id` read under it (the privacy lock asked after the wait).
struct HeldLetter {
  // The guard travels with the letter, so the lock lasts as long as the caller's HeldLetter.
  // Moving `letter` out of it does not release the lock; a command that lets `held` go before its
  // save would open the stored list to another writer.
  AsyncLockGuard letters;
  FeedbackTicket letter;
};
awaitable<Result<HeldLetter>> hold_letter(const FeedbackApp& app, const std::string& id) {
  AsyncLockGuard letters = co_await app.feedback.letters_lock.lock();
  Result<std::vector<FeedbackTicket>> stored = read_unlocked(app);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  Result<std::size_t> found = find_letter(*stored, id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return HeldLetter{std::move(letters), std::move((*stored)[*found])};
}

// Counts the messages of the last thread taken from the service. Without a `messages` array the
// letter's own text is the whole thread, hence 1.
std::size_t thread_size(const FeedbackTicket& ticket) {
  if (ticket.cached.is_object()) {
    const Json* messages = get_member(ticket.cached, "messages");
    if (messages != nullptr && messages->is_array()) return messages->size();
  }
  return 1;
}

// Two entries match when these three members agree; other members may differ. A member missing on
// both sides counts as equal and one missing on a single side as different, so two entries that
// are not objects match.
bool same_entry(const Json& a, const Json& b) {
  for (std::string_view key : {"id", "author", "content"}) {
    const Json* left = a.is_object() ? get_member(a, key) : nullptr;
    const Json* right = b.is_object() ? get_member(b, key) : nullptr;
    if ((left == nullptr) != (right == nullptr)) return false;
    if (left != nullptr && !json_equal(*left, *right)) return false;
  }
  return true;
}

// Takes a slot of the poll window, sleeping while 80 polls started within the last 60 s.
awaitable<void> take_poll_slot(const FeedbackApp& app) {
  for (;;) {
    PollSlot slot;
    MonoInstant now;
    {
      // The guard must end before the co_await below: the coroutine may resume on another thread,
      // and a std::mutex has to be unlocked by the thread that locked it.
      std::lock_guard<std::mutex> hold(app.feedback.poll_window_mutex);
      // Reading the clock under the mutex keeps the appended instants in order, which poll_slot
      // needs to find the oldest at the front.
      now = app.clock->monotonic();
      slot = poll_slot(app.feedback.poll_window, now);
    }
    if (slot.taken) co_return;
    // Waking up does not reserve anything, as another worker may take the freed slot first, so the
    // loop looks again. With the oldest start at 10 s and `now` at 45 s, `until` is 70 s and the
    // sleep lasts 25 s.
    co_await app.sleep(slot.until - now);
  }
}

// One poll of one sent letter; never reports: a failure leaves the letter as it was.
awaitable<void> poll_letter(const FeedbackApp& app, const FeedbackTicket& ticket) {
  // Asked before the slot is taken, so a letter skipped because of the privacy lock uses up none
  // of the window.
  if (!feedback_locked_error(app.lock)) co_return;
  co_await take_poll_slot(app);
  Result<Json> answer =
      co_await fetch_feedback_ticket(app.console_base, "read", ticket.id, feedback_read_body(ticket));
  if (!answer) co_return;
  // The request ran without the letters lock, and `ticket` is a copy from the start of the check.
  // The letter is therefore read again here and only its `cached` replaced, which keeps follow-ups
  // queued and read marks recorded in the meantime.
  AsyncLockGuard letters = co_await app.feedback.letters_lock.lock();
  Result<std::vector<FeedbackTicket>> fresh = read_unlocked(app);
  if (!fresh) co_return;
  Result<std::size_t> found = find_letter(*fresh, ticket.id);
  if (!found) co_return;
  FeedbackTicket& stored = (*fresh)[*found];
  if (!poll_answer_taken(stored.cached, *answer)) co_return;
  stored.cached = std::move(*answer);
  (void)write_feedback_tickets(app.records, stored);
}

// Polls the letters one after another, taking the next one not yet taken by another worker.
awaitable<void> poll_worker(const FeedbackApp& app, const std::vector<FeedbackTicket>& letters,
                            std::shared_ptr<std::atomic<std::size_t>> next) {
  // The shared counter gives each index to one worker. With five letters the workers start on 0, 1
  // and 2, and whichever finishes first takes 3; an index of 5 or more ends a worker.
  for (std::size_t i = (*next)++; i < letters.size(); i = (*next)++) {
    try {
      co_await poll_letter(app, letters[i]);
    } catch (const boost::system::system_error&) {
      // The run time is shutting down: the remaining polls do not matter.
      co_return;
    }
  }
}

}  // namespace

PollSlot poll_slot(std::deque<MonoInstant>& window, MonoInstant now) {
  while (!window.empty() && now - window.front() >= kPollWindow) window.pop_front();
  // A start at 5 s still counts at 64 s, because 59 s have passed, and then `until` is 65 s. At 65
  // s it has left the window and its slot is free.
  if (window.size() >= kPollWindowStarts) return PollSlot{false, window.front() + kPollWindow};
  // The start is recorded before the request is made, so a poll that fails counts as well.
  window.push_back(now);
  return PollSlot{true, now};
}

bool poll_answer_taken(const Json& stored, const Json& answer) {
  const Json* known = stored.is_object() ? get_member(stored, "messages") : nullptr;
  if (known == nullptr || !known->is_array()) return true;
  const Json* given = answer.is_object() ? get_member(answer, "messages") : nullptr;
  // A shorter answer is refused even if it is newer, since taking it would drop messages already
  // shown.
  if (given == nullptr || !given->is_array() || given->size() < known->size()) return false;
  for (std::size_t i = 0; i < known->size(); ++i) {
    if (!same_entry((*known)[i], (*given)[i])) return false;
  }
  // Growth alone is enough once the known messages match; the times are compared only for threads
  // of equal length.
  if (given->size() > known->size()) return true;
  const Json* stored_at = get_member(stored, "updatedAt");
  const std::optional<std::uint64_t> before = stored_at == nullptr ? std::nullopt : feedback_time(*stored_at);
  if (!before) return true;
  const Json* answer_at = get_member(answer, "updatedAt");
  // A missing or unusable time counts as 0 and so loses to a stored time above 0. An equal time is
  // accepted.
  const std::uint64_t after = answer_at == nullptr ? 0 : feedback_time(*answer_at).value_or(0);
  return after >= *before;
}

awaitable<Result<Json>> feedback_submit(FeedbackApp app, std::string kind, std::string text,
                                        std::optional<std::string> contact) {
  if (Result<void> locked = feedback_locked_error(app.lock); !locked)
    co_return std::unexpected(locked.error());
  if (kind != "bug" && kind != "idea" && kind != "other") co_return err_text(kFeedbackKindInvalid);
  Result<std::string> content = check_feedback_text(text, kFeedbackTextLimit, true);
  if (!content) co_return std::unexpected(std::move(content.error()));
  // An absent contact is checked as an empty text, which passes because it is not required.
  Result<std::string> reach = check_feedback_text(contact.value_or(""), kFeedbackContactLimit, false);
  if (!reach) co_return std::unexpected(std::move(reach.error()));

  // Held until the coroutine ends. A second identical submit waits here and then sees what the
  // first one left: an unsent letter to send again, or a sent one that calls for a new letter.
  AsyncLockGuard letters = co_await app.feedback.letters_lock.lock();
  Result<std::vector<FeedbackTicket>> stored = read_unlocked(app);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::optional<FeedbackTicket> ticket;
  for (FeedbackTicket& letter : *stored) {
    // The comparison uses the trimmed texts, the form in which letters are stored, so extra white
    // space around a retry does not make a second letter.
    if (!letter.sent && letter.kind == kind && letter.text == *content && letter.contact == *reach) {
      ticket = std::move(letter);
      break;
    }
  }
  if (!ticket) {
    ticket.emplace();
    ticket->id = random_token(16);
    ticket->secret = SecretString(random_token(32));
    ticket->kind = std::move(kind);
    ticket->text = std::move(*content);
    ticket->contact = std::move(*reach);
    ticket->version = app.version;
    ticket->created = app.clock->wall_ms();
  }
  // Saved before anything is sent, so a failed request or a program that ends midway leaves a
  // letter whose `id` and `secret` the next attempt uses again. A refused save means no request is
  // made.
  if (Result<void> saved = write_feedback_tickets(app.records, *ticket); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  co_return co_await send_feedback_message(exchange_context(app), std::move(*ticket));
}

awaitable<Result<Json>> feedback_followup(FeedbackApp app, std::string id, std::string text) {
  if (Result<void> locked = feedback_locked_error(app.lock); !locked)
    co_return std::unexpected(locked.error());
  Result<std::string> content = check_feedback_text(text, kFeedbackTextLimit, true);
  if (!content) co_return std::unexpected(std::move(content.error()));

  Result<HeldLetter> held = co_await hold_letter(app, id);
  if (!held) co_return std::unexpected(std::move(held.error()));
  FeedbackTicket ticket = std::move(held->letter);
  // Counted before the new follow-up is added: 37 in the thread and 2 waiting make 39 and let one
  // more in, while 40 is refused with nothing saved.
  if (thread_size(ticket) + ticket.outbox.size() >= kMaxFeedbackExchange)
    co_return err_text(kFeedbackThreadFull);
  const bool waiting = std::any_of(ticket.outbox.begin(), ticket.outbox.end(),
                                   [&](const FeedbackMessage& message) { return message.text == *content; });
  // The message id is drawn once and saved with the text, so a retry sends the same `messageId` as
  // the failed attempt.
  if (!waiting) ticket.outbox.push_back({random_token(16), std::move(*content), app.clock->wall_ms()});
  if (Result<void> saved = write_feedback_tickets(app.records, ticket); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  co_return co_await send_feedback_message(exchange_context(app), std::move(ticket));
}

// Also serves as the retry: send_feedback_message first sends the letter if it is unsent and its
// waiting follow-ups, and only then reads the thread.
awaitable<Result<Json>> feedback_refresh(FeedbackApp app, std::string id) {
  if (Result<void> locked = feedback_locked_error(app.lock); !locked)
    co_return std::unexpected(locked.error());
  Result<HeldLetter> held = co_await hold_letter(app, id);
  if (!held) co_return std::unexpected(std::move(held.error()));
  co_return co_await send_feedback_message(exchange_context(app), std::move(held->letter));
}

awaitable<Result<Json>> confirm_team_replies(FeedbackApp app, std::string id,
                                             std::vector<std::string> message_ids, bool read) {
  if (Result<void> locked = feedback_locked_error(app.lock); !locked)
    co_return std::unexpected(locked.error());
  Result<HeldLetter> held = co_await hold_letter(app, id);
  if (!held) co_return std::unexpected(std::move(held.error()));
  FeedbackTicket ticket = std::move(held->letter);
  const std::vector<std::string> replies = team_reply_ids(ticket);
  // An empty `message_ids` passes this test, and the letter is then saved unchanged.
  const bool known = std::all_of(message_ids.begin(), message_ids.end(), [&](const std::string& message) {
    return std::find(replies.begin(), replies.end(), message) != replies.end();
  });
  if (message_ids.size() > kMaxConfirmedReplies || !known) co_return err_text(kFeedbackRepliesUnknown);
  // Adds an id once, so confirming the same reply again does not make the lists grow.
  auto add = [](std::vector<std::string>& list, const std::string& message) {
    if (std::find(list.begin(), list.end(), message) == list.end()) list.push_back(message);
  };
  for (const std::string& message : message_ids) {
    if (read) add(ticket.read_team_ids, message);
    add(ticket.notified_team_ids, message);
  }
  if (Result<void> saved = write_feedback_tickets(app.records, ticket); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  // The marks stay saved if the privacy lock came on during the save; only the view is withheld.
  if (Result<void> locked = feedback_locked_error(app.lock); !locked)
    co_return std::unexpected(locked.error());
  co_return feedback_ticket_view(ticket);
}

awaitable<Result<Json>> feedback_check(FeedbackApp app) {
  if (Result<void> locked = feedback_locked_error(app.lock); !locked)
    co_return std::unexpected(locked.error());
  AsyncLockGuard checking = co_await app.feedback.check_lock.lock();
  if (Result<void> locked = feedback_locked_error(app.lock); !locked)
    co_return std::unexpected(locked.error());
  std::vector<FeedbackTicket> sent;
  {
    // This block must end before the polls start, because poll_letter takes `letters_lock` itself
    // and would wait for a lock its own caller holds.
    AsyncLockGuard letters = co_await app.feedback.letters_lock.lock();
    Result<std::vector<FeedbackTicket>> stored = read_unlocked(app);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    for (FeedbackTicket& ticket : *stored) {
      if (ticket.sent) sent.push_back(std::move(ticket));
    }
  }
  if (!sent.empty()) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    // The && resumes only when all three workers are done, so `app` and `sent`, which they take by
    // reference, outlive them. The number of workers is what keeps to kMaxPollsInFlight.
    co_await (poll_worker(app, sent, next) && poll_worker(app, sent, next) && poll_worker(app, sent, next));
  }
  // The list is read again from the store, so it shows the merged answers and includes the letters
  // that are still unsent.
  co_return feedback_list(app.records, app.lock);
}

}  // namespace morvel
