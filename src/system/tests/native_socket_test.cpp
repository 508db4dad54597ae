/*
 * Checks sockets that are carried by the helper process, and the http requests and replies that
 * take the same way. Opening a socket yields two queues: texts from the helper come out of
 * incoming, and each text pushed to outgoing brings a one-shot slot that learns how its send went.
 * A task between the queues asks the helper for more with "socket-receive" and leaves the registry
 * when the socket ends. Most tests script a FakeHelper, end the socket in one particular way, then
 * check that one "socket-close" was sent and that the registry is empty.
 */
#include "system/native_socket.h"

#include <signal.h>

#include "fake_helper_fixture.h"
#include "morvel/encoding.h"
#include "system/native_http.h"

namespace morvel {
namespace {

using fakes::FakeHelper;
using namespace std::chrono_literals;

Json parsed(std::string_view text) { return *parse_json(text); }

// A script step that makes the helper write one message. The id is chosen while opening, so the
// script holds a marker for the fake to fill in.
Json message_event(std::string data) {
  return Json{
      {"write", Json{{"event", "socket-message"}, {"socketId", "$socketId"}, {"data", std::move(data)}}}};
}

// The helper answers "socket-open" and every "socket-receive"; the first receive also writes `first`.
Json socket_script(Json first, Json open = Json::array({Json{{"reply", Json::object()}}})) {
  // The reply stands before the events, so the receive request itself is answered by the time they
  // arrive.
  Json steps = Json::array({Json{{"reply", Json::object()}}});
  for (Json& step : first) steps.push_back(std::move(step));
  Json commands = Json::object();
  commands["socket-open"] = std::move(open);
  // "calls" gives the first receive its own steps and "rest" serves the later ones, so the events
  // are written once.
  commands["socket-receive"] =
      Json{{"calls", Json::array({steps})}, {"rest", Json::array({Json{{"reply", Json::object()}}})}};
  return commands;
}

// open_with() must come before the other members, since they use the helper it creates. Calling it
// again replaces the helper and its script, which the tests with several cases rely on.
struct SocketTest : ::testing::Test {
  void open_with(Json script) { helper = std::make_unique<FakeHelper>(std::move(script)); }
  Result<NativeSocket> open() {
    return helper->run(native_socket_open(helper->services, "wss://relay.example/r"));
  }
  std::vector<Json> closes() const { return helper->received("socket-close"); }
  // Throws when no open request was recorded, so it is for use after an open that reached the
  // helper.
  std::string opened_id() const { return helper->received("socket-open").at(0)["payload"]["socketId"]; }
  // The close line and the removal from the registry become visible at different moments, so both
  // are polled together. Matching the id rules out a close meant for another socket.
  bool closed_once() const {
    return FakeHelper::eventually([&] { return closes().size() == 1 && native_socket_count() == 0; }) &&
           closes()[0]["payload"]["socketId"] == opened_id();
  }
  std::unique_ptr<FakeHelper> helper;
};

TEST_F(SocketTest, MessagesArriveOneReceiveAtATimeAndTextsAreSent) {
  open_with(socket_script(Json::array({message_event("m1")})));
  Result<NativeSocket> socket = open();
  ASSERT_TRUE(socket.has_value()) << socket.error();
  // The outer value says that the queue still had an entry; the inner result is a text or the
  // reason the socket ended.
  Result<std::string> first = *helper->run(socket->incoming.pop());
  EXPECT_EQ(first, std::string("m1"));
  auto [sent, outcome] = make_one_shot<Result<void>>();
  // Accepted means queued and no more; the slot tells later whether the helper took the text.
  EXPECT_EQ(socket->outgoing.try_push(NativeSocketSend{std::string(100, 'o'), std::move(sent)}),
            Offer::accepted);
  auto done = helper->run(outcome.receive());
  // Two layers again: the slot was filled at all, and the send it reports succeeded.
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  const std::vector<Json> sends = helper->received("socket-send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(compact(sends[0]["payload"]),
            compact(Json{{"socketId", opened_id()}, {"data", std::string(100, 'o')}}));
  // One receive when opened and one after the message was handed over.
  EXPECT_TRUE(FakeHelper::eventually([&] { return helper->received("socket-receive").size() == 2; }));
  // Overwriting the result destroys both queue ends, which is what ends the socket.
  socket = err_text("dropped");
  EXPECT_TRUE(closed_once());
}

TEST_F(SocketTest, AFailedOpenSendsOneClose) {
  open_with(socket_script(Json::array(), parsed(R"([{"reply": {"error": "公网连接失败"}}])")));
  // The helper's error text reaches the caller unchanged.
  EXPECT_EQ(open().error(), "公网连接失败");
  EXPECT_TRUE(closed_once());
  // Asking for messages starts only after a successful open.
  EXPECT_TRUE(helper->received("socket-receive").empty());
}

TEST_F(SocketTest, TheHelpersOtherEventsEndTheSocket) {
  struct Case {
    const char* name;
    Json event;
    std::string_view message;
  };
  // The helper's own reason, "peer", is not passed on; the opener gets a fixed message instead. A
  // message whose data is missing or is no text ends the socket rather than being skipped.
  const Case cases[] = {
      {"closed", Json{{"event", "socket-closed"}, {"socketId", "$socketId"}, {"reason", "peer"}},
       kNativeSocketClosed},
      {"data not text", Json{{"event", "socket-message"}, {"socketId", "$socketId"}, {"data", 5}},
       kNativeSocketDataInvalid},
      {"no data", Json{{"event", "socket-message"}, {"socketId", "$socketId"}}, kNativeSocketDataInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_with(socket_script(Json::array({Json{{"write", c.event}}})));
    Result<NativeSocket> socket = open();
    ASSERT_TRUE(socket.has_value());
    // The reason is the last entry; after it the queue is closed and a further pop yields nothing.
    EXPECT_EQ(helper->run(socket->incoming.pop())->error(), c.message);
    EXPECT_FALSE(helper->run(socket->incoming.pop()).has_value());
    // Waited for before the late push, so that the push surely meets an ended socket.
    EXPECT_TRUE(closed_once());
    auto [sent, outcome] = make_one_shot<Result<void>>();
    EXPECT_EQ(socket->outgoing.try_push(NativeSocketSend{"late", std::move(sent)}), Offer::closed);
    EXPECT_TRUE(helper->received("socket-send").empty());
  }
}

TEST_F(SocketTest, DroppingEitherEndEndsTheSocket) {
  {
    // Texts still queued behind a slow send are not sent.
    Json script = socket_script(Json::array());
    // The first text takes 200 ms at the helper, which leaves the others in the queue when the
    // receiving end is dropped.
    script["socket-send"] = parsed(R"([{"sleepMs": 200}, {"reply": {}}])");
    open_with(std::move(script));
    Result<NativeSocket> socket = open();
    ASSERT_TRUE(socket.has_value());
    // The slots must stay alive: a text whose slot was dropped ends the socket by itself and would
    // hide what is being tested.
    std::vector<OneShotReceiver<Result<void>>> outcomes;
    for (int i = 0; i < 3; ++i) {
      auto [sent, outcome] = make_one_shot<Result<void>>();
      outcomes.push_back(std::move(outcome));
      EXPECT_EQ(socket->outgoing.try_push(NativeSocketSend{"t" + std::to_string(i), std::move(sent)}),
                Offer::accepted);
    }
    { QueueReceiver<Result<std::string>> gone = std::move(socket->incoming); }
    EXPECT_TRUE(closed_once());
    // Fewer than three, not exactly one, because how far the task got depends on timing.
    EXPECT_LT(helper->received("socket-send").size(), 3u);
  }
  {
    // The other direction: the sending end goes while two messages are still unread.
    open_with(socket_script(Json::array({message_event("a"), message_event("b")})));
    Result<NativeSocket> socket = open();
    ASSERT_TRUE(socket.has_value());
    { QueueSender<NativeSocketSend> gone = std::move(socket->outgoing); }
    EXPECT_TRUE(closed_once());
  }
}

TEST_F(SocketTest, ASendWhoseSlotWasDroppedEndsTheSocketWithoutSending) {
  open_with(socket_script(Json::array()));
  Result<NativeSocket> socket = open();
  ASSERT_TRUE(socket.has_value());
  auto [sent, outcome] = make_one_shot<Result<void>>();
  { OneShotReceiver<Result<void>> gone = std::move(outcome); }
  // The queue takes the text all the same; the missing receiver is noticed when the task picks the
  // text up.
  EXPECT_EQ(socket->outgoing.try_push(NativeSocketSend{"never", std::move(sent)}), Offer::accepted);
  EXPECT_TRUE(closed_once());
  EXPECT_TRUE(helper->received("socket-send").empty());
}

// A text handed over while the task is busy with the one before it, when the socket ends before the task
// takes it: its waiter learns at once that it was not sent (the slot closes) instead of waiting for a reply
// that no request will bring. The first text's request is held at the helper until the second is queued, so
// the order is the one a loaded machine produces.
TEST_F(SocketTest, ATextStillQueuedWhenTheSocketEndsHasItsSlotClosed) {
  struct Case {
    const char* name;
    Json send_steps;     // the helper's steps for the first text
    int signal;          // then sent to the helper
    Result<void> first;  // what the first text's slot receives
  };
  const Json closed_event{{"event", "socket-closed"}, {"socketId", "$socketId"}, {"reason", "peer"}};
  // In the first row the end of the socket is announced while the first text's reply is held.
  // SIGUSR1 then lets the reply go, so that text still counts as sent. In the second row the
  // helper is killed and the same text fails. The second text is never sent in either.
  const Case cases[] = {
      {"the helper ends the socket", Json::array({Json{{"write", closed_event}}, Json{{"hold", true}}}),
       SIGUSR1, Result<void>()},
      {"the helper dies", Json::array({Json{{"hold", true}}}), SIGKILL, err_text(kNativeServiceExited)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json script = socket_script(Json::array());
    script["socket-send"] = c.send_steps;
    open_with(std::move(script));
    Result<NativeSocket> socket = open();
    ASSERT_TRUE(socket.has_value()) << socket.error();
    auto [first_sent, first_outcome] = make_one_shot<Result<void>>();
    ASSERT_EQ(socket->outgoing.try_push(NativeSocketSend{"first", std::move(first_sent)}), Offer::accepted);
    // With the first text at the helper and unanswered, the task is busy and the next text has to
    // stay queued.
    ASSERT_TRUE(FakeHelper::eventually([&] { return helper->received("socket-send").size() == 1; }));
    auto [second_sent, second_outcome] = make_one_shot<Result<void>>();
    ASSERT_EQ(socket->outgoing.try_push(NativeSocketSend{"second", std::move(second_sent)}), Offer::accepted);
    const int pid = helper->services->helper_pid();
    // A must before kill(): a pid of 0 would signal this process group, and -1 every process it
    // may signal.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.signal), 0);

    std::expected<Result<void>, SlotEnd> first = helper->run(first_outcome.receive());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, c.first);
    // The bound only keeps a fault from hanging the test: the slot closes as soon as the task ends.
    std::expected<Result<void>, SlotEnd> second = helper->run(second_outcome.receive_for(20s));
    ASSERT_FALSE(second.has_value());
    // Compared as words so that a failure prints which end it was.
    EXPECT_EQ(second.error() == SlotEnd::closed ? "closed" : "timed out", std::string("closed"));
    EXPECT_EQ(helper->received("socket-send").size(), 1u);
    // A dead helper hears no "socket-close"; the socket still leaves the registry.
    if (c.signal == SIGKILL)
      EXPECT_TRUE(FakeHelper::eventually([] { return native_socket_count() == 0; }));
    else
      EXPECT_TRUE(closed_once());
  }
}

// The reader never waits for a socket: an event that finds the socket's queue full takes the socket out of
// the registry, and the socket ends after what was queued.
TEST_F(SocketTest, AFullEventQueueEndsTheSocketAfterItsQueuedEvents) {
  Json flood = Json::array();
  // 20 messages are more than the 17 that fit along the way, so the queue overflows however the
  // threads run.
  for (int i = 1; i <= 20; ++i) flood.push_back(message_event("m" + std::to_string(i)));
  // This message names no open socket and the next event is no socket event. Only the latter
  // should reach the handler.
  flood.push_back(Json{{"write", Json{{"event", "socket-message"}, {"socketId", "unknown"}, {"data", "x"}}}});
  flood.push_back(Json{{"write", Json{{"event", "other"}}}});
  open_with(socket_script(flood));
  std::atomic<int> handed{0};
  helper->services->set_event_handler([&](const Json&) { ++handed; });
  Result<NativeSocket> socket = open();
  ASSERT_TRUE(socket.has_value());
  // Nothing is popped before this point, since taking texts out would make room and the overflow
  // might not happen.
  ASSERT_TRUE(FakeHelper::eventually([&] { return native_socket_count() == 0; }));
  std::vector<std::string> texts;
  std::optional<std::string> ended_with;
  for (;;) {
    std::optional<Result<std::string>> entry = helper->run(socket->incoming.pop());
    // No entry means that the queue is closed and drained.
    if (!entry) break;
    // The reason for the end has to be the final entry, with no text behind it.
    ASSERT_FALSE(ended_with.has_value()) << "an entry after the last";
    if (!entry->has_value()) {
      ended_with = entry->error();
      continue;
    }
    texts.push_back(**entry);
  }
  // The opener learns why the socket ended, after the texts queued before.
  EXPECT_EQ(ended_with, std::string(kNativeSocketClosed));
  // The task held at most 8 handed over, 1 in hand and 8 queued when the queue overflowed.
  EXPECT_GE(texts.size(), 8u);
  // 8 + 1 + 8 = 17. The lower bound of 8 is the part that had already been handed over.
  EXPECT_LE(texts.size(), 17u);
  // Texts may be cut off at the end but not lost in the middle: entry 0 is "m1", entry 1 is "m2"
  // and so on.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], "m" + std::to_string(i + 1));
  EXPECT_TRUE(closed_once());
  // Just the event called "other". Socket messages are kept from the handler, even one for an
  // unknown id.
  EXPECT_EQ(handed.load(), 1);
}

TEST_F(SocketTest, The129thSocketIsRefusedWithNothingSent) {
  open_with(socket_script(Json::array()));
  std::vector<NativeSocket> sockets;
  for (std::size_t i = 0; i < kMaxNativeSockets; ++i) {
    Result<NativeSocket> socket = open();
    ASSERT_TRUE(socket.has_value()) << socket.error();
    // Kept in the list because a dropped socket would give its place back and the limit would not
    // be reached.
    sockets.push_back(std::move(*socket));
  }
  EXPECT_EQ(open().error(), kNativeTooManySockets);
  // The refused socket added no open request, so the limit is checked before anything is written.
  EXPECT_EQ(helper->received("socket-open").size(), kMaxNativeSockets);
  sockets.clear();
  EXPECT_TRUE(FakeHelper::eventually([&] { return closes().size() == kMaxNativeSockets; }));
  EXPECT_TRUE(FakeHelper::eventually([&] { return native_socket_count() == 0; }));
}

TEST(NativeHttpReply, FollowsTheChecksInOrder) {
  struct Case {
    const char* name;
    Json value;
    std::uint64_t max_bytes;
    Result<std::string> outcome;
    // Rows leave this out unless they expect a status other than 200.
    int status = 200;
  };
  // Base64 turns every started group of 3 bytes into 4 characters, so 10 bytes take 4 groups, or
  // 16 characters.
  const std::string ten = encode_base64(Bytes(10, 'x'));
  // 11 and 12 bytes also take 16 characters, so the length of the text cannot tell them from the
  // 10 allowed, and the decoded size must be checked as well. 20 characters are beyond what 10
  // bytes can need. A body that is missing or no text gets the same error as one that is too
  // large. Decoding is strict: padding must be present and canonical, and the URL-safe alphabet is
  // refused.
  const Case cases[] = {
      {"status 99", Json{{"status", 99}, {"body", ""}}, 10, err_text(kNativeHttpStatusInvalid)},
      {"status 600", Json{{"status", 600}, {"body", ""}}, 10, err_text(kNativeHttpStatusInvalid)},
      {"status text", Json{{"status", "200"}, {"body", ""}}, 10, err_text(kNativeHttpStatusInvalid)},
      {"status float", Json{{"status", 200.0}, {"body", ""}}, 10, err_text(kNativeHttpStatusInvalid)},
      {"not an object", Json("x"), 10, err_text(kNativeHttpStatusInvalid)},
      {"404", Json{{"status", 404}, {"body", "bm8="}}, 10, std::string("no"), 404},
      {"10 bytes in 16 characters", Json{{"status", 200}, {"body", ten}}, 10, std::string(10, 'x')},
      {"11 bytes", Json{{"status", 200}, {"body", encode_base64(Bytes(11, 'x'))}}, 10,
       err_text(kHttpResponseTooLarge)},
      {"12 bytes", Json{{"status", 200}, {"body", encode_base64(Bytes(12, 'x'))}}, 10,
       err_text(kHttpResponseTooLarge)},
      {"20 characters", Json{{"status", 200}, {"body", std::string(20, 'A')}}, 10,
       err_text(kHttpResponseTooLarge)},
      {"no body", Json{{"status", 200}}, 10, err_text(kHttpResponseTooLarge)},
      {"body not text", Json{{"status", 200}, {"body", 5}}, 10, err_text(kHttpResponseTooLarge)},
      {"padding not canonical", Json{{"status", 200}, {"body", "bm9="}}, 10,
       err_text(kNativeHttpBodyInvalid)},
      {"padding missing", Json{{"status", 200}, {"body", "bm8"}}, 10, err_text(kNativeHttpBodyInvalid)},
      {"url-safe", Json{{"status", 200}, {"body", "-_8="}}, 10, err_text(kNativeHttpBodyInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HttpAnswer> answer = check_native_http_reply(c.value, c.max_bytes);
    // The stream reads the error only when there is one, since an answer has none to give.
    ASSERT_EQ(answer.has_value(), c.outcome.has_value()) << (answer ? "" : answer.error());
    if (!answer) {
      EXPECT_EQ(answer.error(), c.outcome.error());
      continue;
    }
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, *c.outcome);
  }
}

TEST(NativeHttp, SendsThePayloadInOrderAndChecksTheReply) {
  FakeHelper helper(parsed(R"({"http": [{"reply": {"value": {"status": 503, "body": "YWJj"}}}]})"));
  Result<HttpAnswer> answer = helper.run(native_http_request(
      helper.services, HttpRequest{"https://example.test/a", "GET", std::nullopt, 100, 0}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "abc");
  const std::vector<Json> sent = helper.received("http");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the compact text also fixes the order of the keys. The timeout of 0 goes out as
  // given, and requestId comes last with the same id as the line.
  EXPECT_EQ(
      compact(sent[0]["payload"]),
      R"({"url":"https://example.test/a","method":"GET","body":null,"maxBytes":100,"timeout":0,"requestId":)" +
          compact(sent[0]["id"]) + "}");
  // The payload on its own has no requestId, which is added when the line is made. A body that is
  // present goes out as base64, an absent one as null.
  EXPECT_EQ(compact(native_http_payload(HttpRequest{"https://h/", "POST", std::string("{}"), 1, 2})),
            R"({"url":"https://h/","method":"POST","body":"e30=","maxBytes":1,"timeout":2})");
}

}  // namespace
}  // namespace morvel

namespace morvel {
namespace {

// Opens a socket and sends texts one by one, returning how many were confirmed, or 0 when the open
// failed. The shared pointer is taken by value, so the services live as long as the coroutine.
boost::asio::awaitable<std::size_t> send_in_turn(std::shared_ptr<Services> services, std::size_t count) {
  Result<NativeSocket> socket = co_await native_socket_open(services, "wss://relay.example/r");
  if (!socket) co_return 0;
  std::size_t sent_ok = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto [sent, outcome] = make_one_shot<Result<void>>();
    // The number in front makes each text different, so a swapped or repeated one would be
    // noticed.
    NativeSocketSend send{std::to_string(i) + std::string(1024, 's'), std::move(sent)};
    // Unlike try_push elsewhere in these tests, push is awaited and gives false when the text was
    // not queued.
    const bool queued = co_await socket->outgoing.push(std::move(send));
    if (!queued) break;
    // The next text is pushed only after this one has its outcome, so at most one is under way.
    auto done = co_await outcome.receive();
    // Stops both when the slot closed without an answer and when the send itself failed.
    if (!done || !*done) break;
    ++sent_ok;
  }
  co_return sent_ok;
}

TEST(NativeSocketSend, TextsGoOutInOrderOneAtATime) {
  // No script is needed, because the fake answers commands it has no steps for.
  fakes::FakeHelper helper;
  EXPECT_EQ(helper.run(send_in_turn(helper.services, 64)), 64u);
  const std::vector<Json> sends = helper.received("socket-send");
  ASSERT_EQ(sends.size(), 64u);
  // The helper recorded the texts in the order they arrived, so entry i must begin with the number
  // i.
  for (std::size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i]["payload"]["data"], std::to_string(i) + std::string(1024, 's'));
  }
}

}  // namespace
}  // namespace morvel
