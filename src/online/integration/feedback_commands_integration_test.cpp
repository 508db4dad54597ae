// The feedback commands against the console service of the local publisher double, with a fake clock whose
// sleeper moves it instead of waiting.
#include "feedback_fixture.h"
#include "online/feedback_commands.h"

namespace morvel {
namespace {

// Gives each command its surroundings through app(): the test's own records, lock and feedback
// state, and a fake clock that moves only when a command sleeps or a test moves it. A wait of a
// minute therefore costs no real time, while requests to the double still take theirs. The helpers
// read back what was stored and what the double logged, so tests can compare a command's answer
// with its effects.
class FeedbackCommands : public FeedbackDoubleTest {
 protected:
  FeedbackApp app(std::string base = console_service_base()) {
    return FeedbackApp{.feedback = feedback_,
                       .records = slot_,
                       .lock = lock_,
                       .console_base = std::move(base),
                       .version = "0.3.69",
                       .clock = &clock_,
                       .sleep = [this](std::chrono::nanoseconds duration) -> boost::asio::awaitable<void> {
                         // The hook runs before the clock moves, so it sees the moment at which
                         // the command decided to wait.
                         on_sleep(duration);
                         // Rounded up, since rounding down would turn a wait of 0.4 ms into no
                         // step at all, and a command waiting for a given moment could then ask
                         // again without end.
                         clock_.advance(std::chrono::ceil<std::chrono::milliseconds>(duration));
                         co_return;
                       }};
  }
  // Nobody listens there: every request fails at once.
  static std::string closed_base() { return "https://127.0.0.1:1"; }

  std::vector<FeedbackTicket> letters() { return read_feedback_tickets(slot_).value(); }
  // The stored list as text, not parsed into letters, so any change to it shows up in a
  // comparison. A list that was never saved reads as "null".
  std::string raw_list() {
    SharedRecords records = records_unavailable_error(slot_).value();
    auto guard = records->lock(kRecordsBusy);
    return compact(vault_get((*guard)->store, kFeedbackTicketsItem).value().value_or(nullptr));
  }
  // A failed result is recorded as a test failure and gives an empty id, so the result is not
  // dereferenced.
  std::string id_of(const Result<Json>& view) {
    EXPECT_TRUE(view) << (view ? "" : view.error());
    return view ? (*view)["id"].get<std::string>() : std::string();
  }
  // Counts the feedback requests since the content log was last cleared.
  std::size_t feedback_requests() {
    const Json log = content_log();
    std::size_t count = 0;
    for (const Json& request : log["requests"]) count += request["service"] == "feedback" ? 1 : 0;
    return count;
  }

  std::function<void(std::chrono::nanoseconds)> on_sleep = [](std::chrono::nanoseconds) {};
  Feedback feedback_;
  FakeClock clock_;
};

// The same letter is submitted three times: two creates fail, the third is accepted and followed
// by a read. Text is compared after trimming, and a missing contact equals an empty one, so all
// three calls must give one id.
TEST_F(FeedbackCommands, ARepeatedSubmissionMakesOneLetterUntilItIsSent) {
  fail_next("create", 500);
  Result<Json> first = run(feedback_submit(app(), "bug", " It crashes \n", std::nullopt));
  const std::string id = id_of(first);
  EXPECT_EQ((*first)["error"], "暂时无法连接来信服务，请稍后重试");
  EXPECT_EQ((*first)["pending"], true);
  // Has to be set again just before the call: fail_next names the position of the next create,
  // counted from the requests the double has already received.
  fail_next("create", 503);
  EXPECT_EQ(id_of(run(feedback_submit(app(), "bug", "It crashes", ""))), id);
  ASSERT_EQ(letters().size(), 1u);
  EXPECT_EQ(letters()[0].text, "It crashes");
  EXPECT_EQ(letters()[0].version, "0.3.69");
  // Holds because nothing has moved the fake clock since the first submission.
  EXPECT_EQ(letters()[0].created, clock_.wall_ms());

  Result<Json> sent = run(feedback_submit(app(), "bug", "It crashes", std::nullopt));
  EXPECT_EQ(id_of(sent), id);
  EXPECT_EQ((*sent)["pending"], false);
  EXPECT_EQ(requests_about(id), (std::vector<std::string>{"create", "create", "create", "read"}));
  ASSERT_EQ(letters().size(), 1u);

  // Sent now: the same content is a second letter.
  EXPECT_NE(id_of(run(feedback_submit(app(), "bug", "It crashes", std::nullopt))), id);
  EXPECT_EQ(letters().size(), 2u);
}

// Every case runs beside a valid stored letter, and the raw list is compared after each one, so a
// command that writes before it refuses is caught in its own case.
TEST_F(FeedbackCommands, RefusalsChangeNothing) {
  const std::string id = id_of(run(feedback_submit(app(), "idea", "Dark mode", "me@example.invalid")));
  const std::string before = raw_list();
  struct Case {
    const char* name;
    // A function and not a ready awaitable, so each command is only created when its case runs.
    std::function<boost::asio::awaitable<Result<Json>>()> command;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"kind Idea", [&] { return feedback_submit(app(), "Idea", "x", std::nullopt); }, "请选择来信类型"},
      {"empty text", [&] { return feedback_submit(app(), "bug", " ", std::nullopt); },
       "请填写有效内容，最多 800 字"},
      {"long contact", [&] { return feedback_submit(app(), "bug", "x", std::string(201, 'c')); },
       "请填写有效内容，最多 200 字"},
      {"follow-up of an unknown letter", [&] { return feedback_followup(app(), "nope", "x"); },
       "本机没有这封来信的凭证"},
      {"follow-up with a bell", [&] { return feedback_followup(app(), id, "ring\a"); },
       "请填写有效内容，最多 800 字"},
      {"refresh of an unknown letter", [&] { return feedback_refresh(app(), "nope"); },
       "本机没有这封来信的凭证"},
      {"mark of an unknown letter", [&] { return confirm_team_replies(app(), "nope", {}, true); },
       "本机没有这封来信的凭证"},
      {"mark of the user's own message", [&] { return confirm_team_replies(app(), id, {id}, true); },
       "只能确认已收到的团队回信"},
      {"mark of no message", [&] { return confirm_team_replies(app(), id, {"ghost"}, false); },
       "只能确认已收到的团队回信"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(run(c.command())), c.error);
    EXPECT_EQ(raw_list(), before);
  }
}

// Being told about a reply and having read it are kept in two lists. Two replies arrive; the last
// argument of confirm_team_replies decides whether the ids are marked as read or only as notified.
TEST_F(FeedbackCommands, RepliesAreCheckedReadAndToldAbout) {
  const std::string id = id_of(run(feedback_submit(app(), "bug", "Sound is gone", std::nullopt)));
  reply(id, "Thanks, we are on it");
  reply(id, "Fixed in the next release");
  Result<Json> list = run(feedback_check(app()));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const Json& view = (*list)[0];
  EXPECT_EQ(view["status"], "replied");
  EXPECT_EQ(view["unreadCount"], 2);
  const std::string first = view["unreadMessageIds"][0].get<std::string>();
  const std::string second = view["unreadMessageIds"][1].get<std::string>();

  // Told about the first: still unread, no longer to notify.
  Result<Json> told = run(confirm_team_replies(app(), id, {first}, false));
  ASSERT_TRUE(told) << told.error();
  EXPECT_EQ((*told)["unreadCount"], 2);
  EXPECT_EQ((*told)["notificationMessageIds"], Json::array({second}));
  EXPECT_TRUE(letters()[0].read_team_ids.empty());

  // An empty list saves the letter unchanged and answers its view.
  const std::string before = compact(feedback_ticket_list_json(letters()));
  Result<Json> same = run(confirm_team_replies(app(), id, {}, true));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["unreadCount"], 2);
  EXPECT_EQ(compact(feedback_ticket_list_json(letters())), before);

  // Reading also counts as being told. The repeated id is dropped and the given order kept, so the
  // read list is second, first; the notified list already held first and gains only second.
  Result<Json> read = run(confirm_team_replies(app(), id, {second, first, second}, true));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["unreadCount"], 0);
  EXPECT_EQ(letters()[0].read_team_ids, (std::vector<std::string>{second, first}));
  EXPECT_EQ(letters()[0].notified_team_ids, (std::vector<std::string>{first, second}));
}

// The limit of 40 covers the letter itself, its thread and what still waits to be sent: 1 + 39 for
// the unsent letter, and 39 in the thread + 1 waiting for the sent one.
TEST_F(FeedbackCommands, FollowUpsUpToFortyInAll) {
  // An unsent letter takes 39 waiting follow-ups.
  const std::string unsent = id_of(run(feedback_submit(app(closed_base()), "other", "Hello", std::nullopt)));
  for (int i = 0; i < 39; ++i) {
    // Sending fails at once, yet the command succeeds: the follow-up is stored in the outbox,
    // which is how the letter fills up.
    Result<Json> view = run(feedback_followup(app(closed_base()), unsent, "note " + std::to_string(i)));
    ASSERT_TRUE(view) << i << ": " << view.error();
  }
  EXPECT_EQ(error_of(run(feedback_followup(app(closed_base()), unsent, "one more"))),
            "这封来信的往来已较多，请另写一封新信");
  EXPECT_EQ(letters()[0].outbox.size(), 39u);

  // A sent letter whose thread holds 39 messages takes one more.
  FeedbackTicket full = letter();
  full.sent = true;
  Json messages = Json::array();
  messages.push_back(Json::object({{"id", full.id}, {"author", "user"}, {"content", full.text}}));
  // Runs from 1 to 38, which with the user's own message makes 39.
  for (int i = 1; i < 39; ++i) {
    messages.push_back(Json::object({{"id", "m" + std::to_string(i)}, {"author", "team"}, {"content", "r"}}));
  }
  full.cached = Json::object({{"id", full.id}, {"status", "open"}, {"messages", messages}});
  ASSERT_TRUE(write_feedback_tickets(slot_, full));
  // This follow-up cannot be delivered either, so it stays in the outbox and counts as the
  // fortieth message for the next call.
  ASSERT_TRUE(run(feedback_followup(app(closed_base()), full.id, "last one")));
  EXPECT_EQ(error_of(run(feedback_followup(app(closed_base()), full.id, "too many"))),
            "这封来信的往来已较多，请另写一封新信");
}

TEST_F(FeedbackCommands, AnIdenticalWaitingFollowUpIsRetriedNotAddedAgain) {
  fail_next("create", 500);
  const std::string id = id_of(run(feedback_submit(app(), "bug", "Lost messages", std::nullopt)));
  // The create is made to fail again, not the message: the letter is still unsent, so a follow-up
  // has to send it first and never gets as far as its own request.
  fail_next("create", 500);
  ASSERT_TRUE(run(feedback_followup(app(), id, "Still lost")));
  ASSERT_EQ(letters()[0].outbox.size(), 1u);
  const std::string message = letters()[0].outbox[0].id;
  Result<Json> view = run(feedback_followup(app(), id, " Still lost "));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["pending"], false);
  // Three creates, then the one message under the id it was first stored with, then the read. A
  // second copy would show up as another message line.
  EXPECT_EQ(requests_about(id),
            (std::vector<std::string>{"create", "create", "create", "message:" + message, "read"}));
}

TEST_F(FeedbackCommands, ACheckWithoutSentLettersMakesNoRequest) {
  ASSERT_TRUE(run(feedback_submit(app(closed_base()), "bug", "Offline", std::nullopt)));
  clear_content_log();
  // Uses the reachable service address, so a poll made for the unsent letter would appear in the
  // log.
  Result<Json> list = run(feedback_check(app()));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(feedback_requests(), 0u);
}

// The commands must look at the privacy lock after they get the letters lock. A check made only on
// entry would pass here, since the session is locked while all four are already queued.
TEST_F(FeedbackCommands, ThePrivacyLockStopsACommandWaitingForTheLetters) {
  const std::string id = id_of(run(feedback_submit(app(), "bug", "Hidden", std::nullopt)));
  const std::string before = raw_list();
  AsyncLockGuard held = feedback_.letters_lock.try_lock();
  ASSERT_TRUE(held);
  std::vector<std::future<Result<Json>>> waiting;
  // Started, not run: waiting for an answer here would block the thread that holds the lock they
  // need.
  waiting.push_back(start(feedback_followup(app(), id, "while locked")));
  waiting.push_back(start(feedback_refresh(app(), id)));
  waiting.push_back(start(confirm_team_replies(app(), id, {}, true)));
  waiting.push_back(start(feedback_check(app())));
  // Gives the commands up to 2000 × 5 ms, about 10 s, to queue. Locking earlier would test the
  // check on entry instead.
  for (int i = 0; i < 2000 && feedback_.letters_lock.waiting() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(feedback_.letters_lock.waiting(), 4u);
  (*lock_.state.lock(kLockStateBusy))->locked = true;
  // Released only after the session is locked; the other way round, the first command could finish
  // unlocked.
  held.release();
  for (auto& answer : waiting) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(error_of(answer.get()), "请先解锁 Ro Kalmet，再查看来信");
  }
  EXPECT_EQ(raw_list(), before);
  EXPECT_EQ(error_of(feedback_list(slot_, lock_)), "请先解锁 Ro Kalmet，再查看来信");
}

// At most 80 polls may start within 60 s, so the 81st has to wait. The fake clock skips the
// minute; the double's 150 ms per read is real, and at three at a time 81 reads take about 27 ×
// 150 ms, or 4 s.
TEST_F(FeedbackCommands, EightyOnePollsWaitForTheWindow) {
  // 81 sent letters the service does not know: each poll is one request (answered 404, changing nothing).
  for (int i = 0; i < 81; ++i) {
    FeedbackTicket ticket = letter();
    ticket.sent = true;
    ASSERT_TRUE(write_feedback_tickets(slot_, ticket));
  }
  const std::string before = raw_list();
  // The delay makes polls overlap, without which the peak checked below could stay at 1.
  feedback_knobs(Json::object({{"delayMs", Json::object({{"read", 150}})}}));
  clear_content_log();
  const MonoInstant started = clock_.monotonic();
  int sleeps = 0;
  // Called on the run time's thread, so the window is read under its mutex. The references to
  // locals hold because run() returns only after the check has ended.
  on_sleep = [&](std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> hold(feedback_.poll_window_mutex);
    if (sleeps++ == 0) {
      // The 81st poll waits with 80 started, until the first of them is 60 s old.
      EXPECT_EQ(feedback_.poll_window.size(), 80u);
      EXPECT_EQ(feedback_.poll_window.front(), started);
      // The clock has not moved since the first poll, so this first wait is the full 60 s.
      EXPECT_EQ(clock_.monotonic() + duration, started + std::chrono::seconds(60));
    }
  };
  Result<Json> list = run(feedback_check(app()));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 81u);
  EXPECT_GE(sleeps, 1);
  EXPECT_GE(clock_.monotonic() - started, std::chrono::seconds(60));
  const Json log = content_log();
  EXPECT_EQ(feedback_requests(), 81u);
  // Polls run side by side, but never more than three; the lower bound rules out a check that
  // polls one letter after another.
  EXPECT_LE(log["maxInFlight"]["feedback"], 3);
  EXPECT_GE(log["maxInFlight"]["feedback"], 2);
  EXPECT_EQ(raw_list(), before);
}

}  // namespace
}  // namespace morvel
