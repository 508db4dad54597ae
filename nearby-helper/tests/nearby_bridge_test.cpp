// The nearby service's rules against a fake network and a hand-moved clock: the discovery window, readiness,
// browse results, connections, pending limits and the command checks that need a started service.
#include "nearby_bridge.h"

#include <gtest/gtest.h>

#include "commands.h"
#include "fake_network.h"
#include "morvel/encoding.h"

namespace tovra::nearby {
namespace {

using namespace std::chrono_literals;
using fakes::FakeConnection;

// Has to hold the same entries as the txt of start_command(), since the first test compares what
// was advertised with it.
const TxtEntries kTxt{{"v", "1"}, {"r", "room-tag"}, {"p", "member-a"}, {"m", "mac"}};

Json start_command() {
  return Json{{"command", "start"},
              {"name", "tk-abcdefgh"},
              {"txt", Json{{"v", "1"}, {"r", "room-tag"}, {"p", "member-a"}, {"m", "mac"}}}};
}

// The key stands for the device: the same key in a later report means the same device. Passing
// nullopt gives a device without a TXT record, while leaving txt out gives member-a.
BrowseResult result(std::string key, std::optional<TxtEntries> txt = kTxt) {
  return BrowseResult{Endpoint{std::move(key), {SocketAddress{"127.0.0.1", 4000}}}, std::move(txt)};
}

class NearbyBridgeTest : public ::testing::Test {
 protected:
  NearbyBridgeTest()
      : bridge_(NearbyBridge::create(network_, scheduler_,
                                     [this](const Json& event) { events_.push_back(event); })) {}

  // The event callback given to handle writes to the same list as the bridge's own, so events from
  // command checks and from the service are compared in one sequence.
  AfterCommand run(const Json& command) {
    return handle(
        *bridge_, [this](const Json& event) { events_.push_back(event); }, command);
  }

  // Starts the service and makes both listener and browser ready; forgets the events so far.
  void start_ready() {
    // Must come first: listener() and browser() need the probes that the start command creates.
    run(start_command());
    network_.listener().on_state(LinkState::ready, std::nullopt);
    network_.browser().on_state(LinkState::ready, std::nullopt);
    events_.clear();
  }

  // Empties the list, so each expectation covers only what happened since the last take.
  std::vector<Json> take() { return std::exchange(events_, {}); }

  // The id of the single `found` event among `events` for `key`'s TXT member.
  std::string found_id(const std::vector<Json>& events, std::string_view member) {
    for (const Json& event : events) {
      if (event["event"] == "found" && event["txt"]["p"] == member) return event["endpointId"];
    }
    // Records a failure without leaving the test, because the fatal assertions cannot be used in a
    // function that returns a value.
    ADD_FAILURE() << "no found event for " << member;
    return {};
  }

  // Discovers one endpoint and connects to it; answers the fake connection, ready and with its event taken.
  std::shared_ptr<FakeConnection> ready_connection(const std::string& id) {
    // Needs an open discovery window. It may be called repeatedly with the same device, because a
    // device still present is reported as found again with each browse change.
    network_.browser().on_results({result("peer")});
    const std::string endpoint = found_id(take(), "member-a");
    run(Json{{"command", "connect"}, {"connectionId", id}, {"endpointId", endpoint}});
    // The connect command has just added this connection, so it is the newest.
    auto connection = network_.outbound.back();
    connection->on_state(LinkState::ready, std::nullopt);
    take();
    return connection;
  }

  // The size is in raw bytes before base64, which is also how the pending counters are checked.
  void send(const std::string& id, std::size_t size, const std::string& request = "r") {
    run(Json{{"command", "send"},
             {"connectionId", id},
             {"requestId", request},
             {"data", morvel::encode_base64(morvel::Bytes(size, 0x5a))}});
  }

  fakes::FakeNetwork network_;
  fakes::FakeScheduler scheduler_;
  std::vector<Json> events_;
  // Declared last because it is built from network_ and scheduler_ and its callback writes to
  // events_: those are constructed before it and destroyed after it.
  std::shared_ptr<NearbyBridge> bridge_;
};

Json closed(std::string_view id, std::optional<std::string_view> code) {
  Json event{{"event", "connection-closed"}, {"connectionId", id}};
  // A close without an error has no code key at all, rather than a null one. Callers pass {} for
  // it.
  if (code) event["code"] = *code;
  return event;
}

void expect_events(const std::vector<Json>& actual, const std::vector<Json>& expected) {
  // Stops here on a length mismatch, so the loop cannot index past the end of expected. It leaves
  // only this helper; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size()) << Json(actual).dump();
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(morvel::json_equal(actual[i], expected[i]))
        << actual[i].dump() << " != " << expected[i].dump();
  }
}

TEST_F(NearbyBridgeTest, StartAdvertisesAndAnnouncesReadyOnceBothAreReady) {
  run(start_command());
  EXPECT_TRUE(take().empty());  // no answer, and the window opens without an event
  ASSERT_TRUE(network_.listener().advertised);
  EXPECT_EQ(network_.listener().advertised->name, "tk-abcdefgh");
  EXPECT_EQ(network_.listener().advertised->txt, kTxt);

  // The browser comes first here, the reverse of start_ready, to show that the order does not
  // matter.
  network_.browser().on_state(LinkState::ready, std::nullopt);
  network_.listener().on_state(LinkState::ready, std::nullopt);
  // The ready event follows the status of whichever part was second, and the first status alone
  // does not bring it.
  expect_events(take(), {Json{{"event", "status"}, {"component", "browser"}, {"state", "ready"}},
                         Json{{"event", "status"}, {"component", "listener"}, {"state", "ready"}},
                         Json{{"event", "ready"}, {"protocol", 1}, {"peerToPeerEnabled", true}}});

  // A browser restarted by reopening the window reports ready again, but `ready` is not written twice.
  run(Json{{"command", "discovery"}, {"enabled", false}, {"windowId", ""}});
  run(Json{{"command", "discovery"}, {"enabled", true}, {"windowId", ""}});
  // Reopening must have made a new browser, otherwise the next report would go to the cancelled
  // one.
  ASSERT_EQ(network_.browsers.size(), 2u);
  take();
  network_.browser().on_state(LinkState::ready, std::nullopt);
  expect_events(take(), {Json{{"event", "status"}, {"component", "browser"}, {"state", "ready"}}});
}

TEST_F(NearbyBridgeTest, StatusCarriesTheNetworkCodeOfFailures) {
  run(start_command());
  // The fake keeps no state machine, so failed can be followed by waiting. Each report is expected
  // to become one status event, whatever came before.
  network_.listener().on_state(LinkState::failed, NetError{NetError::Kind::posix, EPERM});
  network_.listener().on_state(LinkState::waiting, NetError{NetError::Kind::dns, -26});
  // An errno for which the service has no name is written as its number, unlike EPERM above.
  network_.browser().on_state(LinkState::failed, NetError{NetError::Kind::posix, 71});
  network_.browser().on_state(LinkState::cancelled, std::nullopt);
  expect_events(
      take(),
      {Json{{"event", "status"}, {"component", "listener"}, {"state", "failed"}, {"code", "EPERM"}},
       Json{{"event", "status"}, {"component", "listener"}, {"state", "waiting"}, {"code", "DNS_-26"}},
       Json{{"event", "status"}, {"component", "browser"}, {"state", "failed"}, {"code", "POSIX_71"}},
       Json{{"event", "status"}, {"component", "browser"}, {"state", "cancelled"}}});
}

TEST_F(NearbyBridgeTest, ReportsOfAReplacedBrowserAreDropped) {
  start_ready();
  // Keeps hold of the first probe, because browser() will mean the second one after the window
  // reopens.
  auto old_browser = network_.browsers.back();
  run(Json{{"command", "discovery"}, {"enabled", false}, {"windowId", ""}});
  run(Json{{"command", "discovery"}, {"enabled", true}, {"windowId", ""}});
  take();
  EXPECT_TRUE(old_browser->cancelled);
  // The old callbacks can still be called after the cancel, just as a report already under way
  // would arrive late. Neither the state nor the results may reach the new browser's events.
  old_browser->on_state(LinkState::failed, NetError{NetError::Kind::posix, EPERM});
  old_browser->on_results({result("peer")});
  EXPECT_TRUE(take().empty());
}

TEST_F(NearbyBridgeTest, ListenerThatCannotBeCreatedLeavesTheServiceStarted) {
  network_.listen_error = NetError{NetError::Kind::posix, EADDRINUSE};
  run(start_command());
  expect_events(take(), {Json{{"event", "error"}, {"code", "LISTENER_START_FAILED"}}});
  // A failed listener still counts as started, so the second start below is refused with
  // INVALID_START instead of trying again.
  EXPECT_TRUE(bridge_->started());
  EXPECT_TRUE(network_.browsers.empty());
  run(start_command());
  expect_events(take(), {Json{{"event", "error"}, {"code", "INVALID_START"}}});
}

TEST_F(NearbyBridgeTest, WindowClosesByItselfAfterSixtySeconds) {
  start_ready();
  // The two steps bracket the limit: nothing at 59,999 ms, closed at exactly 60,000 ms, since the
  // fake clock runs tasks due at the end of a step.
  scheduler_.advance(59'999ms);
  EXPECT_TRUE(take().empty());
  scheduler_.advance(1ms);
  expect_events(take(), {Json{{"event", "discovery-window"}, {"open", false}, {"windowId", ""}}});
  EXPECT_TRUE(network_.browser().cancelled);
  EXPECT_FALSE(network_.listener().advertised);
  EXPECT_FALSE(bridge_->discovery_open());
  // The timer is used up and nothing has armed another.
  EXPECT_EQ(scheduler_.armed(), 0u);
}

TEST_F(NearbyBridgeTest, DiscoveryExtendsTheWindowFromTheCommand) {
  start_ready();
  // The window would close at 60 s. The command at 50 s moves that to 110 s, so the service is
  // still silent at 109.999 s and closes 1 ms later.
  scheduler_.advance(50s);
  run(Json{{"command", "discovery"}, {"enabled", true}, {"windowId", "w-7"}});
  expect_events(take(), {Json{{"event", "discovery-window"}, {"open", true}, {"windowId", "w-7"}}});
  EXPECT_EQ(network_.browsers.size(), 1u);  // the running browser is kept
  scheduler_.advance(59'999ms);
  EXPECT_TRUE(take().empty());
  scheduler_.advance(1ms);
  // The closing event carries the id of the command that last set the window, not the empty one it
  // opened with.
  expect_events(take(), {Json{{"event", "discovery-window"}, {"open", false}, {"windowId", "w-7"}}});
}

TEST_F(NearbyBridgeTest, ReopenedWindowAdvertisesAgainAndBrowsesAnew) {
  start_ready();
  run(Json{{"command", "discovery"}, {"enabled", false}, {"windowId", "a"}});
  EXPECT_FALSE(network_.listener().advertised);
  // Closing by command has to disarm the timer, or the first window's deadline would later close
  // the reopened one.
  EXPECT_EQ(scheduler_.armed(), 0u);
  run(Json{{"command", "discovery"}, {"enabled", true}, {"windowId", "b"}});
  expect_events(take(), {Json{{"event", "discovery-window"}, {"open", false}, {"windowId", "a"}},
                         Json{{"event", "discovery-window"}, {"open", true}, {"windowId", "b"}}});
  ASSERT_TRUE(network_.listener().advertised);
  // The discovery command carries no name, so the service must have kept the one from start.
  EXPECT_EQ(network_.listener().advertised->name, "tk-abcdefgh");
  EXPECT_EQ(network_.browsers.size(), 2u);
  // One timer, for the new window only.
  EXPECT_EQ(scheduler_.armed(), 1u);
}

TEST_F(NearbyBridgeTest, BrowseChangeReportsLostThenEveryPresentDeviceWithItsId) {
  start_ready();
  network_.browser().on_results({result("a", TxtEntries{{"v", "1"}, {"r", "r"}, {"p", "A"}, {"m", "m"}})});
  const std::string a = found_id(take(), "A");
  const TxtEntries b_txt{{"v", "1"}, {"r", "r"}, {"p", "B"}, {"m", "m"}};
  // A report lists all devices present now, not just the new ones, so device a is included again.
  network_.browser().on_results(
      {result("a", TxtEntries{{"v", "1"}, {"r", "r"}, {"p", "A"}, {"m", "m"}}), result("b", b_txt)});
  auto events = take();
  ASSERT_EQ(events.size(), 2u);
  // A device that stays keeps its id from one report to the next, which clients rely on when they
  // connect.
  EXPECT_EQ(events[0]["endpointId"], a);
  const std::string b = found_id(events, "B");
  EXPECT_NE(a, b);
  // Leaving a out of the list is what makes it lost, and the loss is written before the devices
  // that remain.
  network_.browser().on_results({result("b", b_txt)});
  expect_events(take(), {Json{{"event", "lost"}, {"endpointId", a}},
                         Json{{"event", "found"}, {"endpointId", b}, {"txt", txt_object(b_txt)}}});
  // The id has the text form of a UUID: groups of 8, 4, 4, 4 and 12 characters with dashes at 8,
  // 13, 18 and 23, and upper-case hexadecimal digits in between.
  ASSERT_EQ(b.size(), 36u);
  for (std::size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << b;
    }
  }
}

TEST_F(NearbyBridgeTest, OnlyCompleteTxtRecordsAreReported) {
  struct Case {
    const char* name;
    std::optional<TxtEntries> txt;
    bool reported;
  };
  // One byte over the longest accepted value; the last case uses exactly 128.
  const std::string long_value(129, 'r');
  const std::vector<Case> cases = {
      {"without m", TxtEntries{{"v", "1"}, {"r", "r"}, {"p", "p"}}, false},
      {"r of 129 bytes", TxtEntries{{"v", "1"}, {"r", long_value}, {"p", "p"}, {"m", "m"}}, false},
      {"no TXT record", std::nullopt, false},
      {"empty v", TxtEntries{{"v", ""}, {"r", "r"}, {"p", "p"}, {"m", "m"}}, true},
      {"values of 128 bytes", TxtEntries{{"v", "1"}, {"r", std::string(128, 'r')}, {"p", "p"}, {"m", "m"}},
       true},
  };
  start_ready();
  // Gives each case a new key, so the service treats it as a device it has not seen.
  int device = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is the only device present; one reported before it is lost first.
    const bool had_one = bridge_->endpoint_count() == 1;
    network_.browser().on_results({result("device-" + std::to_string(device++), c.txt)});
    auto events = take();
    // Only a reported device can be lost. The first three cases leave nothing behind, so the
    // fourth sees just its own event, while the fifth first sees the loss of the fourth's device.
    if (had_one) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0]["event"], "lost");
      events.erase(events.begin());
    }
    ASSERT_EQ(events.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_TRUE(morvel::json_equal(events[0]["txt"], txt_object(*c.txt)));
    }
  }
}

TEST_F(NearbyBridgeTest, ExtraTxtKeysAreLeftOut) {
  start_ready();
  network_.browser().on_results(
      {result("device", TxtEntries{{"v", "1"}, {"r", "r"}, {"p", "p"}, {"m", "m"}, {"x", "extra"}})});
  const auto events = take();
  ASSERT_EQ(events.size(), 1u);
  // The record is still accepted; only the four known keys are passed on.
  EXPECT_TRUE(morvel::json_equal(events[0]["txt"], Json{{"v", "1"}, {"r", "r"}, {"p", "p"}, {"m", "m"}}));
}

TEST_F(NearbyBridgeTest, AtMost256EndpointsAreRemembered) {
  start_ready();
  std::vector<BrowseResult> results;
  // One device more than fits. Starting at 1000 keeps the keys equally long, so they sort the same
  // as text and as numbers.
  for (int i = 0; i < 257; ++i) results.push_back(result("device-" + std::to_string(1000 + i)));
  network_.browser().on_results(results);
  EXPECT_EQ(take().size(), 256u);
  EXPECT_EQ(bridge_->endpoint_count(), 256u);
  // Once one disappears, the one left out is reported.
  results.erase(results.begin());
  network_.browser().on_results(results);
  const auto events = take();
  // One loss plus 256 found events: the 255 devices that stayed and the one that took the free
  // place.
  ASSERT_EQ(events.size(), 257u);
  EXPECT_EQ(events[0]["event"], "lost");
  EXPECT_EQ(bridge_->endpoint_count(), 256u);
}

TEST_F(NearbyBridgeTest, TxtValuesThatAreNotUtf8TakeNoEndpointSlot) {
  start_ready();
  std::vector<BrowseResult> results;
  // Enough such devices to fill every place, listed ahead of the good one. If they were counted
  // before their text was checked, the good device would be left out.
  for (int i = 0; i < 256; ++i) {
    results.push_back(result("device-" + std::to_string(1000 + i),
                             TxtEntries{{"v", "1"}, {"r", "r"}, {"p", "\xff\xfe"}, {"m", "m"}}));
  }
  results.push_back(result("genuine"));
  network_.browser().on_results(results);
  const auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "found");
  EXPECT_EQ(bridge_->endpoint_count(), 1u);
}

TEST_F(NearbyBridgeTest, ClosingTheWindowForgetsEndpointsWithoutLost) {
  start_ready();
  network_.browser().on_results({result("peer")});
  const std::string endpoint = found_id(take(), "member-a");
  run(Json{{"command", "discovery"}, {"enabled", false}, {"windowId", ""}});
  take();
  EXPECT_EQ(bridge_->endpoint_count(), 0u);
  // The id was valid a moment ago, but closing the window forgot it, so the connection is refused
  // without reaching the network.
  run(Json{{"command", "connect"}, {"connectionId", "c1"}, {"endpointId", endpoint}});
  expect_events(take(), {closed("c1", "ENDPOINT_UNAVAILABLE")});
  EXPECT_TRUE(network_.outbound.empty());
}

TEST_F(NearbyBridgeTest, InboundConnectionsWhileClosedOrBeyond128AreCancelledSilently) {
  start_ready();
  run(Json{{"command", "discovery"}, {"enabled", false}, {"windowId", ""}});
  take();
  auto refused = std::make_shared<FakeConnection>();
  // The listener itself stays alive while the window is closed, so peers can still arrive and have
  // to be turned away.
  network_.listener().on_connection(refused);
  EXPECT_TRUE(refused->cancelled);
  EXPECT_TRUE(take().empty());

  run(Json{{"command", "discovery"}, {"enabled", true}, {"windowId", ""}});
  take();
  std::vector<std::shared_ptr<FakeConnection>> accepted;
  // Fills the connection limit exactly. Each is made ready because an inbound connection is
  // announced only then.
  for (int i = 0; i < 128; ++i) {
    accepted.push_back(std::make_shared<FakeConnection>());
    network_.listener().on_connection(accepted.back());
    accepted.back()->on_state(LinkState::ready, std::nullopt);
  }
  const auto events = take();
  ASSERT_EQ(events.size(), 128u);
  EXPECT_EQ(events[0]["event"], "connection-ready");
  EXPECT_EQ(events[0]["outbound"], false);
  // No command named these connections, so the service makes up ids of the same length as endpoint
  // ids.
  EXPECT_EQ(events[0]["connectionId"].get<std::string>().size(), 36u);
  auto extra = std::make_shared<FakeConnection>();
  // The 129th connection is refused before it is ready, and the count stays at 128.
  network_.listener().on_connection(extra);
  EXPECT_TRUE(extra->cancelled);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(bridge_->connection_count(), 128u);
}

TEST_F(NearbyBridgeTest, ConnectRefusesBusyIdsTheLimitAndUnknownEndpoints) {
  start_ready();
  network_.browser().on_results({result("peer")});
  const std::string endpoint = found_id(take(), "member-a");
  run(Json{{"command", "connect"}, {"connectionId", "c1"}, {"endpointId", endpoint}});
  // The id is taken although the first connection is not ready yet.
  run(Json{{"command", "connect"}, {"connectionId", "c1"}, {"endpointId", endpoint}});
  run(Json{{"command", "connect"},
           {"connectionId", "c2"},
           {"endpointId", "5A7C0E3B-0000-4000-8000-000000000000"}});
  // An endpoint id of the wrong type, and a missing one below, get the same answer as an unknown
  // one, so the caller hears about its connection id in each case.
  run(Json{{"command", "connect"}, {"connectionId", "c3"}, {"endpointId", 5}});
  run(Json{{"command", "connect"}, {"connectionId", "c4"}});
  expect_events(take(), {closed("c1", "ENDPOINT_UNAVAILABLE"), closed("c2", "ENDPOINT_UNAVAILABLE"),
                         closed("c3", "ENDPOINT_UNAVAILABLE"), closed("c4", "ENDPOINT_UNAVAILABLE")});
  // Only the first command got as far as the network.
  ASSERT_EQ(network_.outbound.size(), 1u);
  EXPECT_FALSE(network_.outbound[0]->cancelled);  // the open one stays untouched
  ASSERT_TRUE(network_.outbound[0]->endpoint);
  EXPECT_EQ(network_.outbound[0]->endpoint->addresses[0].port, 4000);

  // Together with c1 these 127 make 128 connections, none of them ready: those still connecting
  // count towards the limit.
  for (int i = 1; i < 128; ++i) {
    run(Json{{"command", "connect"}, {"connectionId", "n" + std::to_string(i)}, {"endpointId", endpoint}});
  }
  EXPECT_TRUE(take().empty());
  run(Json{{"command", "connect"}, {"connectionId", "last"}, {"endpointId", endpoint}});
  expect_events(take(), {closed("last", "ENDPOINT_UNAVAILABLE")});
}

TEST_F(NearbyBridgeTest, ConnectionStatesBecomeEvents) {
  start_ready();
  auto connection = ready_connection("c1");
  connection->on_state(LinkState::ready, std::nullopt);  // a second ready report is not repeated
  connection->on_state(LinkState::waiting, NetError{NetError::Kind::posix, ENETUNREACH});
  // Becoming ready starts one read, and the second ready report must not start another beside it.
  ASSERT_EQ(connection->reads.size(), 1u);
  EXPECT_EQ(connection->last_read_limit, 65'536u);
  // Completing this read makes the service ask for the next, which is the one the following line
  // completes.
  connection->deliver({1, 2, 3});
  // The end of the stream without bytes brings no data event, only a close without a code.
  connection->deliver({}, true);
  expect_events(take(),
                {Json{{"event", "connection-waiting"}, {"connectionId", "c1"}, {"code", "ENETUNREACH"}},
                 Json{{"event", "data"}, {"connectionId", "c1"}, {"data", "AQID"}}, closed("c1", {})});
  EXPECT_TRUE(connection->cancelled);
  // Reports after the close name a connection that is gone.
  connection->on_state(LinkState::cancelled, std::nullopt);
  EXPECT_TRUE(take().empty());

  auto failing = ready_connection("c2");
  failing->on_state(LinkState::failed, NetError{NetError::Kind::posix, ECONNREFUSED});
  expect_events(take(), {closed("c2", "ECONNREFUSED")});
  // A read that fails closes the connection with the error's code, just as a failed state does.
  auto reading = ready_connection("c3");
  reading->deliver({}, false, NetError{NetError::Kind::posix, ETIMEDOUT});
  expect_events(take(), {closed("c3", "ETIMEDOUT")});
}

TEST_F(NearbyBridgeTest, ALaterConnectionMayReuseAnId) {
  start_ready();
  auto first = ready_connection("c1");
  run(Json{{"command", "close"}, {"connectionId", "c1"}});
  expect_events(take(), {closed("c1", {})});
  auto second = ready_connection("c1");
  EXPECT_NE(first, second);
  // Both connections carry the id c1, so a report matched by id alone would close the new one.
  first->on_state(LinkState::cancelled, std::nullopt);  // the old one's report does not touch the new one
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(bridge_->connection_ready("c1"));
}

TEST_F(NearbyBridgeTest, SendReportsSentAndReleasesPendingBytes) {
  start_ready();
  auto connection = ready_connection("c1");
  send("c1", kMaxWrite, "req-1");
  // The bytes count as pending from the moment the send is accepted until its completion.
  EXPECT_EQ(bridge_->pending_bytes(), static_cast<std::int64_t>(kMaxWrite));
  ASSERT_EQ(connection->sends.size(), 1u);
  EXPECT_EQ(connection->sends[0].first.size(), kMaxWrite);
  connection->complete_send();
  expect_events(take(), {Json{{"event", "sent"}, {"connectionId", "c1"}, {"requestId", "req-1"}}});
  EXPECT_EQ(bridge_->pending_bytes(), 0);

  // A failed send gives its bytes back too, and the close takes the place of the sent event. The
  // number is built from EPIPE because the service writes this error without a name.
  send("c1", 10);
  connection->complete_send(NetError{NetError::Kind::posix, EPIPE});
  expect_events(take(), {closed("c1", "POSIX_" + std::to_string(EPIPE))});
  EXPECT_EQ(bridge_->pending_bytes(), 0);
}

TEST_F(NearbyBridgeTest, SentAfterCloseIsSilentAndPendingWasReleasedAtTheClose) {
  start_ready();
  auto connection = ready_connection("c1");
  auto other = ready_connection("c2");
  // 1,300 bytes are pending over the two connections. Closing c1 gives back its 1,000 at once and
  // leaves the 300 of c2.
  send("c1", 1000);
  send("c2", 300);
  run(Json{{"command", "close"}, {"connectionId", "c1"}});
  expect_events(take(), {closed("c1", {})});
  EXPECT_EQ(bridge_->pending_bytes(), 300);
  // The fake still completes the held send after the close. Releasing its bytes a second time
  // would bring the total to -700.
  connection->complete_send();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(bridge_->pending_bytes(), 300);
}

TEST_F(NearbyBridgeTest, SendChecksClosePerConnectionWithInvalidWrite) {
  struct Case {
    const char* name;
    Json command;
  };
  const std::string valid = morvel::encode_base64(morvel::Bytes{1, 2, 3});
  const std::vector<Case> cases = {
      {"request id of 65 characters", Json{{"requestId", std::string(65, 'q')}, {"data", valid}}},
      {"request id missing", Json{{"data", valid}}},
      {"data missing", Json{{"requestId", "r"}}},
      {"data not base64", Json{{"requestId", "r"}, {"data", "AQI*"}}},
      {"data with white space", Json{{"requestId", "r"}, {"data", "AQID\n"}}},
      {"data without padding", Json{{"requestId", "r"}, {"data", "AQ"}}},
      {"empty payload", Json{{"requestId", "r"}, {"data", ""}}},
      {"payload of 786,437 bytes",
       Json{{"requestId", "r"}, {"data", morvel::encode_base64(morvel::Bytes(kMaxWrite + 1, 7))}}},
      {"text longer than the send text limit",
       Json{{"requestId", "r"}, {"data", std::string(kMaxSendText + 1, 'A')}}},
  };
  start_ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case closes the connection, so each round opens a new one under the same id.
    auto connection = ready_connection("c1");
    Json command = c.command;
    command["command"] = "send";
    command["connectionId"] = "c1";
    run(command);
    expect_events(take(), {closed("c1", "INVALID_WRITE")});
    // The check must come before the write, so nothing may have been handed to the connection.
    EXPECT_TRUE(connection->sends.empty());
  }
}

TEST_F(NearbyBridgeTest, SendTakesStandardBase64WhoseUnusedBitsAreSet) {
  struct Case {
    const char* data;
    morvel::Bytes bytes;
  };
  start_ready();
  auto connection = ready_connection("c1");
  // Two characters carry 12 bits but one byte needs 8. Q is 010000 and R is 010001, so QQ and QR
  // both begin with 01000001, or 0x41, and differ only in the four bits left over. QUI and QUJ
  // differ in the same way in their last two bits.
  for (const Case& c :
       {Case{"QQ==", {0x41}}, Case{"QR==", {0x41}}, Case{"QUJ=", {0x41, 0x42}}, Case{"QUI=", {0x41, 0x42}}}) {
    SCOPED_TRACE(c.data);
    run(Json{{"command", "send"}, {"connectionId", "c1"}, {"requestId", "r"}, {"data", c.data}});
    ASSERT_EQ(connection->sends.size(), 1u);
    EXPECT_EQ(connection->sends[0].first, c.bytes);
    // Empties the held sends, so the next round again finds exactly one.
    connection->complete_send();
    expect_events(take(), {Json{{"event", "sent"}, {"connectionId", "c1"}, {"requestId", "r"}}});
  }
}

TEST_F(NearbyBridgeTest, SendBeforeReadyClosesAndToAnUnknownIdDoesNothing) {
  start_ready();
  network_.browser().on_results({result("peer")});
  const std::string endpoint = found_id(take(), "member-a");
  run(Json{{"command", "connect"}, {"connectionId", "c1"}, {"endpointId", endpoint}});
  // The connection exists but has not reported ready, which is treated as a bad write and closes
  // it.
  send("c1", 10);
  expect_events(take(), {closed("c1", "INVALID_WRITE")});
  send("nobody", 10);
  // The id is looked up before the data matters: there is no connection to close, so even invalid
  // base64 stays without an answer.
  run(Json{{"command", "send"}, {"connectionId", "nobody"}, {"requestId", "r"}, {"data", "***"}});
  run(Json{{"command", "close"}, {"connectionId", "nobody"}});
  EXPECT_TRUE(take().empty());
}

TEST_F(NearbyBridgeTest, PendingLimitPerConnection) {
  start_ready();
  auto connection = ready_connection("c1");
  send("c1", kMaxWrite);
  send("c1", kMaxWrite);
  // Three sends are needed because a single one may not exceed kMaxWrite.
  send("c1", static_cast<std::size_t>(kMaxPendingPerConnection) - 2 * kMaxWrite);  // exactly at the limit
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(bridge_->pending_bytes(), kMaxPendingPerConnection);
  // One byte over the limit closes the connection, and everything it had pending is released with
  // it.
  send("c1", 1);
  expect_events(take(), {closed("c1", "QUEUE_FULL")});
  EXPECT_EQ(bridge_->pending_bytes(), 0);
}

TEST_F(NearbyBridgeTest, PendingLimitOverAllConnections) {
  start_ready();
  std::vector<std::shared_ptr<FakeConnection>> connections;
  // Eight full connections add up to exactly the total limit, each within its own.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "c" + std::to_string(i);
    connections.push_back(ready_connection(id));
    send(id, kMaxWrite);
    send(id, kMaxWrite);
    send(id, static_cast<std::size_t>(kMaxPendingPerConnection) - 2 * kMaxWrite);
  }
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(bridge_->pending_bytes(), kMaxPendingTotal);
  // This connection has nothing pending itself, so only the total can refuse its single byte.
  auto last = ready_connection("c8");
  send("c8", 1);
  expect_events(take(), {closed("c8", "QUEUE_FULL")});
  // The oldest send of c0 was a full kMaxWrite, and completing it makes room for others.
  connections[0]->complete_send();
  EXPECT_EQ(take().size(), 1u);  // its `sent`
  auto again = ready_connection("c9");
  send("c9", 1);
  EXPECT_TRUE(take().empty());
  // The full total, less the completed send, plus the one byte of c9. The refused byte of c8 was
  // never counted.
  EXPECT_EQ(bridge_->pending_bytes(), kMaxPendingTotal - static_cast<std::int64_t>(kMaxWrite) + 1);
}

TEST_F(NearbyBridgeTest, ShutdownCancelsEverythingWithoutEvents) {
  start_ready();
  auto connection = ready_connection("c1");
  // Leaves bytes pending, so the shutdown has something to release.
  send("c1", 100);
  bridge_->shutdown();
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(connection->cancelled);
  EXPECT_TRUE(network_.listener().cancelled);
  EXPECT_TRUE(network_.browser().cancelled);
  EXPECT_EQ(bridge_->pending_bytes(), 0);
  EXPECT_EQ(bridge_->connection_count(), 0u);
  // The discovery window's timer must go as well, or it would fire on a service that has shut
  // down.
  EXPECT_EQ(scheduler_.armed(), 0u);
  // Completions and reports that arrive after the shutdown must stay silent.
  connection->complete_send();
  network_.listener().on_state(LinkState::cancelled, std::nullopt);
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace tovra::nearby
