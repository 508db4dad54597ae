// The bridged relay connection against fake helper sockets: the hand-over of one text, one attempt's
// failures, and the staggered race of the attempts.
#include "routes/relay_bridged.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>

#include "control/tests/control_fixtures.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "network/relay_socket.h"
#include "routes/relay_connect.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns the same text on each call, since nothing in it is random: the secret is 32 bytes of
// value 7. The fixture relies on this, because the invitation and the room's stored code come from
// separate calls and must describe the same room.
std::string room_code() {
  Json code = Json::object();
  code["v"] = 3;
  code["mode"] = "internet";
  code["retention"] = "room";
  code["expiresAt"] = 0;
  code["relayUrl"] = "wss://relay.test";
  code["secret"] = encode_base64url(Bytes(32, 7));
  return "HM3-" + encode_base64url(as_bytes(compact(code)));
}

// Goes through the real decoder, so the fields later tests read (discovery tag, expiry) are
// derived from the code and not typed in by hand. The fixed member id comes back in the welcome as
// "peerId".
RoomInvitation test_invitation() {
  RoomInvite invite = decode_room_code(room_code(), std::nullopt).value();
  return RoomInvitation(std::move(invite), "own-member-0000000001");
}

// Copies the member id and the expiry from the invitation, so the answer agrees with what the
// joining side holds. The "wrong welcome" row further down leaves these fields out and carries v
// 2, and is refused.
std::string welcome_for(const RoomInvitation& invitation) {
  Json welcome = Json::object();
  welcome["type"] = "welcome";
  welcome["v"] = 1;
  welcome["peerId"] = invitation.own_member_id;
  welcome["expiresAt"] = invitation.invite.expires_at;
  welcome["peers"] = Json::array();
  return compact(welcome);
}

// Waits on the calling coroutine's own executor, so the thread stays free meanwhile. The fixture
// runs everything on one thread; a blocking sleep here would also hold up the timeouts and rival
// attempts under test.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// What one fake entry host does with a socket opened to it.
struct HostScript {
  // Applied before open_error is looked at, so a script with both set fails late: 150 ms of delay
  // plus an error gives an open that is busy for 150 ms and then fails.
  std::chrono::milliseconds open_delay{0};
  std::optional<std::string> open_error;
  std::optional<std::chrono::milliseconds> welcome_after;  // none: the join is never answered
  // The two layers differ: an empty optional means no such entry, while an optional holding a
  // failed Result delivers that failure as the entry. When several fields are set, end_after_join
  // wins over this one, and this one over welcome_after.
  std::optional<Result<std::string>> first;                // the first entry instead of the welcome
  bool end_after_join = false;                             // the socket's incoming ends instead
};

// Lets a table row change a field or two inside one expression. What is left untouched keeps the
// default behaviour: open at once, confirm the join's send, then never answer it.
template <class Change>
HostScript scripted(Change change) {
  HostScript script;
  change(script);
  return script;
}

// The helper's sockets as a hook: each host follows its script; the log keeps the opens and closes.
class FakeBridge {
 public:
  explicit FakeBridge(std::string welcome) : welcome_(std::move(welcome)) {}

  // The hook captures this object by pointer, so the object has to outlive every hook handed out
  // and every open running through one.
  std::shared_ptr<const NativeSocketHook> hook() {
    return std::make_shared<const NativeSocketHook>(
        [this](std::string url) -> asio::awaitable<Result<NativeSocket>> { return open(std::move(url)); });
  }
  // Returns a copy made under the lock, because the test thread reads while the run time's thread
  // may still be appending.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Counts sockets whose sending end has been dropped, as seen by respond(). The count rises on
  // the other thread a little after the drop, so a test has to poll for it.
  int closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Not covered by the mutex: tests fill it before they start the attempts that read it. A host
  // without an entry gets a default one from operator[], which means its join stays unanswered.
  std::map<std::string, HostScript> scripts;
  std::function<void()> on_open;  // called at every open (on the run time's thread)

 private:
  asio::awaitable<Result<NativeSocket>> open(std::string url) {
    const std::string host = url.substr(0, url.find(kRelayRoomPath));
    {
      std::lock_guard lock(mutex_);
      // Logged ahead of the delay and the error, so refused and hanging opens count too and the
      // time is that of the start, not of the outcome.
      opened_.emplace_back(host,
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_));
    }
    // Called after the lock's block has ended, so the callback may itself use opened() or closed()
    // without locking the mutex twice.
    if (on_open) on_open();
    // A copy, because the coroutine suspends below and a table test later puts another script
    // under the same host.
    const HostScript script = scripts[host];
    if (script.open_delay.count() > 0) co_await sleep_for(script.open_delay);
    if (script.open_error) co_return err_text(*script.open_error);
    // One queue for each direction. The caller gets the sender of the outgoing one and the
    // receiver of the incoming one; respond() plays the helper with the opposite ends.
    auto [outgoing_sender, outgoing_receiver] = make_bounded_queue<NativeSocketSend>(kNativeSocketQueue);
    auto [incoming_sender, incoming_receiver] = make_bounded_queue<Result<std::string>>(kNativeSocketQueue);
    // Runs on its own because it must go on after open() has returned the socket. For the same
    // reason respond() takes its arguments by value: references to these locals would dangle.
    asio::co_spawn(co_await asio::this_coro::executor,
                   respond(script, std::move(outgoing_receiver), std::move(incoming_sender)), asio::detached);
    co_return NativeSocket{std::move(outgoing_sender), std::move(incoming_receiver)};
  }

  asio::awaitable<void> respond(HostScript script, QueueReceiver<NativeSocketSend> outgoing,
                                QueueSender<Result<std::string>> incoming) {
    // Empty when the socket is dropped before a join is sent. The script is then skipped, but the
    // close is still counted.
    std::optional<NativeSocketSend> join = co_await outgoing.pop();
    if (join) {
      // Confirms the hand-over first, since the sender waits for this reply before its send counts
      // as done. Without it each script would end in a send timeout instead of the outcome it
      // describes.
      join->sent.send(Result<void>());
      if (script.end_after_join) {
        // Assigning an empty sender drops the sending end, so the reader sees the queue end rather
        // than an error entry. The two give different texts: kRelayClosed here, the entry's own
        // text there.
        incoming = QueueSender<Result<std::string>>();
      } else if (script.first) {
        Result<std::string> first = *script.first;
        (void)co_await incoming.push(std::move(first));
      } else if (script.welcome_after) {
        co_await sleep_for(*script.welcome_after);
        Result<std::string> welcome = welcome_;
        (void)co_await incoming.push(std::move(welcome));
      }
      // Discards further sends until the other side drops its sender, which is how a close is
      // noticed. Leaving earlier would destroy the incoming sender and end a socket that is meant
      // to stay open.
      while (co_await outgoing.pop()) {
      }
    }
    // Taken after the last suspension point. Holding a std::mutex across a co_await could block
    // the single thread that has to resume the coroutine.
    std::lock_guard lock(mutex_);
    ++closed_;
  }

  std::string welcome_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> opened_;
  int closed_ = 0;
  const Clock::time_point start_ = Clock::now();
};

// Runs the code under test on one background thread while the test body waits on futures. The
// environment holds pointers to the fixture's own members, so a task must end before the fixture
// goes. Neither the current room nor an active window is set, so the room counts as a background
// one until a test changes both.
class BridgedTest : public ::testing::Test {
 public:
  // The work guard keeps run() from returning while nothing is queued, as happens between two
  // tasks of a test.
  BridgedTest() : work_(asio::make_work_guard(io_)) {
    // Gives ports 4101 to 4104. Nothing listens there: these are just keys, as the hook answers in
    // place of a network.
    for (int i = 0; i < 4; ++i) builtin_.push_back("wss://127.0.0.1:" + std::to_string(4101 + i));
    recovery_ = std::make_unique<ServiceRecovery>(builtin_, system_clock());
    // Makes the policy one under which attempts may start. A policy state that never had a
    // document applied ends the race with kSoftwareUnusable.
    EXPECT_TRUE(apply_control_document(policy_.state, policy_.signer.text(fakes::control_payload()), true));
    environment_.policy = &policy_.state;
    environment_.recovery = recovery_.get();
    environment_.permits = &permits_;
    environment_.window_active = [this] { return window_active_.load(); };
    records_ = share_local_records(LocalRecords(
        open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32)));
    room_id_ = invitation_.invite.discovery_tag;
    Meta meta;
    meta.code = room_code();
    meta.peer = invitation_.own_member_id;
    meta.name = "room";
    {
      auto guard = records_->lock(kRecordsBusy);
      (*guard)->rooms.insert_or_assign(room_id_, RoomEntry(std::move(meta)));
    }
    // Started last, so the thread cannot meet a half-built environment or an unset room.
    runner_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even with coroutines still suspended, such as a respond() that waits
  // for more sends. The join comes before the members are destroyed, so no handler runs while they
  // go.
  ~BridgedTest() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // A fresh strand per task keeps its steps in sequence. The caller blocks until the end, so
    // this must be called from the test's thread; on the run time's own thread it would wait for
    // itself.
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not end in time";
      std::abort();  // a running task would outlive what it refers to
    }
    return future.get();
  }

  // The race over `hosts`; the text "joined <host>" or the failure.
  std::string race(std::vector<std::string> hosts) {
    // The lambda takes its data as parameters, which are copied into the coroutine's frame. Just
    // the text is returned, so a winner's socket is let go by the time race() returns.
    return run([](BridgedTest* self, std::vector<std::string> list) -> asio::awaitable<std::string> {
      Result<BridgedJoined> joined = co_await join_relay_bridged(
          self->bridge_.hook(), self->records_, self->room_id_, list, self->invitation_, self->environment_);
      if (!joined) co_return joined.error();
      co_return "joined " + joined->host;
    }(this, std::move(hosts)));
  }

  // Looks the host up by its host and port, the key the recovery state uses. Zero stands for no
  // entry as well as for a count of zero.
  std::uint32_t failures(const std::string& host) {
    ServiceRecovery::Locked locked = recovery_->lock_recovery_state();
    const auto found = locked.state.hosts.find(endpoint_host_port(host));
    return found == locked.state.hosts.end() ? 0 : found->second.failures;
  }

  // Declared first, hence destroyed last, after the guard and whatever else still refers to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  fakes::PolicyFixture policy_;
  std::vector<std::string> builtin_;
  std::unique_ptr<ServiceRecovery> recovery_;
  RelayEnvironment environment_;
  // Must stay above bridge_, whose initializer reads it; members are initialized in the order of
  // declaration.
  RoomInvitation invitation_ = test_invitation();
  FakeBridge bridge_{welcome_for(invitation_)};
  fakes::TemporaryDirectory directory_;
  SharedRecords records_;
  std::string room_id_;
  RelayConnectPermits permits_;
  // Atomic because the test thread sets it while an attempt polls it on the run time's thread.
  std::atomic<bool> window_active_{false};
};

// ---- send_bridged_relay_frame ----

TEST_F(BridgedTest, SendHandsOverThenWaitsForTheReply) {
  environment_.timing.bridged_hand_over_limit = 1s;
  environment_.timing.bridged_reply_limit = 1s;
  struct Case {
    const char* name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"confirmed", "ok"},
      {"helper's own text", "socket write failed"},
      {"queue full", std::string(kNetworkSendTimeout)},
      {"no confirmation", std::string(kNetworkSendTimeout)},
      {"slot dropped", std::string(kNetworkSendCancelled)},
      {"socket task ended", std::string(kNativeSocketClosed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name also selects the behaviour in the comparisons below. A renamed row would quietly
    // turn into the plain "no confirmation" path.
    const std::string name = c.name;
    auto [sender, receiver] = make_bounded_queue<NativeSocketSend>(name == "queue full" ? 1 : 4);
    // Push, pop, push leaves exactly one filler in a queue of one. The frame then finds no room,
    // and the send gives up when the 1 s hand-over limit has passed.
    if (name == "queue full") {
      auto [unused_sender, unused_receiver] = make_one_shot<Result<void>>();
      ASSERT_EQ(sender.try_push(NativeSocketSend{"filler", std::move(unused_sender)}), Offer::accepted);
      (void)receiver.try_pop();
      auto [second, second_receiver] = make_one_shot<Result<void>>();
      ASSERT_EQ(sender.try_push(NativeSocketSend{"filler", std::move(second)}), Offer::accepted);
    }
    // Drops the receiving end, as a finished socket task would, so the send fails at once with
    // kNativeSocketClosed and not by timeout.
    if (name == "socket task ended") receiver = QueueReceiver<NativeSocketSend>();
    NativeSocket socket{std::move(sender), QueueReceiver<Result<std::string>>()};
    auto outcome =
        asio::co_spawn(asio::make_strand(io_), send_bridged_relay_frame(socket, "frame", environment_.timing),
                       asio::use_future);
    // Keeps the item and its reply slot alive. That separates two rows: in "no confirmation" the
    // slot stays open until the 1 s reply limit runs out, while in "slot dropped" clear() destroys
    // it and the send ends as cancelled.
    std::vector<NativeSocketSend> taken;
    // In the two excluded rows the frame never reaches the receiver, so polling would just use up
    // the 10 s.
    if (name != "socket task ended" && name != "queue full") {
      const auto deadline = Clock::now() + 10s;
      while (taken.empty() && Clock::now() < deadline) {
        if (auto item = receiver.try_pop())
          taken.push_back(std::move(*item));
        else
          std::this_thread::sleep_for(2ms);
      }
      ASSERT_EQ(taken.size(), 1u);
      EXPECT_EQ(taken[0].text, "frame");
      if (name == "confirmed") taken[0].sent.send(Result<void>());
      if (name == "helper's own text") taken[0].sent.send(err_text("socket write failed"));
      if (name == "slot dropped") taken.clear();
    }
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    Result<void> sent = outcome.get();
    EXPECT_EQ(sent ? std::string("ok") : sent.error(), c.expected);
    if (name == "queue full") {
      // Nothing beyond the filler was handed over.
      ASSERT_TRUE(receiver.try_pop().has_value());
      // The one item left is the filler, so a frame that timed out was not queued late.
      EXPECT_FALSE(receiver.try_pop().has_value());
    }
  }
}

// ---- one attempt ----

TEST_F(BridgedTest, AttemptFailuresHaveTheirTexts) {
  // Both limits are 1 s, so the 4 s open runs into the connect limit, and an unanswered join into
  // the welcome limit.
  environment_.timing.connect_limit = 1s;
  environment_.timing.welcome_limit = 1s;
  struct Case {
    const char* name;
    HostScript script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"joins", scripted([](HostScript& s) { s.welcome_after = 0ms; }), "joined"},
      {"open hangs", scripted([](HostScript& s) { s.open_delay = 4s; }), std::string(kRelayConnectTimeout)},
      {"open fails", scripted([](HostScript& s) { s.open_error = "RELAY_HTTP_503"; }), "RELAY_HTTP_503"},
      {"helper not ready",
       scripted([](HostScript& s) { s.open_error = std::string(kNativeNetworkNotReady); }),
       std::string(kNativeNetworkNotReady)},
      {"no answer", HostScript{}, std::string(kRelayJoinTimeout)},
      {"socket ended", scripted([](HostScript& s) { s.end_after_join = true; }), std::string(kRelayClosed)},
      {"error entry", scripted([](HostScript& s) { s.first = err_text(kNativeSocketClosed); }),
       std::string(kNativeSocketClosed)},
      {"not JSON", scripted([](HostScript& s) { s.first = std::string("welcome!"); }),
       std::string(kRelayResponseInvalid)},
      {"wrong welcome", scripted([](HostScript& s) { s.first = std::string(R"({"type":"welcome","v":2})"); }),
       std::string(kRelayJoinRefused)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = "wss://127.0.0.1:5001";
    bridge_.scripts[host] = c.script;
    std::string outcome = run([](BridgedTest* self, std::string url) -> asio::awaitable<std::string> {
      // Held in a local because the call below takes the dereferenced hook; the object must last
      // until the attempt has ended.
      std::shared_ptr<const NativeSocketHook> hook = self->bridge_.hook();
      Result<BridgedJoined> joined =
          co_await join_relay_host_bridged(*hook, url, self->invitation_, self->environment_.timing);
      if (!joined) co_return joined.error();
      // EXPECT rather than ASSERT, since a failing ASSERT uses a plain return, which a coroutine
      // does not allow.
      EXPECT_EQ(joined->welcome["type"], "welcome");
      EXPECT_TRUE(joined->join_text.contains("\"type\":\"join\""));
      co_return std::string("joined");
    }(this, host));
    EXPECT_EQ(outcome, c.expected);
  }
}

// ---- the race ----

TEST_F(BridgedTest, FirstToJoinWinsAndTheOthersNeverStart) {
  for (const std::string& host : builtin_)
    bridge_.scripts[host] = scripted([](HostScript& s) { s.welcome_after = 0ms; });
  // 300 ms is well below the 700 ms between starts, so the race is decided before the second
  // host's turn. The other hosts would join at once, so a start out of turn would show in the log.
  bridge_.scripts[builtin_[0]].welcome_after = 300ms;
  EXPECT_EQ(race(builtin_), "joined " + builtin_[0]);
  const auto opened = bridge_.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, builtin_[0]);
}

TEST_F(BridgedTest, AttemptsStart700MsApart) {
  // Every host refuses at once: the attempts start on their schedule and each failure is recorded.
  for (const std::string& host : builtin_)
    bridge_.scripts[host] = scripted([](HostScript& s) { s.open_error = std::string(kRelayConnectFailed); });
  EXPECT_EQ(race(builtin_), kRelayNoHostJoined);
  const auto opened = bridge_.opened();
  ASSERT_EQ(opened.size(), 4u);
  for (std::size_t i = 0; i < opened.size(); ++i) {
    EXPECT_EQ(opened[i].first, builtin_[i]);
    if (i > 0) {
      // The 50 ms of slack is for a previous open that was logged a little late, which shortens
      // the measured gap.
      EXPECT_GE(opened[i].second - opened[i - 1].second, 650ms);  // timers never fire early
      // Measured from the first open, so small delays may add up: the fourth host (i = 3) has
      // until 2100 ms + 2 s.
      EXPECT_LT(opened[i].second - opened[0].second, std::chrono::milliseconds(700 * i) + 2s);
    }
    EXPECT_EQ(failures(builtin_[i]), 1u);
  }
}

TEST_F(BridgedTest, AHangingHostHoldsNothingUpAndLosersAreDroppedAtOnce) {
  // The first host never answers its join; the second joins at once; the others never start.
  for (const std::string& host : builtin_) bridge_.scripts[host] = HostScript{};
  bridge_.scripts[builtin_[1]].welcome_after = 0ms;
  EXPECT_EQ(race(builtin_), "joined " + builtin_[1]);
  const auto opened = bridge_.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_GE(opened[1].second - opened[0].second, 650ms);
  // The loser was dropped long before its welcome limit (8 s): both sockets closed (the winner's when the
  // test let it go), and nothing was recorded.
  const auto deadline = Clock::now() + 3s;
  while (bridge_.closed() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Reaching 2 depends on the hanging attempt being cancelled: its respond() ends just when the
  // socket's sender is dropped.
  EXPECT_EQ(bridge_.closed(), 2);
  for (const std::string& host : builtin_) EXPECT_EQ(failures(host), 0u) << host;
}

TEST_F(BridgedTest, PermitsBoundTheAttemptsOfEveryRoom) {
  // Five background rooms, four hosts each, every open taking 150 ms and failing: never more than two
  // attempts of background rooms at once, never more than two of one room.
  environment_.timing.attempt_spacing = 10ms;
  // The separate load and store in the callback do not lose a maximum, because opens run on the
  // single run time thread; the atomics are for the reads from the test thread.
  std::atomic<std::size_t> most_relay{0};
  std::atomic<std::size_t> most_background{0};
  for (const std::string& host : builtin_) {
    bridge_.scripts[host] = scripted([](HostScript& s) {
      s.open_delay = 150ms;
      s.open_error = std::string(kRelayConnectFailed);
    });
  }
  // Captures locals by reference, so every room has to be finished before the test returns. It
  // samples at the moment of an open, when that attempt already holds its permits.
  bridge_.on_open = [&] {
    most_relay = std::max(most_relay.load(), permits_.relay.taken());
    most_background = std::max(most_background.load(), permits_.background.taken());
  };
  std::vector<std::future<std::string>> rooms;
  for (int i = 0; i < 5; ++i) {
    // The five joins share one room entry and invitation, yet each runs its own race on its own
    // strand. The lambda has no captures because it is gone after this statement, while the
    // coroutine runs on with its copied parameter.
    rooms.push_back(asio::co_spawn(
        asio::make_strand(io_),
        [](BridgedTest* self) -> asio::awaitable<std::string> {
          Result<BridgedJoined> joined =
              co_await join_relay_bridged(self->bridge_.hook(), self->records_, self->room_id_,
                                          self->builtin_, self->invitation_, self->environment_);
          co_return joined ? std::string("joined") : joined.error();
        }(this),
        asio::use_future));
  }
  for (auto& room : rooms) {
    ASSERT_EQ(room.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(room.get(), kRelayNoHostJoined);
  }
  // Five races of four hosts: a permit that is not free delays an attempt but does not skip it.
  EXPECT_EQ(bridge_.opened().size(), 20u);
  EXPECT_GE(most_relay.load(), 1u);
  EXPECT_LE(most_relay.load(), kRelayConnectSlots);
  EXPECT_LE(most_background.load(), kBackgroundConnectSlots);
  // Each attempt gave its permits back, although all of them failed.
  EXPECT_EQ(permits_.relay.taken(), 0u);
  EXPECT_EQ(permits_.background.taken(), 0u);
}

TEST_F(BridgedTest, AWaitingRoomGoesAheadOnceItIsTheForegroundRoom) {
  // Every background permit is held elsewhere.
  ASSERT_TRUE(permits_.background.try_take());
  ASSERT_TRUE(permits_.background.try_take());
  bridge_.scripts[builtin_[0]] = scripted([](HostScript& s) { s.welcome_after = 0ms; });
  auto joined = asio::co_spawn(
      asio::make_strand(io_),
      [](BridgedTest* self) -> asio::awaitable<std::string> {
        const std::vector<std::string> one{self->builtin_[0]};
        Result<BridgedJoined> result = co_await join_relay_bridged(
            self->bridge_.hook(), self->records_, self->room_id_, one, self->invitation_, self->environment_);
        co_return result ? std::string("joined") : result.error();
      }(this),
      asio::use_future);
  // Still pending with nothing opened: a lack of permits makes the attempt wait, not fail.
  EXPECT_EQ(joined.wait_for(600ms), std::future_status::timeout);
  EXPECT_TRUE(bridge_.opened().empty());
  // The front end opens the room with its window active: within 250 ms (and some slack) the attempt runs.
  {
    auto guard = records_->lock(kRecordsBusy);
    (*guard)->current_room = room_id_;
  }
  // Taken before the flag is set, so the measured time covers the whole wait. The room is in the
  // foreground once both conditions hold, the current room above and the active window below.
  const auto became = Clock::now();
  window_active_ = true;
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - became, 5s);
  EXPECT_EQ(joined.get(), "joined");
  EXPECT_EQ(permits_.background.taken(), 2u);  // it took none
  EXPECT_EQ(permits_.relay.taken(), 0u);
}

TEST_F(BridgedTest, OneHostThatFailsIsRecordedAndNothingJoins) {
  // Not one of the built-in hosts, which shows that failures are recorded for other hosts too.
  const std::string host = "wss://relay.other.test";
  bridge_.scripts[host] = scripted([](HostScript& s) { s.open_error = std::string(kRelayConnectFailed); });
  EXPECT_EQ(race({host}), kRelayNoHostJoined);
  EXPECT_EQ(bridge_.opened().size(), 1u);
  EXPECT_EQ(failures(host), 1u);
}

TEST_F(BridgedTest, BackedOffHostsRecoverAndAreNotRecorded) {
  {
    // The block releases the recovery lock before the race; failures() below takes the same lock.
    // The 60 s lie far beyond the race, so the backoff holds for all four hosts.
    ServiceRecovery::Locked locked = recovery_->lock_recovery_state();
    locked.state.service_backoff_until = system_clock().monotonic() + 60s;
  }
  environment_.timing.attempt_spacing = 10ms;
  EXPECT_EQ(race(builtin_), kRelayNoHostJoined);
  EXPECT_TRUE(bridge_.opened().empty());
  for (const std::string& host : builtin_) EXPECT_EQ(failures(host), 0u) << host;
}

TEST_F(BridgedTest, UnusableSoftwareStartsNoAttempt) {
  // Same key and clock as the fixture's policy, but no control document applied. The race must end
  // before this local goes, as the environment now points to it.
  PolicyState unconfirmed{policy_.signer.key, policy_.clock};
  environment_.policy = &unconfirmed;
  EXPECT_EQ(race(builtin_), kSoftwareUnusable);
  EXPECT_TRUE(bridge_.opened().empty());
}

// ---- the bridged session ----

constexpr std::string_view kPeer = "member-0000001000";
constexpr std::string_view kPeerConnection = "conn-0000100000";

// One session over a socket whose far end the test holds.
class BridgedSessionTest : public BridgedTest {
 public:
  // Keeps the helper's ends of both queues in the test, which then decides when a send is
  // confirmed and what arrives. Both ping times start at the present, so a ping falls due one full
  // interval later.
  BridgedSessionTest() {
    environment_.timing.tick = 20ms;
    auto [outgoing_sender, outgoing_receiver] = make_bounded_queue<NativeSocketSend>(kNativeSocketQueue);
    auto [incoming_sender, incoming_receiver] = make_bounded_queue<Result<std::string>>(kNativeSocketQueue);
    far_outgoing_ = std::move(outgoing_receiver);
    far_incoming_ = std::move(incoming_sender);
    socket_ = NativeSocket{std::move(outgoing_sender), std::move(incoming_receiver)};
    auto [queue, link] = make_link_queue(kRelayLinkCapacity);
    link_ = link;
    const MonoInstant now = system_clock().monotonic();
    state_.emplace(RelaySessionState{.room_id = room_id_,
                                     .records = records_,
                                     .own_member_id = invitation_.own_member_id,
                                     .allow_local = false,
                                     .peers = {{std::string(kPeer), std::string(kPeerConnection)}},
                                     .queue = queue,
                                     .link = link,
                                     .events = RouteEventSender(events_),
                                     .generation = recovery_->network_generation(),
                                     .last_pong = now,
                                     .last_ping = now,
                                     .send_counter = 0,
                                     .pacer = {now, now},
                                     .pending = {},
                                     .watch = std::nullopt});
  }
  // The cases of a table each run on a fresh fixture of their own.
  void TestBody() override {}

  // Moves the socket out, so it can be called once per fixture. The session works on state_
  // itself, which is why a test can look at the pending sends while it runs.
  std::future<std::string> start_session() {
    return asio::co_spawn(asio::make_strand(io_),
                          run_relay_session_bridged(std::move(socket_), *state_, environment_),
                          asio::use_future);
  }
  // The next text the session handed to the socket, within `limit`.
  std::optional<NativeSocketSend> next_send(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto item = far_outgoing_.try_pop()) return item;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  // A failing ASSERT leaves just this helper, and the calling test goes on with the failure
  // recorded.
  void offer_frame(const Json& frame) {
    ASSERT_EQ(link_.offer(LinkMessage{std::string(kPeer), std::string(kPeerConnection), frame}),
              QueueOffer::accepted);
  }
  void deliver(Result<std::string> entry) {
    ASSERT_EQ(far_incoming_.try_push(std::move(entry)), Offer::accepted);
  }
  // The sender and connection match the one peer in the session's state. The inner "packet" object
  // is what comes out as the event's frame.
  static std::string packet_text(int n) {
    return compact(Json::object({{"type", "packet"},
                                 {"from", kPeer},
                                 {"connectionId", kPeerConnection},
                                 {"packet", Json::object({{"n", n}})}}));
  }
  std::optional<FrameEvent> wait_frame(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // Takes events off the queue and drops those of other kinds, so they cannot be checked
      // afterwards.
      while (std::optional<RouteEvent> event = events_->take()) {
        if (auto* frame = std::get_if<FrameEvent>(&*event)) return *frame;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  std::string finish(std::future<std::string>& session) {
    if (session.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      // Returning would destroy the state and queues that the running session still uses.
      std::abort();
    }
    return session.get();
  }

  std::shared_ptr<RouteEventQueue> events_ = make_route_event_queue();
  LinkHandle link_;
  NativeSocket socket_;
  QueueReceiver<NativeSocketSend> far_outgoing_;
  QueueSender<Result<std::string>> far_incoming_;
  std::optional<RelaySessionState> state_;
};

TEST_F(BridgedSessionTest, TicksAndPacketsGoOnWhileASendIsPendingAndTheDuePingFollowsIt) {
  // With a 20 ms tick the ping is due after about three ticks, well inside the 300 ms during which
  // nothing may be sent.
  environment_.timing.ping_interval = 60ms;
  auto session = start_session();
  offer_frame(Json::object({{"ct", "one"}}));
  std::optional<NativeSocketSend> frame = next_send();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->text.contains("\"type\":\"send\"")) << frame->text;
  // The pending-send record is made when the send starts; "transport-sent" waits for its completion.
  EXPECT_EQ(state_->pending.size(), 1u);

  // While the send is unconfirmed: a packet arrives and is handled, ticks run (the ping falls due), and
  // nothing more is handed to the socket, not even a second frame.
  offer_frame(Json::object({{"ct", "two"}}));
  deliver(packet_text(1));
  std::optional<FrameEvent> got = wait_frame();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame["n"], 1);
  EXPECT_FALSE(next_send(300ms));

  // Confirmed: the due ping goes first, then the frame that waited.
  frame->sent.send(Result<void>());
  // The second frame was offered long before this point, so getting the ping first shows its
  // priority and not mere timing.
  std::optional<NativeSocketSend> ping = next_send();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->text, kRelayPing);
  ping->sent.send(Result<void>());
  std::optional<NativeSocketSend> second = next_send();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->text.contains("\"two\"")) << second->text;
  second->sent.send(Result<void>());

  deliver(err_text(kNativeSocketClosed));
  EXPECT_EQ(finish(session), kNativeSocketClosed);
}

TEST_F(BridgedSessionTest, EveryWayTheSessionEnds) {
  struct Case {
    const char* name;
    std::function<void(BridgedSessionTest&)> act;
    std::string expected;
  };
  // Entries sent by the helper keep their own text, while an ended queue, bad JSON, the marker and
  // a network change map to fixed ones. The last row works because the session's state holds the
  // network generation read at construction, and the reset makes it out of date.
  const std::vector<Case> cases = {
      {"error entry", [](BridgedSessionTest& t) { t.deliver(err_text("网络数据无效")); }, "网络数据无效"},
      {"inbound closed", [](BridgedSessionTest& t) { t.far_incoming_ = QueueSender<Result<std::string>>(); },
       std::string(kRelayClosed)},
      {"text that is not JSON", [](BridgedSessionTest& t) { t.deliver(std::string("hello")); },
       std::string(kRelayResponseInvalid)},
      {"reconnect marker",
       [](BridgedSessionTest& t) { t.offer_frame(Json("__morvel_local_route_reconnect_v1")); },
       std::string(kRelaySessionRecovering)},
      {"failed send",
       [](BridgedSessionTest& t) {
         t.offer_frame(Json::object({{"ct", "x"}}));
         std::optional<NativeSocketSend> send = t.next_send();
         ASSERT_TRUE(send);
         // Refuses the pending send; the helper's text becomes the session's result.
         send->sent.send(err_text(kNativeSocketClosed));
       },
       std::string(kNativeSocketClosed)},
      {"network changed", [](BridgedSessionTest& t) { t.recovery_->reset_service_recovery(); },
       std::string(kRelayNetworkChanged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A session uses up its socket and state, so rows cannot share a fixture. Declared before the
    // future, it also outlives it.
    BridgedSessionTest fresh;
    auto session = fresh.start_session();
    c.act(fresh);
    EXPECT_EQ(fresh.finish(session), c.expected);
  }
}

}  // namespace
}  // namespace morvel
