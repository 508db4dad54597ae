// The local link loop: one authenticated connection to one other member of a room over a byte stream (a TCP
// connection on the local network, or a nearby stream), from the hello handshake to its end. It posts
// LinkUp, Frame and LinkDown into the room's route-event queue, writes what the transport hands its link
// queue, and keeps the link alive. One loop for both kinds of stream: started by local dialing and accepting
// (TCP) and by the nearby route (nearby streams).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "channel/route_event.h"
#include "morvel/clock.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kLocalHandshakeTimeout = "本地握手超时";
inline constexpr std::string_view kRoomEnded = "房间已结束";
inline constexpr std::string_view kLocalRouteSuspended = "通信暂停";
inline constexpr std::string_view kLocalNetworkChanged = "网络环境已变化，正在恢复本地连接";
inline constexpr std::string_view kLocalUnresponsive = "本地连接失去响应";
inline constexpr std::string_view kLocalProbeTimeout = "本地连接探测超时";
inline constexpr std::string_view kLocalChannelReplaced = "本地通道已替换";
inline constexpr std::string_view kLocalSessionRecovering = "正在恢复本地安全会话";
inline constexpr std::string_view kLocalSendTimeout = "本地发送超时";
inline constexpr std::string_view kLocalEnvelopeInvalid = "本地封装无效";

inline constexpr std::string_view kAppMessageType = "app";
inline constexpr std::size_t kConnectionIdBytes = 18;  // 24 characters

// The timing every link runs with. The last three are fixed limits; tests shorten them.
struct LocalLinkTiming {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds keepalive_interval{15000};
  std::chrono::milliseconds silence_limit{45000};
  std::chrono::milliseconds handshake_limit{5000};
  std::chrono::milliseconds keepalive_write_limit{5000};
  std::chrono::milliseconds app_write_limit{10000};
};

// What a link asks of the rest of the system, handed in where the routes are wired (the service-control
// state lives above this layer). Each function must be callable from any thread and must not wait.
class NearbyStreamEnd;

struct LocalLinkEnvironment {
  // local_route_gate of the room: local transport permitted, records readable, room present.
  std::function<bool()> route_gate;
  // ensure_local_transport_permitted: success, or its refusal text.
  std::function<Result<void>()> ensure_permitted;
  // The process's network generation.
  std::function<std::uint64_t()> network_generation;
  const Clock* clock = &system_clock();
};

// Everything a link is started with. No expected member: the link was accepted and answers (responder);
// an expected member: it was opened toward that member and speaks first (initiator).
struct LocalLinkArgs {
  std::string room_id;
  SharedRecords records;
  RouteEventSender routes;
  std::string route;
  std::optional<std::string> expected_member_id;
  LocalLinkTiming timing;
  LocalLinkEnvironment environment;
};

// The environment of the running program for links of `room_id`: local_route_gate over `records` and the
// process's policy state, ensure_local_transport_permitted, the process's network generation, the system
// clock.
LocalLinkEnvironment local_link_environment(SharedRecords records, std::string room_id);

// True when the link opened by `initiator` toward `responder` is the preferred one of a pair: the
// initiator's id orders first as bytes (a proper prefix first). Both ends compute the same value.
bool local_link_preferred(std::string_view initiator, std::string_view responder);

// Runs a link over a TCP connection to its end and answers the text that ended it (never shown to anyone).
// Posts nothing when it ends before LinkUp, LinkDown once when it ends after. Aborted through its
// cancellation slot, it stops where it is, posts nothing and closes the connection. Runs its parts on one
// strand of the socket's executor.
boost::asio::awaitable<std::string> local_link_loop_tcp(boost::asio::ip::tcp::socket socket,
                                                        LocalLinkArgs args);

// The same loop over one end of a nearby stream pair (its other end is the byte pump's). Releasing the end
// is how the link closes its stream. Runs its parts on one strand of the calling coroutine's executor.
boost::asio::awaitable<std::string> local_link_loop_nearby(NearbyStreamEnd stream, LocalLinkArgs args);

// Posts `event`, waiting while the queue is full; false once the queue is closed. Checks for room every
// 10 ms (the queue has no room signal).
boost::asio::awaitable<bool> post_route_event(const RouteEventSender& routes, RouteEvent event);

}  // namespace morvel
