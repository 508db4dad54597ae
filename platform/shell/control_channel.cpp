// The control channel: a same-user Unix socket answering JSON lines, one thread of its own.
#include "control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "asset_server.h"
#include "morvel/crypto.h"

namespace morvel {

namespace {

// Listens on a Unix socket, cuts what clients send into lines and answers each line with one line
// of JSON. A single thread polls, reads and answers, so while one op runs the other clients wait.
// Calls into the driver are handed to the shell's main thread, and their result travels back as
// the response's "ok" or "error". The event journal has its own lock, because recording and taking
// may happen on different threads. Opening prepares the directory, the wake pipe and the socket
// before the thread starts; destruction wakes and joins that thread before closing them.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::chrono::seconds kInvokeWait{60};
constexpr std::chrono::seconds kEvalWait{10};

// Takes the errno value as an argument, so a caller can save it before another call overwrites it.
std::string system_error(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += std::strerror(error);
  return text;
}

// Returns a bare unexpected, which converts to whichever Result type the calling op returns.
std::unexpected<std::string> bad_field(std::string_view field) {
  return std::unexpected(std::string(kControlBadField) + std::string(field));
}

// Copies the text, so the result does not point into the request. A missing field and one of
// another type give the same error.
Result<std::string> text_field(const Json& request, std::string_view key) {
  std::optional<std::string_view> value = get_string(request, key);
  if (!value) return bad_field(key);
  return std::string(*value);
}

// A field that is missing or not a number gives nullopt rather than an error, so the caller
// decides whether it was required: "window" accepts the gap, "monitors" refuses it.
std::optional<double> number_field(const Json& request, std::string_view key) {
  const Json* value = get_member(request, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Turns both outcomes into a plain value, {"ok": value} or {"error": text}, so that a command's
// failure can be passed on as data.
Json answer_of(const Result<Json>& result) {
  Json answer = Json::object();
  if (result) {
    answer["ok"] = *result;
  } else {
    answer["error"] = result.error();
  }
  return answer;
}

// Gives ops without a value a JSON null, so their success still shows as "ok": null in the
// response.
Result<Json> done(Result<void> result) {
  if (!result) return std::unexpected(result.error());
  return Json(nullptr);
}

// Loops because send may accept only part of the text. MSG_NOSIGNAL keeps a client that has gone
// away from killing the process with SIGPIPE; the error just ends the writing, and the rest of the
// text is dropped.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// Builds the entry before taking the lock, so copying the payload does not hold up other threads.
void EventJournal::record(std::string_view label, std::string_view event, const Json& payload) {
  Json entry = Json::object();
  entry["event"] = event;
  entry["payload"] = payload;
  std::lock_guard lock(mutex_);
  auto found = events_.find(label);
  if (found == events_.end()) found = events_.emplace(std::string(label), std::deque<Json>()).first;
  found->second.push_back(std::move(entry));
  // With 1000 entries held, the next one makes 1001 and the oldest is dropped, so a window nobody
  // reads from cannot grow without bound.
  if (found->second.size() > kEventJournalLimit) found->second.pop_front();
}

// Moves the entries out and erases the label under the same lock, so an event recorded meanwhile
// is either in this answer or kept for the next. An unknown label gives an empty array.
Json EventJournal::take(std::string_view label) {
  Json out = Json::array();
  std::lock_guard lock(mutex_);
  auto found = events_.find(label);
  if (found == events_.end()) return out;
  for (Json& entry : found->second) out.push_back(std::move(entry));
  events_.erase(found);
  return out;
}

void EventJournal::forget(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto found = events_.find(label); found != events_.end()) events_.erase(found);
}

// Holds what the channel's thread works on. The thread keeps a raw pointer to this object, so the
// object must stay in place until the thread is joined.
struct ControlChannel::Impl {
  Shell& shell;
  ShellDriver& driver;
  ControlChannelOptions options;
  // The value -1 means that this object owns no listening socket; the destructor then leaves the
  // socket path alone as well.
  int listener = -1;
  // A pipe used only to end the poll: serve() watches the read end, wake[0], and the destructor
  // writes to wake[1].
  int wake[2] = {-1, -1};
  std::thread thread;

  Impl(Shell& s, ShellDriver& d, ControlChannelOptions o) : shell(s), driver(d), options(std::move(o)) {}
  ~Impl() {
    // The thread polls the listener and the pipe, so it must be joined before either is closed. It
    // is not joinable when open() failed before starting it.
    if (thread.joinable()) {
      char byte = 0;
      (void)!::write(wake[1], &byte, 1);
      thread.join();
    }
    if (listener >= 0) {
      ::close(listener);
      ::unlink(options.path.c_str());
    }
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Runs `fn` on the main thread; the channel's own error when the loop has ended.
  Result<Json> on_main(std::function<Result<Json>()> fn) { return shell.run_on_main(std::move(fn)); }

  Result<Json> op(std::string_view name, const Json& request);
  Result<Json> await_main(std::function<void(Resolver::Deliver)> send, std::chrono::seconds limit,
                          std::string_view timeout);
  Result<Json> invoke(const Json& request);
  Result<Json> eval(const Json& request);
  std::string answer_line(std::string_view line);
  void serve();
};

// Sends one asynchronous request to the main thread and waits up to `limit` for its answer.
Result<Json> ControlChannel::Impl::await_main(std::function<void(Resolver::Deliver)> send,
                                              std::chrono::seconds limit, std::string_view timeout) {
  // Shared by the waiting thread and the deliver callback. An answer that comes after the time
  // limit still finds a live object to write to, though nobody reads it any more.
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Json>> answer;
  };
  auto wait = std::make_shared<Wait>();
  Resolver::Deliver deliver = [wait](Result<Json> answer) {
    std::lock_guard lock(wait->mutex);
    wait->answer = std::move(answer);
    wait->done.notify_all();
  };
  // The lambda refers to locals of this call, so run_on_main has to be finished with it on return.
  // Only the sending happens there; the wait below stays on the calling thread and leaves the main
  // thread free to produce the answer.
  Result<void> sent = shell.run_on_main([&] { send(std::move(deliver)); });
  if (!sent) return std::unexpected(sent.error());
  std::unique_lock lock(wait->mutex);
  // The predicate covers an answer delivered before the wait began, as well as spurious wakeups.
  // The limit counts from here, after the request was sent.
  if (!wait->done.wait_for(lock, limit, [&] { return wait->answer.has_value(); })) return err_text(timeout);
  // Wraps the outcome, so a command that fails with "x" is answered as "ok": {"error": "x"}. An
  // outer "error" is left for the channel's own failures, such as the timeout.
  return answer_of(*wait->answer);
}

Result<Json> ControlChannel::Impl::invoke(const Json& request) {
  Result<std::string> window = text_field(request, "window");
  if (!window) return std::unexpected(window.error());
  Result<std::string> command = text_field(request, "command");
  if (!command) return std::unexpected(command.error());
  // Unlike the window and the command, the arguments may be left out; the command then gets an
  // empty object.
  const Json* args = get_member(request, "args");
  return await_main(
      [&](Resolver::Deliver deliver) {
        driver.invoke(*window, std::move(*command), args == nullptr ? Json::object() : *args,
                      std::move(deliver));
      },
      kInvokeWait, kControlInvokeTimeout);
}

// The script's outcome is the op's own: its value as "ok", its thrown message as the op's "error".
Result<Json> ControlChannel::Impl::eval(const Json& request) {
  Result<std::string> window = text_field(request, "window");
  if (!window) return std::unexpected(window.error());
  Result<std::string> script = text_field(request, "script");
  if (!script) return std::unexpected(script.error());
  Result<Json> answer = await_main(
      [&](Resolver::Deliver deliver) { driver.eval_script(*window, std::move(*script), std::move(deliver)); },
      kEvalWait, kControlEvalTimeout);
  // An error at this level comes from the channel itself, such as a timeout or an ended loop, and
  // is passed on unchanged.
  if (!answer) return answer;
  // Undoes the wrapping done by await_main: {"error": "x"} becomes the op's own error "x", and
  // {"ok": 5} becomes the value 5.
  if (const Json* error = get_member(*answer, "error"); error != nullptr && error->is_string()) {
    return std::unexpected(error->get<std::string>());
  }
  const Json* value = get_member(*answer, "ok");
  return value == nullptr ? Json(nullptr) : *value;
}

// Each op checks its fields on the calling thread first, so a malformed request is refused without
// involving the main thread. The lambdas given to on_main capture locals by reference, which
// relies on that call returning only after they have run.
Result<Json> ControlChannel::Impl::op(std::string_view name, const Json& request) {
  // The program's ops are looked up first, so one that shares a name with a built-in op replaces
  // it. They run on the calling thread; an op that needs the main thread has to go there itself.
  if (auto extra = options.extra_ops.find(name); extra != options.extra_ops.end())
    return extra->second(request);
  if (name == "state") return on_main([&]() -> Result<Json> { return driver.state(); });
  if (name == "invoke") return invoke(request);
  if (name == "eval") return eval(request);
  if (name == "events") {
    Result<std::string> window = text_field(request, "window");
    if (!window) return std::unexpected(window.error());
    return on_main([&] { return driver.take_events(*window); });
  }
  if (name == "navigate") {
    Result<std::string> window = text_field(request, "window");
    if (!window) return std::unexpected(window.error());
    Result<std::string> url = text_field(request, "url");
    if (!url) return std::unexpected(url.error());
    return on_main([&]() -> Result<Json> {
      Result<bool> allowed = driver.navigate(*window, *url);
      if (!allowed) return std::unexpected(allowed.error());
      return Json{{"allowed", *allowed}};
    });
  }
  if (name == "asset") {
    Result<std::string> path = text_field(request, "path");
    if (!path) return std::unexpected(path.error());
    // Called without on_main, since assets may be served from any thread.
    AssetResponse response = serve_asset(*path, options.policy);
    Json answer = Json::object();
    answer["status"] = response.status;
    answer["contentType"] = response.content_type;
    answer["csp"] = response.csp;
    answer["nonce"] = response.nonce;
    // The body is reported as a hash, which keeps the answer short and still lets a check compare
    // the exact bytes.
    answer["sha256"] = sha256_hex(as_bytes(response.body));
    return answer;
  }
  if (name == "window") {
    Result<std::string> label = text_field(request, "label");
    if (!label) return std::unexpected(label.error());
    Result<std::string> action = text_field(request, "action");
    if (!action) return std::unexpected(action.error());
    // The numbers are optional here because not every action uses them. A field of the wrong type,
    // such as "x": "10", counts as absent and is not reported.
    WindowAction window_action{*action, number_field(request, "x"), number_field(request, "y"),
                               number_field(request, "width"), number_field(request, "height")};
    return on_main([&] { return done(driver.window_action(*label, window_action)); });
  }
  if (name == "monitors") {
    const Json* list = get_member(request, "list");
    if (list == nullptr || !list->is_array()) return bad_field("list");
    std::vector<MonitorInfo> monitors;
    for (const Json& entry : *list) {
      std::optional<double> x = number_field(entry, "x"), y = number_field(entry, "y"),
                            width = number_field(entry, "width"), height = number_field(entry, "height"),
                            scale = number_field(entry, "scale");
      // Sizes and scale must be above zero, while x and y may be negative, as for a monitor at x =
      // -1920 to the left of the origin. One bad entry refuses the whole list, so the driver is
      // not given a partial set.
      if (!x || !y || !width || !height || !scale || *width <= 0 || *height <= 0 || *scale <= 0) {
        return bad_field("list");
      }
      monitors.push_back({{*x, *y}, {*width, *height}, *scale});
    }
    return on_main([&] { return done(driver.set_monitors(std::move(monitors))); });
  }
  if (name == "pointer") {
    std::optional<bool> pressed = get_bool(request, "pressed");
    if (!pressed) return bad_field("pressed");
    return on_main([&] { return done(driver.set_pointer(*pressed)); });
  }
  if (name == "frontmost") {
    const Json* pid = get_member(request, "pid");
    // A missing pid and one that safe_integer refuses both end as the same bad field.
    std::optional<std::int64_t> number = pid == nullptr ? std::nullopt : safe_integer(*pid);
    if (!number) return bad_field("pid");
    std::optional<bool> takes_effect = get_bool(request, "takesEffect");
    if (!takes_effect) return bad_field("takesEffect");
    return on_main([&] { return done(driver.set_frontmost(*number, *takes_effect)); });
  }
  if (name == "menu") {
    // The item's id travels as "item": "id" is the request's own.
    Result<std::string> id = text_field(request, "item");
    if (!id) return std::unexpected(id.error());
    return on_main([&] { return done(driver.menu_event(*id)); });
  }
  if (name == "accelerator") {
    Result<std::string> keys = text_field(request, "keys");
    if (!keys) return std::unexpected(keys.error());
    return on_main([&] { return done(driver.accelerator(*keys)); });
  }
  if (name == "tray") {
    // "menu" is tested first, so a request with both fields is treated as a menu choice and its
    // "click" is ignored.
    if (std::optional<std::string_view> item = get_string(request, "menu")) {
      std::string id(*item);
      return on_main([&] { return done(driver.tray_menu_event(id)); });
    }
    std::optional<std::string_view> click = get_string(request, "click");
    // A missing "click" compares unequal to each of these texts, so it leaves the kind empty just
    // as an unknown one does, and both are refused below.
    std::optional<TrayClick> kind;
    if (click == "left-up") kind = TrayClick::LeftUp;
    if (click == "left-down") kind = TrayClick::LeftDown;
    if (click == "right-up") kind = TrayClick::RightUp;
    if (click == "double") kind = TrayClick::Double;
    if (!kind) return bad_field("click");
    return on_main([&] { return done(driver.tray_click(*kind)); });
  }
  if (name == "run-event") {
    std::optional<std::string_view> kind = get_string(request, "kind");
    RunEvent event;
    if (kind == "exit-requested") {
      event.kind = RunEventKind::ExitRequested;
    } else if (kind == "reopen") {
      event.kind = RunEventKind::Reopen;
    } else if (kind == "opened") {
      event.kind = RunEventKind::Opened;
      // Only "opened" reads the list. It must be present and hold nothing but strings, though it
      // may be empty.
      const Json* urls = get_member(request, "urls");
      if (urls == nullptr || !urls->is_array()) return bad_field("urls");
      for (const Json& url : *urls) {
        if (!url.is_string()) return bad_field("urls");
        event.urls.push_back(url.get<std::string>());
      }
    } else {
      return bad_field("kind");
    }
    return on_main([&] { return done(driver.run_event(event)); });
  }
  if (name == "screenshot") {
    Result<std::string> window = text_field(request, "window");
    if (!window) return std::unexpected(window.error());
    Result<std::string> path = text_field(request, "path");
    if (!path) return std::unexpected(path.error());
    return on_main([&] { return done(driver.screenshot(*window, *path)); });
  }
  if (name == "quit") {
    // Asks the shell to exit directly, without on_main, and then answers null.
    shell.exit(0);
    return Json(nullptr);
  }
  return std::unexpected(std::string(kControlUnknownOp) + std::string(name));
}

// Runs until the wake pipe is signalled or poll fails. The clients are local to this function, so
// they need no lock.
void ControlChannel::Impl::serve() {
  struct Client {
    int fd;
    std::string buffer;
  };
  std::vector<Client> clients;
  uid_t allowed = options.peer_uid.value_or(::geteuid());
  for (;;) {
    // Rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, and client i sits at slot
    // i + 2. The client list must not change before the loop below has used these positions.
    std::vector<pollfd> fds;
    fds.push_back({wake[0], POLLIN, 0});
    fds.push_back({listener, POLLIN, 0});
    for (const Client& client : clients) fds.push_back({client.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before any client, so a shutdown is not delayed by requests that arrived in the same
    // round.
    if (fds[0].revents != 0) break;
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      bool open = true;
      if (fds[i + 2].revents != 0) {
        char chunk[4096];
        ssize_t got = ::recv(client.fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          // Zero bytes means the peer has closed, and an unfinished line is then dropped. An
          // interrupted read keeps the client for the next round.
          open = got < 0 && errno == EINTR;
        } else {
          client.buffer.append(chunk, static_cast<std::size_t>(got));
          // One read may hold several lines or only part of one. For "A\nB\nC" the lines A and B
          // are answered in order, and C stays in the buffer until its newline arrives.
          for (std::size_t end; (end = client.buffer.find('\n')) != std::string::npos;) {
            std::string line = client.buffer.substr(0, end);
            client.buffer.erase(0, end + 1);
            write_all(client.fd, answer_line(line) + "\n");
          }
          // Measures only the unfinished rest after complete lines were taken out. No newline has
          // ended that line, so its id is unknown and the answer carries null; the client is then
          // closed, since the start of the next request cannot be found.
          if (client.buffer.size() > kMaxLine) {
            write_all(client.fd, compact(Json{{"id", nullptr}, {"error", kControlLineTooLong}}) + "\n");
            open = false;
          }
        }
      }
      if (open) {
        kept.push_back(std::move(client));
      } else {
        ::close(client.fd);
      }
    }
    clients = std::move(kept);
    // New clients are accepted after the list was replaced, so they are first polled in the next
    // round, when they have a slot of their own.
    if (fds[1].revents != 0) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        // The kernel reports the peer's user, so the check does not depend on anything the client
        // sends. A failed lookup is refused like a different user, before any request is read.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != allowed) {
          write_all(fd, compact(Json{{"id", nullptr}, {"error", kControlOtherUser}}) + "\n");
          ::close(fd);
        } else {
          clients.push_back({fd, {}});
        }
      }
    }
  }
  for (const Client& client : clients) ::close(client.fd);
}

// Every outcome becomes one response object, so a client gets an answer even for a line that
// cannot be parsed.
std::string ControlChannel::Impl::answer_line(std::string_view line) {
  Json response = Json::object();
  std::optional<Json> request = parse_json(line);
  if (!request || !request->is_object()) {
    response["id"] = nullptr;
    response["error"] = kControlInvalidLine;
    return compact(response);
  }
  const Json* id = get_member(*request, "id");
  // The id is echoed as it came, whatever its JSON type, so a client can match answers to
  // requests; without one it is null.
  response["id"] = id == nullptr ? Json(nullptr) : *id;
  std::optional<std::string_view> name = get_string(*request, "op");
  Result<Json> answer = name ? op(*name, *request) : bad_field("op");
  if (answer) {
    response["ok"] = std::move(*answer);
  } else {
    response["error"] = answer.error();
  }
  return compact(response);
}

std::string ControlChannel::answer_line(std::string_view line) { return impl_->answer_line(line); }

ControlChannel::ControlChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlChannel::~ControlChannel() = default;

Result<std::unique_ptr<ControlChannel>> ControlChannel::open(Shell& shell, ShellDriver& driver,
                                                             ControlChannelOptions options) {
  namespace fs = std::filesystem;
  sockaddr_un address{};
  // The path needs room for its closing NUL: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 are refused.
  if (options.path.empty() || options.path.size() >= sizeof address.sun_path) {
    return err_text("the control socket path is empty or too long");
  }
  fs::path directory = fs::path(options.path).parent_path();
  // A bare file name has no parent path, so the current directory is checked instead.
  if (directory.empty()) directory = ".";
  // Creates one level only, so the parent must exist. A directory that is already there is no
  // error here, but it still has to pass the checks below.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(system_error("cannot create " + directory.string(), errno));
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in place of the directory fails the directory
  // test. The mask 077 covers all group and other bits: mode 0750 leaves 050 and is refused, 0700
  // leaves 0.
  if (::lstat(directory.c_str(), &info) != 0) return std::unexpected(system_error(directory.string(), errno));
  // Only the user may reach the socket: a directory others can enter would let them race for the name.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return err_text("the control socket's directory must be the user's own with mode 0700: " +
                    directory.string());
  }
  // A socket file left by an earlier run would make bind fail, so it is removed. Anything else at
  // the path is refused instead of deleted.
  if (::lstat(options.path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return err_text("the control socket path exists and is no socket");
    ::unlink(options.path.c_str());
  }
  // From here on the destructor of impl cleans up on every early return. The options are moved, so
  // the path must be read through impl.
  auto impl = std::make_unique<Impl>(shell, driver, std::move(options));
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe", errno));
  impl->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return std::unexpected(system_error("socket", errno));
  address.sun_family = AF_UNIX;
  // The address was zeroed at the start, so the byte after the copied path is already the closing
  // NUL.
  std::memcpy(address.sun_path, impl->options.path.c_str(), impl->options.path.size());
  // The directory already keeps others out; the socket is made 0600 before it listens.
  int bound = ::bind(impl->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved at once, because the close below may change errno.
  int bind_error = errno;
  if (bound != 0) {
    ::close(impl->listener);
    // Nothing was bound at the path, so resetting the listener keeps the destructor from unlinking
    // a file this channel did not create, or closing the descriptor twice.
    impl->listener = -1;
    return std::unexpected(system_error("bind " + impl->options.path, bind_error));
  }
  if (::chmod(impl->options.path.c_str(), 0600) != 0 || ::listen(impl->listener, 16) != 0) {
    return std::unexpected(system_error("listen " + impl->options.path, errno));
  }
  Impl* raw = impl.get();
  // Started last, when all the fields it reads are set. Moving the unique_ptr afterwards does not
  // move the Impl itself, so the raw pointer stays valid.
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<ControlChannel>(new ControlChannel(std::move(impl)));
}

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Without a tray the state is null, which a check can tell apart from a tray with an empty menu.
Json tray_state(const std::optional<TrayIcon>& tray) {
  if (!tray) return nullptr;
  Json state = Json::object();
  state["id"] = tray->id;
  state["title"] = optional_text(tray->title);
  state["tooltip"] = tray->tooltip;
  // The icon is shown as a hash of its pixels, enough to notice that it changed.
  state["iconSha256"] = sha256_hex(tray->icon.pixels);
  Json items = Json::array();
  for (const MenuItem& item : tray->menu) {
    // Separators are left out here, so positions in this list can differ from those in the tray's
    // menu; menu_state keeps an entry for every item.
    if (item.separator) continue;
    items.push_back(Json{{"id", optional_text(item.id)}, {"text", item.text}});
  }
  state["menu"] = std::move(items);
  return state;
}

// Keeps the order of submenus and items. An id or accelerator that is not set appears as null, so
// each item has the same three keys.
Json menu_state(const MenuBar& menu) {
  Json state = Json::array();
  for (const Submenu& submenu : menu) {
    Json items = Json::array();
    for (const MenuItem& item : submenu.items) {
      items.push_back(Json{{"id", optional_text(item.id)},
                           {"text", item.text},
                           {"accelerator", optional_text(item.accelerator)}});
    }
    state.push_back(Json{{"title", submenu.title}, {"items", std::move(items)}});
  }
  return state;
}

std::optional<std::string> control_channel_path_from_environment() {
  // The name is a string_view, so it is copied into a string to give getenv the closing NUL it
  // needs.
  const char* path = std::getenv(std::string(kShellControlVariable).c_str());
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

}  // namespace morvel
