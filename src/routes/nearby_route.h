// The nearby route of a room (route "offline"): `run_nearby`, the room's nearby task, runs the nearby helper
// program TovraNearby for the room again and again through `nearby_manager`, which advertises the room under
// an authenticated TXT record, dials the members it finds, and hands every ready connection to a local link
// session over a `nearby_stream_pair` with its byte pump. Started by the room transport task for rooms in
// mode "offline" or "auto"; the gates and the link session are handed in by the layer that wires the routes.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/route_event.h"
#include "channel/transport.h"
#include "morvel/result.h"
#include "records/model.h"
#include "routes/local_link.h"
#include "routes/nearby_helper_io.h"
#include "routes/nearby_timer.h"

namespace morvel {

inline constexpr std::string_view kNearbyHelperName = "TovraNearby";
inline constexpr std::size_t kNearbyMaxLine = 2'097'152;   // helper lines, without the line feed
inline constexpr std::size_t kNearbyMaxDataText = 88'000;  // a `data` event's text
inline constexpr std::size_t kNearbyMaxConnections = 128;  // pending outbound and active together
inline constexpr std::uint64_t kNearbyWindowMs = 60'000;
inline constexpr std::chrono::milliseconds kNearbyTick{1'000};
inline constexpr std::chrono::milliseconds kNearbyReadyTimeout{30'000};
inline constexpr std::chrono::milliseconds kNearbyPendingTimeout{30'000};
inline constexpr std::chrono::milliseconds kNearbyIdleWindow{120'000};
inline constexpr std::chrono::milliseconds kNearbyRestartDelay{5'000};
inline constexpr std::chrono::milliseconds kNearbyNotPermittedDelay{1'000};
inline constexpr int kNearbyMaxAttempts = 4;
// A helper that takes no command line for this long has stopped reading and is ended.
inline constexpr std::chrono::milliseconds kNearbyWriteLimit{5'000};

// Texts the manager ends with; `run_nearby` drops them.
inline constexpr std::string_view kNearbyStartFailed = "无法启动附近连接组件";
inline constexpr std::string_view kNearbyHelperUnavailable = "附近组件不可用";
inline constexpr std::string_view kNearbyOutputInterrupted = "附近组件输出中断";
inline constexpr std::string_view kNearbyOutputTooLarge = "附近组件输出过大";
inline constexpr std::string_view kNearbyOutputInvalid = "附近组件输出无效";
inline constexpr std::string_view kNearbyProtocolMismatch = "附近组件协议不匹配";
inline constexpr std::string_view kNearbyOperationFailed = "附近组件操作失败";
inline constexpr std::string_view kNearbyPermissionFailed = "附近连接启动失败，请检查系统权限";
inline constexpr std::string_view kNearbyNotReady = "附近连接未就绪，请检查本地网络权限";
inline constexpr std::string_view kNearbyCommandQueueFull = "附近连接队列已满";
inline constexpr std::string_view kNearbyRequestTooLarge = "附近请求过大";
inline constexpr std::string_view kNearbyRequestIdInvalid = "附近请求标识无效";
inline constexpr std::string_view kNearbyConnectionIdInvalid = "附近连接标识无效";
inline constexpr std::string_view kNearbyDataTooLarge = "附近数据过大";
inline constexpr std::string_view kNearbyDataEncodingInvalid = "附近数据编码无效";
// (kNearbyHelperExited "附近组件已退出" and kNearbySendQueueBusy "附近发送队列忙" are the byte pump's.)

// What a ready connection's link session receives: its stream end, the room, the route "offline", and the
// member the connection was dialled for (none for a connection the other device opened).
struct NearbyLinkStart {
  NearbyStreamEnd stream;
  std::string room_id;
  SharedRecords records;
  RouteEventSender routes;
  std::string route;
  std::optional<std::string> member_id;
};

// The seams the wiring layer fills: the local-transport gates, the network generation, the link session
// (the local link loop's nearby instance) and the timer. `helper` empty: `nearby_helper_path()`.
struct NearbyEnvironment {
  std::function<bool()> local_transport_permitted;
  // Its refusal text ends the manager.
  std::function<Result<void>()> ensure_local_transport_permitted;
  std::function<std::uint64_t()> network_epoch;
  std::function<boost::asio::awaitable<void>(NearbyLinkStart)> run_link;
  NearbyTimer* timer = &system_nearby_timer();
  std::filesystem::path helper;
};

// The `run_link` seam that runs each ready connection as a local link (the link loop's nearby instance) with
// `links` (the room's local route gate, the permit, the network generation, the clock) and `timing`; the
// link's text is dropped.
std::function<boost::asio::awaitable<void>(NearbyLinkStart)> nearby_link_runner(LocalLinkEnvironment links,
                                                                                LocalLinkTiming timing = {});

// The running program's seams for the nearby route of `room_id`: the process's local-transport gates and
// network generation, the system timer, and ready connections run as local links (the link loop's nearby
// instance, with the system's link timing and the room's local route gate).
NearbyEnvironment nearby_route_environment(SharedRecords records, std::string room_id);

// The route factory of kind `nearby` for the room transport task: run_nearby with the running program's
// environment.
RouteFactory nearby_route();

// The helper program beside the running executable when it is a regular file there; in a development build
// otherwise the helper of the build tree. A release build looks beside its own program only.
std::filesystem::path nearby_helper_path();
// True when `nearby_helper_path()` names a regular file. Also asked when the room modes are listed.
bool nearby_helper_available();

// The wait a member's next dial needs after `attempts` dials in this window: 1,500 ms × 2^min(attempts, 3),
// so 0 for a fresh member (its last attempt counts as 60 s ago), then 3, 6 and 12 s.
std::chrono::milliseconds nearby_attempt_spacing(int attempts);

// The nearby task: ends at once when the helper is missing; otherwise runs the manager while local transport
// is permitted (checking every second), waiting 5 s after each run. Runs until cancelled.
boost::asio::awaitable<void> run_nearby(std::string room_id, SharedRecords records, RouteEventSender routes,
                                        NearbyEnvironment environment);

// One life of the helper for the room. Answers only when it ends, with the text it ended with (the texts
// above, kNearbyHelperExited, kNearbySendQueueBusy, "记录忙", those of find_room and decode_room_code, and
// the refusal of ensure_local_transport_permitted). Kills the helper and stops its links when it ends.
boost::asio::awaitable<std::string> nearby_manager(std::string room_id, SharedRecords records,
                                                   RouteEventSender routes,
                                                   const NearbyEnvironment& environment);

// What a manager made of helper lines handed to it directly (no helper process, no links run): the text it
// ended with, if any, every command it queued for the helper in order, and the most dials and connections
// it held at once.
struct NearbyLinesOutcome {
  std::optional<std::string> ended;
  std::vector<Json> commands;
  std::size_t most_connections = 0;
};

// A fresh manager of the room (its first tick not run) fed `lines` as helper output, in order, until one ends
// it. For tests and fuzzing of the manager's reading of the helper; ready connections are counted, their
// links never started.
NearbyLinesOutcome feed_nearby_lines(std::string room_id, SharedRecords records, RouteEventSender routes,
                                     const NearbyEnvironment& environment,
                                     std::span<const std::string> lines);

}  // namespace morvel
