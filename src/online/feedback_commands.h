// The feedback commands the front end calls: writing a letter, adding a follow-up, retrying or refreshing one
// letter, recording which replies were read or told about, and the reply check that polls the console
// service for every sent letter. `Feedback` holds the locks that order them; it is made once by the program.
// The rules of the check's pacing are pure functions with tables of their own.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_lock.h"
#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "online/feedback_exchange.h"

namespace morvel {

inline constexpr std::string_view kFeedbackKindInvalid = "请选择来信类型";
inline constexpr std::string_view kFeedbackUnknownLetter = "本机没有这封来信的凭证";
inline constexpr std::string_view kFeedbackThreadFull = "这封来信的往来已较多，请另写一封新信";
inline constexpr std::string_view kFeedbackRepliesUnknown = "只能确认已收到的团队回信";

// A thread and its waiting follow-ups together stay below this.
inline constexpr std::size_t kMaxFeedbackExchange = 40;
inline constexpr std::size_t kMaxConfirmedReplies = 80;
// At most this many polls of one check run at once; at most kPollWindowStarts start within kPollWindow.
inline constexpr std::size_t kMaxPollsInFlight = 3;
inline constexpr std::size_t kPollWindowStarts = 80;
inline constexpr std::chrono::seconds kPollWindow{60};

// The feedback state, made once by the program and kept for the life of the process.
struct Feedback {
  // Every change of the stored letters and every exchange with the console service (held across requests).
  AsyncMutex letters_lock;
  // One reply check at a time; taken before `letters_lock`.
  AsyncMutex check_lock;
  // When recent polls started, oldest first. Held only for a look at the window: never together with
  // `letters_lock`, never across a sleep or a request.
  std::mutex poll_window_mutex;
  std::deque<MonoInstant> poll_window;
};

// Waits `duration` without holding a thread (a steady timer in the program; tests move a fake clock).
using FeedbackSleeper = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds duration)>;

// What the commands reach. Every referenced state outlives the commands' tasks.
struct FeedbackApp {
  Feedback& feedback;
  RecordsSlot& records;
  SessionLock& lock;
  std::string console_base;  // the console service's origin
  std::string version;       // the application's version text, written into new letters
  const Clock* clock = &system_clock();
  FeedbackSleeper sleep;
};

// ---- pure rules ----

// One look at the poll window at `now`: instants 60 whole seconds old or older leave its front; then either a
// slot is taken (`now` appended) or, with 80 instants left, the caller must wait until `until` (the oldest
// start plus 60 s) and look again.
struct PollSlot {
  bool taken = false;
  MonoInstant until{};
};
PollSlot poll_slot(std::deque<MonoInstant>& window, MonoInstant now);

// Whether a poll's answer replaces the stored thread: when the stored value has no `messages` array; or when
// the answer's messages begin with the stored ones (equal in `id`, `author` and `content`) and are more, or
// as many with a stored `updatedAt` that is not a non-negative integer or an answer's `updatedAt` (0 when not
// one) not older. So a check never shrinks the thread, rewrites a known message or goes back in time.
bool poll_answer_taken(const Json& stored, const Json& answer);

// ---- the commands (each answers the letter's view, or `feedback_check` the list, or one error text) ----

// `feedback_submit`: `contact` absent means none. An unsent stored letter with the same kind, text and
// contact is sent again instead of a second letter. Errors: kFeedbackLocked, "请选择来信类型", the text
// rule's, the store's (the 100-letter limit included), those of send_feedback_message.
boost::asio::awaitable<Result<Json>> feedback_submit(FeedbackApp app, std::string kind, std::string text,
                                                     std::optional<std::string> contact);
// `feedback_followup`: a waiting follow-up of the same text is not added twice (the call then retries).
// Errors: kFeedbackLocked, the text rule's, "本机没有这封来信的凭证", "这封来信的往来已较多，请另写一封新信",
// the store's, send_feedback_message's.
boost::asio::awaitable<Result<Json>> feedback_followup(FeedbackApp app, std::string id, std::string text);
// `feedback_refresh`. Errors: kFeedbackLocked, kFeedbackUnknownLetter, the store's, send_feedback_message's.
boost::asio::awaitable<Result<Json>> feedback_refresh(FeedbackApp app, std::string id);
// `feedback_mark_read` (`read` true) and `feedback_mark_notified` (false): records at most 80 reply ids of
// the letter as told about, and as read when `read`. Errors: kFeedbackLocked, kFeedbackUnknownLetter,
// "只能确认已收到的团队回信" (nothing saved), the store's.
boost::asio::awaitable<Result<Json>> confirm_team_replies(FeedbackApp app, std::string id,
                                                          std::vector<std::string> message_ids, bool read);
// `feedback_check`: polls every sent letter (at most 3 at once, at most 80 starts per 60 s across checks),
// storing an answer only as poll_answer_taken allows; a failed poll changes nothing and is not reported.
// Answers what feedback_list answers. Errors: kFeedbackLocked, those of read_feedback_tickets.
boost::asio::awaitable<Result<Json>> feedback_check(FeedbackApp app);

}  // namespace morvel
