// The relay session: the life of one joined relay connection of a room. It sends what the transport hands
// the link queue as relay `send` messages (paced to 64 frames and 6 MiB per second), turns the relay's
// `packet`, `peer-up`, `peer-down` and receipt messages into route events, keeps the connection alive with a
// text heartbeat, and ends with one text when the connection has to go. Also the timing and environment every
// part of the relay route shares. Started by the relay connection step; the pacer is a pure function.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/route_event.h"
#include "common/signals.h"
#include "control/policy.h"
#include "morvel/clock.h"
#include "morvel/json.h"
#include "records/model.h"
#include "routes/relay_receipts.h"
#include "routes/relay_welcome.h"
#include "system/hooks.h"
#include "system/native_socket.h"
#include "system/recovery.h"

namespace morvel {

class RelaySocket;  // network/relay_socket.h

// How a session ends.
inline constexpr std::string_view kRelayNetworkChanged = "网络环境已变化";
inline constexpr std::string_view kRelaySuspended = "通信暂停";
inline constexpr std::string_view kRelayUnresponsive = "连接失去响应";
inline constexpr std::string_view kRelayHeartbeatFailed = "心跳失败";
inline constexpr std::string_view kRelaySendFailed = "发送失败";
inline constexpr std::string_view kRelaySessionRecovering = "正在恢复安全会话";
inline constexpr std::string_view kRelayResponseInvalid = "服务响应无效";
inline constexpr std::string_view kRelayClosed = "连接关闭";
inline constexpr std::string_view kRelayReadFailed = "连接失败";

// The relay's message types and the heartbeat texts.
inline constexpr std::string_view kRelayPing = "ping";
inline constexpr std::string_view kRelayPong = "pong";
inline constexpr std::string_view kRelaySendType = "send";
inline constexpr std::string_view kRelayPacketType = "packet";
inline constexpr std::string_view kRelayPeerUpType = "peer-up";
inline constexpr std::string_view kRelayPeerDownType = "peer-down";

// The times the relay route runs by. Fixed in the program; tests shorten them.
struct RelayTiming {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds ping_interval{15'000};
  std::chrono::milliseconds silence_limit{55'000};
  std::chrono::milliseconds connect_limit{5'000};  // TCP, TLS and the upgrade together
  std::chrono::milliseconds join_send_limit{10'000};
  std::chrono::milliseconds welcome_limit{8'000};
  std::chrono::milliseconds watch_send_limit{5'000};
  // The bridged form: the spacing of its attempts, and a text's hand-over to the helper's socket and the
  // helper's reply, each.
  std::chrono::milliseconds attempt_spacing{700};
  std::chrono::milliseconds bridged_hand_over_limit{10'000};
  std::chrono::milliseconds bridged_reply_limit{10'000};
};

// What the relay route asks of the rest of the process. Null pointers mean the application's own: the
// process's policy state, service recovery, system clock, and the development override's test CA. Tests
// hand in their own.
struct RelayEnvironment {
  PolicyState* policy = nullptr;
  ServiceRecovery* recovery = nullptr;
  const Clock* clock = nullptr;
  std::optional<std::string> extra_ca_file;
  RelayTiming timing;
  // The opener of the helper's sockets; null: the installed hook (native_socket_hook), read per connection.
  std::shared_ptr<const NativeSocketHook> socket_hook;
  // The front end's window-active flag; none: never active.
  std::function<bool()> window_active;
  // The connection permits of the bridged form; null: the process's.
  struct RelayConnectPermits* permits = nullptr;

  PolicyState& policy_state_ref() const;
  ServiceRecovery& recovery_ref() const;
  const Clock& clock_ref() const;
  std::string extra_ca() const;
  std::shared_ptr<const NativeSocketHook> socket_hook_ref() const;
};

// ---- the pacer ----

inline constexpr std::chrono::nanoseconds kRelayFrameSpacing{15'625'000};  // 64 frames per second
inline constexpr std::uint64_t kRelayBytesPerSecond = 6'291'456;
inline constexpr std::chrono::milliseconds kRelayBurst{250};

struct RelayPacer {
  MonoInstant next_frame_at;
  MonoInstant next_byte_at;
};

// When the next item may be taken: 250 ms before the later of the two instants.
MonoInstant relay_pacer_ready_at(const RelayPacer& pacer);
// Charges one frame of `frame_bytes` sent at `now`: the frame instant moves 15.625 ms past the later of
// itself and now, the byte instant bytes × 1e9 / 6,291,456 ns (a remainder counting one more) past the later
// of itself and now.
void relay_pacer_charge(RelayPacer& pacer, MonoInstant now, std::size_t frame_bytes);

// ---- the session ----

// The `send` message {type, id, to, toConnection, packet} of one link message.
Json relay_send_message(std::uint64_t id, const LinkMessage& item);

// The mailbox watch of a connection: the room's state channel, this connection's number, and the receiver
// the request was made with (kept for the life of the session).
struct RelayWatch {
  WatchWriter<MailboxWatchState> state;
  std::uint64_t connection = 0;
  WatchReceiver<MailboxWatchState> receiver;
};

// Everything a session owns, set up by the connection step.
struct RelaySessionState {
  std::string room_id;
  SharedRecords records;
  std::string own_member_id;
  bool allow_local = false;  // the room's mode is "auto"
  RelayPeerTable peers;
  std::shared_ptr<BoundedQueue<LinkMessage>> queue;  // the link queue's receiving end
  LinkHandle link;                                   // its sending end, for the LinkUp of a `peer-up`
  RouteEventSender events;
  std::uint64_t generation = 0;
  MonoInstant last_pong;
  MonoInstant last_ping;
  std::uint64_t send_counter = 0;
  RelayPacer pacer;
  PendingSends pending;
  std::optional<RelayWatch> watch;
};

// Runs the session over `socket` until the connection has to end, and answers why: "网络环境已变化",
// "通信暂停", "连接失去响应", "心跳失败", "发送失败", "正在恢复安全会话", "服务响应无效", "成员无效", a text
// of check_relay_peer, "房间已结束", "连接关闭" or "连接失败". A write (frame or ping) that the relay does
// not take up before the silence limit runs out, counted from the last pong and at least one tick, fails like
// any failed write. Must run on the socket's strand. Aborted through its cancellation slot it stops where it
// is and closes the socket.
boost::asio::awaitable<std::string> run_relay_session(std::shared_ptr<RelaySocket> socket,
                                                      RelaySessionState& state,
                                                      const RelayEnvironment& environment);

// The same session over a socket of the native services helper. It differs from the direct one in these:
//
// | | direct | bridged |
// |---|---|---|
// | incoming | WebSocket messages; a close or end → "连接关闭", a read error → "连接失败" | the socket's
// texts; an error entry ends the session with its own text; the end → "连接关闭" | | sending | written in the
// loop; ticks and messages wait for it | one send at a time as a branch of its own: ticks and incoming go on
// meanwhile, the link queue is not taken from | | heartbeat | the tick writes "ping" | the tick marks it due;
// "ping" is the next send once none runs | | a failed send | "发送失败" / "心跳失败" | the text of
// send_bridged_relay_frame | | pending-send record | after the write | when the send starts ("transport-sent"
// when it completes) |
//
// Aborted through its cancellation slot it stops where it is; the socket closes once its parts let go (a send
// still running first ends within its two limits).
boost::asio::awaitable<std::string> run_relay_session_bridged(NativeSocket socket, RelaySessionState& state,
                                                              const RelayEnvironment& environment);

}  // namespace morvel
