// The socket commands and events through the real helper against the publisher double's relay.
#include <gtest/gtest.h>

#include "network/relay_socket.h"
#include "network_commands.h"
#include "services_fixture.h"

namespace morvel::services {
namespace {

using namespace fakes;

// Every test gets a helper process of its own, but the publisher double behind sim() is shared by
// the whole test program.
class ServicesSocket : public ::testing::Test {
 protected:
  // Knobs set by an earlier test would otherwise still act on the shared double.
  void SetUp() override { sim().set_knobs(Json::object()); }

  // Sends one command and waits for the reply with its id. The counter gives the ids c1, c2 and so
  // on, so a reply cannot be taken for that of another call; without a reply in kLineWait it
  // throws, which fails the test. A refusal is returned like a success, with `error` in place of
  // `value`.
  Json call(std::string_view command, Json payload) {
    const std::string id = "c" + std::to_string(++serial_);
    helper_.request(id, command, std::move(payload));
    std::optional<Json> reply = helper_.reply(id);
    if (!reply) throw std::runtime_error("no reply to " + std::string(command));
    return *reply;
  }
  Json open(std::string_view socket_id, const std::string& url) {
    return call("socket-open", Json::object({{"socketId", socket_id}, {"url", url}}));
  }
  Json send(std::string_view socket_id, std::string data) {
    return call("socket-send", Json::object({{"socketId", socket_id}, {"data", std::move(data)}}));
  }
  Json receive(std::string_view socket_id) {
    return call("socket-receive", Json::object({{"socketId", socket_id}}));
  }
  // The next message of the socket, asked for with one receive.
  std::string next_message(std::string_view socket_id) {
    // The reply to a receive is just an acknowledgement with a null value; the message itself
    // comes as a separate event.
    const Json asked = receive(socket_id);
    EXPECT_TRUE(asked.contains("value") && asked["value"].is_null()) << compact(asked);
    std::optional<Json> message = helper_.event("socket-message", socket_id);
    return message ? message->value("data", "") : "<none>";
  }
  // Opens a socket into `room` and joins it as `peer`; the welcome is left for the test.
  void join(std::string_view socket_id, std::string_view room, std::string_view peer) {
    // A failed ASSERT here leaves join() alone, not the test that called it, which goes on to its
    // next statement.
    const Json opened = open(socket_id, relay_url(room));
    ASSERT_TRUE(opened.contains("value")) << compact(opened);
    ASSERT_TRUE(send(socket_id, join_text(room, peer)).contains("value"));
  }

  // Started when the fixture is constructed, before SetUp: service_arguments() brings up the
  // double first, so that its override is in the environment the helper inherits.
  ServicesProcess helper_{service_arguments()};
  int serial_ = 0;
};

TEST_F(ServicesSocket, WelcomeArrivesOnlyAfterAReceiveAndOneMessagePerReceive) {
  join("s", "welcome-room", "member-one");
  // Nothing is delivered before it is asked for.
  EXPECT_FALSE(helper_.event("socket-message", "s", 500ms));
  const std::optional<Json> welcome = parse_json(next_message("s"));
  ASSERT_TRUE(welcome);
  EXPECT_EQ((*welcome)["type"], "welcome");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send("s", "ping").contains("value"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(next_message("s"), "pong");
    EXPECT_FALSE(helper_.event("socket-message", "s", 100ms)) << "one message per receive";
  }
}

TEST_F(ServicesSocket, EightHeldMessagesPauseTheReadsAndNothingIsLost) {
  join("s", "held-room", "member-one");
  // With the welcome, 13 messages come in while none is asked for, five more than the eight that
  // may be held; all must still arrive, the welcome first.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(send("s", "ping").contains("value"));
  EXPECT_EQ(parse_json(next_message("s")).value_or(Json())["type"], "welcome");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(next_message("s"), "pong") << i;
  EXPECT_FALSE(helper_.event("socket-message", "s", 100ms));
}

TEST_F(ServicesSocket, BinaryMessagesAreDropped) {
  sim().set_knobs(Json::object({{"relay", Json::object({{"welcomeBinary", true}})}}));
  join("s", "binary-room", "member-one");
  ASSERT_TRUE(send("s", "ping").contains("value"));
  // The binary welcome came first; had it been kept, it would be delivered here in place of the
  // pong.
  EXPECT_EQ(next_message("s"), "pong");
}

TEST_F(ServicesSocket, UpgradeLaterThanFiveSecondsTimesOut) {
  sim().set_knobs(Json::object({{"relay", Json::object({{"upgradeDelayMs", 9000}})}}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(open("late", relay_url("late-room")).value("error", ""), kRelayConnectTimeout);
  const auto took = std::chrono::steady_clock::now() - started;
  // The bounds enclose the 5 s limit: 100 ms of slack below, and above it less than the 9 s after
  // which the upgrade would have come.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(ServicesSocket, HandshakeCarriesNoUserAgent) {
  join("s", "handshake-room", "member-one");
  const Json handshakes = admin_request(admin_url("relay/handshakes"));
  ASSERT_TRUE(handshakes.is_array());
  ASSERT_FALSE(handshakes.empty());
  const std::string last = compact(handshakes.back());
  EXPECT_EQ(last.find("user-agent"), std::string::npos) << last;
  EXPECT_EQ(last.find("User-Agent"), std::string::npos) << last;
}

TEST_F(ServicesSocket, RefusedUpgradeAndFailedOpeningAnswerTheDirectTexts) {
  sim().set_knobs(Json::object({{"relay", Json::object({{"upgradeStatus", 503}})}}));
  EXPECT_EQ(open("refused", relay_url("refused-room")).value("error", ""), "RELAY_HTTP_503");
  sim().set_knobs(Json::object());
  EXPECT_EQ(open("nowhere", "wss://127.0.0.1:1/v1/rooms/nowhere-room").value("error", ""),
            kRelayConnectFailed);
  EXPECT_EQ(open("plain", "https://127.0.0.1:1/x").value("error", ""), kRelayConnectFailed);
}

TEST_F(ServicesSocket, PeerCloseGivesOneClosedEventAndThenNothing) {
  sim().set_knobs(Json::object({{"relay", Json::object({{"endSession", "close"}, {"closeReason", "bye"}})}}));
  join("s", "ending-room", "member-one");
  sim().set_knobs(Json::object());
  // The welcome was held before the close: it still arrives, and the close follows it.
  EXPECT_EQ(parse_json(next_message("s")).value_or(Json())["type"], "welcome");
  std::optional<Json> closed = helper_.event("socket-closed", "s");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->value("reason", ""), "bye");
  EXPECT_FALSE(closed->contains("id"));
  // Once the close was reported, later commands on the id are answered with an error instead of a
  // second event.
  EXPECT_EQ(receive("s").value("error", ""), kSocketClosed);
  EXPECT_EQ(send("s", "ping").value("error", ""), kSocketClosed);
  EXPECT_FALSE(helper_.event("socket-closed", "s", 300ms));
}

TEST_F(ServicesSocket, AfterCloseNothingMoreAboutTheSocket) {
  join("s", "closing-room-2", "member-one");
  EXPECT_EQ(parse_json(next_message("s")).value_or(Json())["type"], "welcome");
  ASSERT_TRUE(send("s", "ping").contains("value"));
  // Sent with request() because a socket-close gets no reply: call() would wait the full kLineWait
  // and throw.
  helper_.request("close", "socket-close", Json::object({{"socketId", "s"}}));
  EXPECT_EQ(receive("s").value("error", ""), kSocketClosed);
  // The pong to the ping above was never asked for; neither it, a closed event nor a reply to the
  // close may turn up.
  EXPECT_FALSE(helper_.take(
      [](const Json& line) { return line.value("socketId", "") == "s" || line.value("id", "") == "close"; },
      500ms));
  // The id is free again.
  EXPECT_TRUE(open("s", relay_url("closing-room-2")).contains("value"));
}

TEST_F(ServicesSocket, SocketIdAlreadyOpenIsRefused) {
  ASSERT_TRUE(open("twice", relay_url("twice-room")).contains("value"));
  EXPECT_EQ(open("twice", relay_url("twice-room")).value("error", ""), kRequestInvalid);
}

TEST_F(ServicesSocket, TheSocketAfterTheLimitIsRefused) {
  // Opened a few at a time: each opening has its own 5-s limit, and the double shakes hands one by one.
  constexpr std::size_t kBatch = 8;
  // kSocketLimit has to be a multiple of kBatch, or the last batch would open sockets past the
  // limit and fail its own check.
  for (std::size_t first = 0; first < kSocketLimit; first += kBatch) {
    for (std::size_t i = first; i < first + kBatch; ++i) {
      helper_.request(
          "o" + std::to_string(i), "socket-open",
          Json::object({{"socketId", "many-" + std::to_string(i)}, {"url", relay_url("many-room")}}));
    }
    for (std::size_t i = first; i < first + kBatch; ++i) {
      std::optional<Json> opened = helper_.reply("o" + std::to_string(i));
      ASSERT_TRUE(opened);
      ASSERT_TRUE(opened->contains("value")) << i << compact(*opened);
    }
  }
  EXPECT_EQ(open("one-more", relay_url("many-room")).value("error", ""), kSocketsTooMany);
  // A closed one makes room again.
  helper_.request("close", "socket-close", Json::object({{"socketId", "many-0"}}));
  // The same id is used again: the refused opening must not have left it taken.
  EXPECT_TRUE(open("one-more", relay_url("many-room")).contains("value"));
}

}  // namespace
}  // namespace morvel::services
