// The helper's network commands: "http" and "http-cancel" over libcurl's multi interface, and the secure
// WebSocket commands "socket-open", "socket-receive", "socket-send", "socket-close" with their events, all on
// one network thread (the thread that runs the io_context). Every member function runs on that thread; the
// input thread posts requests to it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "line_protocol.h"
#include "network/http_multi.h"

namespace morvel::services {

inline constexpr std::string_view kSocketsTooMany = "网络连接过多";
inline constexpr std::string_view kSocketClosed = "网络连接已关闭";

inline constexpr std::size_t kSocketLimit = 128;
// Received messages held per socket before its reads pause.
inline constexpr std::size_t kHeldMessages = 8;
// The longest HTTP time limit in seconds, and the limit of a request that gives 0.
inline constexpr std::uint64_t kHttpLongestSeconds = 180;
inline constexpr std::uint64_t kHttpZeroTimeoutSeconds = 3;

class NetworkCommands {
 public:
  NetworkCommands(boost::asio::io_context& io, Output& output);
  ~NetworkCommands();

  void http(const Request& request);
  void http_cancel(const Request& request);
  void socket_open(const Request& request);
  void socket_receive(const Request& request);
  void socket_send(const Request& request);
  void socket_close(const Request& request);

  // Aborts every transfer and closes every socket; later requests are ignored.
  void shutdown();

  struct Socket;

 private:
  boost::asio::awaitable<void> open(std::shared_ptr<Socket> socket, std::string id, std::string url);
  boost::asio::awaitable<void> read(std::shared_ptr<Socket> socket);
  boost::asio::awaitable<void> write(std::shared_ptr<Socket> socket);
  void deliver(Socket& socket, std::string data);
  void end(Socket& socket);
  void forget(const Socket& socket);

  boost::asio::io_context& io_;
  Output& output_;
  HttpMulti http_;
  std::map<std::string, std::shared_ptr<Socket>, std::less<>> sockets_;
  bool stopped_ = false;
};

}  // namespace morvel::services
