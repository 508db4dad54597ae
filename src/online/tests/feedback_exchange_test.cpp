/*
 * Checks what crosses the wire for feedback letters: which answer bodies count as a thread, the
 * exact JSON of the three request bodies, and the text shown for an HTTP status. Answers go in as
 * raw text, and an accepted one must come back as the same compact text, so unknown keys survive.
 * A body that cannot be parsed and one that parses but breaks a rule give two different errors.
 */
#include "online/feedback_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace morvel {
namespace {

// The id the reader is told to expect. An answer with another id is refused even when the rest of
// it is valid.
constexpr std::string_view kId = "AAAAAAAAAAAAAAAAAAAAAA";

// Counts pieces, not bytes: 800 times 字 is 2,400 bytes of UTF-8.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

Json entry(std::string id, std::string author = "user", std::string content = "hi") {
  return Json::object({{"id", id}, {"author", author}, {"content", content}, {"createdAt", 1}});
}

Json thread(Json messages) {
  return Json::object({{"id", kId}, {"status", "open"}, {"updatedAt", 5}, {"messages", messages}});
}

TEST(FeedbackThread, TheChecksOfAnAnswer) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string_view> error;  // nullopt: accepted
  };
  // The ids m0 to m79 differ because a repeated id is itself a ground for refusal. Adding m80
  // makes 81 entries, so the count is the one thing wrong with that thread.
  Json many = Json::array();
  for (int i = 0; i < 80; ++i) many.push_back(entry("m" + std::to_string(i)));
  Json too_many = many;
  too_many.push_back(entry("m80"));
  // Content is measured in UTF-16 units. The four-byte character is U+1F600, which takes two
  // units, so 400 of them make 800 and pass while 401 make 802 and fail. 字 takes one unit, so its
  // border lies between 800 and 801.
  const std::vector<Case> cases = {
      {"empty messages", compact(thread(Json::array())), std::nullopt},
      {"80 messages", compact(thread(many)), std::nullopt},
      {"800 BMP characters", compact(thread(Json::array({entry("a", "team", repeat("字", 800))}))),
       std::nullopt},
      {"400 astral characters",
       compact(thread(Json::array({entry("a", "team", repeat("\xF0\x9F\x98\x80", 400))}))), std::nullopt},
      {"empty content", compact(thread(Json::array({entry("a", "user", "")}))), std::nullopt},
      {"an id of 128 bytes", compact(thread(Json::array({entry(std::string(128, 'i'))}))), std::nullopt},
      {"other keys kept", compact(with(thread(Json::array()), "extra", Json::array({1}))), std::nullopt},
      {"not JSON", "<html>", kFeedbackAnswerNotJson},
      {"a repeated key", R"({"id":"a","id":"b"})", kFeedbackAnswerNotJson},
      {"not an object", "[]", kFeedbackAnswerInvalid},
      {"another letter's id", compact(with(thread(Json::array()), "id", "BBBBBBBBBBBBBBBBBBBBBB")),
       kFeedbackAnswerInvalid},
      {"status closed", compact(with(thread(Json::array()), "status", "closed")), kFeedbackAnswerInvalid},
      {"no messages", compact(without(thread(Json::array()), "messages")), kFeedbackAnswerInvalid},
      {"81 messages", compact(thread(too_many)), kFeedbackAnswerInvalid},
      {"two messages of one id", compact(thread(Json::array({entry("a"), entry("a", "team")}))),
       kFeedbackAnswerInvalid},
      {"author admin", compact(thread(Json::array({entry("a", "admin")}))), kFeedbackAnswerInvalid},
      {"an empty id", compact(thread(Json::array({entry("")}))), kFeedbackAnswerInvalid},
      {"an id of 129 bytes", compact(thread(Json::array({entry(std::string(129, 'i'))}))),
       kFeedbackAnswerInvalid},
      {"801 BMP characters", compact(thread(Json::array({entry("a", "team", repeat("字", 801))}))),
       kFeedbackAnswerInvalid},
      {"401 astral characters",
       compact(thread(Json::array({entry("a", "team", repeat("\xF0\x9F\x98\x80", 401))}))),
       kFeedbackAnswerInvalid},
      {"content not text", compact(thread(Json::array({with(entry("a"), "content", 1)}))),
       kFeedbackAnswerInvalid},
      {"an entry not an object", compact(thread(Json::array({"a"}))), kFeedbackAnswerInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> read = read_feedback_thread(c.body, kId);
    if (c.error) {
      EXPECT_EQ(error_of(read), *c.error);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(compact(*read), c.body);  // as received
    }
  }
}

TEST(FeedbackThread, RequestBodiesAndStatusTexts) {
  FeedbackTicket ticket;
  ticket.id = std::string(kId);
  ticket.secret = SecretString("s3cr3t");
  ticket.kind = "idea";
  ticket.text = "t";
  ticket.contact = "";
  ticket.version = "0.3.69";
  // The comparison is on the whole text, so key names and their order count. The ticket's kind
  // travels as "type" and its text as "content".
  EXPECT_EQ(compact(feedback_create_body(ticket)),
            R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","secret":"s3cr3t","type":"idea","content":"t","contact":"",)"
            R"("version":"0.3.69"})");
  // The follow-up's own id travels as messageId beside the letter's id; its time, 3 here, is not
  // sent.
  EXPECT_EQ(compact(feedback_message_body(ticket, {"m", "again", 3})),
            R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","secret":"s3cr3t","messageId":"m","content":"again"})");
  EXPECT_EQ(compact(feedback_read_body(ticket)), R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","secret":"s3cr3t"})");

  // 403 and 404 share one text. A redirect and a 400 get the same text as a server error, so 302
  // is not followed up as a success.
  const std::vector<std::pair<std::uint16_t, std::string_view>> statuses = {
      {403, kFeedbackNotReadable},        {404, kFeedbackNotReadable},
      {409, kFeedbackInProgress},         {429, kFeedbackTooMany},
      {500, kFeedbackServiceUnreachable}, {302, kFeedbackServiceUnreachable},
      {400, kFeedbackServiceUnreachable}};
  for (const auto& [status, text] : statuses) EXPECT_EQ(feedback_status_error(status), text) << status;
}

}  // namespace
}  // namespace morvel
