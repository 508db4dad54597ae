/*
 * Dials, accepts and drives TCP connections on Boost.Asio sockets, and runs delayed tasks on
 * steady timers. A dialed connection walks its address list in connect_next until one answers,
 * while an accepted one is connected from the start; both report through the handler given to
 * start. Socket and acceptor handlers hold a shared_ptr to their object, so it lives until they
 * have run, and they look at cancelled_ first because an operation can complete just before a
 * cancel. There are no locks: the handlers share their state on the one thread that runs the
 * io_context.
 */
#include "tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace tovra::nearby {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kKeepAliveIdleSeconds = 10;

}  // namespace

NetError net_error_of(const boost::system::error_code& error) {
  // Only these two categories carry errno values. Asio's end-of-file error, for example, has the
  // value 2 in a category of its own and would read as ENOENT if its number were taken for an
  // errno.
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return NetError{NetError::Kind::posix, error.value()};
  }
  return NetError{NetError::Kind::other, error.value()};
}

std::shared_ptr<TcpConnection> TcpConnection::outbound(asio::io_context& io,
                                                       std::vector<SocketAddress> addresses,
                                                       TcpOptions options) {
  // The constructor is private, so make_shared cannot reach it. Going through a factory also
  // ensures that a shared_ptr owns the object before shared_from_this is used.
  return std::shared_ptr<TcpConnection>(
      new TcpConnection(tcp::socket(io), std::move(addresses), options, false));
}

std::shared_ptr<TcpConnection> TcpConnection::inbound(tcp::socket socket, TcpOptions options) {
  return std::shared_ptr<TcpConnection>(new TcpConnection(std::move(socket), {}, options, true));
}

namespace {

// Counted from the end of a round, so the time the attempts themselves take comes on top.
constexpr std::chrono::seconds kConnectRetry{2};
constexpr int kConnectRounds = 15;  // 30 s of tries: as long as the program waits for an answer to a dial

bool waits_for(const NetError& error) {
  // Numbers of the other kinds come from other tables and must not be compared with errno
  // constants.
  if (error.kind != NetError::Kind::posix) return false;
  switch (error.number) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// retry_ takes its executor from socket_, which works because socket_ is declared, and so
// constructed, before it.
TcpConnection::TcpConnection(tcp::socket socket, std::vector<SocketAddress> addresses, TcpOptions options,
                             bool connected)
    : socket_(std::move(socket)),
      addresses_(std::move(addresses)),
      options_(options),
      connected_(connected),
      retry_(socket_.get_executor()) {}

// Needs an open socket, so connect_next calls it after open and start calls it for an accepted
// one. Errors are ignored because the connection can carry data without these options.
void TcpConnection::apply_options() {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  // Asio has no option type for the idle time, hence the native call. The probe interval and count
  // stay at the system's values.
  const int idle = kKeepAliveIdleSeconds;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  if (options_.send_buffer_bytes > 0) {
    socket_.set_option(asio::socket_base::send_buffer_size(options_.send_buffer_bytes), ignored);
  }
}

void TcpConnection::start(StateHandler on_state) {
  on_state_ = std::move(on_state);
  if (connected_) {
    apply_options();
    // Posted so that the handler does not run inside start; a cancel made in between suppresses
    // the report.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->cancelled_) self->on_state_(LinkState::ready, std::nullopt);
    });
    return;
  }
  connect_next(0, std::nullopt);
}

void TcpConnection::connect_next(std::size_t index, std::optional<NetError> last_error) {
  if (cancelled_) return;
  // An empty address list arrives here at once with no error and ends as failed with a default
  // NetError. Otherwise the error of the last address tried decides: refused on the first and
  // EACCES on the second means no further round.
  if (index >= addresses_.size()) {
    auto self = shared_from_this();
    // A device that is there but not answering yet (refused, unreachable, timed out) may answer soon: the
    // connection waits and tries again, as long as the program itself waits for a dial, unless closed first.
    if (last_error && waits_for(*last_error) && ++rounds_ < kConnectRounds) {
      // rounds_ is raised before the comparison, so rounds 1 to 14 end in waiting and the 15th
      // ends in failed, after 14 pauses or 28 s plus the time of the attempts.
      asio::post(socket_.get_executor(), [self, last_error] {
        if (!self->cancelled_) self->on_state_(LinkState::waiting, *last_error);
      });
      retry_.expires_after(kConnectRetry);
      retry_.async_wait([self](const boost::system::error_code& error) {
        if (!error && !self->cancelled_) self->connect_next(0, std::nullopt);
      });
      return;
    }
    // Posted because this can still be running inside start, for instance when no address could be
    // parsed.
    asio::post(socket_.get_executor(), [self, last_error] {
      if (!self->cancelled_) self->on_state_(LinkState::failed, last_error.value_or(NetError{}));
    });
    return;
  }
  boost::system::error_code error;
  // Parses numeric addresses only; a host name is not looked up but counts as a failed address.
  const auto address = asio::ip::make_address(addresses_[index].host, error);
  if (error) {
    connect_next(index + 1, net_error_of(error));
    return;
  }
  const tcp::endpoint endpoint(address, addresses_[index].port);
  // The socket may still be open from the previous address, and opening an open socket fails. A
  // fresh one is also needed when the next address is of the other IP family. The result of close
  // is overwritten by open.
  socket_.close(error);
  socket_.open(endpoint.protocol(), error);
  if (error) {
    connect_next(index + 1, net_error_of(error));
    return;
  }
  apply_options();
  socket_.async_connect(endpoint, [self = shared_from_this(), index](const boost::system::error_code& error) {
    // Without this check, a connect that succeeded just before cancel would still report ready.
    if (self->cancelled_) return;
    if (error) {
      self->connect_next(index + 1, net_error_of(error));
      return;
    }
    self->connected_ = true;
    self->on_state_(LinkState::ready, std::nullopt);
  });
}

void TcpConnection::receive(std::size_t max_bytes,
                            std::function<void(morvel::Bytes, bool, std::optional<NetError>)> done) {
  // One buffer serves all reads, so a new receive must wait until the previous one has completed;
  // resizing would pull the memory from under a pending read.
  read_buffer_.resize(max_bytes);
  socket_.async_read_some(asio::buffer(read_buffer_),
                          [self = shared_from_this(), done = std::move(done)](
                              const boost::system::error_code& error, std::size_t n) {
                            // After a cancel, done is dropped without being called.
                            if (self->cancelled_) return;
                            // Copied out so that done may start the next receive, which reuses the
                            // buffer.
                            morvel::Bytes bytes(self->read_buffer_.begin(),
                                                self->read_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
                            // The peer's orderly end of stream is not an error: it sets the
                            // completion flag instead.
                            if (error == asio::error::eof) {
                              done(std::move(bytes), true, std::nullopt);
                            } else if (error) {
                              done(std::move(bytes), false, net_error_of(error));
                            } else {
                              done(std::move(bytes), false, std::nullopt);
                            }
                          });
}

void TcpConnection::send(morvel::Bytes bytes, std::function<void(std::optional<NetError>)> done) {
  // The entry stays in the queue while it is written because the socket operation only refers to
  // its bytes. Appending to a deque leaves references to its other elements valid.
  writes_.push_back(Write{std::move(bytes), std::move(done)});
  if (writes_.size() == 1) write_front();
}

void TcpConnection::write_front() {
  asio::async_write(socket_, asio::buffer(writes_.front().bytes),
                    [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                      if (self->cancelled_) return;
                      Write write = std::move(self->writes_.front());
                      self->writes_.pop_front();
                      write.done(error ? std::optional<NetError>(net_error_of(error)) : std::nullopt);
                      if (self->cancelled_) return;
                      if (error) {
                        // The socket is unusable; fail what is queued behind it in order.
                        while (!self->writes_.empty()) {
                          Write rest = std::move(self->writes_.front());
                          self->writes_.pop_front();
                          rest.done(net_error_of(error));
                        }
                        return;
                      }
                      if (!self->writes_.empty()) self->write_front();
                    });
}

void TcpConnection::cancel() {
  if (cancelled_) return;
  // Set before the socket is closed, so handlers of the aborted operations find it and return.
  cancelled_ = true;
  retry_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // A connection that was never started has no handler, and its cancel is not reported.
  if (on_state_) {
    // Posted because cancel may be called from inside on_state_, which must not be moved away
    // while it runs.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      auto on_state = std::move(self->on_state_);
      self->writes_.clear();
      if (on_state) on_state(LinkState::cancelled, std::nullopt);
    });
  }
}

std::expected<std::shared_ptr<TcpAcceptor>, NetError> TcpAcceptor::open(asio::io_context& io,
                                                                        const asio::ip::address& address,
                                                                        TcpOptions options) {
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  // Port 0 lets the system pick a free port, which port() reads back.
  const tcp::endpoint endpoint(address, 0);
  acceptor.open(endpoint.protocol(), error);
  // Has to come before bind. With the IPv6 wildcard address the socket then takes IPv4 peers too.
  // Each step runs only if the one before it succeeded, so the first error is the one returned.
  if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(net_error_of(error));
  return std::shared_ptr<TcpAcceptor>(new TcpAcceptor(std::move(acceptor), options));
}

TcpAcceptor::TcpAcceptor(tcp::acceptor acceptor, TcpOptions options)
    : acceptor_(std::move(acceptor)), pause_(acceptor_.get_executor()), options_(options) {}

std::uint16_t TcpAcceptor::port() const {
  boost::system::error_code error;
  const auto endpoint = acceptor_.local_endpoint(error);
  // A closed acceptor has no local endpoint, so the port reads 0 after cancel.
  return error ? 0 : endpoint.port();
}

void TcpAcceptor::start(std::function<void(std::shared_ptr<Connection>)> on_connection) {
  on_connection_ = std::move(on_connection);
  accept_next();
}

void TcpAcceptor::accept_next() {
  acceptor_.async_accept(
      [self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
        if (self->cancelled_) return;
        if (!error) {
          self->on_connection_(TcpConnection::inbound(std::move(socket), self->options_));
          if (!self->cancelled_) self->accept_next();
          return;
        }
        // A failed accept (a peer gone before it was taken, too many open files) leaves the listener
        // listening; a short pause keeps a lasting failure from spinning.
        self->pause_.expires_after(std::chrono::milliseconds(100));
        self->pause_.async_wait([self](const boost::system::error_code& error) {
          if (!error && !self->cancelled_) self->accept_next();
        });
      });
}

void TcpAcceptor::cancel() {
  cancelled_ = true;
  pause_.cancel();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  on_connection_ = nullptr;
}

std::uint64_t AsioScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  const std::uint64_t token = next_token_++;
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timers_.emplace(token, timer);
  timer->async_wait([this, token, task = std::move(task)](const boost::system::error_code& error) {
    // Cancelling a timer cannot recall a handler that is already queued, so the missing token is
    // what stops the task. Erasing before the call also makes cancelling the token from within the
    // task harmless.
    if (error || !timers_.erase(token)) return;
    task();
  });
  return token;
}

// A token whose task has run or was cancelled is no longer in the map, and the call does nothing.
void AsioScheduler::cancel(std::uint64_t token) {
  const auto found = timers_.find(token);
  if (found == timers_.end()) return;
  found->second->cancel();
  timers_.erase(found);
}

}  // namespace tovra::nearby
