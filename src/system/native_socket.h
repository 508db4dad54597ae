// Message sockets carried by the native services helper (the bridged relay connection): opening one, the task
// that runs it, and the process-wide registry through which the helper's reader hands each "socket-" event to
// its socket. The opener talks to its socket through two bounded queues and learns of its end when both
// close.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"
#include "system/native_channels.h"

namespace morvel {

class Services;

inline constexpr std::string_view kNativeNetworkNotReady = "原生网络尚未就绪";
inline constexpr std::string_view kNativeSocketsBusy = "网络连接忙";
inline constexpr std::string_view kNativeTooManySockets = "网络连接过多";
inline constexpr std::string_view kNativeSocketClosed = "网络连接已关闭";
inline constexpr std::string_view kNativeSocketDataInvalid = "网络数据无效";

inline constexpr std::size_t kMaxNativeSockets = 128;
inline constexpr std::size_t kNativeSocketQueue = 8;

// One text to send; `sent` receives success or the failure's text.
struct NativeSocketSend {
  std::string text;
  OneShotSender<Result<void>> sent;
};

// What the opener holds. Dropping either side ends the socket (the helper receives "socket-close").
// `incoming` yields received texts and, as its last entry, the message of an end the helper caused, or
// "网络连接已关闭" once the helper stopped serving the socket (a request about it failed: it exited).
struct NativeSocket {
  QueueSender<NativeSocketSend> outgoing;
  QueueReceiver<Result<std::string>> incoming;
};

// Opens a socket to `url` through the helper and starts its task on the caller's executor. Errors:
// "网络连接忙", "网络连接过多" (nothing sent), every text of native_request. Every failure after the socket
// was registered sends one "socket-close".
boost::asio::awaitable<Result<NativeSocket>> native_socket_open(std::shared_ptr<Services> services,
                                                                std::string url);

// Asks the helper for the socket's next message; any value is success.
boost::asio::awaitable<Result<void>> native_socket_receive(Services& services, const std::string& socket_id);

// The reader thread's hand-over of one "socket-" event: offered to its socket's queue without waiting. A full
// or closed queue takes the socket out of the registry (it ends after the events already queued); an event
// without a registered text `socketId` is dropped.
void offer_native_socket_event(Json event);

// Sockets registered now.
std::size_t native_socket_count();

}  // namespace morvel
