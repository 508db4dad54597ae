// TCP for both network backends of TovraNearby: connections with the service's socket options (no delay,
// keep-alive after 10 s idle), an accepting socket, and the service executor's timers. Included only by the
// backends and the program entry; everything runs on the one io_context thread.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "network.h"

namespace tovra::nearby {

// The system error behind an Asio error: errno values keep their number, anything else is "other".
NetError net_error_of(const boost::system::error_code& error);

struct TcpOptions {
  // A fixed send buffer instead of the system's growing one; 0 keeps the system's.
  int send_buffer_bytes = 0;
};

class TcpConnection final : public Connection, public std::enable_shared_from_this<TcpConnection> {
 public:
  // An outbound connection that tries `addresses` in order when started.
  static std::shared_ptr<TcpConnection> outbound(boost::asio::io_context& io,
                                                 std::vector<SocketAddress> addresses, TcpOptions options);
  // An accepted connection; it reports ready when started.
  static std::shared_ptr<TcpConnection> inbound(boost::asio::ip::tcp::socket socket, TcpOptions options);

  void start(StateHandler on_state) override;
  void receive(std::size_t max_bytes,
               std::function<void(morvel::Bytes, bool, std::optional<NetError>)> done) override;
  void send(morvel::Bytes bytes, std::function<void(std::optional<NetError>)> done) override;
  void cancel() override;

 private:
  TcpConnection(boost::asio::ip::tcp::socket socket, std::vector<SocketAddress> addresses, TcpOptions options,
                bool connected);
  void connect_next(std::size_t index, std::optional<NetError> last_error);
  void apply_options();
  void write_front();

  struct Write {
    morvel::Bytes bytes;
    std::function<void(std::optional<NetError>)> done;
  };

  boost::asio::ip::tcp::socket socket_;
  std::vector<SocketAddress> addresses_;
  TcpOptions options_;
  bool connected_;
  bool cancelled_ = false;
  // Rounds over the addresses that found nobody ready yet; between rounds the connection reports waiting.
  int rounds_ = 0;
  boost::asio::steady_timer retry_;
  StateHandler on_state_;
  std::deque<Write> writes_;
  morvel::Bytes read_buffer_;
};

// A listening TCP socket that hands every accepted connection to `on_connection`.
class TcpAcceptor : public std::enable_shared_from_this<TcpAcceptor> {
 public:
  // Binds `address` (any port) and listens. Fails with the system error.
  static std::expected<std::shared_ptr<TcpAcceptor>, NetError> open(boost::asio::io_context& io,
                                                                    const boost::asio::ip::address& address,
                                                                    TcpOptions options);
  std::uint16_t port() const;
  void start(std::function<void(std::shared_ptr<Connection>)> on_connection);
  void cancel();

 private:
  TcpAcceptor(boost::asio::ip::tcp::acceptor acceptor, TcpOptions options);
  void accept_next();

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;  // after a failed accept (too many open files), before the next
  TcpOptions options_;
  std::function<void(std::shared_ptr<Connection>)> on_connection_;
  bool cancelled_ = false;
};

// The Scheduler of the running program: steady timers on the io_context.
class AsioScheduler final : public Scheduler {
 public:
  explicit AsioScheduler(boost::asio::io_context& io) : io_(io) {}
  std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> task) override;
  void cancel(std::uint64_t token) override;

 private:
  boost::asio::io_context& io_;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, std::shared_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace tovra::nearby
