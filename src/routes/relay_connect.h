// One relay connection of a room, from choosing the entry host to the end of the joined session: the secure
// WebSocket to an entry host at the room's path, the join, the relay's welcome and its check, the connected
// status, the LinkUps of the members the welcome lists, the mailbox-watch request where the relay offers it,
// the session, and the LinkDowns and endpoint record after it. The relay route task calls it once per
// connection. This is the direct form (the program's own WebSocket client); the bridged form through the
// native services helper's sockets comes with that helper's client.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channel/route_event.h"
#include "channel/route_gates.h"
#include "records/model.h"
#include "routes/relay_session.h"

namespace morvel {

inline constexpr std::string_view kRelayJoinTimeout = "加入超时";
inline constexpr std::string_view kRelayJoinFailed = "加入失败";
inline constexpr std::string_view kRelayWelcomeInvalid = "响应无效";
inline constexpr std::string_view kRelayJoinRefused = "加入未通过";
inline constexpr std::string_view kRelayNoHostJoined = "可用通道暂时无法连接";
inline constexpr std::string_view kRelayWatchSendTimeout = "连接发送超时";
inline constexpr std::string_view kRelayWatchSendFailed = "连接发送失败";

inline constexpr std::string_view kRelayRoomPath = "/v1/rooms/";
inline constexpr std::string_view kRouteStatusConnected = "connected";

// The `extra` keys of the room that the relay route keeps.
inline constexpr std::string_view kRelayConnectedKey = "relayConnected";
inline constexpr std::string_view kRelayConnectedSinceKey = "relayConnectedSince";
// The entry host of the room's last bridged connection.
inline constexpr std::string_view kRelayEndpointKey = "relayEndpoint";

// A connection that joined: its socket, the join text sent (it carries the room's relay token and is wiped
// with this object) and the welcome received.
struct RelayJoined {
  RelayJoined() = default;
  RelayJoined(RelayJoined&&) noexcept = default;
  RelayJoined& operator=(RelayJoined&&) noexcept = default;
  ~RelayJoined();

  std::shared_ptr<RelaySocket> socket;
  std::string join_text;
  std::string welcome_text;
  Json welcome;
};

// One attempt at one entry host (a `wss` origin): the secure WebSocket to the room's path, the join, and the
// welcome checked with welcome_is_valid. Errors: "公网连接超时", "RELAY_HTTP_{status}", "公网连接失败",
// "加入超时" (join not sent within its limit, or no answer within the welcome limit), "加入失败", "连接关闭",
// "响应无效" (the first message is not JSON), "加入未通过". Runs on the calling coroutine's strand.
boost::asio::awaitable<Result<RelayJoined>> join_relay_host(std::string host,
                                                            const RoomInvitation& invitation,
                                                            const RelayEnvironment& environment);

// Connects the room to the relay, runs the joined session to its end, and answers why the connection did not
// come about or why it ended: the texts of load_room_invitation, "软件暂不可用，请等待后台恢复授权",
// "可用通道暂时无法连接" (no host joined; each host's own failure — "公网连接超时", "RELAY_HTTP_{status}",
// "公网连接失败", "加入超时", "加入失败", "连接关闭", "响应无效", "加入未通过" — is recorded against it),
// "连接发送超时", "连接发送失败", the texts of check_relay_peer, and the session's texts. Must run on a
// strand of its own; takes the records lock only for short reads and writes. Aborted through its cancellation
// slot, it drops everything it owns.
boost::asio::awaitable<std::string> connect_relay_direct(SharedRecords records, std::string room_id,
                                                         RouteEventSender events,
                                                         RelayEnvironment environment);

// What the steps after the join need of a joined connection, in either form: the host, the join text sent
// (wiped once recorded), the welcome, how the mailbox-watch request is sent (failing with the form's texts),
// how the session runs, and how the connection is closed. `bridged` also writes the room's `relayEndpoint`.
struct RelayConnection {
  std::string host;
  std::string join_text;
  std::string welcome_text;
  Json welcome;
  bool bridged = false;
  std::function<boost::asio::awaitable<Result<void>>(std::string text)> send_watch;
  std::function<boost::asio::awaitable<std::string>(RelaySessionState& state)> run_session;
  std::function<void()> close;
};

// The steps after a join, one for both forms: the host's success, the join and welcome in the transparency
// log, the mailbox-watch request, the connected status, the LinkUps of the welcome's members, the session,
// and the LinkDowns and failure record after it. Answers the session's end or why the steps stopped.
boost::asio::awaitable<std::string> run_relay_after_join(SharedRecords records, std::string room_id,
                                                         RouteEventSender events,
                                                         const RelayEnvironment& environment,
                                                         RoomInvitation& invitation,
                                                         RelayConnection& connection);

}  // namespace morvel
