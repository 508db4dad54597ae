// The bridged relay connection: the room's relay WebSocket carried by the native services helper's sockets
// instead of the program's own client. Sending one text through such a socket, one attempt at one entry
// host (open, join, welcome), and the staggered race of the attempts at every entry host, the first to join
// winning. The steps after the join and the session build on these.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "channel/route_gates.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "routes/relay_connect.h"
#include "routes/relay_session.h"
#include "system/hooks.h"

namespace morvel {

inline constexpr std::string_view kRelayServiceRecovering = "服务正在恢复";
inline constexpr std::string_view kNetworkSendTimeout = "网络发送超时";
inline constexpr std::string_view kNetworkSendCancelled = "网络发送已取消";

inline constexpr std::size_t kRelayConnectSlots = 4;
inline constexpr std::size_t kBackgroundConnectSlots = 2;
inline constexpr std::size_t kRelayCallSlots = 2;
inline constexpr std::chrono::milliseconds kPermitRecheck{250};

// A counting semaphore that never waits: any thread may take and give back.
class ConnectSlots {
 public:
  explicit ConnectSlots(std::size_t count) : count_(count) {}
  bool try_take();
  void give_back();
  std::size_t taken() const;

 private:
  const std::size_t count_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;
};

// The process-wide permits of bridged attempts: every attempt holds one of `relay` from its open to its end
// (never during a session); attempts of rooms that are not the foreground room also hold one of
// `background`.
struct RelayConnectPermits {
  ConnectSlots relay{kRelayConnectSlots};
  ConnectSlots background{kBackgroundConnectSlots};
};
RelayConnectPermits& relay_connect_permits();

// True when the room is the one the front end has open while its window is active; a broken records lock
// counts as not.
bool is_foreground_room(const SharedRecords& records, std::string_view room_id,
                        const std::function<bool()>& window_active);

// Hands `text` to the socket's outgoing queue within `timing.bridged_hand_over_limit` ("网络发送超时" with
// nothing handed over; "网络连接已关闭" when the socket's task has ended), then waits for the helper's reply
// within `timing.bridged_reply_limit` counted anew ("网络发送超时"; "网络发送已取消" when the reply slot was
// dropped unanswered; otherwise the helper's own text).
boost::asio::awaitable<Result<void>> send_bridged_relay_frame(NativeSocket& socket, std::string text,
                                                              const RelayTiming& timing);

// A bridged connection that joined: its socket, the join text sent (it carries the room's relay token and
// is wiped with this object), the welcome received and the host it joined.
struct BridgedJoined {
  BridgedJoined() = default;
  BridgedJoined(BridgedJoined&&) noexcept = default;
  BridgedJoined& operator=(BridgedJoined&&) noexcept = default;
  ~BridgedJoined();

  NativeSocket socket;
  std::string host;
  std::string join_text;
  std::string welcome_text;
  Json welcome;
};

// One attempt at one entry host: the socket opened through `open` within `timing.connect_limit`
// ("公网连接超时", or the opener's own text unchanged), the join sent with send_bridged_relay_frame (its
// texts), and the first incoming entry within `timing.welcome_limit` counted from the send ("加入超时";
// "连接关闭" when the socket ended; an error entry's own text; "服务响应无效" for text that is not JSON),
// checked with welcome_is_valid ("加入未通过"). Runs on the calling coroutine's executor.
boost::asio::awaitable<Result<BridgedJoined>> join_relay_host_bridged(const NativeSocketHook& open,
                                                                      std::string host,
                                                                      const RoomInvitation& invitation,
                                                                      const RelayTiming& timing);

// The race of the bridged attempts: one per host, in list order, the i-th started i ×
// `timing.attempt_spacing` after the first. Before its open an attempt waits for one of the race's two
// connection slots and the process permits (relay, and background unless the room is the foreground room;
// looked at again every 250 ms). A host in service back-off fails with "服务正在恢复" and is not
// recorded; every other failure is recorded against its host (note_endpoint_failure). The first attempt that
// joins wins and every other is dropped at once (a socket it opened closes). "可用通道暂时无法连接" when none
// joined. Runs on the calling coroutine's executor; aborted through its cancellation slot it drops every
// attempt.
boost::asio::awaitable<Result<BridgedJoined>> join_relay_bridged(std::shared_ptr<const NativeSocketHook> open,
                                                                 const SharedRecords& records,
                                                                 std::string_view room_id,
                                                                 std::span<const std::string> hosts,
                                                                 const RoomInvitation& invitation,
                                                                 const RelayEnvironment& environment);

// connect_relay_direct's bridged twin: the hosts ordered as there, raced with join_relay_bridged through
// `environment.socket_hook` (the installed hook when null), then the same steps after the join, the bridged
// session, and the room's `relayEndpoint` set to the host joined. Answers the same texts, and
// "原生网络尚未就绪" when no hook is there.
boost::asio::awaitable<std::string> connect_relay_bridged(SharedRecords records, std::string room_id,
                                                          RouteEventSender events,
                                                          RelayEnvironment environment);

// One connection in the form chosen for it now: bridged once a socket hook is there (the environment's or
// the installed one), direct before.
boost::asio::awaitable<std::string> connect_relay(SharedRecords records, std::string room_id,
                                                  RouteEventSender events, RelayEnvironment environment);

}  // namespace morvel
