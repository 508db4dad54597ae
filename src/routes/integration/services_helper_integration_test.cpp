// The native services client and the real `MorvelServices` helper together against the publisher double:
// once the hooks are installed, `http_get_json` and the relay's sockets go through the helper. Every test
// runs in a process of its own, so each installs the process-wide hooks itself.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <cctype>

#include "control/control_task.h"
#include "morvel/relay.h"
#include "relay_fixture.h"
#include "routes/relay_bridged.h"
#include "routes/relay_route.h"
#include "system/hooks.h"
#include "system/native_services.h"
#include "system/transparency.h"

namespace morvel::testing_relay {
namespace {

class ServicesHelperTest : public RelayTest {
 protected:
  ServicesHelperTest() {
    // The helper of this build tree, whatever the development fallback says.
    ::setenv(kServicesHelperVariable.data(), MORVEL_SERVICES_HELPER_PROGRAM, 1);
    services_ = Services::create();
    // One bridged attempt per connection unless a test races on purpose. The relay gives a member's place to
    // its latest join: when the helper is slow to start, the first attempt's open can outlast the spacing,
    // and the next attempt's join then goes out before the first one's welcome is in. The later join takes
    // the member's place and the relay drops the winner, so the connection these tests look at ends right
    // after it joined. That is the race as designed, not what these tests are about.
    environment_.timing.attempt_spacing = 10min;
  }

  // A device's own client as its socket opener.
  static std::shared_ptr<const NativeSocketHook> hook_of(std::shared_ptr<Services> services) {
    return std::make_shared<const NativeSocketHook>(
        [services](std::string url) { return native_socket_open(services, std::move(url)); });
  }
  std::future<std::string> connect_with(Device& d, const RelayEnvironment& environment) {
    return start(connect_relay(d.records, d.room_id, RouteEventSender(d.events), environment));
  }
  static std::optional<std::string> connected_endpoint(Device& d, std::size_t from = 0) {
    std::optional<StatusEvent> status = d.wait_for<StatusEvent>(
        [](const StatusEvent& s) { return s.status.value("connected", false) == true; }, 20s, from);
    if (!status) return std::nullopt;
    return status->status["endpoint"].get<std::string>();
  }

  std::shared_ptr<Services> services_;
};

bool any_up(const LinkUpEvent&) { return true; }

TEST_F(ServicesHelperTest, HttpAndRelaySocketsGoThroughTheRealHelper) {
  install_native_hooks(services_);
  ASSERT_EQ(native_services_handle(), services_);
  ASSERT_EQ(services_->helper_pid(), -1);

  // The control document of the double, fetched by the helper.
  auto fetched = start(http_get_json(relay_url(0).replace(0, 3, "https") + std::string(kControlPath), "GET",
                                     std::nullopt, 1 << 20, 10));
  Result<HttpAnswer> control = wait(fetched);
  ASSERT_TRUE(control.has_value()) << control.error();
  EXPECT_EQ(control->status, 200);
  EXPECT_TRUE(parse_json(control->body).has_value()) << control->body;
  const int helper = services_->helper_pid();
  EXPECT_GT(helper, 0);

  // A relay room joined through a socket of the same helper: the welcome comes back, the double lists the
  // member, and the helper's handshake carries no User-Agent.
  Device device(relay_room_code(3, relay_url(0)));
  std::optional<NativeSocket> kept;  // the member stays in the room while the double is asked
  auto joined = start([](Device& d, std::string host,
                         std::optional<NativeSocket>& keep) -> boost::asio::awaitable<std::string> {
    Result<RoomInvitation> invitation = load_room_invitation(d.records, d.room_id);
    if (!invitation) co_return invitation.error();
    Result<NativeSocket> socket =
        co_await native_socket_open(host + std::string(kRelayRoomPath) + invitation->invite.relay_room_id);
    if (!socket) co_return "open: " + socket.error();
    Json join = relay_join_request(invitation->invite, invitation->own_member_id);
    auto [sent_sender, sent_receiver] = make_one_shot<Result<void>>();
    NativeSocketSend send{compact(join), std::move(sent_sender)};
    if (!co_await socket->outgoing.push(std::move(send))) co_return std::string("not handed over");
    wipe_json(join);
    auto sent = co_await sent_receiver.receive_for(std::chrono::seconds(10));
    if (!sent || !*sent) co_return std::string("not sent");
    std::optional<Result<std::string>> first = co_await socket->incoming.pop();
    keep = std::move(*socket);
    if (!first || !*first) co_return std::string("no welcome");
    co_return std::move(**first);
  }(device, relay_url(0), kept));
  const std::string welcome_text = wait(joined);
  const std::optional<Json> welcome = parse_json(welcome_text);
  ASSERT_TRUE(welcome.has_value()) << welcome_text;
  EXPECT_TRUE(welcome_is_valid(*welcome, 0, device.member_id)) << welcome_text;
  EXPECT_EQ(services_->helper_pid(), helper);  // one helper served both

  const Json rooms = admin("/relay/rooms");
  ASSERT_TRUE(rooms.contains(device.relay_room_id)) << rooms.dump();
  const Json handshakes = admin("/relay/handshakes");
  ASSERT_TRUE(handshakes.is_array()) << handshakes.dump();
  ASSERT_FALSE(handshakes.empty());
  for (const Json& handshake : handshakes) {
    for (const Json& field : handshake) {
      std::string name = field.at(0).get<std::string>();
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_NE(name, "user-agent");
    }
  }
  kept.reset();
}

TEST_F(ServicesHelperTest, TheFormIsChosenForEveryConnection) {
  Device d(relay_room_code(5, relay_url(0)));
  // Before the hook: direct, no helper started, no endpoint written.
  auto first = connect_with(d, environment_);
  ASSERT_TRUE(connected_endpoint(d));
  EXPECT_EQ(services_->helper_pid(), -1);
  EXPECT_FALSE(d.extra().contains(kRelayEndpointKey));
  recovery_->reset_service_recovery();
  EXPECT_EQ(wait(first), kRelayNetworkChanged);

  // Afterwards: bridged through the installed client.
  install_native_hooks(services_);
  const std::size_t seen = d.log.size();
  auto second = connect_with(d, environment_);
  std::optional<std::string> endpoint = connected_endpoint(d, seen);
  ASSERT_TRUE(endpoint);
  EXPECT_GT(services_->helper_pid(), 0);
  EXPECT_EQ(d.extra()[kRelayEndpointKey], *endpoint);
  recovery_->reset_service_recovery();
  EXPECT_EQ(wait(second), kRelayNetworkChanged);
}

TEST_F(ServicesHelperTest, BridgedDevicesExchangeFramesAndAKilledHelperEndsItsSession) {
  // Each device with its own client and helper.
  std::shared_ptr<Services> services_b = Services::create();
  // A helper's death shows at the socket's next request: the heartbeat's, here soon.
  environment_.timing.ping_interval = 1s;
  RelayEnvironment environment_a = environment_;
  environment_a.socket_hook = hook_of(services_);
  RelayEnvironment environment_b = environment_;
  environment_b.socket_hook = hook_of(services_b);
  Device a(relay_room_code(6, relay_url(0)));
  Device b(relay_room_code(6, relay_url(0)));
  auto running_a = connect_with(a, environment_a);
  std::optional<std::string> endpoint = connected_endpoint(a);
  ASSERT_TRUE(endpoint);
  auto running_b = connect_with(b, environment_b);
  ASSERT_TRUE(connected_endpoint(b));
  EXPECT_EQ(a.extra()[kRelayEndpointKey], *endpoint);
  EXPECT_NE(std::find(builtin_.begin(), builtin_.end(), *endpoint), builtin_.end());
  EXPECT_NE(services_->helper_pid(), services_b->helper_pid());

  std::optional<LinkUpEvent> a_to_b = a.wait_for<LinkUpEvent>(any_up);
  std::optional<LinkUpEvent> b_to_a = b.wait_for<LinkUpEvent>(any_up);
  ASSERT_TRUE(a_to_b && b_to_a);
  for (int i = 0; i < 20; ++i) {
    const Json frame = Json::object({{"t", "enc"}, {"n", i}});
    ASSERT_EQ(a_to_b->link.offer(LinkMessage{a_to_b->member_id, a_to_b->connection_id, frame}),
              QueueOffer::accepted);
    ASSERT_EQ(b_to_a->link.offer(LinkMessage{b_to_a->member_id, b_to_a->connection_id, frame}),
              QueueOffer::accepted);
  }
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(d->wait_for<FrameEvent>([](const FrameEvent& f) { return f.frame["n"] == 19; }, 20s));
    std::vector<int> order;
    for (const RouteEvent& event : d->log) {
      if (const auto* frame = std::get_if<FrameEvent>(&event)) order.push_back(frame->frame["n"].get<int>());
    }
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);  // each exactly once, in order
  }
  // The relay's receipts came back through the helper.
  bool confirmed = false;
  for (int i = 0; i < 400 && !confirmed; ++i) {
    const Json summary = transparency_summary(a.room_id);
    for (const Json& record : summary["events"])
      confirmed = confirmed || record["stage"] == kStageServerConfirmed;
    if (!confirmed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(confirmed);

  // A's helper dies: A's session ends; B sees A go.
  ASSERT_EQ(::kill(services_->helper_pid(), SIGKILL), 0);
  EXPECT_EQ(wait(running_a), kNativeSocketClosed);
  EXPECT_TRUE(b.wait_for<LinkDownEvent>([&](const LinkDownEvent& l) { return l.member_id == a.member_id; }));
  leave_room(b);
  EXPECT_EQ(wait(running_b), kRelaySuspended);
}

TEST_F(ServicesHelperTest, TwoBuiltInRefusalsThroughTheHelperStartTheServiceBackoff) {
  RelayEnvironment environment = environment_;
  environment.socket_hook = hook_of(services_);
  environment.timing.attempt_spacing = 50ms;
  set_relay_knobs(Json::object({{"upgradeStatus", 503}}));
  Device d(relay_room_code(7, relay_url(0)));
  auto connection = connect_with(d, environment);
  EXPECT_EQ(wait(connection), kRelayNoHostJoined);
  EXPECT_GT(recovery_->service_backoff_remaining(builtin_).count(), 0);
  set_relay_knobs(Json::object());
}

TEST_F(ServicesHelperTest, TheRouteReconnectsThroughANewHelperAfterOneDies) {
  RelayEnvironment environment = environment_;
  environment.socket_hook = hook_of(services_);
  environment.timing.ping_interval = 1s;  // the dead helper shows at the next heartbeat
  // A relay address that is not built-in: one host, no service back-off.
  Device d(relay_room_code(8, "wss://localhost:" + std::to_string(sim_->entry_ports()[1])));
  boost::asio::cancellation_signal stop;
  RouteTaskContext context{d.records, d.room_id, d.member_id, RouteEventSender(d.events)};
  auto task =
      boost::asio::co_spawn(boost::asio::make_strand(io_), run_relay_route(context, environment),
                            boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
  ASSERT_TRUE(connected_endpoint(d));
  const int first_helper = services_->helper_pid();
  ASSERT_GT(first_helper, 0);
  ASSERT_EQ(::kill(first_helper, SIGKILL), 0);
  std::optional<StatusEvent> recovering = d.wait_for<StatusEvent>(
      [](const StatusEvent& s) { return s.status.value("status", "") == "recovering"; }, 20s);
  ASSERT_TRUE(recovering);
  // After its retry delay the route connects again, through a helper started anew.
  const std::size_t seen = d.log.size();
  ASSERT_TRUE(connected_endpoint(d, seen));
  EXPECT_GT(services_->helper_pid(), 0);
  EXPECT_NE(services_->helper_pid(), first_helper);
  boost::asio::post(boost::asio::make_strand(io_),
                    [&stop] { stop.emit(boost::asio::cancellation_type::all); });
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace morvel::testing_relay
