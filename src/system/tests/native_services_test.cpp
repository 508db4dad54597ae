/*
 * Exercises the client that starts a helper process, writes one JSON line per request and matches
 * the lines coming back to the waiting requests. The first tests check the pure parts: wait times,
 * line building and line reading. The others run a FakeHelper whose script says, per command,
 * which steps it takes; a command with an empty list is never answered, and one that is not
 * scripted gets a null value. The fake also records the lines it received and how often it was
 * started, which lets a test tell a request refused early from one that was sent and then failed.
 */
#include "system/native_services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_helper_fixture.h"

namespace morvel {
namespace {

using fakes::FakeHelper;
using namespace std::chrono_literals;

// Unwraps without a check, so the text must be valid JSON.
Json parsed(std::string_view text) { return *parse_json(text); }

TEST(NativeRequestWait, FollowsTheCommandAndTheHttpTimeout) {
  struct Case {
    const char* command;
    const char* payload;
    long seconds;
  };
  // The http rows fit a timeout held between 1 and 180 seconds, 10 when it is missing, negative or
  // not whole, plus 3: 0 gives 1 + 3 = 4, 5 gives 8, 500 gives 180 + 3 = 183. The other commands
  // have fixed waits, and the last row shows that a timeout in their payload is ignored.
  const Case cases[] = {
      {"http", R"({"timeout":0})", 4},
      {"http", R"({"timeout":5})", 8},
      {"http", R"({"timeout":500})", 183},
      {"http", R"({})", 13},
      {"http", R"({"timeout":-1})", 13},
      {"http", R"({"timeout":1.5})", 13},
      {"notify", R"({})", 180},
      {"local-authenticate", R"({})", 180},
      {"notification-status", R"({})", 15},
      {"socket-open", R"({"timeout":0})", 15},
  };
  // Six rows share the command, so the trace carries the payload too.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(native_request_wait(c.command, parsed(c.payload)).count(), c.seconds);
  }
}

TEST(NativeRequestLine, IsCompactWithTheRequestIdOfHttpAppended) {
  const std::string id = "AAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(
      *native_request_line(id, "http", native_request_payload(id, "http", parsed(R"({"url":"u"})"))),
      R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","command":"http","payload":{"url":"u","requestId":"AAAAAAAAAAAAAAAAAAAAAAAA"}})");
  // An existing requestId keeps its place and takes the id.
  EXPECT_EQ(compact(native_request_payload(id, "http", parsed(R"({"requestId":"x","a":1})"))),
            R"({"requestId":"AAAAAAAAAAAAAAAAAAAAAAAA","a":1})");
  // Only http gets a requestId; the payload of another command passes through unchanged.
  EXPECT_EQ(compact(native_request_payload(id, "notify", parsed(R"({"a":1})"))), R"({"a":1})");
}

// A payload text that makes the request line exactly `size` bytes.
Json payload_of_line_size(std::string_view id, std::string_view command, std::size_t size) {
  // The line with an empty text payload gives the size of everything around the text. For a
  // 24-character id and the command "big" that is 62 bytes, so size - 62 letters fill the rest.
  // The letter needs no escaping, so each one adds exactly one byte. The size must not be below
  // the frame, or the unsigned subtraction wraps.
  const std::size_t frame = native_request_line(id, command, Json(""))->size();
  return Json(std::string(size - frame, 'p'));
}

TEST(NativeRequestLine, RefusesMoreThanTheLimit) {
  const std::string id(24, 'A');
  EXPECT_EQ(native_request_line(id, "big", payload_of_line_size(id, "big", kMaxNativeLine))->size(),
            kMaxNativeLine);
  EXPECT_EQ(native_request_line(id, "big", payload_of_line_size(id, "big", kMaxNativeLine + 1)).error(),
            kNativeRequestTooLarge);
}

TEST(ReadNativeLine, FollowsTheReplyRules) {
  struct Case {
    const char* name;
    std::string line;
    NativeLine::Kind kind;
    Result<Json> outcome;
  };
  // Three outcomes for unusable lines must stay apart: valid text that is no proper reply is
  // skipped and reading goes on, while bytes that are not UTF-8 give stop. An error counts only
  // when it is text; otherwise the value is taken, and a missing value reads as null.
  const Case cases[] = {
      {"error text wins", R"({"id":"a","error":"bad","value":1})", NativeLine::Kind::reply, err_text("bad")},
      {"error not text", R"({"id":"a","error":7,"value":"x"})", NativeLine::Kind::reply, Json("x")},
      {"no value", R"({"id":"a"})", NativeLine::Kind::reply, Json(nullptr)},
      {"event wins over id", R"({"event":"system-wake","id":"a"})", NativeLine::Kind::event, Json(nullptr)},
      {"array", "[]", NativeLine::Kind::skipped, Json(nullptr)},
      {"not json", "hello", NativeLine::Kind::skipped, Json(nullptr)},
      {"id not text", R"({"id":5,"value":1})", NativeLine::Kind::skipped, Json(nullptr)},
      {"duplicate key", R"({"id":"a","id":"b"})", NativeLine::Kind::skipped, Json(nullptr)},
      {"not utf-8", "{\"id\":\"\xff\"}", NativeLine::Kind::stop, Json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeLine read = read_native_line(c.line);
    EXPECT_EQ(read.kind, c.kind);
    // The id and outcome are compared for replies alone; the other rows hold a null just to fill
    // the field.
    if (c.kind != NativeLine::Kind::reply) continue;
    EXPECT_EQ(read.id, "a");
    // Has to be an ASSERT, since the lines below unwrap both sides according to the expected one.
    ASSERT_EQ(read.outcome.has_value(), c.outcome.has_value());
    if (c.outcome) {
      EXPECT_TRUE(json_equal(*read.outcome, *c.outcome));
    } else {
      EXPECT_EQ(read.outcome.error(), c.outcome.error());
    }
  }
}

TEST(NativeServices, ARequestWaitsNoLongerThanItsWait) {
  // The empty list means the request is never answered, and the replaced wait ends it after 300 ms
  // instead of the normal time.
  FakeHelper helper(parsed(R"({"slow":[]})"), {.wait = [](std::string_view, const Json&) { return 300ms; }});
  EXPECT_EQ(helper.run(helper.request("slow")).error(), kNativeTimeout);
  // The line did arrive, so the time ran out waiting for the reply and not while sending.
  EXPECT_EQ(helper.received("slow").size(), 1u);
}

TEST(NativeServices, RepliesReachTheirRequestAndEventsTheHandler) {
  // Before the real reply, "fail" writes an event that also carries an id, a reply for an id
  // nobody waits for, and three lines that are no replies. None of them may complete the request
  // or stop the reader.
  FakeHelper helper(parsed(R"({
    "fail": [{"write": {"event": "system-wake", "id": "$id"}}, {"write": {"id": "nobody", "value": 1}},
             {"raw": "[]"}, {"raw": "not json"}, {"raw": "{\"id\":5}"},
             {"reply": {"error": "坏了", "value": 1}}],
    "seven": [{"reply": {"error": 7, "value": "x"}}],
    "empty": [{"reply": {}}]
  })"));
  std::mutex mutex;
  std::vector<Json> events;
  // The handler can run on a thread other than the test's, hence the lock around the list.
  helper.services->set_event_handler([&](const Json& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  });
  EXPECT_EQ(helper.run(helper.request("fail")).error(), "坏了");
  EXPECT_EQ(*helper.run(helper.request("seven")), Json("x"));
  EXPECT_TRUE(helper.run(helper.request("empty"))->is_null());
  std::lock_guard<std::mutex> lock(mutex);
  // The event line was written ahead of the reply to "fail", so it has been handled by now. The
  // unknown id and the malformed lines must not show up as events.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "system-wake");
  EXPECT_EQ(helper.starts(), 1u);
}

TEST(NativeServices, ReadsLinesUpToTheLimitAndSkipsLongerOnes) {
  FakeHelper helper(Json{{"exact", Json::array({Json{{"padded", kMaxNativeLine}}})},
                         {"over", Json::array({Json{{"padded", kMaxNativeLine + 1}},
                                               Json{{"reply", Json{{"value", "after"}}}}})}});
  Result<Json> exact = helper.run(helper.request("exact"));
  ASSERT_TRUE(exact.has_value()) << exact.error();
  // The line as a whole is at the limit; 45 bytes of it are not part of the value.
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), kMaxNativeLine - 45);
  // The first line is one byte too long and is dropped, but the reader finds the start of the next
  // line and delivers its reply.
  EXPECT_EQ(*helper.run(helper.request("over")), Json("after"));
}

TEST(NativeServices, The33rdRequestIsRefusedUntilOneIsAnswered) {
  FakeHelper helper(parsed(R"({"hold": [{"hold": true}]})"));
  std::vector<std::future<Result<Json>>> waiting;
  for (int i = 0; i < 32; ++i) waiting.push_back(helper.start(helper.request("hold")));
  // Once the helper has seen all 32, each of them holds a place. Without this wait the next
  // request could slip in ahead of one of them.
  ASSERT_TRUE(FakeHelper::eventually([&] { return helper.received().size() == 32; }));
  EXPECT_EQ(helper.run(helper.request("ping")).error(), kNativeTooManyRequests);
  ::kill(helper.services->helper_pid(), SIGUSR1);
  // One answered request frees a place, so the first ready future is enough. Waiting for zero
  // seconds polls a future without taking its result.
  ASSERT_TRUE(FakeHelper::eventually([&] {
    for (auto& one : waiting) {
      if (one.wait_for(0s) == std::future_status::ready) return true;
    }
    return false;
  }));
  EXPECT_TRUE(helper.run(helper.request("ping"))->is_null());
  const std::vector<Json> lines = helper.received();
  // 32 held requests and the second ping. The refused ping was never written.
  EXPECT_EQ(lines.size(), 33u);
  EXPECT_EQ(helper.received("ping").size(), 1u);
}

TEST(NativeServices, SendsARequestOfExactlyTheLimitAndRefusesOneByteMore) {
  FakeHelper helper;
  // The id is made inside; its length is fixed, so any id of 24 characters sizes the payload.
  const std::string id(24, 'A');
  EXPECT_TRUE(helper.run(helper.request("big", payload_of_line_size(id, "big", kMaxNativeLine)))->is_null());
  EXPECT_EQ(helper.run(helper.request("big", payload_of_line_size(id, "big", kMaxNativeLine + 1))).error(),
            kNativeRequestTooLarge);
  // Only the request at the limit arrived; the longer one was refused before a byte of it was
  // sent.
  EXPECT_EQ(helper.received("big").size(), 1u);
}

TEST(NativeServices, AKilledHelperAnswersEveryWaitingRequestAndIsStartedAgain) {
  FakeHelper helper(parsed(R"({"hold": [{"hold": true}]})"));
  std::vector<std::future<Result<Json>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(helper.start(helper.request("hold")));
  // All three must be waiting for a reply when the helper dies, so the kill comes after the helper
  // has recorded them.
  ASSERT_TRUE(FakeHelper::eventually([&] { return helper.received().size() == 3; }));
  // Kept for the check further down, when the client already reports the pid of the second helper.
  const int first = helper.services->helper_pid();
  ::kill(first, SIGKILL);
  for (auto& one : waiting) {
    // Checked before get(), which would otherwise block for good on a request that was forgotten.
    ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(one.get().error(), kNativeServiceExited);
  }
  EXPECT_TRUE(helper.run(helper.request("ping"))->is_null());
  EXPECT_EQ(helper.starts(), 2u);
  // The first helper was reaped when the second replaced it; the second is reaped with the client.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1);
  const int second = helper.services->helper_pid();
  // The pid is read first because the client is gone afterwards. With WNOHANG, waitpid gives -1
  // when there is no such child left, 0 when it still runs and the pid when it had not been
  // reaped.
  helper.services.reset();
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), -1);
}

// The helper holds no database, socket or file of the program: only its three standard streams.
TEST(NativeServices, TheHelperInheritsOnlyItsStandardStreams) {
  FakeHelper helper(parsed(R"({"fds": [{"descriptors": true}]})"));
  // Opened before the first request, because that request starts the helper. A plain descriptor
  // like this survives exec unless the start closes it.
  const int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(stray, 0);
  Result<Json> open = helper.run(helper.request("fds"));
  ::close(stray);
  ASSERT_TRUE(open.has_value()) << open.error();
  std::vector<int> numbers = open->get<std::vector<int>>();
  // The helper may list its descriptors in any order.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
}

TEST(NativeServices, AMissingHelperIsTriedAgainByTheNextRequest) {
  // Building the fixture starts no process, so changing the path afterwards still affects the
  // first start.
  FakeHelper helper;
  ::setenv("MORVEL_SERVICES_HELPER", (helper.directory() / "missing").c_str(), 1);
  EXPECT_EQ(helper.run(helper.request("ping")).error(), kNativeServiceUnavailableReinstall);
  ::setenv("MORVEL_SERVICES_HELPER", MORVEL_FAKE_SERVICES_HELPER, 1);
  // The failed start is not remembered: the path is read again and the same client recovers.
  EXPECT_TRUE(helper.run(helper.request("ping"))->is_null());
  EXPECT_EQ(helper.starts(), 1u);
}

// The helper's output is never left unread: a line that is not UTF-8 ends the reader, and with it the helper.
TEST(NativeServices, ALineThatIsNotUtf8EndsTheHelperAndTheNextRequestStartsAnother) {
  // The scripted reply follows the broken line and must not be delivered.
  FakeHelper helper(parsed(R"({"bad": [{"notUtf8": true}, {"reply": {"value": 1}}]})"));
  EXPECT_EQ(helper.run(helper.request("bad")).error(), kNativeServiceExited);
  EXPECT_TRUE(helper.run(helper.request("ping"))->is_null());
  EXPECT_EQ(helper.starts(), 2u);
}

// A line too long to read is still checked: text that is not UTF-8 ends the helper at any length.
TEST(NativeServices, ABrokenLineTooLongToReadStillEndsTheHelper) {
  FakeHelper helper(Json{
      {"bad", Json::array({Json{{"padded", kMaxNativeLine + 1}, {"broken", true}},
                           Json{{"reply", Json{{"value", 1}}}}})},
      {"long", Json::array({Json{{"padded", kMaxNativeLine + 1}}, Json{{"reply", Json{{"value", 2}}}}})}});
  // Runs first on purpose: a long line of valid text is dropped and the helper lives on, so the
  // two starts counted at the end are due to the broken line alone.
  EXPECT_EQ(*helper.run(helper.request("long")), Json(2));
  EXPECT_EQ(helper.run(helper.request("bad")).error(), kNativeServiceExited);
  EXPECT_TRUE(helper.run(helper.request("ping"))->is_null());
  EXPECT_EQ(helper.starts(), 2u);
}

// A helper that stops reading fails the request whose line it does not take, and freezes nobody else.
TEST(NativeServices, AHelperThatStopsReadingBreaksTheConnectionWithoutBlockingOthers) {
  FakeHelper helper(parsed(R"({"stall": [{"stopReading": true}]})"));
  std::future<Result<Json>> stalled = helper.start(helper.request("stall"));
  ASSERT_TRUE(FakeHelper::eventually([&] { return helper.received("stall").size() == 1; }));
  // 4 << 20 is 4,194,304 letters, far more than a pipe holds, so the write cannot finish while
  // nobody reads.
  std::future<Result<Json>> big = helper.start(helper.request("big", Json(std::string(4 << 20, 'b'))));
  // While the writer waits on the full pipe, a notice from any thread returns at once.
  std::thread other([&] { helper.services->send_native_request("socket-close", Json{{"socketId", "s"}}); });
  // Would hang the test if the notice waited behind the blocked write.
  other.join();
  // Still unfinished, which shows that the notice returned while the writer was stuck.
  EXPECT_NE(big.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(big.wait_for(30s), std::future_status::ready);
  // The two requests fail differently: this line was never fully taken, while the stalled one had
  // been delivered and was waiting for its reply when the helper ended.
  EXPECT_EQ(big.get().error(), kNativeConnectionBroken);
  ASSERT_EQ(stalled.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stalled.get().error(), kNativeServiceExited);
  EXPECT_TRUE(helper.run(helper.request("ping"))->is_null());
  EXPECT_EQ(helper.starts(), 2u);
}

// Races a request against a timer and gives up when the timer wins. The command and payload are
// held by value in the coroutine, but the services are a reference and must outlive it.
boost::asio::awaitable<Result<Json>> abandon_after(Services& services, std::string command, Json payload,
                                                   std::chrono::milliseconds patience) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, patience);
  // The operator cancels the side that loses and resumes only when both have ended, so the request
  // has handled its cancellation by the time this returns.
  auto first = co_await (services.native_request(std::move(command), std::move(payload)) ||
                         timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return err_text("abandoned");
}

TEST(NativeServices, AnAbandonedHttpRequestIsCancelledOnce) {
  // Neither command is ever answered, so the 200 ms timer wins both races.
  FakeHelper helper(parsed(R"({"http": [], "notify": []})"));
  EXPECT_EQ(helper.run(abandon_after(*helper.services, "http", Json{{"timeout", 100}}, 200ms)).error(),
            "abandoned");
  // Other commands are withdrawn without a cancellation.
  EXPECT_EQ(helper.run(abandon_after(*helper.services, "notify", Json::object(), 200ms)).error(),
            "abandoned");
  ASSERT_TRUE(FakeHelper::eventually([&] { return helper.received("http-cancel").size() == 1; }));
  // Lines keep their order, so a second cancellation would have reached the helper before this
  // request was answered.
  EXPECT_TRUE(helper.run(helper.request("ping"))->is_null());
  const std::vector<Json> http = helper.received("http");
  const std::vector<Json> cancels = helper.received("http-cancel");
  ASSERT_EQ(http.size(), 1u);
  ASSERT_EQ(cancels.size(), 1u);
  // The cancellation names the request by the id of its line, which the http payload also carries
  // as requestId.
  EXPECT_EQ(cancels[0]["payload"]["requestId"], http[0]["id"]);
  EXPECT_EQ(http[0]["payload"]["requestId"], http[0]["id"]);
}

TEST(NativeServices, AnHttpRequestThatTimesOutInsideIsNotCancelled) {
  // Here the client's own wait expires after 300 ms; nothing cancels the request from outside as
  // in the test above.
  FakeHelper helper(parsed(R"({"http": []})"), {.wait = [](std::string_view, const Json&) { return 300ms; }});
  EXPECT_EQ(helper.run(helper.request("http", Json{{"timeout", 100}})).error(), kNativeTimeout);
  // Lines go out in order: once the next request is answered, a cancellation would have been seen.
  EXPECT_TRUE(helper.run(helper.request("ping"))->is_null());
  EXPECT_TRUE(helper.received("http-cancel").empty());
}

TEST(NativeServices, ANoticeBeforeAnyStartWritesAndStartsNothing) {
  FakeHelper helper;
  helper.services->send_native_request("socket-close", Json{{"socketId", "s"}});
  // -1 means that no helper is running; a notice alone does not start one.
  EXPECT_EQ(helper.services->helper_pid(), -1);
  EXPECT_EQ(helper.starts(), 0u);
}

}  // namespace
}  // namespace morvel
