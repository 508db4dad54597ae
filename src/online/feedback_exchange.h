// The exchange of feedback letters with the publisher's console service: the one request made there
// (`fetch_feedback_ticket`: a POST of "create", "message" or "read" answered by the letter's thread), the
// checks an answer must pass, and the sequence that brings one letter up to date (`send_feedback_message`).
// Used by the feedback commands. The letter's credential goes only into request bodies.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"
#include "online/feedback_store.h"

namespace morvel {

inline constexpr std::string_view kFeedbackBodyInvalid = "来信格式无效";
inline constexpr std::string_view kFeedbackNotReadable = "无法读取这封来信，请保留本机记录并稍后重试";
inline constexpr std::string_view kFeedbackInProgress = "这封来信正在处理中，请刷新后重试";
inline constexpr std::string_view kFeedbackTooMany = "来信较多，请稍后再试";
inline constexpr std::string_view kFeedbackServiceUnreachable = "暂时无法连接来信服务，请稍后重试";
inline constexpr std::string_view kFeedbackAnswerNotJson = "来信响应格式无效";
inline constexpr std::string_view kFeedbackAnswerInvalid = "来信服务返回了无效数据";

inline constexpr std::string_view kFeedbackPath = "/v1/feedback/";
inline constexpr std::uint64_t kFeedbackAnswerLimit = 262'144;
inline constexpr std::uint64_t kFeedbackTimeLimitSeconds = 15;
inline constexpr std::size_t kMaxThreadMessages = 80;
inline constexpr std::size_t kMaxThreadMessageIdBytes = 128;

// What the exchange reaches of the application. Every referenced state outlives the calls.
struct FeedbackContext {
  RecordsSlot& records;
  SessionLock& lock;
  // The console service's HTTPS origin (console_service_base() in the program).
  std::string console_base;
};

// The request bodies, keys in the order the service reads them: "create" {id, secret, type, content,
// contact, version}, "message" {id, secret, messageId, content} for the first waiting follow-up, "read" {id,
// secret}. They carry the secret: wipe them (wipe_json) once sent.
Json feedback_create_body(const FeedbackTicket& ticket);
Json feedback_message_body(const FeedbackTicket& ticket, const FeedbackMessage& message);
Json feedback_read_body(const FeedbackTicket& ticket);

// The text for an answer's HTTP status outside 200..299: 403 or 404, 409, 429, any other.
std::string_view feedback_status_error(std::uint16_t status);

// Reads an answer body as the thread of letter `id`: JSON ("来信响应格式无效" otherwise), then the checks in
// order — `id` equals the letter's, `status` "open" or "replied", `messages` an array of at most 80 entries,
// each with `author` "user" or "team", `id` a text of 1..128 bytes not seen before in the answer, `content` a
// text of at most 800 UTF-16 units — the first failure answering "来信服务返回了无效数据". The value is kept
// as received, other keys included.
Result<Json> read_feedback_thread(std::string_view body, std::string_view id);

// POSTs `body` to `base` + "/v1/feedback/" + `action` (at most 262,144 bytes back, 15 s) and answers the
// accepted thread. Errors: "来信格式无效" (the body cannot be written), the HTTP helper's texts unchanged,
// the status texts, those of read_feedback_thread. Holds no lock; dropping it abandons the request.
boost::asio::awaitable<Result<Json>> fetch_feedback_ticket(std::string base, std::string action,
                                                           std::string id, Json body);

// Brings `ticket` (the caller's copy, taken under the letters lock that the caller keeps holding) up to date:
// "create" while unsent, then "message" for each waiting follow-up oldest first, then "read", saving after
// each accepted create or message; the first failed request ends the requests and its text lands in the
// letter's `error` (cleared when all went through); the letter is saved and its view answered. Errors: only
// those of write_feedback_tickets and kFeedbackLocked (the privacy lock came on meanwhile).
boost::asio::awaitable<Result<Json>> send_feedback_message(FeedbackContext context, FeedbackTicket ticket);

}  // namespace morvel
