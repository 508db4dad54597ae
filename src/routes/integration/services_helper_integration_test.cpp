// The native services client and the real `MorvelServices` helper together against the publisher double:
// once the hooks are installed, `http_get_json` and the relay's sockets go through the helper. Every test
// runs in a process of its own, so each installs the process-wide hooks itself.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "control/control_task.h"
#include "morvel/relay.h"
#include "relay_fixture.h"
#include "system/hooks.h"
#include "system/native_services.h"

namespace morvel::testing_relay {
namespace {

class ServicesHelperTest : public RelayTest {
 protected:
  ServicesHelperTest() {
    // The helper of this build tree, whatever the development fallback says.
    ::setenv(kServicesHelperVariable.data(), MORVEL_SERVICES_HELPER_PROGRAM, 1);
    services_ = Services::create();
    install_native_hooks(services_);
  }

  std::shared_ptr<Services> services_;
};

TEST_F(ServicesHelperTest, HttpAndRelaySocketsGoThroughTheRealHelper) {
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

}  // namespace
}  // namespace morvel::testing_relay
