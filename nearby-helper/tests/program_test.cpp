// The real TovraNearby program driven through its pipes over the loopback network: malformed lines and their
// codes, the start rules, send boundaries and pending limits, exit codes, and two helpers that find each
// other, connect and carry a mebibyte each way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "helper_process.h"
#include "loopback_network.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "protocol.h"
#include "temporary_directory.h"

namespace tovra::nearby {
namespace {

using namespace std::chrono_literals;
using fakes::HelperProcess;
using fakes::start_command;

// Used for whole-object comparisons, so a test pins both the code and the absence of other fields
// such as a connection id.
Json error_event(std::string_view code) { return Json{{"event", "error"}, {"code", code}}; }

// A TCP peer of the test's own, advertised in the rendezvous directory like a helper: it accepts one
// connection and either reads everything or never reads at all.
class TestPeer {
 public:
  // Binds and listens before writing the advertisement, so a helper that sees the file can connect
  // at once, even before `serve` accepts. A socket call that fails throws instead of leaving a
  // peer nobody can reach.
  TestPeer(const std::filesystem::path& directory, std::string name, bool reads) : reads_(reads) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Has to happen before the listen call: the accepted connection takes its buffer size from the
    // listening socket.
    if (!reads) {
      // A small receive window, so that unread bytes stay with the sender.
      const int size = 4096;
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // The port stays zero, so the kernel picks a free one. `getsockname` then overwrites `address`
    // with the real port, which goes into the advertisement.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("test peer socket");
    }
    // `p` carries the peer's name, which is the value `ProgramTest::found` matches on.
    const TxtEntries txt{{"v", "1"}, {"r", "room-tag"}, {"p", name}, {"m", "mac"}};
    // The process id is the test's own, which stays alive. An advertisement whose process is gone
    // is not reported, as the last test checks.
    morvel::fakes::write_file(directory / (name + ".json"),
                              loopback_advertisement_text(ntohs(address.sin_port), txt, ::getpid()));
    // Started last, in the constructor body, when all members exist, including the mutex and
    // buffer declared after the thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the descriptors are closed, so `serve` never polls a closed one.
  // The join also makes it sound to read the plain `connection_` here. `serve` notices the flag
  // within one 50 ms poll.
  ~TestPeer() {
    stop_ = true;
    thread_.join();
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }

  // Waits (bounded) until `n` bytes arrived; answers what arrived.
  morvel::Bytes received(std::size_t n) {
    // On a timeout the bytes so far are returned, possibly too few, so the caller's comparison
    // fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + fakes::kEventWait;
    for (;;) {
      {
        // The inner scope releases the lock before the sleep; otherwise `serve` could hardly
        // append in the meantime. The returned copy is made while the lock is still held.
        std::lock_guard lock(mutex_);
        if (bytes_.size() >= n || std::chrono::steady_clock::now() >= deadline) return bytes_;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  // Runs on `thread_`. Both loops poll in steps of 50 ms rather than block, because a blocking
  // accept or read would keep the destructor's join waiting.
  void serve() {
    pollfd accept_poll{listener_, POLLIN, 0};
    while (!stop_ && connection_ < 0) {
      if (::poll(&accept_poll, 1, 50) > 0) connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // The thread ends here for a peer that does not read, but the connection stays open until the
    // destructor. The sender therefore sees a live peer whose buffers fill up, not a closed one.
    if (!reads_) return;
    char chunk[65536];
    pollfd read_poll{connection_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&read_poll, 1, 50) <= 0) continue;
      const ssize_t n = ::read(connection_, chunk, sizeof chunk);
      // End of stream or an error ends the thread; what has arrived stays available through
      // `received`.
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      bytes_.insert(bytes_.end(), chunk, chunk + n);
    }
  }

  bool reads_;
  int listener_ = -1;
  // Written only by the serving thread and read elsewhere only after the join, so it needs no
  // lock. -1 means that no connection was accepted.
  int connection_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  // Guarded by `mutex_`: `serve` appends while the test thread copies.
  morvel::Bytes bytes_;
};

// Every test gets a fresh fixture and so its own rendezvous directory, which keeps helpers of
// different tests from finding each other. The directory outlives the helpers, which are locals of
// the test bodies, so they can still withdraw their files.
class ProgramTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    return {{std::string(kLoopbackVariable), directory_.path().string()}};
  }

  // A started helper whose listener and browser are ready.
  std::unique_ptr<HelperProcess> started(const std::string& name, const std::string& member) {
    auto helper = std::make_unique<HelperProcess>(environment());
    helper->command(start_command(name, member));
    std::vector<Json> before;
    // Checks here are EXPECT, not ASSERT, because an ASSERT can only return from a function
    // without a result. A helper that failed to start is still handed back, and later waits in the
    // test fail.
    EXPECT_TRUE(helper->wait_for_event("ready", &before));
    EXPECT_EQ(before.size(), 2u);  // the two status events
    return helper;
  }

  // Waits for a `found` of `member`; answers its endpoint id.
  static std::string found(HelperProcess& helper, std::string_view member,
                           std::vector<Json>* skipped = nullptr) {
    // The test for `found` comes first so that `txt` is looked up only in events that carry it.
    // Events passed over on the way go to `skipped` when the caller wants to examine them.
    auto event = helper.wait_for(
        [&](const Json& e) { return e.value("event", "") == "found" && e["txt"].value("p", "") == member; },
        skipped);
    EXPECT_TRUE(event) << "no found event for " << member;
    return event ? (*event)["endpointId"].get<std::string>() : std::string();
  }

  // Sends a command that always answers (an unknown command with a valid id), so that everything written
  // before it has been handled once its answer is read.
  static void expect_nothing_before_barrier(HelperProcess& helper) {
    // Needs a started helper: before the start the same line would answer NOT_STARTED. The empty
    // connection id counts as valid. Since `next` takes whatever comes first, any event still
    // unread fails the check, so callers consume the expected ones beforehand.
    helper.command(Json{{"command", "barrier"}, {"connectionId", ""}});
    auto event = helper.next();
    ASSERT_TRUE(event);
    EXPECT_TRUE(morvel::json_equal(*event, error_event("INVALID_COMMAND"))) << event->dump();
  }

  // The bytes travel as base64 inside one JSON line, so the command is about a third longer than
  // its data. That matters for sizes near the line limit.
  static Json send_command(std::string_view id, std::string_view request, const morvel::Bytes& bytes) {
    return Json{{"command", "send"},
                {"connectionId", id},
                {"requestId", request},
                {"data", morvel::encode_base64(bytes)}};
  }

  morvel::fakes::TemporaryDirectory directory_;
};

TEST_F(ProgramTest, MalformedLinesAreAnsweredAndTheHelperGoesOn) {
  HelperProcess helper(environment());
  struct Case {
    const char* name;
    std::string line;
    const char* code;
  };
  // The codes show the order of the checks: first the line must be a JSON object without duplicate
  // keys, then `command` must be text, then the helper must be started. That is why even the
  // unknown `dance` answers NOT_STARTED here.
  const std::vector<Case> before_start = {
      {"empty line", "", "INVALID_JSON"},
      {"array", "[]", "INVALID_JSON"},
      {"number", "5", "INVALID_JSON"},
      {"not JSON", "start", "INVALID_JSON"},
      {"duplicate key", R"({"command":"stop","command":"stop"})", "INVALID_JSON"},
      {"empty object", "{}", "INVALID_COMMAND"},
      {"command not text", R"({"command":5})", "INVALID_COMMAND"},
      {"no command", R"({"connectionId":"c"})", "INVALID_COMMAND"},
      {"unknown command", R"({"command":"dance"})", "NOT_STARTED"},
      {"send before start", R"({"command":"send","connectionId":"c","requestId":"r","data":"AQ=="})",
       "NOT_STARTED"},
      {"discovery before start", R"({"command":"discovery","enabled":true,"windowId":""})", "NOT_STARTED"},
  };
  // `next` is strict enough here: a helper that has not started reports no devices, so the very
  // next event must be the answer.
  for (const Case& c : before_start) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(helper.write(c.line + "\n"));
    auto event = helper.next();
    ASSERT_TRUE(event);
    EXPECT_TRUE(morvel::json_equal(*event, error_event(c.code))) << event->dump();
  }

  helper.command(start_command("tk-malformed", "A"));
  ASSERT_TRUE(helper.wait_for_event("ready"));
  const std::string long_window(65, 'w');
  // After the start the connection id is checked before the command's name. `dance` without an id
  // gives INVALID_CONNECTION, and with the id `c` it gets one step further and gives
  // INVALID_COMMAND. Badly formed discovery fields share the INVALID_CONNECTION code.
  const std::vector<Case> after_start = {
      {"empty line", "", "INVALID_JSON"},
      {"unknown command", R"({"command":"dance"})", "INVALID_CONNECTION"},
      {"unknown command with an id", R"({"command":"dance","connectionId":"c"})", "INVALID_COMMAND"},
      {"second start", morvel::compact(start_command("tk-another", "A")), "INVALID_START"},
      {"window id of 65 characters",
       R"({"command":"discovery","enabled":true,"windowId":")" + long_window + "\"}", "INVALID_CONNECTION"},
      {"enabled not boolean", R"({"command":"discovery","enabled":1,"windowId":""})", "INVALID_CONNECTION"},
      {"connection id of 65 bytes", R"({"command":"close","connectionId":")" + std::string(65, 'c') + "\"}",
       "INVALID_CONNECTION"},
      {"connection id not text", R"({"command":"close","connectionId":7})", "INVALID_CONNECTION"},
  };
  for (const Case& c : after_start) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(helper.write(c.line + "\n"));
    // Browsing runs once the helper has started, and it also finds the helper's own advertisement,
    // so `found` events may arrive between the answers.
    auto event = helper.wait_for([](const Json& e) { return e.value("event", "") != "found"; });
    ASSERT_TRUE(event);
    EXPECT_TRUE(morvel::json_equal(*event, error_event(c.code))) << event->dump();
  }

  // 64 user-perceived characters of three code points each pass as a window id.
  std::string window;
  // Each round adds an `e` with two combining accents: 5 bytes, 3 code points, one visible
  // character. The result is 320 bytes and 192 code points, so a limit counted in either unit
  // would refuse it. Connection ids, by contrast, are measured in bytes.
  for (int i = 0; i < 64; ++i) window += "e\xCC\x81\xCC\x82";
  helper.command(Json{{"command", "discovery"}, {"enabled", true}, {"windowId", window}});
  auto answer = helper.wait_for_event("discovery-window");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(
      morvel::json_equal(*answer, Json{{"event", "discovery-window"}, {"open", true}, {"windowId", window}}));

  // An unknown endpoint is answered as a closed connection with a code, not as an `error` event,
  // so the caller learns which connection id failed. The empty id is accepted here too.
  helper.command(Json{{"command", "connect"}, {"connectionId", ""}, {"endpointId", "nowhere"}});
  auto refused = helper.wait_for_event("connection-closed");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(morvel::json_equal(
      *refused,
      Json{{"event", "connection-closed"}, {"connectionId", ""}, {"code", "ENDPOINT_UNAVAILABLE"}}));
}

TEST_F(ProgramTest, StartRefusesBadNamesAndTxt) {
  HelperProcess helper(environment());
  // Valid by itself, so that each case below has a single flaw and the refusal can come only from
  // that.
  const Json good_txt{{"v", "1"}, {"r", "r"}, {"p", "p"}, {"m", "m"}};
  // Replaces the value of an existing key or adds a new one; `x` thus becomes the fifth key.
  const auto with_txt = [&](const char* key, Json value) {
    Json txt = good_txt;
    txt[key] = std::move(value);
    return Json{{"command", "start"}, {"name", "tk-abcdefgh"}, {"txt", txt}};
  };
  struct Case {
    const char* name;
    Json command;
  };
  const std::vector<Case> cases = {
      {"name of 7", Json{{"command", "start"}, {"name", "tk-abcd"}, {"txt", good_txt}}},
      {"name of 64", Json{{"command", "start"}, {"name", std::string(64, 'n')}, {"txt", good_txt}}},
      {"name with a dot", Json{{"command", "start"}, {"name", "tk-abc.defgh"}, {"txt", good_txt}}},
      {"no name", Json{{"command", "start"}, {"txt", good_txt}}},
      {"no txt", Json{{"command", "start"}, {"name", "tk-abcdefgh"}}},
      {"fifth key", with_txt("x", "x")},
      {"empty value", with_txt("m", "")},
      {"value of 129 bytes", with_txt("r", std::string(129, 'r'))},
      {"value not text", with_txt("v", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper.command(c.command);
    auto event = helper.next();
    ASSERT_TRUE(event);
    EXPECT_TRUE(morvel::json_equal(*event, error_event("INVALID_START"))) << event->dump();
  }
  // Refused starts leave the helper not started.
  helper.command(Json{{"command", "close"}, {"connectionId", "c"}});
  // The loop alone cannot show this, because a second start on a running helper answers
  // INVALID_START as well. Had one bad start been accepted, the later cases would still have
  // passed; NOT_STARTED rules that out.
  auto event = helper.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(morvel::json_equal(*event, error_event("NOT_STARTED")));
  // No advertisement was written for any of them.
  EXPECT_TRUE(std::filesystem::is_empty(directory_.path()));
}

TEST_F(ProgramTest, StopBeforeStartAnswersStoppedAndExitsZero) {
  HelperProcess helper(environment());
  helper.command(Json{{"command", "stop"}});
  auto event = helper.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(morvel::json_equal(*event, Json{{"event", "stopped"}}));
  EXPECT_TRUE(helper.output_ends());
  EXPECT_EQ(helper.exit_status(), 0);
}

TEST_F(ProgramTest, ClosedInputExitsZeroAndWithdrawsTheAdvertisement) {
  auto helper = started("tk-closing1", "A");
  // `ready` has been seen by now, so the advertisement must already be on disk. Without this
  // check, its absence at the end would prove nothing.
  EXPECT_TRUE(std::filesystem::exists(directory_.path() / "tk-closing1.json"));
  helper->close_input();
  // Waiting for the exit comes before looking at the directory, as the file may remain until the
  // helper has finished shutting down.
  EXPECT_EQ(helper->exit_status(), 0);
  EXPECT_FALSE(std::filesystem::exists(directory_.path() / "tk-closing1.json"));
}

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. Status
// zero therefore shows that the helper survives the signal and leaves through its normal shutdown.
TEST_F(ProgramTest, AFailedWriteEndsTheHelperWithStatusZero) {
  HelperProcess helper(environment(), /*read_output=*/false);
  helper.command(start_command("tk-no-reader", "A"));
  // Its first event finds no reader; the helper shuts down, withdrawing its advertisement.
  EXPECT_EQ(helper.exit_status(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(directory_.path()));
}

TEST_F(ProgramTest, CommandsAreReadWhileNobodyReadsTheEvents) {
  // Each line answers with an error event; together the answers are far more than a pipe holds. The helper
  // must keep taking commands while its events wait, or both sides would wait on each other for ever.
  HelperProcess helper(environment(), /*read_output=*/true, TOVRA_NEARBY_PROGRAM, /*read_now=*/false);
  // A `command` that is not text is refused even before a start, so no start is needed and no
  // `found` events mix with the answers. Each line is 223 bytes, about 4.4 MB in total; the
  // answers take at least 42 characters each, over 800 kB together.
  const std::string line = R"({"command":5,"pad":")" + std::string(200, 'p') + "\"}\n";
  constexpr int kLines = 20'000;
  std::atomic<bool> written{false};
  // A thread of its own, since `write` blocks once the helper stops reading, and the test thread
  // has to stay free to watch the deadline.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i)
      if (!helper.write(line)) return;
    written = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!written && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(written) << "the helper stopped reading its input";
  // Killing the helper breaks the pipe, which makes a blocked `write` fail; without that the join
  // below would never return.
  if (!written) helper.kill();
  writer.join();
  if (!written) return;
  helper.start_reading();
  // All the answers must have been kept while nobody read them: one for each line, none dropped.
  for (int i = 0; i < kLines; ++i) {
    auto event = helper.next();
    ASSERT_TRUE(event) << "event " << i;
    ASSERT_TRUE(morvel::json_equal(*event, error_event("INVALID_COMMAND"))) << event->dump();
  }
  helper.close_input();
  EXPECT_EQ(helper.exit_status(), 0);
}

TEST_F(ProgramTest, ADeviceThatRefusesIsWaitedForUntilClosed) {
  // A device advertised on a port where nothing listens (any more).
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port zero yields a port that was free a moment ago. Closing the socket without ever
  // listening leaves the port refusing connections.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  // Complete entries and a living process id make the device look valid, so it is reported and the
  // failure appears only on connecting.
  const TxtEntries txt{{"v", "1"}, {"r", "room-tag"}, {"p", "gone"}, {"m", "mac"}};
  morvel::fakes::write_file(directory_.path() / "gone.json",
                            loopback_advertisement_text(ntohs(address.sin_port), txt, ::getpid()));

  auto helper = started("tk-waiting", "A");
  const std::string endpoint = found(*helper, "gone");
  helper->command(Json{{"command", "connect"}, {"connectionId", "c1"}, {"endpointId", endpoint}});
  auto waiting = helper->wait_for_event("connection-waiting");
  ASSERT_TRUE(waiting);
  // A refused connection is reported as waiting, with the system's error name, and the id stays in
  // use until it is closed.
  EXPECT_TRUE(morvel::json_equal(
      *waiting, Json{{"event", "connection-waiting"}, {"connectionId", "c1"}, {"code", "ECONNREFUSED"}}));
  // It keeps trying until the program gives up on it.
  helper->command(Json{{"command", "close"}, {"connectionId", "c1"}});
  auto closed = helper->wait_for_event("connection-closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["connectionId"], "c1");
}

TEST_F(ProgramTest, ALineOfExactlyTheLimitIsHandled) {
  HelperProcess helper(environment());
  std::string line = R"({"command":"stop","pad":")";
  // The prefix is 25 characters and the closing quote and brace are 2, so the padding is
  // `kMaxCommand` - 27. The line feed is not part of the count.
  line += std::string(kMaxCommand - line.size() - 2, 'x');
  line += "\"}";
  ASSERT_EQ(line.size(), kMaxCommand);
  ASSERT_TRUE(helper.write(line + "\n"));
  auto event = helper.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(morvel::json_equal(*event, Json{{"event", "stopped"}}));
  EXPECT_EQ(helper.exit_status(), 0);
}

TEST_F(ProgramTest, ALongerLineEndsTheHelperWithStatusTwo) {
  {
    // Without a line feed, as soon as the limit is passed.
    HelperProcess helper(environment());
    ASSERT_TRUE(helper.write(std::string(kMaxCommand, 'x')));
    // The short wait must come back empty, meaning the helper is still running. Only the next byte
    // makes the line too long.
    EXPECT_FALSE(helper.exit_status(200ms));  // exactly the limit may still become a line
    ASSERT_TRUE(helper.write("x"));
    EXPECT_EQ(helper.exit_status(), 2);
    EXPECT_TRUE(helper.output_ends());
  }
  {
    // With its line feed in the same write.
    HelperProcess helper(environment());
    // The result of the write is not checked, because the helper may end as soon as the limit is
    // passed, while bytes are still on their way.
    helper.write(std::string(kMaxCommand + 1, 'x') + "\n");
    EXPECT_EQ(helper.exit_status(), 2);
  }
}

TEST_F(ProgramTest, SendBoundaries) {
  TestPeer peer(directory_.path(), "peer-reading", true);
  auto helper = started("tk-sender01", "A");
  const std::string endpoint = found(*helper, "peer-reading");
  helper->command(Json{{"command", "connect"}, {"connectionId", "c1"}, {"endpointId", endpoint}});
  auto ready = helper->wait_for_event("connection-ready");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(morvel::json_equal(
      *ready, Json{{"event", "connection-ready"}, {"connectionId", "c1"}, {"outbound", true}}));

  // Random content, so that lost, repeated or reordered parts show up in the comparison with what
  // the peer received.
  const morvel::Bytes largest = morvel::random_bytes(kMaxWrite);
  helper->command(send_command("c1", "largest", largest));
  auto sent = helper->wait_for_event("sent");
  ASSERT_TRUE(sent);
  EXPECT_TRUE(
      morvel::json_equal(*sent, Json{{"event", "sent"}, {"connectionId", "c1"}, {"requestId", "largest"}}));
  EXPECT_EQ(peer.received(kMaxWrite), largest);

  // A send to an id nobody uses produces nothing at all.
  helper->command(send_command("nobody", "r", morvel::Bytes{1}));
  expect_nothing_before_barrier(*helper);

  // One byte over the limit costs the whole connection, not just this send. The encoded line must
  // still fit in `kMaxCommand`, or the helper would exit with status 2 instead.
  helper->command(send_command("c1", "too-large", morvel::Bytes(kMaxWrite + 1, 1)));
  auto closed = helper->wait_for_event("connection-closed");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(morvel::json_equal(
      *closed, Json{{"event", "connection-closed"}, {"connectionId", "c1"}, {"code", "INVALID_WRITE"}}));
}

TEST_F(ProgramTest, UnsentBytesBeyondTheLimitCloseWithQueueFull) {
  TestPeer peer(directory_.path(), "peer-stalled", false);
  auto helper = started("tk-sender02", "A");
  const std::string endpoint = found(*helper, "peer-stalled");
  helper->command(Json{{"command", "connect"}, {"connectionId", "c1"}, {"endpointId", endpoint}});
  ASSERT_TRUE(helper->wait_for_event("connection-ready"));
  // The peer never reads, so at most one of these can be confirmed; a third or fourth passes the 2 MiB limit.
  for (int i = 0; i < 4; ++i)
    helper->command(send_command("c1", "r" + std::to_string(i), morvel::Bytes(kMaxWrite, 9)));
  // Collects what comes before the close. Only `sent` events are tolerated there, and at most one,
  // because the stalled peer leaves the rest pending.
  std::vector<Json> before;
  auto closed = helper->wait_for_event("connection-closed", &before);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(morvel::json_equal(
      *closed, Json{{"event", "connection-closed"}, {"connectionId", "c1"}, {"code", "QUEUE_FULL"}}));
  for (const Json& event : before) EXPECT_EQ(event["event"], "sent") << event.dump();
  EXPECT_LE(before.size(), 1u);
  // The closed connection is gone: a send to it is silent.
  helper->command(send_command("c1", "late", morvel::Bytes{1}));
  expect_nothing_before_barrier(*helper);
}

TEST_F(ProgramTest, TwoHelpersFindEachOtherConnectAndCarryAMebibyteEachWay) {
  // Advertisements that must never be reported.
  morvel::fakes::write_file(
      directory_.path() / "no-m.json",
      loopback_advertisement_text(9, TxtEntries{{"v", "1"}, {"r", "r"}, {"p", "bad-no-m"}}, ::getpid()));
  morvel::fakes::write_file(
      directory_.path() / "long-r.json",
      loopback_advertisement_text(
          9, TxtEntries{{"v", "1"}, {"r", std::string(129, 'r')}, {"p", "bad-long-r"}, {"m", "m"}},
          ::getpid()));
  // One left behind by a helper that was killed: its process is gone.
  const pid_t gone = ::fork();
  // `_exit` skips the exit handlers and the flushing of output buffers that the child copied from
  // the test process.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  morvel::fakes::write_file(directory_.path() / "stale.json",
                            loopback_advertisement_text(
                                9, TxtEntries{{"v", "1"}, {"r", "r"}, {"p", "bad-stale"}, {"m", "m"}}, gone));

  auto a = started("tk-helper-a", "A");
  // All three waits on `a` put the events they pass over here. The expected `found` events are
  // returned rather than skipped, so any `found` left in this vector is one of the bad
  // advertisements or an unexpected repeat.
  std::vector<Json> seen_by_a;
  const std::string a_self = found(*a, "A", &seen_by_a);
  auto b = started("tk-helper-b", "B");
  // The change of a's browse results reports a again, with the same id, and b.
  const std::string a_self_again = found(*a, "A", &seen_by_a);
  // Ids must be stable across browse updates, as a program may still hold one from an earlier
  // report.
  EXPECT_EQ(a_self_again, a_self);
  // Waited for after the repeated A: the other way round, A's second report would be skipped into
  // `seen_by_a` and fail the check below.
  const std::string b_from_a = found(*a, "B", &seen_by_a);
  found(*b, "A");
  for (const Json& event : seen_by_a) {
    EXPECT_NE(event.value("event", ""), "found") << event.dump();
  }

  a->command(Json{{"command", "connect"}, {"connectionId", "to-b"}, {"endpointId", b_from_a}});
  auto ready_a = a->wait_for_event("connection-ready");
  auto ready_b = b->wait_for_event("connection-ready");
  ASSERT_TRUE(ready_a && ready_b);
  EXPECT_EQ((*ready_a)["outbound"], true);
  EXPECT_EQ((*ready_b)["outbound"], false);
  // Connection ids belong to one helper. `a` uses the `to-b` given in its command, while `b` makes
  // up its own for the incoming connection, and commands to `b` must use that one.
  const std::string at_b = (*ready_b)["connectionId"];
  EXPECT_EQ(at_b.size(), 36u);

  const morvel::Bytes from_a = morvel::random_bytes(1 << 20);
  const morvel::Bytes from_b = morvel::random_bytes(1 << 20);
  // A quarter of a mebibyte: the loop runs at offsets 0, 262144, 524288 and 786432, giving request
  // ids ending in 0 to 3. The whole mebibyte stays below the 2 MiB pending limit even if nothing
  // has left yet, so sending without waiting cannot cause QUEUE_FULL.
  constexpr std::size_t kPiece = 262'144;
  for (std::size_t at = 0, i = 0; at < from_a.size(); at += kPiece, ++i) {
    const auto piece = [&](const morvel::Bytes& all) {
      return morvel::Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                           all.begin() + static_cast<std::ptrdiff_t>(at + kPiece));
    };
    a->command(send_command("to-b", "a" + std::to_string(i), piece(from_a)));
    b->command(send_command(at_b, "b" + std::to_string(i), piece(from_b)));
  }

  // Everything each side receives, and the `sent` of every piece, in order.
  const auto collect = [](HelperProcess& helper, std::string_view id, std::string_view prefix) {
    morvel::Bytes received;
    std::vector<std::string> sent;
    // Both conditions are needed, since incoming data and the confirmations of the helper's own
    // sends arrive interleaved and either may finish first.
    while (received.size() < (1u << 20) || sent.size() < 4) {
      auto event = helper.next();
      // No event in time is reported with the progress so far, and the loop ends rather than
      // waiting for bytes that may never come.
      if (!event) {
        ADD_FAILURE() << "stalled after " << received.size() << " bytes and " << sent.size() << " sent";
        break;
      }
      const std::string name = event->value("event", "");
      if (name == "data") {
        EXPECT_EQ((*event)["connectionId"], id);
        auto bytes = morvel::decode_base64_canonical((*event)["data"].get<std::string>());
        // The receiver may cut the stream differently from the sender's pieces, so only the bounds
        // of each chunk are checked here. The joined bytes are compared afterwards.
        EXPECT_TRUE(bytes && !bytes->empty() && bytes->size() <= kMaxRead);
        if (bytes) received.insert(received.end(), bytes->begin(), bytes->end());
      } else if (name == "sent") {
        sent.push_back((*event)["requestId"]);
      } else if (name != "found" && name != "lost") {
        // Among others this catches an early `connection-closed`, after which the missing bytes
        // could not arrive.
        ADD_FAILURE() << "unexpected " << event->dump();
        break;
      }
    }
    // Compares the whole list, so a confirmation that is missing, repeated or out of order fails.
    EXPECT_EQ(sent, (std::vector<std::string>{std::string(prefix) + "0", std::string(prefix) + "1",
                                              std::string(prefix) + "2", std::string(prefix) + "3"}));
    return received;
  };
  EXPECT_EQ(collect(*a, "to-b", "a"), from_b);
  EXPECT_EQ(collect(*b, at_b, "b"), from_a);

  // An orderly close on one side is an orderly end on the other.
  a->command(Json{{"command", "close"}, {"connectionId", "to-b"}});
  auto closed_a = a->wait_for_event("connection-closed");
  auto closed_b = b->wait_for_event("connection-closed");
  ASSERT_TRUE(closed_a && closed_b);
  // Neither event has a `code`; that is how an orderly end differs from closes such as QUEUE_FULL
  // or INVALID_WRITE. Each side names the connection by its own id.
  EXPECT_TRUE(morvel::json_equal(*closed_a, Json{{"event", "connection-closed"}, {"connectionId", "to-b"}}));
  EXPECT_TRUE(morvel::json_equal(*closed_b, Json{{"event", "connection-closed"}, {"connectionId", at_b}}));

  a->command(Json{{"command", "stop"}});
  EXPECT_TRUE(a->wait_for_event("stopped"));
  EXPECT_EQ(a->exit_status(), 0);
  // b sees a's advertisement go.
  auto lost = b->wait_for_event("lost");
  ASSERT_TRUE(lost);
}

}  // namespace
}  // namespace tovra::nearby
