/*
 * Runs many libcurl transfers on one io_context without blocking it. Adding a transfer makes
 * libcurl ask for a timer; when that timer fires or a watched socket becomes ready, act() hands
 * the event to libcurl, which may open sockets, change what it wants watched or finish transfers.
 * Finished ones are then collected, taken out of both lookup maps and answered through their
 * callback. Handlers still queued when the object goes away hold a weak token and return without
 * touching it.
 */
#include "network/http_multi.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>

namespace morvel {

namespace asio = boost::asio;

// libcurl tells which of its sockets to watch and when to call it back; the io_context does the watching.
// Its sockets are opened and closed here, so a descriptor never outlives the socket it watches.
struct HttpMulti::Impl {
  // Held by the sockets map and by each pending wait, so a handler that runs after the entry was
  // erased can still read `closed`.
  struct Socket {
    Socket(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool waiting_read = false;
    bool waiting_write = false;
    bool closed = false;
    bool foreign = false;  // a copy of a descriptor libcurl made itself (its resolver's wake-up)
  };
  // The transfer owns the easy handle under which this entry is filed; `key` is kept so that the
  // by_key entry can be erased along with it.
  struct Running {
    std::string key;
    std::unique_ptr<HttpTransfer> transfer;
    Done done;
  };

  explicit Impl(asio::io_context& context) : io(context), timer(context) {
    http_global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Impl() {
    // The token goes first, so wait handlers that run later return before they use this object.
    // The transfers must leave the multi handle before it is cleaned up, and the sockets map must
    // still exist then, because the cleanup calls close_socket.
    alive.reset();
    cancel_all();
    // Closes the connections libcurl kept for reuse, through close_socket below.
    curl_multi_cleanup(multi);
    for (auto& [fd, socket] : sockets) {
      boost::system::error_code ignored;
      socket->closed = true;
      socket->descriptor.close(ignored);
    }
  }

  void cancel_all() {
    while (!running.empty()) remove(running.begin()->first);
  }

  void remove(CURL* easy) {
    auto found = running.find(easy);
    if (found == running.end()) return;
    curl_multi_remove_handle(multi, easy);
    // Moved out so that `gone.key` outlives the erase. The transfer is freed at the end of this
    // function, after libcurl has let go of its handle; `done` is dropped uncalled.
    Running gone = std::move(found->second);
    running.erase(found);
    by_key.erase(gone.key);
  }

  void act(curl_socket_t fd, int flags) {
    int still_running = 0;
    curl_multi_socket_action(multi, fd, flags, &still_running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      // Copied now, because the message is no longer valid once its handle is removed from the
      // multi handle.
      const CURLcode code = message->data.result;
      auto found = running.find(easy);
      if (found == running.end()) continue;
      curl_multi_remove_handle(multi, easy);
      // Both maps forget the transfer before `done` runs, so the callback may start another under
      // the same key. It also runs outside libcurl's own callbacks, where calling back into the
      // multi handle is allowed.
      Running done = std::move(found->second);
      running.erase(found);
      by_key.erase(done.key);
      Result<HttpAnswer> answer = done.transfer->finish(code);
      if (done.done) done.done(std::move(answer));
    }
  }

  void arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd) {
    watch(socket, fd, CURL_POLL_IN);
    watch(socket, fd, CURL_POLL_OUT);
  }

  // One wait for readiness in the direction `poll` (CURL_POLL_IN or CURL_POLL_OUT) while libcurl wants it.
  void watch(const std::shared_ptr<Socket>& socket, curl_socket_t fd, int poll) {
    const bool in = poll == CURL_POLL_IN;
    bool& waiting = in ? socket->waiting_read : socket->waiting_write;
    // At most one wait per direction is pending. With wanted = CURL_POLL_IN (1), the call for
    // CURL_POLL_OUT (2) finds 1 & 2 = 0 and returns.
    if ((socket->wanted & poll) == 0 || waiting) return;
    waiting = true;
    socket->descriptor.async_wait(
        in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        [this, token = std::weak_ptr<bool>(alive), socket, fd, poll,
         in](const boost::system::error_code& error) {
          if (token.expired()) return;
          (in ? socket->waiting_read : socket->waiting_write) = false;
          // A pending wait is not cancelled when libcurl loses interest, so its wish is checked
          // again here.
          if (error || socket->closed || (socket->wanted & poll) == 0) return;
          act(fd, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          // A wait fires once, and libcurl calls on_socket only when its wishes change, so the
          // wait has to be renewed here. act() may have closed the socket meanwhile.
          if (!socket->closed) arm(socket, fd);
        });
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto found = self->sockets.find(fd);
    if (found == self->sockets.end()) {
      // Not one of the connections opened below: watched through a copy, dropped when libcurl lets it go.
      if (what == CURL_POLL_REMOVE) return 0;
      // The descriptor object closes what it holds, so it gets a copy and libcurl's own stays
      // open. The map key remains the original number, which libcurl expects back in act().
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      found = self->sockets.emplace(fd, std::make_shared<Socket>(self->io, copy)).first;
      found->second->foreign = true;
    }
    if (what == CURL_POLL_REMOVE && found->second->foreign) {
      self->close_socket(self, fd);
      return 0;
    }
    // A socket opened by open_socket stays in the map with nothing wanted, since libcurl may reuse
    // its connection; close_socket erases it.
    found->second->wanted = what == CURL_POLL_REMOVE ? 0 : what;
    self->arm(found->second, fd);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then returns on its error. A
    // timeout of 0 also goes through the timer, because libcurl must not be re-entered from its
    // own callback.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait(
        [self, token = std::weak_ptr<bool>(self->alive)](const boost::system::error_code& e) {
          if (token.expired() || e) return;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    return 0;
  }

  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Registered before libcurl asks to watch it, so on_socket does not take it for a foreign one.
    self->sockets[fd] = std::make_shared<Socket>(self->io, fd);
    return fd;
  }

  static int close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(user);
    auto found = self->sockets.find(fd);
    const bool ours = found != self->sockets.end();
    if (ours) {
      boost::system::error_code ignored;
      // Set before closing, for handlers that already hold this Socket and run later.
      found->second->closed = true;
      found->second->descriptor.close(ignored);  // for a foreign one, only the copy
      const bool foreign = found->second->foreign;
      self->sockets.erase(found);
      if (!foreign) return 0;
    }
    return ours ? 0 : ::close(fd);
  }

  asio::io_context& io;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, Running> running;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, CURL*, std::less<>> by_key;
};

HttpMulti::HttpMulti(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}
HttpMulti::~HttpMulti() = default;

void HttpMulti::start(std::string key, std::unique_ptr<HttpTransfer> transfer, Done done) {
  CURL* easy = static_cast<CURL*>(transfer->handle());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, Impl::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, impl_.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, Impl::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, impl_.get());
  // The key is copied here before the next line moves it, and both maps are filled before libcurl
  // learns of the transfer.
  impl_->by_key[key] = easy;
  impl_->running[easy] = Impl::Running{std::move(key), std::move(transfer), std::move(done)};
  curl_multi_add_handle(impl_->multi, easy);
}

bool HttpMulti::cancel(std::string_view key) {
  auto found = impl_->by_key.find(key);
  if (found == impl_->by_key.end()) return false;
  impl_->remove(found->second);
  return true;
}

void HttpMulti::cancel_all() { impl_->cancel_all(); }

bool HttpMulti::running(std::string_view key) const { return impl_->by_key.contains(key); }

std::size_t HttpMulti::count() const { return impl_->running.size(); }

}  // namespace morvel
