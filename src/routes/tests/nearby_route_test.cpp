/*
 * Drives the manager and the task that restarts it against a shell script standing in for the
 * helper program. The manager runs on a thread of its own, while the test thread reads its
 * commands from one FIFO, writes helper events into another and takes statuses from the route
 * event queue. Protocol time is a manual clock moved one second per tick; real time only bounds
 * how long the test waits for the other thread. Most tests bring the manager to ready first, then
 * emit events, use sync_lines to know they were handled, and check the commands and the next
 * status.
 */
#include "routes/nearby_route.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/route_gates.h"
#include "descriptor_limit.h"
#include "manual_nearby_timer.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "rooms/domain.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::lasting_room_code;
using fakes::room_id_of;

// Ids that pass the manager's checks, unlike "short" in the announcement test.
constexpr std::string_view kOwnId = "own-member-id-0000001";
constexpr std::string_view kPeerId = "peer-member-id-000002";

TEST(NearbyAttemptSpacing, DoublesFromThreeSecondsUpToTwelve) {
  struct Case {
    int attempts;
    std::chrono::milliseconds spacing;
  };
  // The spacing is 1.5 s times 2 to the power of the attempts, capped at 12 s: three attempts give
  // 1.5 * 8 = 12. Nine would give 768 s without the cap.
  for (const Case& c : {Case{0, 1'500ms}, Case{1, 3'000ms}, Case{2, 6'000ms}, Case{3, 12'000ms},
                        Case{4, 12'000ms}, Case{9, 12'000ms}}) {
    SCOPED_TRACE(c.attempts);
    EXPECT_EQ(nearby_attempt_spacing(c.attempts), c.spacing);
  }
}

// What the scripted helper's link sessions saw.
struct LinkLog {
  // The sessions write on the manager's thread while the test reads from its own, so both lists
  // are touched under this lock.
  std::mutex mutex;
  // One entry for each session started; an entry without a value is a connection whose member is
  // not known yet, as for an inbound one.
  std::vector<std::optional<std::string>> members;
  Bytes received;
};

// Both parameters are taken by value because the coroutine runs on after the call that made it has
// returned; its frame keeps the stream and the log alive.
asio::awaitable<void> scripted_link(NearbyLinkStart start, std::shared_ptr<LinkLog> log) {
  {
    // The block releases the mutex before the first co_await, since a lock held across a
    // suspension would block the test thread for as long as the session waits.
    std::lock_guard<std::mutex> lock(log->mutex);
    log->members.push_back(start.member_id);
  }
  const std::string hello = "hello from the link";
  (void)co_await start.stream.write_all(
      ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  Bytes buffer(1024);
  for (;;) {
    // Zero means the other end is gone and ends the session. The lock is taken after the await and
    // dropped at the end of each round.
    const std::size_t n = co_await start.stream.read_some(buffer);
    if (n == 0) co_return;
    std::lock_guard<std::mutex> lock(log->mutex);
    log->received.insert(log->received.end(), buffer.begin(),
                         buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// The manager against a scripted helper: a shell script that copies its input into one FIFO the test reads
// (the commands) and copies another FIFO the test writes (the events) to its output.
class NearbyManagerTest : public ::testing::Test {
 protected:
  NearbyManagerTest()
      : records_(share_local_records(LocalRecords(
            open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
            random_secret(32)))),
        code_(lasting_room_code(7)),
        room_id_(room_id_of(code_)),
        events_(make_route_event_queue()),
        log_(std::make_shared<LinkLog>()) {
    Meta meta;
    meta.code = code_;
    meta.peer = std::string(kOwnId);
    meta.name = "room";
    meta.extra = Json::object();
    {
      auto guard = records_->lock(kRecordsBusy);
      (*guard)->rooms.insert_or_assign(room_id_, RoomEntry(std::move(meta)));
    }
    // The block above has given the records back by now, so the invitation can be loaded from the
    // same shared records.
    invitation_ = load_room_invitation(records_, room_id_).value();

    const auto dir = directory_.path();
    EXPECT_EQ(::mkfifo((dir / "commands").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((dir / "events").c_str(), 0600), 0);
    // Both opened read-write so neither side ever sees an end while one helper is replaced by the next.
    commands_fd_ = ::open((dir / "commands").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // This end blocks, so a long event waits for the helper to read it. The commands end does not
    // block, because next_command polls it against a time limit.
    events_fd_ = ::open((dir / "events").c_str(), O_RDWR | O_CLOEXEC);
    helper_ = dir / "fake-helper";
    {
      // The inner block flushes and closes the script before it is run; Linux refuses to execute a
      // file that is still open for writing.
      std::ofstream script(helper_);
      // The shell notes its pid and then becomes the second cat through exec, so the noted pid is
      // that of the running helper. Descriptor 3 keeps the real input, because a shell without job
      // control gives a background command /dev/null as its input.
      script << "#!/bin/sh\n"
             << "echo $$ >> '" << (dir / "pids").string() << "'\n"
             << "exec 3<&0\n"
             << "cat <&3 > '" << (dir / "commands").string() << "' &\n"
             << "exec cat '" << (dir / "events").string() << "'\n";
    }
    std::filesystem::permissions(helper_, std::filesystem::perms::owner_all);

    environment_.local_transport_permitted = [this] { return permitted_.load(); };
    environment_.ensure_local_transport_permitted = [this]() -> Result<void> {
      // The text must come back unchanged as the manager's ending when the permit is lost.
      if (!permitted_.load()) return err_text("本地传输未允许");
      return {};
    };
    // A fixed value that the status test expects to find under networkEpoch.
    environment_.network_epoch = [] { return std::uint64_t{3}; };
    environment_.run_link = [log = log_](NearbyLinkStart start) {
      return scripted_link(std::move(start), log);
    };
    environment_.timer = &timer_;
    environment_.helper = helper_;
  }

  // Cancels the task as its owner would and lets it unwind; only what is still stuck after that is stopped.
  ~NearbyManagerTest() override {
    // Tests that run a manager on a context of their own never start this thread. The FIFOs are
    // closed after the runner has ended.
    if (runner_.joinable()) stop_runner();
    ::close(commands_fd_);
    ::close(events_fd_);
  }
  void stop_runner() {
    // Emitted on the context's own thread, because an Asio cancellation signal must not be used
    // while the task it cancels runs on another thread.
    asio::post(context_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!finished_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // Until now the work guard kept run() going. Without it the context stops by itself once
    // nothing is left, so a context that does not stop shows a task that is still waiting.
    work_.reset();
    while (!context_.stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(context_.stopped()) << "a task of the manager did not end";
    // Has an effect only when something is stuck; without it the join would never return.
    context_.stop();
    runner_.join();
  }

  void start_manager() {
    asio::co_spawn(
        context_, nearby_manager(room_id_, records_, RouteEventSender(events_), environment_),
        asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e, std::string text) {
          // The text is a plain optional read by the test thread, hence the lock. It is set before
          // finished_, and stays empty if the manager threw.
          std::lock_guard<std::mutex> lock(mutex_);
          if (!e) ended_ = std::move(text);
          finished_ = true;
        }));
    runner_ = std::thread([this] { context_.run(); });
  }
  // Unlike start_manager this runs the outer task, which starts a new manager after one ends, so
  // ended_ is not filled and tests look at the commands and pids instead.
  void start_task() {
    asio::co_spawn(
        context_, run_nearby(room_id_, records_, RouteEventSender(events_), environment_),
        asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { finished_ = true; }));
    runner_ = std::thread([this] { context_.run(); });
  }

  // The next command line the helper received, or null after `wait` of real time.
  Json next_command(std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Looks at the bytes already read first: one read may bring several lines or end in the
      // middle of one, and the rest stays in pending_ for the next call.
      if (auto feed = pending_.find('\n'); feed != std::string::npos) {
        std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        auto parsed = parse_json(line);
        // A line that is not JSON comes back as a string, which fails the tests' checks and shows
        // the line in their message.
        return parsed ? *parsed : Json("unparsable: " + line);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return Json();
      pollfd fd{commands_fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to give up.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(commands_fd_, buffer, sizeof buffer);
      if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The next command whose name is `name`, skipping the "discovery" commands a tick may add.
  Json next_named(std::string_view name, std::chrono::milliseconds wait = 5s) {
    for (;;) {
      Json command = next_command(wait);
      if (command.is_null() || !command.is_object()) return command;
      if (command["command"] == name) return command;
      // An unexpected command is returned instead of skipped, so the test fails at once and with
      // that command in hand.
      if (command["command"] != "discovery") return command;
    }
  }

  void emit(const Json& event) {
    const std::string line = compact(event) + "\n";
    // Meant for short lines, written in one call; ending_of_line has its own loop for the very
    // long ones.
    ASSERT_EQ(::write(events_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next status the manager posted, within `wait` of real time.
  std::optional<Json> next_status(std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Takes the oldest status still queued and drops other kinds of event on the way. A test
      // that leaves statuses unread gets an old one next time.
      while (auto event = events_->take()) {
        if (auto* status = std::get_if<StatusEvent>(&*event)) {
          EXPECT_EQ(status->route, "offline");
          return status->status;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // One second of the manual clock, and the tick's status.
  std::optional<Json> tick() {
    // Waiting for the status shows that the manager has handled this second. Two advances in a row
    // could be seen by it as a single step of two seconds.
    timer_.advance(1s);
    return next_status();
  }

  std::optional<std::string> ended(std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // No value means that the manager was still running when `wait` was over, which some tests
        // expect.
        if (ended_) return ended_;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // The script adds one line at each start, so the size is also the number of helpers started.
  // Before the first start there is no file and the list is empty.
  std::vector<pid_t> helper_pids() {
    std::vector<pid_t> pids;
    std::ifstream file(directory_.path() / "pids");
    for (pid_t pid; file >> pid;) pids.push_back(pid);
    return pids;
  }
  static bool gone(pid_t pid, std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
      // still exists, so this also shows that it was reaped.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // A valid announcement of `member` under `key` (the room's by default).
  Json found(std::string_view member, std::string_view endpoint = "ENDPOINT-0001", std::string version = "1",
             std::optional<Bytes> key = std::nullopt) const {
    const Bytes auth =
        key ? *key : Bytes(invitation_.invite.room_auth_key.begin(), invitation_.invite.room_auth_key.end());
    // The signed text says version 1 whatever `version` is, so an announcement with version "2"
    // differs from a good one in the field v alone.
    Json txt = {{"v", version},
                {"r", invitation_.invite.discovery_tag},
                {"p", member},
                {"m", hmac_sha256_text(
                          auth, "nearby|1|" + invitation_.invite.discovery_tag + "|" + std::string(member))}};
    return Json{{"event", "found"}, {"endpointId", endpoint}, {"txt", txt}};
  }

  // Starts the manager, reads its "start", makes the helper ready and reads the first "discovery".
  void ready_manager() {
    start_manager();
    Json start = next_command();
    ASSERT_EQ(start["command"], "start") << start.dump();
    // Reading this first status keeps later ticks in step: each then finds its own status and not
    // this one.
    ASSERT_TRUE(next_status());  // the first tick is due at once
    emit({{"event", "ready"}, {"protocol", 1}, {"peerToPeerEnabled", true}});
    Json discovery = next_command();
    ASSERT_EQ(discovery["command"], "discovery") << discovery.dump();
  }

  // Runs a manager of its own to its end: the helper answers `before`, then `line`. Answers the text it ended
  // with; the commands it wrote are drained, so the next run starts clean.
  std::optional<std::string> ending_of_line(const std::vector<Json>& before, const std::string& line) {
    // This context has no work guard, so run() returns once the manager has ended, and the join
    // below waits for exactly that.
    asio::io_context context;
    std::optional<std::string> text;
    asio::co_spawn(context, nearby_manager(room_id_, records_, RouteEventSender(events_), environment_),
                   [&](std::exception_ptr, std::string t) { text = std::move(t); });
    std::thread runner([&] { context.run(); });
    EXPECT_EQ(next_command()["command"], "start");
    for (const Json& event : before) emit(event);
    const std::string whole = line + "\n";
    // A line of about 2 MiB is far larger than a FIFO holds; the write proceeds as the helper
    // reads, and the loop goes on after a partial write.
    for (std::size_t written = 0; written < whole.size();) {
      const ssize_t n = ::write(events_fd_, whole.data() + written, whole.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    runner.join();
    // All cases share one commands FIFO. Reading until 100 ms pass in silence keeps a late command
    // out of the next case, which expects "start" first.
    while (!next_command(100ms).is_null()) {
    }
    return text;
  }

  // Lines are handled in order: once the close answering this unsolicited connection arrives, every line
  // emitted before it has been handled.
  void sync_lines() {
    const std::string id = "sync-" + random_token(6);
    emit({{"event", "connection-ready"}, {"connectionId", id}, {"outbound", true}});
    for (;;) {
      Json command = next_command();
      ASSERT_TRUE(command.is_object()) << "no close for the sync connection";
      if (command["command"] == "close" && command["connectionId"] == id) return;
      // A dial caused by an earlier line ends up here, so a test that expects none checks that
      // this list is empty.
      unexpected_.push_back(command);
    }
  }

  // Declared first because the record store and the FIFOs live in it: it is created before them
  // and removed last.
  fakes::TemporaryDirectory directory_;
  SharedRecords records_;
  std::string code_;
  std::string room_id_;
  RoomInvitation invitation_;
  std::shared_ptr<RouteEventQueue> events_;
  std::shared_ptr<LinkLog> log_;
  test::ManualNearbyTimer timer_;
  std::atomic<bool> permitted_{true};
  NearbyEnvironment environment_;
  std::filesystem::path helper_;
  int commands_fd_ = -1;
  int events_fd_ = -1;
  // Bytes read from the FIFO but not yet returned as lines; it may end with part of a line.
  std::string pending_;
  std::vector<Json> unexpected_;
  std::mutex mutex_;
  std::optional<std::string> ended_;
  asio::io_context context_;
  // Keeps run() from returning while the manager is merely waiting; stop_runner resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
  asio::cancellation_signal cancel_;
  std::atomic<bool> finished_{false};
  std::thread runner_;
};

TEST_F(NearbyManagerTest, StartAdvertisesTheRoomUnderItsAuthenticatedTxt) {
  start_manager();
  Json start = next_command();
  ASSERT_TRUE(start.is_object()) << start.dump();
  EXPECT_EQ(start["command"], "start");
  const std::string name = start["name"];
  // Three characters of prefix and sixteen that follow it.
  EXPECT_EQ(name.size(), 19u);
  EXPECT_EQ(name.substr(0, 3), "tk-");
  const Json& txt = start["txt"];
  EXPECT_EQ(txt["v"], "1");
  EXPECT_EQ(txt["r"], invitation_.invite.discovery_tag);
  EXPECT_EQ(txt["p"], kOwnId);
  EXPECT_EQ(txt["m"],
            hmac_sha256_text(invitation_.invite.room_auth_key,
                             "nearby|1|" + invitation_.invite.discovery_tag + "|" + std::string(kOwnId)));
  auto status = next_status();
  ASSERT_TRUE(status);
  // No ready event was sent, so nativeReady is false although discovery is already open. The
  // manual clock has not moved since the start, which makes the end of the 60 s window exact.
  EXPECT_TRUE(json_equal(*status, Json{{"status", "connecting"},
                                       {"nativeReady", false},
                                       {"discoveryOpen", true},
                                       {"discoveryUntil", timer_.clock().wall_ms() + 60'000},
                                       {"authenticatedAnnouncementsReceived", 0},
                                       {"pendingConnections", 0},
                                       {"networkEpoch", 3}}))
      << status->dump();
}

TEST_F(NearbyManagerTest, ReadyWithAnotherProtocolEndsTheManager) {
  start_manager();
  ASSERT_EQ(next_command()["command"], "start");
  emit({{"event", "ready"}, {"protocol", 2}, {"peerToPeerEnabled", true}});
  EXPECT_EQ(ended(), std::string(kNearbyProtocolMismatch));
  ASSERT_EQ(helper_pids().size(), 1u);
  // Ending the manager must also end its helper process, not only the coroutine.
  EXPECT_TRUE(gone(helper_pids()[0]));
}

TEST_F(NearbyManagerTest, HelperEventsThatEndTheManager) {
  struct Case {
    const char* name;
    std::string line;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"error event", R"({"event":"error","code":"INVALID_START"})", kNearbyOperationFailed},
      {"failed status", R"({"event":"status","component":"browser","state":"failed","code":"EPERM"})",
       kNearbyPermissionFailed},
      {"not JSON", "{oops", kNearbyOutputInvalid},
      {"ready without peer to peer", R"({"event":"ready","protocol":1,"peerToPeerEnabled":false})",
       kNearbyProtocolMismatch},
  };
  // None of these lines needs a helper that is ready, so no event goes before them. Each case runs
  // a manager and a helper of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ending_of_line({}, c.line), std::string(c.text));
  }
}

TEST_F(NearbyManagerTest, LinesThatEndAReadyManager) {
  struct Case {
    const char* name;
    std::string line;
    std::string_view text;
  };
  const std::string id = "INBOUND-00001";
  // 88,004 is a multiple of four, so that text fails for its size and not for its form. A full 64
  // KiB chunk takes 87,384 characters in base64 and stays below the limit.
  const std::vector<Case> cases = {
      {"data over 88,000 characters",
       compact(Json{{"event", "data"}, {"connectionId", id}, {"data", std::string(88'004, 'A')}}),
       kNearbyDataTooLarge},
      {"data not text", compact(Json{{"event", "data"}, {"connectionId", id}, {"data", 5}}),
       kNearbyDataTooLarge},
      {"data without a connection id", compact(Json{{"event", "data"}, {"data", "AQID"}}),
       kNearbyConnectionIdInvalid},
      {"a ready connection with a short id",
       compact(Json{{"event", "connection-ready"}, {"connectionId", "short"}, {"outbound", false}}),
       kNearbyConnectionIdInvalid},
      {"a line over 2 MiB", std::string(kNearbyMaxLine + 1, 'x'), kNearbyOutputTooLarge},
  };
  // The connection is opened first, so the data cases name an id the manager knows; data for an
  // unknown id is ignored instead of ending it.
  const std::vector<Json> before = {
      {{"event", "ready"}, {"protocol", 1}, {"peerToPeerEnabled", true}},
      {{"event", "connection-ready"}, {"connectionId", id}, {"outbound", false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ending_of_line(before, c.line), std::string(c.text));
  }
}

TEST_F(NearbyManagerTest, AHelperThatCannotBeStartedEndsTheManager) {
  const std::filesystem::path plain = directory_.path() / "not-a-program";
  std::ofstream(plain) << "#!/bin/sh\n";
  // Readable and writable but not executable, so the file is found and fails only when it is to be
  // run.
  std::filesystem::permissions(plain,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* what;
    std::filesystem::path helper;
    int descriptors_left;  // how many more descriptors the process may open; -1: no limit
    std::string_view text;
  };
  // The second case uses the working script, so what fails there is opening the pipes and not the
  // program.
  const std::vector<Case> cases = {
      {"not executable", plain, -1, kNearbyStartFailed},
      {"no descriptor for its pipes", helper_, 0, kNearbyHelperUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    environment_.helper = c.helper;
    asio::io_context context;
    std::optional<std::string> text;
    asio::co_spawn(context, nearby_manager(room_id_, records_, RouteEventSender(events_), environment_),
                   [&](std::exception_ptr, std::string t) { text = std::move(t); });
    {
      // The limit holds for the whole process, so it covers the run alone and is lifted before the
      // next case opens files again.
      std::optional<testing_routes::DescriptorLimit> limit;
      if (c.descriptors_left >= 0) limit.emplace(c.descriptors_left);
      context.run_for(5s);
    }
    EXPECT_EQ(text, std::string(c.text));
  }
}

asio::awaitable<void> writing_link(NearbyLinkStart start) {
  // More than the stream, the queue and a pipe would need for one chunk, so the manager has a full
  // chunk to pass on.
  const Bytes bytes(200'000, 0x5a);
  (void)co_await start.stream.write_all(bytes);
  Bytes buffer(1024);
  while (co_await start.stream.read_some(buffer) != 0) {
  }
}

TEST_F(NearbyManagerTest, AHelperThatStopsReadingIsEndedAfterFiveSeconds) {
  // The helper holds its input open and never reads it: a 64 KiB chunk's line fills the pipe.
  const std::filesystem::path stalled = directory_.path() / "stalled-helper";
  {
    std::ofstream script(stalled);
    script << "#!/bin/sh\n"
           << "echo $$ >> '" << (directory_.path() / "pids").string() << "'\n"
           << "exec cat '" << (directory_.path() / "events").string() << "'\n";
  }
  std::filesystem::permissions(stalled, std::filesystem::perms::owner_all);
  environment_.helper = stalled;
  environment_.run_link = [](NearbyLinkStart start) { return writing_link(std::move(start)); };
  start_manager();
  // Sent without waiting for "start", which this script never passes on. The test holds the FIFO
  // open, so both lines stay in it until the helper reads them.
  emit({{"event", "ready"}, {"protocol", 1}, {"peerToPeerEnabled", true}});
  emit({{"event", "connection-ready"}, {"connectionId", "INBOUND-00001"}, {"outbound", false}});
  std::optional<std::string> text;
  // The write stalls because 64 KiB become over 87,000 characters, more than the 64 KiB a Linux
  // pipe holds by default. The real sleep lets the manager reach the stalled write, and up to 20
  // manual seconds leave room for its limit to pass.
  for (int second = 0; second < 20 && !text; ++second) {
    std::this_thread::sleep_for(50ms);
    timer_.advance(1s);
    text = ended(50ms);
  }
  EXPECT_EQ(text, std::string(kNearbyHelperExited));
  ASSERT_EQ(helper_pids().size(), 1u);
  EXPECT_TRUE(gone(helper_pids()[0]));
}

TEST_F(NearbyManagerTest, NoReadyWithinThirtySecondsKillsTheHelperAndANewOneStartsFiveSecondsLater) {
  start_task();
  ASSERT_EQ(next_command()["command"], "start");
  ASSERT_TRUE(next_status());
  for (int second = 1; second <= 30; ++second) ASSERT_TRUE(tick());
  ASSERT_EQ(helper_pids().size(), 1u);
  // The limit is passed only by more than 30 s, so the tick at exactly 30 leaves the helper alive.
  EXPECT_FALSE(gone(helper_pids()[0], 50ms));  // exactly 30 s: still waiting
  ASSERT_TRUE(tick());                         // 31 s: more than 30
  EXPECT_TRUE(gone(helper_pids()[0]));
  // The wait is measured from the clock as it stands when it begins, so moving the clock too early
  // would shift the new start.
  std::this_thread::sleep_for(50ms);  // the task has begun its 5 s wait
  // No manager is running, so no status would answer a tick; the clock is moved directly. The
  // fourth second brings nothing and the fifth the new "start".
  for (int second = 1; second <= 4; ++second) timer_.advance(1s);
  EXPECT_TRUE(next_command(200ms).is_null());
  timer_.advance(1s);
  EXPECT_EQ(next_command()["command"], "start");
  ASSERT_TRUE(next_status());
  EXPECT_EQ(helper_pids().size(), 2u);
}

TEST_F(NearbyManagerTest, NoReadyWithinThirtySecondsEndsTheManagerWithItsText) {
  start_manager();
  ASSERT_EQ(next_command()["command"], "start");
  ASSERT_TRUE(next_status());
  for (int second = 1; second <= 30; ++second) ASSERT_TRUE(tick());
  EXPECT_FALSE(ended(50ms));
  timer_.advance(1s);
  EXPECT_EQ(ended(), std::string(kNearbyNotReady));
}

TEST_F(NearbyManagerTest, WhileLocalTransportIsNotPermittedNoHelperRuns) {
  permitted_ = false;
  start_task();
  // The helper is not started and refused; it is not started at all, so neither a command nor a
  // pid may appear.
  for (int second = 0; second < 3; ++second) timer_.advance(1s);
  EXPECT_TRUE(next_command(200ms).is_null());
  EXPECT_TRUE(helper_pids().empty());
  permitted_ = true;
  // The task looks at the permit again within a second, without being told of the change.
  timer_.advance(1s);
  EXPECT_EQ(next_command()["command"], "start");
}

TEST(NearbyTask, WithoutTheHelperEndsAtOnceAndPostsNothing) {
  asio::io_context context;
  auto events = make_route_event_queue();
  test::ManualNearbyTimer timer;
  NearbyEnvironment environment;
  environment.local_transport_permitted = [] { return true; };
  environment.timer = &timer;
  environment.helper = "/nonexistent/TovraNearby";
  bool done = false;
  // The records are null and the other hooks are unset, so the task has to end before it needs
  // them. The clock never moves, so it must not wait either.
  asio::co_spawn(context, run_nearby("room", nullptr, RouteEventSender(events), environment),
                 [&](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   done = true;
                 });
  context.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(events->size(), 0u);
}

TEST_F(NearbyManagerTest, AnnouncementsThatFailTheirChecksAreNotCounted) {
  ready_manager();
  emit(found(kPeerId, "ENDPOINT-0001", "1", random_bytes(32)));  // another room's key
  emit(found(kPeerId, "ENDPOINT-0001", "2"));
  // Correctly signed, yet it is the device's own announcement and must not lead to a connection to
  // itself.
  emit(found(kOwnId));
  emit(found("short"));
  // After this the four lines have been handled, so an empty unexpected_ means no dial and not
  // merely one that is late.
  sync_lines();
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front().dump();
  auto status = tick();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["authenticatedAnnouncementsReceived"], 0);
  EXPECT_EQ((*status)["status"], "discovering");

  // The same announcement with nothing changed is accepted, which shows that the four above failed
  // for their one difference.
  emit(found(kPeerId));
  Json connect = next_named("connect");
  ASSERT_EQ(connect["command"], "connect") << connect.dump();
  EXPECT_EQ(connect["endpointId"], "ENDPOINT-0001");
  EXPECT_EQ(connect["connectionId"].get<std::string>().size(), 24u);
  status = tick();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["authenticatedAnnouncementsReceived"], 1);
  EXPECT_EQ((*status)["pendingConnections"], 1);
}

TEST_F(NearbyManagerTest, FourAttemptsPerWindowWithBackOffAndANewWindowAllowsFourMore) {
  ready_manager();
  // Attempts at 0, 3, 6 and 12 s after the one before; each dial fails at once.
  for (int wait : {0, 3, 6, 12}) {
    SCOPED_TRACE(wait);
    // For a wait of 3 this makes two ticks, the early sighting comes at 2 s, and one more tick
    // reaches 3 s, where the dial is due.
    for (int second = 0; second + 1 < wait; ++second) ASSERT_TRUE(tick());
    if (wait > 0) {
      emit(found(kPeerId));  // one second early: no dial yet
      sync_lines();
      EXPECT_TRUE(unexpected_.empty());
      ASSERT_TRUE(tick());
    }
    emit(found(kPeerId));
    Json connect = next_named("connect");
    ASSERT_EQ(connect["command"], "connect") << connect.dump();
    // Closing the dial at once takes it off the pending list, so the spacing alone holds back the
    // next one.
    emit({{"event", "connection-closed"},
          {"connectionId", connect["connectionId"]},
          {"code", "ECONNREFUSED"}});
  }
  // The attempts took 0 + 3 + 6 + 12 = 21 s; 30 more make 51. That is past the 12 s spacing but
  // within the 60 s window, so the fifth sighting is refused for the number of attempts.
  for (int second = 0; second < 30; ++second) ASSERT_TRUE(tick());
  emit(found(kPeerId));  // the fifth sighting
  sync_lines();
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front().dump();

  {
    auto guard = records_->lock(kRecordsBusy);
    ASSERT_TRUE(guard);
    (*guard)->rooms.find(room_id_)->second.meta.extra["discoveryRevision"] = 1;
  }
  ASSERT_TRUE(tick());
  Json discovery = next_command();
  ASSERT_EQ(discovery["command"], "discovery") << discovery.dump();
  EXPECT_EQ(discovery["enabled"], true);
  EXPECT_EQ(discovery["windowId"].get<std::string>().size(), 24u);
  // The new window starts its count afresh, so the same member is dialled again.
  emit(found(kPeerId));
  EXPECT_EQ(next_named("connect")["command"], "connect");
}

TEST_F(NearbyManagerTest, MemberAlreadyReachedNearbyIsNotDialled) {
  {
    auto guard = records_->lock(kRecordsBusy);
    ASSERT_TRUE(guard);
    (*guard)->rooms.find(room_id_)->second.meta.extra["routes"] = Json{{std::string(kPeerId), "offline"}};
  }
  // The route was put into the records before the start, so the manager sees the member as reached
  // from its first tick.
  ready_manager();
  emit(found(kPeerId));
  sync_lines();
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front().dump();
  auto status = tick();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["authenticatedAnnouncementsReceived"], 1);  // counted, then skipped
}

TEST_F(NearbyManagerTest, PendingDialWithoutAnswerIsClosedAfterThirtySecondsAndCanBeDialledAgain) {
  ready_manager();
  emit(found(kPeerId));
  Json connect = next_named("connect");
  ASSERT_EQ(connect["command"], "connect");
  // Another endpoint of the same member: the pending dial counts for the member, not for the
  // endpoint.
  emit(found(kPeerId, "ENDPOINT-0002"));  // still pending: no second dial
  sync_lines();
  EXPECT_TRUE(unexpected_.empty());
  // 29 ticks pass without a close and the next makes 30 s. Unlike the wait for ready, this one
  // ends at exactly 30.
  for (int second = 1; second < 30; ++second) ASSERT_TRUE(tick());
  ASSERT_TRUE(tick());  // 30 s
  Json close = next_named("close");
  ASSERT_EQ(close["command"], "close") << close.dump();
  EXPECT_EQ(close["connectionId"], connect["connectionId"]);
  auto status = tick();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["pendingConnections"], 0);
  emit(found(kPeerId));
  Json again = next_named("connect");
  ASSERT_EQ(again["command"], "connect");
  EXPECT_NE(again["connectionId"], connect["connectionId"]);
  // A late answer for the abandoned dial is an outbound connection nobody asked for.
  emit({{"event", "connection-ready"}, {"connectionId", connect["connectionId"]}, {"outbound", true}});
  close = next_named("close");
  EXPECT_EQ(close["connectionId"], connect["connectionId"]);
}

TEST_F(NearbyManagerTest, ConnectionsInAndOutCarryBytesThroughTheHelper) {
  ready_manager();
  // Unsolicited outbound: closed. Inbound: a link session with no member.
  emit({{"event", "connection-ready"}, {"connectionId", "OUTBOUND-0001"}, {"outbound", true}});
  Json close = next_named("close");
  EXPECT_EQ(close["connectionId"], "OUTBOUND-0001");
  emit({{"event", "connection-ready"}, {"connectionId", "INBOUND-00001"}, {"outbound", false}});
  // The pump's "__write" reaches the helper as "send", with the bytes in base64 and a request id
  // that the "sent" below must repeat.
  Json send = next_named("send");
  ASSERT_EQ(send["command"], "send") << send.dump();
  EXPECT_EQ(send["connectionId"], "INBOUND-00001");
  EXPECT_EQ(send["data"], encode_base64(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'f', 'r', 'o', 'm', ' ', 't', 'h',
                                              'e', ' ', 'l', 'i', 'n', 'k'}));
  emit({{"event", "sent"}, {"connectionId", "INBOUND-00001"}, {"requestId", send["requestId"]}});
  emit({{"event", "data"}, {"connectionId", "INBOUND-00001"}, {"data", encode_base64(Bytes{1, 2, 3})}});
  // "!!" is not base64 and would end the manager for a known connection, so the id has to be
  // looked up before the data is decoded.
  emit({{"event", "data"}, {"connectionId", "UNKNOWN-00001"}, {"data", "!!"}});  // unknown: ignored
  sync_lines();
  // sync_lines shows only that the data line was handled. The bytes still pass through the pump
  // and the stream to the session, so up to a second is allowed for them.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      if (log_->received.size() >= 3) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ASSERT_EQ(log_->members.size(), 1u);
    EXPECT_FALSE(log_->members[0]);
    EXPECT_EQ(log_->received, (Bytes{1, 2, 3}));
  }
  // The helper closes it: the pump ends and still says "close".
  emit({{"event", "connection-closed"}, {"connectionId", "INBOUND-00001"}});
  close = next_named("close");
  EXPECT_EQ(close["connectionId"], "INBOUND-00001");
  EXPECT_FALSE(ended(50ms));
}

TEST_F(NearbyManagerTest, BadBase64InDataEndsTheManager) {
  ready_manager();
  emit({{"event", "connection-ready"}, {"connectionId", "INBOUND-00001"}, {"outbound", false}});
  // The correct form of these two bytes is "AQI="; without its padding the text is refused, not
  // repaired.
  emit({{"event", "data"}, {"connectionId", "INBOUND-00001"}, {"data", "AQI"}});
  EXPECT_EQ(ended(), std::string(kNearbyDataEncodingInvalid));
}

TEST_F(NearbyManagerTest, RaisedRevisionOpensANewWindowAtTheNextTick) {
  ready_manager();
  {
    auto guard = records_->lock(kRecordsBusy);
    ASSERT_TRUE(guard);
    (*guard)->rooms.find(room_id_)->second.meta.extra["discoveryRevision"] = 5;
  }
  ASSERT_TRUE(tick());
  Json discovery = next_command();
  ASSERT_EQ(discovery["command"], "discovery");
  // The raised value stays in the records, so the manager must remember what it has seen or it
  // would open a window at each tick.
  ASSERT_TRUE(tick());
  EXPECT_TRUE(next_command(100ms).is_null());  // the same revision asks nothing more
}

TEST_F(NearbyManagerTest, WithoutConnectionsANewWindowEvery120Seconds) {
  ready_manager();
  for (int second = 1; second <= 120; ++second) ASSERT_TRUE(tick());
  // At exactly 120 s nothing is asked yet; the window is renewed at the next tick.
  EXPECT_TRUE(next_command(100ms).is_null());
  ASSERT_TRUE(tick());
  EXPECT_EQ(next_command()["command"], "discovery");
}

TEST_F(NearbyManagerTest, LosingThePermitEndsTheManagerWithTheRefusal) {
  ready_manager();
  permitted_ = false;
  // The tick that finds the permit gone still posts its status, and then the manager ends with the
  // refusal's own text.
  ASSERT_TRUE(tick());
  EXPECT_EQ(ended(), std::string("本地传输未允许"));
}

}  // namespace
}  // namespace morvel
