// Feedback letters kept on this device: the stored letter (`FeedbackTicket`) and its waiting follow-ups
// (`FeedbackMessage`), the whole list as the vault item "feedback-tickets-v1", the rule for every text the
// user writes into a letter, and the view of a letter that every feedback command answers (never carrying the
// letter's credential). Used by the exchange with the console service and the feedback commands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/json.h"
#include "morvel/result.h"
#include "morvel/secret.h"
#include "records/records_open.h"
#include "records/session_lock.h"

namespace morvel {

inline constexpr std::string_view kFeedbackLocked = "请先解锁 Ro Kalmet，再查看来信";
inline constexpr std::string_view kFeedbackRecordsBusy = "来信记录忙";
inline constexpr std::string_view kFeedbackUnreadable = "来信记录暂时无法读取，原记录已保留";
inline constexpr std::string_view kFeedbackListFull = "本机来信数量已达上限，请先处理已有来信";
inline constexpr std::string_view kFeedbackNotSaved = "无法保存来信";
// check_feedback_text's refusal is this, the limit in decimal, then kFeedbackTextInvalidTail.
inline constexpr std::string_view kFeedbackTextInvalidHead = "请填写有效内容，最多 ";
inline constexpr std::string_view kFeedbackTextInvalidTail = " 字";

inline constexpr std::string_view kFeedbackTicketsItem = "feedback-tickets-v1";
inline constexpr std::size_t kMaxFeedbackTickets = 100;
inline constexpr std::size_t kFeedbackTextLimit = 800;
inline constexpr std::size_t kFeedbackContactLimit = 200;

// One follow-up the console service has not accepted yet.
struct FeedbackMessage {
  std::string id;  // 22 characters of URL-safe base64 (16 random bytes)
  std::string text;
  std::uint64_t at = 0;  // written, milliseconds since the Unix epoch
};

// One letter, fields in their stored order.
struct FeedbackTicket {
  std::string id;       // 22 characters of URL-safe base64 (16 random bytes)
  SecretString secret;  // 43 characters (32 random bytes); goes only into the requests about this letter
  std::string kind;     // "bug", "idea" or "other"
  std::string text;
  std::string contact;  // empty when not given
  std::string version;  // the application's version text when the letter was written
  std::uint64_t created = 0;
  bool sent = false;                    // the console service has accepted the letter
  Json cached = nullptr;                // the last accepted thread answer, or null
  std::vector<FeedbackMessage> outbox;  // oldest first
  std::string error;                    // the last failed exchange's text; empty after a successful one
  std::vector<std::string> read_team_ids;
  std::vector<std::string> notified_team_ids;
};

// A time as the letters store it and the service sends it: the value when it is a non-negative integer.
std::optional<std::uint64_t> feedback_time(const Json& value);

// The stored form: an object with the thirteen keys in their order (the secret included).
Json feedback_ticket_json(const FeedbackTicket& ticket);
// Reads one stored letter strictly: the seven required keys with their types (`created` and every `at` an
// unsigned 64-bit integer), the others defaulted when absent and of their type when present, other keys
// ignored. Error: "来信记录暂时无法读取，原记录已保留" (kFeedbackUnreadable).
Result<FeedbackTicket> read_feedback_ticket(const Json& value);
// A whole stored list: an array of letters (taken by value: the threads move into the letters). Error:
// kFeedbackUnreadable for anything else. What is left of `value` is wiped.
Result<std::vector<FeedbackTicket>> read_feedback_ticket_list(Json value);
Json feedback_ticket_list_json(std::span<const FeedbackTicket> tickets);

// Saves `ticket` into `list`: in place of the stored letter with its id, else appended. When the list already
// holds 100 letters, the oldest settled letter (sent, empty outbox, no unread reply; the smallest `created`,
// the first stored of equals) leaves it first, so letters never dead-end; only when none is settled is a new
// letter refused with "本机来信数量已达上限，请先处理已有来信" (kFeedbackListFull), the list then unchanged.
Result<void> place_feedback_ticket(std::vector<FeedbackTicket>& list, FeedbackTicket ticket);

// The rule for a letter's text, a follow-up and the contact: white space (Unicode White_Space) trimmed at
// both ends; empty passes only when not required; at most `limit` UTF-16 units; nothing below U+0020 except
// tab, line feed and carriage return. Answers the trimmed text. Error: "请填写有效内容，最多 <limit> 字".
Result<std::string> check_feedback_text(std::string_view text, std::size_t limit, bool required);
std::string feedback_text_invalid(std::size_t limit);

// The ids of the publisher's replies in thread order: the text `id` of every message of `cached.messages`
// whose `author` is "team".
std::vector<std::string> team_reply_ids(const FeedbackTicket& ticket);
// The reply ids not yet read.
std::vector<std::string> unread_reply_ids(const FeedbackTicket& ticket);
// The unread reply ids the user has not been told about.
std::vector<std::string> notification_reply_ids(const FeedbackTicket& ticket);
// Not yet accepted by the service, or follow-ups still waiting.
bool feedback_pending(const FeedbackTicket& ticket);
// Sent, nothing waiting and no unread reply: a letter that may make room for a new one.
bool feedback_settled(const FeedbackTicket& ticket);

// The view the commands answer for a letter: {id, kind, text, contact, createdAt, updatedAt, status,
// messages, pending, error, unreadCount, unreadMessageIds, notificationMessageIds, latestUnreadMessageId,
// latestNotificationMessageId}. Never holds the secret, the version or the two id lists.
Json feedback_ticket_view(const FeedbackTicket& ticket);
// The views of `tickets` newest first (`created`, a stable sort).
Json feedback_ticket_views(std::span<const FeedbackTicket> tickets);

// Whether the privacy lock hides the letters: kFeedbackLocked while it is on (a broken lock counts as on).
Result<void> feedback_locked_error(SessionLock& lock);

// The stored letters in stored order; an absent item is the empty list. Takes the records handle from the
// slot, then the `LocalRecords` lock only around the vault access. Errors: those of
// records_unavailable_error, "来信记录忙" (kFeedbackRecordsBusy), those of vault_get, kFeedbackUnreadable
// (the item is left untouched).
Result<std::vector<FeedbackTicket>> read_feedback_tickets(RecordsSlot& records);

// Saves one letter by place_feedback_ticket over a fresh read, then stores the whole list. Caller holds the
// letters lock (so the read and the write are not interleaved with another change). Errors: those of
// read_feedback_tickets (an unreadable list is never written over), kFeedbackListFull, "无法保存来信"
// (kFeedbackNotSaved), those of vault_put; the stored list is then as it was.
Result<void> write_feedback_tickets(RecordsSlot& records, const FeedbackTicket& ticket);

// The command `feedback_list`: the views newest first, the privacy lock asked before and after the read.
// Errors: kFeedbackLocked, those of read_feedback_tickets.
Result<Json> feedback_list(RecordsSlot& records, SessionLock& lock);

}  // namespace morvel
