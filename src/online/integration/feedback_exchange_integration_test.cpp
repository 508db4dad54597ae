// The exchange of letters with the console service of the local publisher double, over HTTPS on loopback.
#include "feedback_fixture.h"

namespace morvel {
namespace {

using FeedbackExchange = FeedbackDoubleTest;

// The order is create, each follow-up, then a read, and the letter is saved after each accepted
// step. The test looks at the stored letter in the middle of the sequence to see that the progress
// is already kept.
TEST_F(FeedbackExchange, ANewLetterWithTwoFollowUpsGoesOutInOrder) {
  FeedbackTicket ticket = letter();
  ticket.outbox = {{random_token(16), "second", 1}, {random_token(16), "third", 2}};
  ASSERT_TRUE(write_feedback_tickets(slot_, ticket));
  // The second follow-up is held back long enough to look at the stored letter meanwhile, also on a machine
  // loaded by a full parallel run (0.7 s was not always enough there).
  feedback_knobs(Json::object({{"delayMs", Json::object({{"message", 4000}})}}));
  // Started without waiting, because the checks that follow need the exchange to be still under
  // way.
  std::future<Result<Json>> sending = start(send_feedback_message(context(), ticket));
  // The third request is the second follow-up. Each follow-up is held for 4 s, so it arrives about
  // 4 s in, within the 400 × 25 ms = 10 s that this loop sleeps at most.
  for (int i = 0; i < 400 && requests_about(ticket.id).size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(requests_about(ticket.id).size(), 3u);
  // Listing works while the exchange is running, and shows three messages although the last is
  // still waiting in the outbox.
  Result<Json> list = feedback_list(slot_, lock_);
  ASSERT_TRUE(list) << list.error();
  FeedbackTicket midway = stored(ticket.id);
  EXPECT_TRUE(midway.sent);
  ASSERT_EQ(midway.outbox.size(), 1u);
  EXPECT_EQ(midway.outbox[0].text, "third");
  EXPECT_EQ((*list)[0]["messages"].size(), 3u);

  ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Result<Json> view = sending.get();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(requests_about(ticket.id), (std::vector<std::string>{"create", "message:" + ticket.outbox[0].id,
                                                                 "message:" + ticket.outbox[1].id, "read"}));
  EXPECT_EQ((*view)["pending"], false);
  EXPECT_EQ((*view)["status"], "open");
  EXPECT_EQ((*view)["error"], "");
  ASSERT_EQ((*view)["messages"].size(), 3u);
  EXPECT_EQ((*view)["messages"][2]["text"], "third");
  // The view goes to the caller of the command, so the letter's secret must not appear anywhere in
  // it.
  EXPECT_EQ(view->dump().find(std::string(ticket.secret.view())), std::string::npos);
  FeedbackTicket done = stored(ticket.id);
  EXPECT_TRUE(done.outbox.empty());
  EXPECT_EQ(done.cached["messages"].size(), 3u);
}

TEST_F(FeedbackExchange, AFailedFollowUpStaysWaitingAndALaterSuccessClearsTheError) {
  FeedbackTicket ticket = letter();
  ticket.outbox = {{random_token(16), "second", 1}, {random_token(16), "third", 2}};
  ASSERT_TRUE(write_feedback_tickets(slot_, ticket));
  feedback_knobs(Json::object({{"fail", Json::array({Json::object({{"action", "message"},
                                                                   {"nth", next_nth("message") + 1},
                                                                   {"status", 429},
                                                                   {"body", "slow down"}})})}}));
  Result<Json> view = run(send_feedback_message(context(), ticket));
  ASSERT_TRUE(view) << view.error();
  // The wording depends on the status; the body the service sent is not passed on.
  EXPECT_EQ((*view)["error"], "来信较多，请稍后再试");
  EXPECT_EQ((*view)["pending"], true);
  EXPECT_EQ((*view)["status"], "pending");
  FeedbackTicket after = stored(ticket.id);
  EXPECT_TRUE(after.sent);
  ASSERT_EQ(after.outbox.size(), 1u);
  EXPECT_EQ(after.outbox[0].id, ticket.outbox[1].id);
  EXPECT_EQ(after.error, "来信较多，请稍后再试");

  // The next sequence starts from the saved state: the waiting follow-up, then a read.
  view = run(send_feedback_message(context(), after));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["error"], "");
  EXPECT_EQ((*view)["pending"], false);
  EXPECT_EQ(stored(ticket.id).error, "");
  const std::vector<std::string> requests = requests_about(ticket.id);
  // One create over both sequences: once accepted, a letter is not created again.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "create"), 1);
  EXPECT_EQ(requests.back(), "read");
}

TEST_F(FeedbackExchange, EachFailureIsWordedAndKeepsWhatWasAccepted) {
  // A letter the service holds, with its thread cached.
  FeedbackTicket ticket = letter();
  ASSERT_TRUE(write_feedback_tickets(slot_, ticket));
  ASSERT_TRUE(run(send_feedback_message(context(), ticket)));
  // The thread as it was last accepted, against which every failure below is compared.
  const FeedbackTicket held = stored(ticket.id);
  ASSERT_TRUE(held.sent);

  struct Case {
    const char* name;
    // Run inside the loop, because fail_next counts the reads received so far; evaluated while the
    // table is built, all the cases would name the same position.
    std::function<void()> arrange;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"409", [&] { fail_next("read", 409); }, "这封来信正在处理中，请刷新后重试"},
      {"500", [&] { fail_next("read", 500); }, "暂时无法连接来信服务，请稍后重试"},
      {"403 by knob", [&] { fail_next("read", 403); }, "无法读取这封来信，请保留本机记录并稍后重试"},
      {"not JSON", [&] { feedback_knobs(Json::parse(R"({"notJson":true})")); }, "来信响应格式无效"},
      {"oversize", [&] { feedback_knobs(Json::parse(R"({"thread":"oversize"})")); }, "网络响应过大"},
  };
  std::vector<Case> all = cases;
  // Answers that parse as JSON but break a rule of the thread. All of them are refused with the
  // same text.
  for (const char* how : {"wrongId", "closed", "messages81", "duplicateIds", "authorAdmin", "content801"}) {
    const std::string variant = how;
    all.push_back({how,
                   [this, variant] {
                     feedback_knobs(Json::object({{"thread", variant}}));
                   },
                   "来信服务返回了无效数据"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The saved letter is sent with nothing waiting, so the exchange comes down to the read that
    // each case spoils. The failure is reported inside a successful view, not as an error result.
    Result<Json> view = run(send_feedback_message(context(), stored(ticket.id)));
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["error"], c.error);
    const FeedbackTicket after = stored(ticket.id);
    EXPECT_EQ(after.error, c.error);
    // A refused answer changes only the error text; the cached thread has to survive so that the
    // letter stays readable.
    EXPECT_TRUE(json_equal(after.cached, held.cached));
    feedback_knobs(Json::object());
  }
  Result<Json> view = run(send_feedback_message(context(), stored(ticket.id)));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["error"], "");
}

TEST_F(FeedbackExchange, TheServiceRefusesAWrongSecretAndAnUnknownLetter) {
  // Each of the 800 characters takes three bytes in UTF-8, 2400 in all, so a limit counted in
  // bytes would refuse this text.
  std::string long_text;
  for (int i = 0; i < 800; ++i) long_text += "字";
  FeedbackTicket ticket = letter(long_text);
  ASSERT_TRUE(write_feedback_tickets(slot_, ticket));
  Result<Json> view = run(send_feedback_message(context(), ticket));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["error"], "");  // 800 BMP characters come back and are accepted
  EXPECT_EQ((*view)["messages"][0]["text"], ticket.text);

  FeedbackTicket impostor = stored(ticket.id);
  // Only this copy gets another secret; the id is still that of a letter the service holds.
  impostor.secret = SecretString(random_token(32));
  view = run(send_feedback_message(context(), impostor));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["error"], "无法读取这封来信，请保留本机记录并稍后重试");

  FeedbackTicket unknown = letter();
  // Marked as sent, the letter skips the create and goes straight to the read. The service does
  // not know it, and the answer is worded exactly as for a wrong secret.
  unknown.sent = true;
  ASSERT_TRUE(write_feedback_tickets(slot_, unknown));
  view = run(send_feedback_message(context(), unknown));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["error"], "无法读取这封来信，请保留本机记录并稍后重试");
  EXPECT_EQ(requests_about(unknown.id), (std::vector<std::string>{"read"}));
}

// Two ways for an exchange to end in an error result instead of a view. With the session locked,
// the letter is still sent and saved and only the answer is withheld; with a list that cannot be
// read, the sequence stops.
TEST_F(FeedbackExchange, ASaveThatFailsIsTheAnswerAndThePrivacyLockHidesTheView) {
  FeedbackTicket ticket = letter();
  ASSERT_TRUE(write_feedback_tickets(slot_, ticket));
  (*lock_.state.lock(kLockStateBusy))->locked = true;
  EXPECT_EQ(error_of(run(send_feedback_message(context(), ticket))), kFeedbackLocked);
  EXPECT_TRUE(stored(ticket.id).sent);  // what was accepted is kept
  (*lock_.state.lock(kLockStateBusy))->locked = false;

  // An unreadable stored list is never written over: the first save after the create stops the sequence.
  FeedbackTicket other = letter();
  {
    SharedRecords records = records_unavailable_error(slot_).value();
    auto guard = records->lock(kRecordsBusy);
    // An object where a list of letters is expected makes the stored item unreadable.
    ASSERT_TRUE(vault_put((*guard)->store, kFeedbackTicketsItem, Json::object()));
  }
  EXPECT_EQ(error_of(run(send_feedback_message(context(), other))), kFeedbackUnreadable);
  // The create did reach the service, but no read follows because its outcome could not be saved.
  EXPECT_EQ(requests_about(other.id), (std::vector<std::string>{"create"}));
}

}  // namespace
}  // namespace morvel
