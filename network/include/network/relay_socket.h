// The relay's secure WebSocket as the connection step and the relay session use it: TLS with certificate and
// host-name checks against the system's trust store (plus the development override's test CA), the plain
// RFC 6455 upgrade carrying only Host, Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key, and
// the client's limits (768 KiB messages, 128 KiB buffers). Boost.Beast stays inside relay_socket.cpp.
// One socket is used from one strand: at most one read and one write in flight.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kRelayConnectTimeout = "公网连接超时";
inline constexpr std::string_view kRelayConnectFailed = "公网连接失败";
// Followed by the decimal HTTP status of an answer that was not a successful upgrade.
inline constexpr std::string_view kRelayHttpPrefix = "RELAY_HTTP_";

inline constexpr std::size_t kRelayMessageLimit = 786'432;
inline constexpr std::size_t kRelayBufferBytes = 131'072;

// What one read yields.
struct RelayIncoming {
  enum class Kind {
    text,       // a text message
    binary,     // a binary message
    closed,     // a close message; `payload` holds its reason
    ended,      // the stream ended without a close message
    failed,     // a read error
    timed_out,  // the read's limit passed
  };
  Kind kind = Kind::failed;
  std::string payload;
};

enum class RelayWrite { sent, failed, timed_out };

// The parts of a `wss` entry URL: host (an IPv6 address without brackets), port, and the target path.
struct RelayUrl {
  std::string host;
  std::string port;
  std::string target;
};
// Splits "wss://host[:port]/path"; none for anything else (another scheme, no host, a user part).
std::optional<RelayUrl> parse_relay_url(std::string_view url);

class RelaySocket {
 public:
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // Resolves, connects, completes TLS and the upgrade of `url`, all within `limit`, on the calling
  // coroutine's executor (a strand). `extra_ca_file`: one more trusted CA (PEM), or empty. Errors:
  // "公网连接超时", "RELAY_HTTP_" + status when the server answered without upgrading, "公网连接失败" for
  // anything else.
  static boost::asio::awaitable<Result<std::unique_ptr<RelaySocket>>> open(std::string url,
                                                                           std::string extra_ca_file,
                                                                           std::chrono::milliseconds limit);

  // Writes one text message, within `limit` when given.
  boost::asio::awaitable<RelayWrite> write_text(std::string text,
                                                std::optional<std::chrono::milliseconds> limit);
  // Reads the next message, within `limit` when given. WebSocket pings are answered by the socket itself.
  boost::asio::awaitable<RelayIncoming> read(std::optional<std::chrono::milliseconds> limit);
  // Called on every WebSocket pong received (during a read).
  void on_pong(std::function<void()> callback);
  // Drops the connection at once; a read or write in flight ends with an error.
  void close();
  // Sends a normal close message and waits for the answer within `limit`, then drops the connection. Not
  // while a write is in flight; a read in flight ends as closed.
  boost::asio::awaitable<void> close_normally(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit RelaySocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvel
