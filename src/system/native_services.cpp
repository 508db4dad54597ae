#include "system/native_services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/child_process.h"
#include "morvel/guarded.h"
#include "morvel/random.h"
#include "morvel/text.h"
#include "system/native_channels.h"
#include "system/native_socket.h"

namespace morvel {

namespace asio = boost::asio;
using std::chrono::milliseconds;

std::chrono::seconds native_request_wait(std::string_view command, const Json& payload) {
  if (command == "http") {
    std::uint64_t timeout = 10;
    if (payload.is_object()) {
      if (const Json* given = get_member(payload, "timeout");
          given != nullptr && is_unsigned_integer(*given)) {
        timeout = given->get<std::uint64_t>();
      }
    }
    if (timeout == 0) return std::chrono::seconds(4);
    return std::chrono::seconds(std::min<std::uint64_t>(timeout, 180) + 3);
  }
  if (command == "choose-images" || command == "legacy-password" || command == "notify" ||
      command == "notification-test" || command == "local-authenticate") {
    return std::chrono::seconds(180);
  }
  return std::chrono::seconds(15);
}

Json native_request_payload(std::string_view id, std::string_view command, Json payload) {
  if (command == "http" && payload.is_object()) payload["requestId"] = std::string(id);
  return payload;
}

Result<std::string> native_request_line(std::string_view id, std::string_view command, const Json& payload) {
  Json request = Json::object();
  request["id"] = std::string(id);
  request["command"] = std::string(command);
  request["payload"] = payload;
  std::string line;
  try {
    line = compact(request);
  } catch (const std::exception&) {
    return err_text(kNativeRequestInvalid);
  }
  if (line.size() > kMaxNativeLine) return err_text(kNativeRequestTooLarge);
  return line;
}

NativeLine read_native_line(std::string_view line) {
  NativeLine read;
  if (!is_valid_utf8(line)) {
    read.kind = NativeLine::Kind::stop;
    return read;
  }
  if (line.size() + 1 > kMaxNativeLine) return read;
  std::optional<Json> parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return read;
  if (parsed->contains("event")) {
    read.kind = NativeLine::Kind::event;
    read.event = std::move(*parsed);
    return read;
  }
  std::optional<std::string_view> id = get_string(*parsed, "id");
  if (!id) return read;
  read.kind = NativeLine::Kind::reply;
  read.id = std::string(*id);
  if (std::optional<std::string_view> error = get_string(*parsed, "error")) {
    read.outcome = std::unexpected(std::string(*error));
  } else if (auto value = parsed->find("value"); value != parsed->end()) {
    read.outcome = std::move(*value);
  }
  return read;
}

namespace {

using ReplySlot = OneShotSender<Result<Json>>;

// One line waiting for the writer; `request_id` names the request it carries, if one waits for it.
struct QueuedLine {
  std::string bytes;
  std::optional<std::string> request_id;
};

// What one helper's reader, writer, waiting requests and client share. Lives until the last of them lets go.
struct HelperLink {
  HelperLink(pid_t pid, int pidfd, milliseconds write_stall)
      : pid(pid), pidfd(pidfd), write_stall(write_stall) {}
  ~HelperLink() {
    if (pidfd >= 0) ::close(pidfd);
  }
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  const pid_t pid;
  const int pidfd;  // signals reach this process even after its id was reaped and reused
  const milliseconds write_stall;
  std::atomic<bool> collected{false};
  // Set when the reader has stopped: the helper's output is gone, so the helper is of no more use.
  std::atomic<bool> output_ended{false};
  Guarded<std::unordered_map<std::string, ReplySlot>> pending;

  std::mutex writer_mutex;
  std::condition_variable writer_wake;
  std::deque<QueuedLine> lines;
  std::size_t queued_notices = 0;
  bool writer_stopping = false;
  bool writer_failed = false;

  void kill() {
    if (pidfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    } else if (!collected.load()) {
      ::kill(pid, SIGKILL);
    }
  }

  // Completes the waiting request `id`; a reply for an id nobody waits for is dropped.
  void complete(const std::string& id, Result<Json> outcome) {
    ReplySlot slot;
    {
      auto waiting = pending.lock(kNativeServiceBusy);
      if (!waiting) return;
      auto found = (*waiting)->find(id);
      if (found == (*waiting)->end()) return;
      slot = std::move(found->second);
      (*waiting)->erase(found);
    }
    slot.send(std::move(outcome));
  }

  void fail_all(std::string_view message) {
    std::unordered_map<std::string, ReplySlot> taken;
    {
      auto waiting = pending.lock(kNativeServiceBusy);
      if (!waiting) return;
      taken.swap(**waiting);
    }
    for (auto& [id, slot] : taken) slot.send(err_text(message));
  }

  // Removes `id`; true when it was still waiting. nullopt when the lock is broken.
  std::optional<bool> forget(const std::string& id) {
    ReplySlot dropped;
    auto waiting = pending.lock(kNativeServiceBusy);
    if (!waiting) return std::nullopt;
    auto found = (*waiting)->find(id);
    if (found == (*waiting)->end()) return false;
    dropped = std::move(found->second);
    (*waiting)->erase(found);
    return true;
  }

  // Hands a line to the writer; false when the writer has stopped or too many notices wait.
  bool enqueue(QueuedLine line) {
    {
      std::lock_guard<std::mutex> lock(writer_mutex);
      if (writer_stopping || writer_failed) return false;
      if (!line.request_id) {
        if (queued_notices >= kMaxQueuedNativeNotices) return false;
        ++queued_notices;
      }
      lines.push_back(std::move(line));
    }
    writer_wake.notify_one();
    return true;
  }

  void stop_writer() {
    {
      std::lock_guard<std::mutex> lock(writer_mutex);
      writer_stopping = true;
    }
    writer_wake.notify_one();
  }
};

struct HandlerCell {
  std::mutex mutex;
  NativeEventHandler handler;
};

// Writes all of `bytes`; false on a write error or when no byte goes through for `stall`.
bool write_line(int fd, std::string_view bytes, milliseconds stall) {
  std::size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + stall;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      deadline = std::chrono::steady_clock::now() + stall;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd watched{fd, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (watched.revents & (POLLERR | POLLNVAL)) != 0) return false;
  }
  return true;
}

// The one writer of a helper's input: lines go out whole and in order, and no lock is held while a write
// waits. A failed or stalled write ends the helper; its request and those queued behind it fail with
// "原生服务连接中断" (the reader answers the rest when the output ends).
void write_native_lines(int fd, std::shared_ptr<HelperLink> link) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    QueuedLine line;
    {
      std::unique_lock<std::mutex> lock(link->writer_mutex);
      link->writer_wake.wait(lock, [&] { return link->writer_stopping || !link->lines.empty(); });
      if (link->writer_stopping) break;
      line = std::move(link->lines.front());
      link->lines.pop_front();
      if (!line.request_id) --link->queued_notices;
    }
    if (write_line(fd, line.bytes, link->write_stall)) continue;
    std::vector<std::string> unsent;
    if (line.request_id) unsent.push_back(*line.request_id);
    {
      std::lock_guard<std::mutex> lock(link->writer_mutex);
      link->writer_failed = true;
      for (QueuedLine& queued : link->lines) {
        if (queued.request_id) unsent.push_back(*queued.request_id);
      }
      link->lines.clear();
      link->queued_notices = 0;
    }
    for (const std::string& id : unsent) link->complete(id, err_text(kNativeConnectionBroken));
    link->kill();
    break;
  }
  ::close(fd);
}

void dispatch_event(Json event, HandlerCell& handlers) {
  const Json* name = get_member(event, "event");
  if (name != nullptr && name->is_string() && name->get_ref<const std::string&>().starts_with("socket-")) {
    offer_native_socket_event(std::move(event));
    return;
  }
  NativeEventHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlers.mutex);
    handler = handlers.handler;
  }
  if (handler) handler(event);
}

// Strict UTF-8 checked piece by piece, for a line too long to keep: such a line is skipped, but text that is
// not UTF-8 still ends the reader as it would in a line of any length.
class Utf8Stream {
 public:
  void feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && valid_; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      if (needed_ > 0) {
        valid_ = byte >= low_ && byte <= high_;
        --needed_;
        low_ = 0x80;
        high_ = 0xBF;
      } else if (byte >= 0x80) {
        start(byte);
      }
    }
  }
  // True when everything fed was UTF-8 and no sequence is left open; then starts over.
  bool finish() {
    const bool whole = valid_ && needed_ == 0;
    *this = Utf8Stream();
    return whole;
  }

 private:
  void start(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) {
      needed_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed_ = 2;
      if (byte == 0xE0) low_ = 0xA0;   // no overlong forms
      if (byte == 0xED) high_ = 0x9F;  // no surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed_ = 3;
      if (byte == 0xF0) low_ = 0x90;
      if (byte == 0xF4) high_ = 0x8F;  // nothing past U+10FFFF
    } else {
      valid_ = false;
    }
  }
  bool valid_ = true;
  int needed_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
};

// The reader of one helper's output, on its own thread until the output ends.
void read_native_service_events(int fd, std::shared_ptr<HelperLink> link,
                                std::shared_ptr<HandlerCell> handlers) {
  std::string line;
  bool skipping = false;
  Utf8Stream skipped_text;
  bool broken = false;
  char buffer[kNativeReadBuffer];
  while (!broken) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken = true;
      break;
    }
    if (n == 0) break;
    const std::size_t size = static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (start < size) {
      const void* feed = std::memchr(buffer + start, '\n', size - start);
      const std::size_t end =
          feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - buffer) : size;
      if (!skipping) {
        // The line feed counts toward the limit.
        if (line.size() + (end - start) + 1 > kMaxNativeLine) {
          skipping = true;
          skipped_text.feed(line.data(), line.size());
          std::string().swap(line);
        } else {
          line.append(buffer + start, end - start);
        }
      }
      if (skipping) skipped_text.feed(buffer + start, end - start);
      if (feed == nullptr) break;
      start = end + 1;
      if (skipping) {
        skipping = false;
        if (!skipped_text.finish()) {
          broken = true;
          break;
        }
        continue;
      }
      NativeLine read = read_native_line(line);
      if (line.capacity() > 1 << 20) {
        std::string().swap(line);
      } else {
        line.clear();
      }
      switch (read.kind) {
        case NativeLine::Kind::stop:
          broken = true;
          break;
        case NativeLine::Kind::skipped:
          break;
        case NativeLine::Kind::reply:
          link->complete(read.id, std::move(read.outcome));
          break;
        case NativeLine::Kind::event:
          dispatch_event(std::move(read.event), *handlers);
          break;
      }
      if (broken) break;
    }
  }
  // A helper whose output nobody reads any more would time out every later request: end it, so the next
  // request starts a new one.
  if (broken) link->kill();
  link->output_ended = true;
  link->fail_all(kNativeServiceExited);
  ::close(fd);
}

Result<std::filesystem::path> services_helper_path() {
#if defined(MORVEL_DEV_SERVICES)
  if (const char* named = std::getenv(kServicesHelperVariable.data()); named != nullptr && *named != '\0') {
    return std::filesystem::path(named);
  }
#endif
  std::error_code failed;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed || program.empty()) return err_text(kNativeServiceNotFound);
  std::filesystem::path bundled = program.parent_path() / kServicesHelperBundlePath;
  if (std::filesystem::is_regular_file(bundled, failed)) return bundled;
#if defined(MORVEL_DEV_SERVICES) && defined(MORVEL_SERVICES_HELPER_DEV_PATH)
  if (std::string_view(MORVEL_SERVICES_HELPER_DEV_PATH).empty()) return bundled;
  return std::filesystem::path(MORVEL_SERVICES_HELPER_DEV_PATH);
#else
  return bundled;
#endif
}

// One started helper, as the `Services` lock holds it.
struct NativeServiceClient {
  std::shared_ptr<HelperLink> link;
  std::optional<int> exit_status;
};

// Ends the helper (unless it was collected), reaps it, answers its waiting requests and closes its input.
void close_native_service(NativeServiceClient& client) {
  if (!client.exit_status) {
    client.link->kill();
    int status = 0;
    pid_t reaped = -1;
    do {
      reaped = ::waitpid(client.link->pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    client.exit_status = status;
    client.link->collected = true;
  }
  client.link->fail_all(kNativeServiceClosed);
  client.link->stop_writer();
}

// The HTTP request's guard: a caller that stops waiting withdraws its request, and an "http" request still
// waiting is cancelled at the helper. Disarmed once the request ended by itself.
class HttpRequestGuard {
 public:
  HttpRequestGuard(std::weak_ptr<Services> services, std::shared_ptr<HelperLink> link, std::string id,
                   bool http)
      : services_(std::move(services)), link_(std::move(link)), id_(std::move(id)), http_(http) {}
  HttpRequestGuard(const HttpRequestGuard&) = delete;
  HttpRequestGuard& operator=(const HttpRequestGuard&) = delete;
  ~HttpRequestGuard() {
    if (!armed_) return;
    const std::optional<bool> was_waiting = link_->forget(id_);
    if (!http_ || was_waiting != true) return;
    if (std::shared_ptr<Services> services = services_.lock()) {
      Json payload = Json::object();
      payload["requestId"] = id_;
      services->send_native_request("http-cancel", std::move(payload));
    }
  }
  void disarm() { armed_ = false; }

 private:
  std::weak_ptr<Services> services_;
  std::shared_ptr<HelperLink> link_;
  std::string id_;
  bool http_;
  bool armed_ = true;
};

}  // namespace

struct Services::State {
  explicit State(Options options) : options(std::move(options)) {}
  Options options;
  Guarded<std::optional<NativeServiceClient>> client;
  std::shared_ptr<HandlerCell> handlers = std::make_shared<HandlerCell>();

  // Starts a helper with its reader and writer. Caller holds the `Services` lock.
  Result<NativeServiceClient> start_helper() {
    Result<std::filesystem::path> program = services_helper_path();
    if (!program) return std::unexpected(program.error());
    auto child =
        spawn_child(*program, {"--service"}, {.input = ChildStream::pipe, .output = ChildStream::pipe});
    if (!child) return err_text(kNativeServiceUnavailableReinstall);
    if (child->input < 0 || child->output < 0) {
      ::kill(child->pid, SIGKILL);
      ::waitpid(child->pid, nullptr, 0);
      if (child->input >= 0) ::close(child->input);
      if (child->output >= 0) ::close(child->output);
      return err_text(kNativeServiceUnavailable);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
    auto link = std::make_shared<HelperLink>(child->pid, pidfd, options.write_stall);
    std::thread(read_native_service_events, child->output, link, handlers).detach();
    std::thread(write_native_lines, child->input, link).detach();
    return NativeServiceClient{std::move(link), std::nullopt};
  }

  // Steps 4 to 11 of a request: the running (or a new) helper, the count check, the insertion and the line
  // handed to the writer, all under the `Services` lock, which is never held while the line is written.
  Result<std::shared_ptr<HelperLink>> enqueue_request(const std::string& id, const Result<std::string>& line,
                                                      ReplySlot slot) {
    auto locked = client.lock(kNativeServiceBusy);
    if (!locked) return std::unexpected(locked.error());
    std::optional<NativeServiceClient>& current = **locked;
    if (current && !current->exit_status) {
      int status = 0;
      if (::waitpid(current->link->pid, &status, WNOHANG) == current->link->pid) {
        current->exit_status = status;
        current->link->collected = true;
      } else if (current->link->output_ended) {
        // Its reader has answered everything with "原生服务已退出": a request written now would wait for
        // nothing, even in the moment before the process is gone.
        close_native_service(*current);
        current.reset();
      }
    }
    if (current && current->exit_status) {
      close_native_service(*current);
      current.reset();
    }
    if (!current) {
      Result<NativeServiceClient> started = start_helper();
      if (!started) return std::unexpected(started.error());
      current = std::move(*started);
    }
    std::shared_ptr<HelperLink> link = current->link;
    {
      auto waiting = link->pending.lock(kNativeServiceBusy);
      if (!waiting) return std::unexpected(waiting.error());
      if ((*waiting)->size() >= kMaxPendingNativeRequests) return err_text(kNativeTooManyRequests);
      if (!line) return std::unexpected(line.error());
      (**waiting)[id] = std::move(slot);
    }
    if (!link->enqueue({*line + '\n', id})) {
      link->forget(id);
      return err_text(kNativeConnectionBroken);
    }
    return link;
  }
};

std::shared_ptr<Services> Services::create(Options options) {
  return std::shared_ptr<Services>(new Services(std::move(options)));
}

Services::Services(Options options) : state_(std::make_shared<State>(std::move(options))) {}

Services::~Services() {
  auto locked = state_->client.lock(kNativeServiceBusy);
  if (!locked || !**locked) return;
  close_native_service(***locked);
  (*locked)->reset();
}

asio::awaitable<Result<Json>> Services::native_request(std::string command, Json payload) {
  const std::string id = random_token(18);
  payload = native_request_payload(id, command, std::move(payload));
  const milliseconds wait = state_->options.wait ? state_->options.wait(command, payload)
                                                 : milliseconds(native_request_wait(command, payload));
  Result<std::string> line = native_request_line(id, command, payload);
  auto [slot, reply] = make_one_shot<Result<Json>>();
  Result<std::shared_ptr<HelperLink>> link = state_->enqueue_request(id, line, std::move(slot));
  line = std::string();
  if (!link) co_return std::unexpected(link.error());
  HttpRequestGuard guard(weak_from_this(), *link, id, command == "http");
  std::expected<Result<Json>, SlotEnd> outcome = co_await reply.receive_for(wait);
  guard.disarm();
  const std::optional<bool> forgotten = (*link)->forget(id);
  if (!forgotten) co_return err_text(kNativeServiceBusy);
  if (outcome) co_return std::move(*outcome);
  co_return err_text(outcome.error() == SlotEnd::closed ? kNativeServiceClosed : kNativeTimeout);
}

void Services::send_native_request(std::string_view command, Json payload) {
  const std::string id = random_token(18);
  Result<std::string> line =
      native_request_line(id, command, native_request_payload(id, command, std::move(payload)));
  if (!line) return;
  auto locked = state_->client.lock(kNativeServiceBusy);
  if (!locked || !**locked) return;
  (**locked)->link->enqueue({*line + '\n', std::nullopt});
}

void Services::set_event_handler(NativeEventHandler handler) {
  std::lock_guard<std::mutex> lock(state_->handlers->mutex);
  state_->handlers->handler = std::move(handler);
}

int Services::helper_pid() {
  auto locked = state_->client.lock(kNativeServiceBusy);
  if (!locked || !**locked || (**locked)->exit_status) return -1;
  return (**locked)->link->pid;
}

}  // namespace morvel
