/*
 * Lets processes on one machine find each other through files in a shared directory and connect
 * over TCP on 127.0.0.1. A listener opens an acceptor and, when advertised, publishes its port,
 * process id and TXT entries as a JSON file; withdrawing or cancelling removes that file. A
 * browser rescans the directory on a timer, turns the acceptable files into endpoints and reports
 * only changes. Connecting then dials the address that the scan put in the endpoint. Listener and
 * browser each hold a shared alive flag, which their queued callbacks test before they touch the
 * object.
 */
#include "loopback_network.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <limits>

namespace tovra::nearby {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr std::size_t kMaxFileBytes = 4096;
// Counts directory entries looked at, including those skipped for their name or content.
constexpr std::size_t kMaxFiles = 1024;
constexpr auto kScanInterval = std::chrono::milliseconds(100);
// A small fixed send buffer keeps unconfirmed bytes in the helper, where the pending limits can see them,
// rather than in a kernel buffer that grows to megabytes on loopback.
constexpr TcpOptions kLoopbackTcp{.send_buffer_bytes = 65'536};

NetError errno_error(int number) { return NetError{NetError::Kind::posix, number}; }

// Reads a small regular file without following links; nullopt when it is anything else.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOFOLLOW makes it
  // fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::size_t>(info.st_size) <= kMaxFileBytes) {
    // The spare byte reveals a file that grew after fstat: a read of 4096 bytes is accepted, one
    // of 4097 is refused.
    std::string buffer(kMaxFileBytes + 1, '\0');
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0 && static_cast<std::size_t>(n) <= kMaxFileBytes) {
      buffer.resize(static_cast<std::size_t>(n));
      text = std::move(buffer);
    }
  }
  ::close(fd);
  return text;
}

// A bad port or process id rejects the whole file, while a missing or malformed "txt" only leaves
// the result without TXT entries.
std::optional<BrowseResult> read_advertisement(const std::string& key, const std::string& text) {
  const auto json = morvel::parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto port = morvel::safe_unsigned(json->value("port", Json()));
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  const auto pid = morvel::safe_unsigned(json->value("pid", Json()));
  // The range check comes before the cast to pid_t, and zero is refused because kill would take it
  // as the caller's own process group.
  if (!pid || *pid == 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  // Signal 0 delivers nothing and only tests that the process exists. Only ESRCH counts as gone;
  // EPERM means it runs under another user, so the file is kept.
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return std::nullopt;
  BrowseResult result;
  result.endpoint.key = key;
  result.endpoint.addresses.push_back(SocketAddress{"127.0.0.1", static_cast<std::uint16_t>(*port)});
  if (const Json* txt = morvel::get_member(*json, "txt"); txt != nullptr && txt->is_object()) {
    TxtEntries entries;
    bool all_text = true;
    for (const auto& [name, value] : txt->items()) {
      if (!value.is_string())
        all_text = false;
      else
        entries.emplace(name, value.get<std::string>());
    }
    if (all_text) result.txt = std::move(entries);
  }
  return result;
}

// Compares position by position, so both lists must be in the same order; scan sorts by key before
// calling this.
bool same_results(const std::vector<BrowseResult>& a, const std::vector<BrowseResult>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const BrowseResult& x, const BrowseResult& y) {
    return x.endpoint.key == y.endpoint.key && x.endpoint.addresses == y.endpoint.addresses && x.txt == y.txt;
  });
}

class LoopbackListener final : public Listener {
 public:
  LoopbackListener(asio::any_io_executor executor, std::shared_ptr<TcpAcceptor> acceptor,
                   std::filesystem::path directory)
      : executor_(std::move(executor)), acceptor_(std::move(acceptor)), directory_(std::move(directory)) {}
  ~LoopbackListener() override { cancel(); }

  void start(StateHandler on_state, std::function<void(std::shared_ptr<Connection>)> on_connection) override {
    acceptor_->start(std::move(on_connection));
    auto alive = alive_;
    // Posting makes the ready report arrive after start has returned. The flag is captured by
    // value because the listener may be destroyed before then.
    asio::post(executor_, [alive, on_state = std::move(on_state)] {
      if (*alive) on_state(LinkState::ready, std::nullopt);
    });
  }

  void advertise(const Advertisement& advertisement) override {
    // Removing the previous file first means a change of name leaves no stale entry behind; if
    // publishing then fails, nothing is advertised.
    withdraw();
    // The name has passed the service-name check, so it is a plain file name.
    const auto path = directory_ / (advertisement.name + std::string(kSuffix));
    // The scan skips names with a leading dot, and a rename within one directory is atomic, so a
    // browser never reads a half-written advertisement.
    const auto temporary = directory_ / ("." + advertisement.name + ".tmp");
    const std::string text = loopback_advertisement_text(acceptor_->port(), advertisement.txt, ::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) {
      // Set only after the rename succeeds, so withdraw has a path to remove only once a file was
      // published.
      published_ = path;
    } else {
      ::unlink(temporary.c_str());
    }
  }

  void withdraw() override {
    if (published_) ::unlink(published_->c_str());
    published_.reset();
  }

  void cancel() override {
    withdraw();
    // The destructor calls cancel again, and the flag keeps the acceptor from being cancelled
    // twice.
    if (*alive_) acceptor_->cancel();
    *alive_ = false;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<TcpAcceptor> acceptor_;
  std::filesystem::path directory_;
  std::optional<std::filesystem::path> published_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class LoopbackBrowser final : public Browser {
 public:
  LoopbackBrowser(asio::io_context& io, std::filesystem::path directory)
      : timer_(std::make_shared<asio::steady_timer>(io)), directory_(std::move(directory)) {}
  ~LoopbackBrowser() override { cancel(); }

  void start(StateHandler on_state, std::function<void(std::vector<BrowseResult>)> on_results) override {
    on_state_ = std::move(on_state);
    on_results_ = std::move(on_results);
    // A zero delay runs the first scan from the event loop rather than inside start.
    timer_->expires_after(std::chrono::milliseconds(0));
    wait();
  }

  void cancel() override {
    if (cancelled_) return;
    cancelled_ = true;
    *alive_ = false;
    timer_->cancel();
  }

 private:
  void wait() {
    // Cancelling the timer cannot recall a completion that is already queued, and that one arrives
    // without an error. The captured flag outlives the browser and is therefore tested before any
    // member is used.
    timer_->async_wait([this, alive = alive_, timer = timer_](const boost::system::error_code& error) {
      if (error || !*alive) return;
      scan();
      // A handler called by scan may have cancelled or destroyed the browser, so the flag is
      // tested again before rearming.
      if (!*alive) return;
      timer->expires_after(kScanInterval);
      wait();
    });
  }

  void scan() {
    std::error_code error;
    std::filesystem::directory_iterator it(directory_, error);
    if (error) {
      // An unreadable directory is reported once, not every 100 ms. Scanning goes on, and last_ is
      // kept, so results are reported again after recovery only if they differ.
      if (state_ != LinkState::waiting) {
        state_ = LinkState::waiting;
        on_state_(LinkState::waiting, errno_error(error.value()));
      }
      return;
    }
    std::vector<BrowseResult> results;
    std::size_t seen = 0;
    for (; it != std::filesystem::directory_iterator() && seen < kMaxFiles; it.increment(error)) {
      if (error) break;
      ++seen;
      const std::string file = it->path().filename().string();
      if (file.starts_with('.') || !file.ends_with(kSuffix)) continue;
      const auto text = read_small_file(it->path());
      if (!text) continue;
      // The key is the file name without its suffix: "abc.json" has 8 characters, less 5 gives
      // "abc".
      if (auto result = read_advertisement(file.substr(0, file.size() - kSuffix.size()), *text)) {
        results.push_back(std::move(*result));
      }
    }
    std::sort(results.begin(), results.end(),
              [](const BrowseResult& x, const BrowseResult& y) { return x.endpoint.key < y.endpoint.key; });
    // A local copy, since on_state_ may destroy this browser and its member with it.
    const auto alive = alive_;
    if (state_ != LinkState::ready) {
      state_ = LinkState::ready;
      on_state_(LinkState::ready, std::nullopt);
      if (!*alive) return;
    }
    // The first successful scan is reported even when it found nothing.
    if (!reported_ || !same_results(results, last_)) {
      reported_ = true;
      // Stored before the call because the handler may destroy the browser; no member is touched
      // afterwards.
      last_ = results;
      on_results_(std::move(results));
    }
  }

  std::shared_ptr<asio::steady_timer> timer_;
  std::filesystem::path directory_;
  StateHandler on_state_;
  std::function<void(std::vector<BrowseResult>)> on_results_;
  // Empty until the first scan, so whichever state comes first is reported.
  std::optional<LinkState> state_;
  bool reported_ = false;
  std::vector<BrowseResult> last_;
  bool cancelled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::string loopback_advertisement_text(std::uint16_t port, const TxtEntries& txt, int pid) {
  Json object = Json::object();
  object["port"] = port;
  object["pid"] = pid;
  // Created even without entries, so a reader gets an empty TXT record rather than none.
  object["txt"] = Json::object();
  for (const auto& [key, value] : txt) object["txt"][key] = value;
  return morvel::compact(object);
}

LoopbackNetwork::LoopbackNetwork(asio::io_context& io, std::filesystem::path directory)
    : io_(io), directory_(std::move(directory)) {}

std::expected<std::unique_ptr<Listener>, NetError> LoopbackNetwork::listen() {
  auto acceptor = TcpAcceptor::open(io_, asio::ip::address_v4::loopback(), kLoopbackTcp);
  if (!acceptor) return std::unexpected(acceptor.error());
  return std::make_unique<LoopbackListener>(io_.get_executor(), std::move(*acceptor), directory_);
}

std::unique_ptr<Browser> LoopbackNetwork::browse() {
  return std::make_unique<LoopbackBrowser>(io_, directory_);
}

std::shared_ptr<Connection> LoopbackNetwork::connect(const Endpoint& endpoint) {
  return TcpConnection::outbound(io_, endpoint.addresses, kLoopbackTcp);
}

}  // namespace tovra::nearby
