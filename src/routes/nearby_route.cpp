/*
 * Runs the nearby helper as a child process and turns its JSON lines into connections carried by a
 * link session and a byte pump. run_nearby starts nearby_manager again after a delay; each run
 * loads the invitation, starts the helper, writes the start command and then races Manager::run
 * against read_helper_output. The reader queues lines, the manager and its pumps queue commands,
 * and both queues raise one activity signal that wakes the main loop. Handlers run one at a time
 * in that loop and answer either nothing, to carry on, or the text the manager ends with.
 */
#include "routes/nearby_route.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "channel/route_gates.h"
#include "common/child_process.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/json.h"
#include "morvel/random.h"
#include "rooms/domain.h"
#include "routes/lan_discovery.h"
#include "routes/lan_link.h"
#include "system/recovery.h"

namespace morvel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// ---- where the helper is ----

namespace {

// Resolves the running program through /proc/self/exe, so the working directory does not matter.
// When the link cannot be read, the answer is "." and the helper is looked for in the working
// directory after all.
std::filesystem::path executable_directory() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return ".";
  return executable.parent_path();
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path answers
// false.
bool is_program_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

// A helper beside the executable wins over a development path. The returned path may name nothing,
// so callers still have to check it, as nearby_helper_available does.
std::filesystem::path nearby_helper_path() {
  std::filesystem::path beside = executable_directory() / kNearbyHelperName;
  if (is_program_file(beside)) return beside;
#if defined(MORVEL_NEARBY_HELPER_DEV_PATH)
  // Development builds only: the helper as the build tree leaves it.
  return std::filesystem::path(MORVEL_NEARBY_HELPER_DEV_PATH);
#else
  return beside;
#endif
}

bool nearby_helper_available() { return is_program_file(nearby_helper_path()); }

// Doubles the wait with each attempt and stops at the third doubling: 0 attempts give 1,500 ms, 1
// gives 3,000, 2 gives 6,000, and 3 or more give 12,000. A negative count is treated as 0, since
// shifting by a negative amount is undefined.
std::chrono::milliseconds nearby_attempt_spacing(int attempts) {
  const int exponent = std::min(std::max(attempts, 0), 3);
  return std::chrono::milliseconds(1'500 << exponent);
}

namespace {

// ---- the child process ----

// The running helper. Dropping it kills the child (SIGKILL) and reaps it.
class HelperProcess {
 public:
  // Takes ownership of the child and of both pipe ends; -1 marks one that is no longer held.
  HelperProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  // Leaves -1 in the source, so the destructor of the moved-from object neither closes a
  // descriptor nor kills the child that now belongs elsewhere.
  HelperProcess(HelperProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        input_(std::exchange(other.input_, -1)),
        output_(std::exchange(other.output_, -1)) {}
  HelperProcess& operator=(HelperProcess&&) = delete;
  // Closes just the pipe ends that were not handed over. The kill comes before the wait because
  // waitpid blocks until the child is gone, and without the wait the child would remain as a
  // zombie.
  ~HelperProcess() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // A signal may interrupt the wait before the child is reaped, so EINTR tries again; another
      // error ends the loop.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // The pipe ends, handed over once to their stream descriptors.
  int release_input() { return std::exchange(input_, -1); }
  int release_output() { return std::exchange(output_, -1); }

 private:
  pid_t pid_;
  int input_;
  int output_;
};

// Running out of descriptors, for the process (EMFILE) or the whole system (ENFILE), is reported
// as the helper being unavailable; other spawn errors are reported as a failed start.
Result<HelperProcess> start_helper(const std::filesystem::path& program) {
  auto child = spawn_child(program, {}, {.input = ChildStream::pipe, .output = ChildStream::pipe});
  if (!child)
    return err_text(child.error() == EMFILE || child.error() == ENFILE ? kNearbyHelperUnavailable
                                                                       : kNearbyStartFailed);
  return HelperProcess(child->pid, child->input, child->output);
}

// ---- the helper's output, line by line ----

struct HelperLine {
  enum class Kind { line, end, read_error, too_long };
  Kind kind = Kind::line;
  std::string text;
};
using HelperLineQueue = NearbyQueue<HelperLine>;

// Reads the helper's output into `lines` until it ends or fails (which it reports as the last item), then
// waits to be cancelled.
asio::awaitable<void> read_helper_output(asio::posix::stream_descriptor& output, HelperLineQueue& lines) {
  // Carries an unfinished line from one read to the next, since a read can stop anywhere in a
  // line.
  std::string buffer;
  std::vector<char> chunk(65'536);
  HelperLine last;
  for (;;) {
    auto [error, n] =
        co_await output.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error) {
      last.kind = error == asio::error::eof ? HelperLine::Kind::end : HelperLine::Kind::read_error;
      break;
    }
    buffer.append(chunk.data(), n);
    std::size_t start = 0;
    bool too_long = false;
    // Hands over each complete line in the buffer. With "a\r\nbc" it sends "a", moves start to 3
    // and leaves "bc" for the next read.
    for (std::size_t feed; (feed = buffer.find('\n', start)) != std::string::npos; start = feed + 1) {
      std::string line = buffer.substr(start, feed - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Measured after the carriage return is removed, so a line of exactly kNearbyMaxLine bytes
      // passes with either line ending.
      if (line.size() > kNearbyMaxLine) {
        too_long = true;
        break;
      }
      // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
      HelperLine item{HelperLine::Kind::line, std::move(line)};
      // Waits while the queue is full, which stops further reads and lets the pipe hold the helper
      // back. Any other answer than accepted means the queue was closed and nobody will take more
      // lines.
      if (co_await lines.send(std::move(item)) != QueueOffer::accepted) co_return;
    }
    if (too_long) {
      last.kind = HelperLine::Kind::too_long;
      break;
    }
    // Drops all handed-over lines in one go; erasing after each line would move the rest of the
    // buffer every time.
    buffer.erase(0, start);
    // A carriage return may still come before the line feed.
    if (buffer.size() > kNearbyMaxLine + 1) {
      last.kind = HelperLine::Kind::too_long;
      break;
    }
  }
  (void)co_await lines.send(std::move(last));
  // nearby_manager races this coroutine against the main loop. Returning here would win that race
  // and cancel the loop before it had taken the last item and turned it into its own ending text.
  WakeSignal never;
  co_await never.wait();
}

// ---- the task group of links and byte pumps ----

asio::awaitable<void> run_until_stopped(std::shared_ptr<VersionSignal> stop, asio::awaitable<void> task) {
  (void)co_await (std::move(task) || stop->wait_past(stop->version()));
}

// Gives a byte pump the awaitable<void> shape that TaskGroup::spawn takes; its result is dropped.
asio::awaitable<void> drop_result(asio::awaitable<Result<void>> task) { (void)co_await std::move(task); }

// Link sessions and byte pumps of one manager: each runs as a task of its own and is stopped when the group
// goes.
class TaskGroup {
 public:
  TaskGroup() : stop_(std::make_shared<VersionSignal>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Closing the signal ends the wait that each task is raced against, which cancels the task. The
  // tasks stop when the executor next runs them, possibly after this object is gone, so each holds
  // its own reference to the signal.
  ~TaskGroup() { stop_->close(); }
  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    // The empty handler swallows whatever a task throws, so one failed link or pump does not take
    // down the manager or the other connections.
    asio::co_spawn(executor, run_until_stopped(stop_, std::move(task)), [](std::exception_ptr) {});
  }

 private:
  std::shared_ptr<VersionSignal> stop_;
};

// ---- the manager ----

Json command_object(std::string_view name) {
  Json command = Json::object();
  command["command"] = name;
  return command;
}

// The text under `key` of an object, or null when it is absent or not text.
const std::string* text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Strict about the type: a missing key, the number 1 or the text "true" all count as false.
bool is_true(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The limits count bytes, not characters, and both ends are included.
bool is_identifier(const Json& value, std::size_t min_bytes, std::size_t max_bytes) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= min_bytes && text.size() <= max_bytes && !has_invalid_id_char(text);
}

// Builds the text that the announcement digest covers, for example "nearby|1|abc|member01" for tag
// "abc" and member "member01". start_command signs it and on_found recomputes it, so a change here
// makes announcements from peers with the former text fail the check. Including the member id
// keeps a digest from being reused under another member's name.
std::string announcement_text(std::string_view discovery_tag, std::string_view member_id) {
  std::string text = "nearby|1|";
  text += discovery_tag;
  text += '|';
  text += member_id;
  return text;
}

// Views the characters without copying, so the text must outlive the use of the result. A
// temporary passed in lasts until the end of the full expression, which is enough for on_found.
ByteView text_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

using Ending = std::optional<std::string>;
Ending ending(std::string_view text) { return std::string(text); }

// Writes one line to the helper. A helper that has not taken the whole line within kNearbyWriteLimit has
// stopped reading: the manager ends (which kills it) rather than wait on it while its output, which the
// manager would read next, piles up.
asio::awaitable<Ending> write_helper_line(asio::posix::stream_descriptor& input, std::string line,
                                          NearbyTimer& timer) {
  // The line feed marks the end of a command for the helper. The buffer below points into `line`,
  // which lives in this coroutine's frame and so lasts as long as the write.
  line.push_back('\n');
  auto write = asio::async_write(input, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  auto limit = timer.sleep_for(kNearbyWriteLimit);
  auto outcome = co_await (std::move(write) || std::move(limit));
  // Index 1 means the time limit finished first; otherwise index 0 holds the write's error code
  // and byte count. Both kinds of failure give the same ending.
  if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) co_return ending(kNearbyHelperExited);
  co_return std::nullopt;
}

// Holds the state of one helper run. The maps and flags are touched from the handlers alone, which
// do not overlap, so they need no lock. Byte pumps get no access to the manager itself: they share
// the command queue, the write registry, the timer and their own inbound queue.
class Manager {
 public:
  Manager(std::string room_id, SharedRecords records, RouteEventSender routes,
          const NearbyEnvironment& environment, RoomInvitation invitation, asio::any_io_executor executor)
      : room_id_(std::move(room_id)),
        records_(std::move(records)),
        routes_(std::move(routes)),
        environment_(environment),
        timer_(*environment.timer),
        invitation_(std::move(invitation)),
        executor_(std::move(executor)),
        activity_(std::make_shared<VersionSignal>()),
        commands_(std::make_shared<NearbyCommandQueue>(kNearbyCommandCapacity, activity_)),
        registry_(std::make_shared<NearbyWriteRegistry>()) {}

  // Runs before the members are destroyed. Closing the queues wakes pumps that wait for room or
  // for inbound bytes, and the pumps' own references keep the queues alive until they let go.
  ~Manager() {
    commands_->close();
    for (auto& [id, inbound] : active_) inbound->close();
  }

  std::shared_ptr<VersionSignal> activity() const { return activity_; }

  // One helper line as the main loop hands it over, the commands it queued, and the connections counted
  // against the limit: what feed_nearby_lines needs.
  Ending feed_line(std::string text) { return on_line(HelperLine{HelperLine::Kind::line, std::move(text)}); }
  std::optional<Json> take_command() { return commands_->take(); }
  std::size_t connections() const { return pending_.size() + active_.size(); }

  // Describes this member in the fields that on_found checks at the other side: version, discovery
  // tag, member id, and the digest keyed with the room's authentication key.
  Json start_command() const {
    Json txt = Json::object();
    txt["v"] = "1";
    txt["r"] = invitation_.invite.discovery_tag;
    txt["p"] = invitation_.own_member_id;
    txt["m"] =
        hmac_sha256_text(invitation_.invite.room_auth_key,
                         announcement_text(invitation_.invite.discovery_tag, invitation_.own_member_id));
    Json start = command_object("start");
    start["name"] = "tk-" + random_token(12);
    start["txt"] = std::move(txt);
    return start;
  }

  // Must run before the main loop or the first line, because the timeouts count from started_ and
  // window_opened_. Setting next_tick_ to the present makes the first tick due at once. Intervals
  // use the monotonic clock, while the published end of discovery uses wall time.
  void begin() {
    started_ = timer_.clock().monotonic();
    window_opened_ = started_;
    next_tick_ = started_;
    window_id_ = random_token(18);
    discovery_until_ = timer_.clock().wall_ms() + kNearbyWindowMs;
  }

  // The main loop; answers the text the manager ends with.
  asio::awaitable<std::string> run(asio::posix::stream_descriptor& input, HelperLineQueue& lines) {
    for (;;) {
      Ending end;
      bool handled = false;
      // Read before the sources are checked. An item that arrives after its source was found empty
      // raises the version past this value, so the wait below returns at once instead of missing
      // it.
      const std::uint64_t seen = activity_->version();
      // Picks which source is looked at first, and one item is handled per round, so a constantly
      // busy source cannot starve the others. With first = 1 the order is commands, helper lines,
      // tick.
      const int first = random_bytes(1)[0] % 3;
      for (int k = 0; k < 3 && !handled && !end; ++k) {
        switch ((first + k) % 3) {
          case 0:
            if (timer_.clock().monotonic() >= next_tick_) {
              handled = true;
              end = on_tick();
            }
            break;
          case 1:
            if (auto command = commands_->take()) {
              handled = true;
              end = co_await on_command(input, std::move(*command));
            }
            break;
          default:
            if (auto line = lines.take()) {
              handled = true;
              end = on_line(std::move(*line));
            }
            break;
        }
      }
      if (end) co_return std::move(*end);
      if (handled) continue;
      // Only waits race here; the items are taken above, so an abandoned wait loses nothing.
      (void)co_await (timer_.sleep_until(next_tick_) || activity_->wait_past(seen));
    }
  }

 private:
  // A connection this side has asked for and the helper has not yet reported ready, keyed by
  // connection id; `since` drives the timeout in on_tick.
  struct Pending {
    std::string member_id;
    MonoInstant since;
  };
  // Dials of one member within the current discovery window, successful ones included; opening a
  // new window clears them.
  struct Attempts {
    int count = 0;
    MonoInstant last;
  };

  // Readiness outranks the window: while the helper is not ready the status is "connecting" even
  // though discovery_open_ starts out true.
  Json status_object() const {
    Json status = Json::object();
    status["status"] = !native_ready_ ? "connecting" : discovery_open_ ? "discovering" : "paused";
    status["nativeReady"] = native_ready_;
    status["discoveryOpen"] = discovery_open_;
    status["discoveryUntil"] = discovery_until_;
    status["authenticatedAnnouncementsReceived"] = announcements_;
    status["pendingConnections"] = pending_.size();
    return status;
  }

  // Offers without waiting, because the manager itself empties this queue. Waiting for a free slot
  // here would block the one loop that could make it, so a full queue ends the manager instead.
  Ending put(Json command) {
    if (commands_->offer(std::move(command)) != QueueOffer::accepted) return ending(kNearbyCommandQueueFull);
    return std::nullopt;
  }
  Ending put_close(const std::string& connection_id) {
    Json close = command_object("close");
    close["connectionId"] = connection_id;
    return put(std::move(close));
  }

  // Closing the queue tells the pump that its connection is gone; the pump shares the queue, so
  // erasing the map entry does not pull it away. An unknown id does nothing.
  void remove_active(const std::string& connection_id) {
    auto found = active_.find(connection_id);
    if (found == active_.end()) return;
    found->second->close();
    active_.erase(found);
  }

  // Does the periodic work: publishes the status, checks permission and the room, renews the
  // discovery window and gives up on old dials. Its failures end the manager.
  Ending on_tick() {
    const MonoInstant now = timer_.clock().monotonic();
    // Advancing by a fixed step keeps the ticks from drifting. After a long delay the missed ticks
    // are skipped rather than run in a burst: due at 10 steps and run at 12.5, the next is first
    // set to 11, which has passed, and then to 13.5.
    next_tick_ += kNearbyTick;
    if (next_tick_ <= now) next_tick_ = now + kNearbyTick;

    // Published before the checks below, so a tick that ends the manager has still reported its
    // status. Without an epoch source the epoch is 0.
    publish_network_epoch(routes_, kRouteOffline, status_object(),
                          environment_.network_epoch ? environment_.network_epoch() : 0);
    // Asked again on each tick, so a permission withdrawn during a run ends the manager with the
    // reason given.
    if (environment_.ensure_local_transport_permitted) {
      if (auto permitted = environment_.ensure_local_transport_permitted(); !permitted)
        return std::move(permitted.error());
    }
    std::uint64_t revision = 0;
    {
      // The inner scope releases the records before the rest of the tick, which needs just the
      // revision.
      auto guard = records_->lock(kRecordsBusy);
      if (!guard) return std::move(guard.error());
      const LocalRecords& local = **guard;
      if (auto found = find_room(local, room_id_, timer_.clock()); !found) return std::move(found.error());
      // Dereferences the lookup without a check, relying on find_room having just succeeded under
      // the same lock.
      revision = discovery_revision(local.rooms.find(room_id_)->second.meta.extra);
    }
    if (!native_ready_ && now - started_ > kNearbyReadyTimeout) return ending(kNearbyNotReady);
    // An open connection prevents the idle renewal, but not one caused by a changed revision.
    const bool idle = active_.empty() && now - window_opened_ > kNearbyIdleWindow;
    // A new window gets a new id and forgets the attempt counts, so members that had used up their
    // dials can be tried again. The revision seen starts at 0, so any other value opens a new
    // window on the first tick.
    if (revision != seen_revision_ || idle) {
      seen_revision_ = revision;
      window_id_ = random_token(18);
      attempts_.clear();
      window_opened_ = now;
      Json discovery = command_object("discovery");
      discovery["enabled"] = true;
      discovery["windowId"] = window_id_;
      if (auto end = put(std::move(discovery))) return end;
    }
    // A dial the helper never answers would keep its member "pending" for ever and never be dialled again:
    // after 30 s it is closed and stays counted as a failed attempt.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second.since < kNearbyPendingTimeout) {
        ++it;
        continue;
      }
      // Copied before the erase, which destroys the key that the close command still needs.
      const std::string connection_id = it->first;
      it = pending_.erase(it);
      if (auto end = put_close(connection_id)) return end;
    }
    return std::nullopt;
  }

  asio::awaitable<Ending> write_line(asio::posix::stream_descriptor& input, std::string line) {
    co_return co_await write_helper_line(input, std::move(line), timer_);
  }

  // Rewrites a pump's "__write" into the helper's "send" and passes other commands through as they
  // are. The internal name therefore does not reach the helper, and the request id travels along
  // so that the "sent" event can be matched to its pump.
  asio::awaitable<Ending> on_command(asio::posix::stream_descriptor& input, Json command) {
    if (const std::string* name = text_at(command, "command");
        name != nullptr && *name == kNearbyCommandWrite) {
      if (!command["requestId"].is_string()) co_return ending(kNearbyRequestIdInvalid);
      if (!command["connectionId"].is_string()) co_return ending(kNearbyConnectionIdInvalid);
      Json send = command_object("send");
      send["connectionId"] = std::move(command["connectionId"]);
      send["requestId"] = std::move(command["requestId"]);
      send["data"] = std::move(command["data"]);
      std::string line = compact(send);
      co_return co_await write_line(input, std::move(line));
    }
    std::string line = compact(command);
    // The extra byte is the line feed that write_helper_line appends.
    if (line.size() + 1 > kNearbyMaxLine) co_return ending(kNearbyRequestTooLarge);
    co_return co_await write_line(input, std::move(line));
  }

  // Text that is not JSON ends the manager, as do failed reads and overlong lines. JSON that is
  // not an object, has no event name or names an unknown event is ignored.
  Ending on_line(HelperLine line) {
    switch (line.kind) {
      case HelperLine::Kind::end:
        return ending(kNearbyHelperExited);
      case HelperLine::Kind::read_error:
        return ending(kNearbyOutputInterrupted);
      case HelperLine::Kind::too_long:
        return ending(kNearbyOutputTooLarge);
      case HelperLine::Kind::line:
        break;
    }
    std::optional<Json> parsed = parse_json(line.text);
    if (!parsed) return ending(kNearbyOutputInvalid);
    Json& event = *parsed;
    if (!event.is_object()) return std::nullopt;
    auto name = event.find("event");
    if (name == event.end() || !name->is_string()) return std::nullopt;
    const std::string& kind = name->get_ref<const std::string&>();
    if (kind == "ready") return on_ready(event);
    if (kind == "status") {
      if (const std::string* state = text_at(event, "state"); state != nullptr && *state == "failed")
        return ending(kNearbyPermissionFailed);
      return std::nullopt;
    }
    if (kind == "error") return ending(kNearbyOperationFailed);
    if (kind == "discovery-window") {
      discovery_open_ = is_true(event, "open");
      // The end is reckoned from the moment the report is handled; 0 stands for a closed window.
      discovery_until_ = discovery_open_ ? timer_.clock().wall_ms() + kNearbyWindowMs : 0;
      return std::nullopt;
    }
    if (kind == "found") return on_found(event);
    if (kind == "connection-ready") return on_connection_ready(event);
    if (kind == "connection-closed") {
      // The connection may still be a dial or already be active, so both maps are cleared; an id
      // missing from either is harmless.
      if (auto id = event.find("connectionId"); id != event.end() && id->is_string()) {
        remove_active(id->get<std::string>());
        pending_.erase(id->get<std::string>());
      }
      return std::nullopt;
    }
    if (kind == "data") return on_data(event);
    if (kind == "sent") return on_sent(event);
    return std::nullopt;
  }

  // Accepts the integer 1 alone: 1.0, "1" or a missing protocol ends the manager. Discovery is
  // then requested with the current window id, which a tick may have replaced since begin.
  Ending on_ready(const Json& event) {
    const Json protocol = event.value("protocol", Json());
    const bool protocol_one =
        protocol.is_number_integer() && !protocol.is_number_float() && protocol.get<std::int64_t>() == 1;
    if (!protocol_one || !is_true(event, "peerToPeerEnabled")) return ending(kNearbyProtocolMismatch);
    native_ready_ = true;
    Json discovery = command_object("discovery");
    discovery["enabled"] = true;
    discovery["windowId"] = window_id_;
    return put(std::move(discovery));
  }

  // An announcement that fails a check is dropped without effect.
  Ending on_found(const Json& event) {
    // The announcement names its own member, so the plain field checks come first and the digest
    // then proves that the sender holds the room key. Dialling is considered after that.
    const Json txt = event.value("txt", Json());
    if (!txt.is_object()) return std::nullopt;
    const Json member = txt.value("p", Json());
    if (!is_identifier(member, 8, 64)) return std::nullopt;
    const std::string member_id = member.get<std::string>();
    // This device's own announcement would pass the digest check, so it is dropped here.
    if (member_id == invitation_.own_member_id) return std::nullopt;
    if (const std::string* version = text_at(txt, "v"); version == nullptr || *version != "1")
      return std::nullopt;
    if (const std::string* tag = text_at(txt, "r");
        tag == nullptr || *tag != invitation_.invite.discovery_tag)
      return std::nullopt;
    const Json mac_text = txt.value("m", Json());
    if (!mac_text.is_string()) return std::nullopt;
    auto mac = decode_base64url_strict(mac_text.get<std::string>());
    if (!mac) return std::nullopt;
    const Mac expected =
        hmac_sha256(invitation_.invite.room_auth_key,
                    text_bytes(announcement_text(invitation_.invite.discovery_tag, member_id)));
    // Compares in constant time, so the duration does not reveal how much of a wrong digest
    // matched.
    if (!constant_time_equal(*mac, expected)) return std::nullopt;
    // Counts authenticated announcements, including repeats and those that lead to no dial.
    ++announcements_;

    const Json endpoint = event.value("endpointId", Json());
    if (!is_identifier(endpoint, 8, 64)) return std::nullopt;
    if (already_on_nearby_route(member_id)) return std::nullopt;
    // One unanswered dial per member at a time, however often the announcement repeats.
    for (const auto& [id, pending] : pending_)
      if (pending.member_id == member_id) return std::nullopt;
    // Dials count against the limit as well, since each may become an active connection.
    if (pending_.size() + active_.size() >= kNearbyMaxConnections) return std::nullopt;

    const MonoInstant now = timer_.clock().monotonic();
    // A member not yet in the map starts with a last dial 60 s ago, well beyond the 1.5 s spacing
    // for a count of 0, so its first dial goes out at once. An existing entry is left unchanged.
    auto [entry, fresh] = attempts_.try_emplace(member_id, Attempts{0, now - std::chrono::seconds(60)});
    Attempts& attempts = entry->second;
    // After one dial the next must wait 3 s, after two 6 s. Once kNearbyMaxAttempts is reached,
    // the member is left alone until a new window clears the counts.
    if (attempts.count >= kNearbyMaxAttempts || now - attempts.last < nearby_attempt_spacing(attempts.count))
      return std::nullopt;
    ++attempts.count;
    attempts.last = now;
    // The id is chosen on this side and recorded before the command is queued; on_connection_ready
    // uses it to recognise the helper's answer and recover the member.
    const std::string connection_id = random_token(18);
    pending_[connection_id] = Pending{member_id, now};
    Json connect = command_object("connect");
    connect["connectionId"] = connection_id;
    connect["endpointId"] = endpoint;
    return put(std::move(connect));
  }

  // True when the room's `routes` record says the member is reached through this route already. A broken
  // lock or a room that cannot be found does not say so.
  bool already_on_nearby_route(const std::string& member_id) const {
    // The lock is held until this method returns, so the references into the records below stay
    // valid.
    auto guard = records_->lock(kRecordsBusy);
    if (!guard) return false;
    const LocalRecords& local = **guard;
    if (!find_room(local, room_id_, timer_.clock())) return false;
    const Json& extra = local.rooms.find(room_id_)->second.meta.extra;
    if (!extra.is_object()) return false;
    auto routes = extra.find("routes");
    if (routes == extra.end() || !routes->is_object()) return false;
    auto route = routes->find(member_id);
    return route != routes->end() && route->is_string() &&
           route->get_ref<const std::string&>() == kRouteOffline;
  }

  // Turns a dial or an accepted inbound connection into an active one. A dialled connection brings
  // the member id recorded in on_found; an inbound one starts its link without a member id.
  Ending on_connection_ready(const Json& event) {
    const Json id = event.value("connectionId", Json());
    if (!is_identifier(id, 8, 64)) return ending(kNearbyConnectionIdInvalid);
    const std::string connection_id = id.get<std::string>();
    // A repeated report must not start a second link and pump for the same connection.
    if (active_.contains(connection_id)) return std::nullopt;
    std::optional<std::string> member_id;
    if (auto pending = pending_.find(connection_id); pending != pending_.end()) {
      member_id = std::move(pending->second.member_id);
      pending_.erase(pending);
    }
    const Json outbound = event.value("outbound", Json());
    const bool accepted_inbound = outbound.is_boolean() && !outbound.get<bool>();
    // An outbound connection with no pending entry, such as one whose dial has already timed out,
    // is closed again. A missing or non-boolean "outbound" does not count as inbound.
    if (active_.size() >= kNearbyMaxConnections || (!member_id && !accepted_inbound))
      return put_close(connection_id);

    // The link session gets one end and the byte pump the other, and releasing either tells its
    // partner. Without a run_link the link end is released when this method returns, so the pump
    // finds the stream ended.
    auto [link_end, pump_end] = nearby_stream_pair(kNearbyStreamBuffer);
    auto inbound = std::make_shared<NearbyInboundQueue>(kNearbyInboundChunks);
    // The map and the pump share this queue: on_data offers into it and the pump receives from it.
    active_.emplace(connection_id, inbound);
    if (environment_.run_link) {
      group_.spawn(executor_,
                   environment_.run_link(NearbyLinkStart{std::move(link_end), room_id_, records_, routes_,
                                                         std::string(kRouteOffline), member_id}));
    }
    group_.spawn(executor_, drop_result(nearby_helper_io(std::move(pump_end),
                                                         NearbyPumpChannels{inbound, commands_, registry_},
                                                         connection_id, timer_)));
    return std::nullopt;
  }

  Ending on_data(const Json& event) {
    const Json id = event.value("connectionId", Json());
    if (!id.is_string()) return ending(kNearbyConnectionIdInvalid);
    const std::string connection_id = id.get<std::string>();
    auto connection = active_.find(connection_id);
    // Data may still arrive for a connection that was just removed, so an unknown id is ignored
    // rather than treated as an error.
    if (connection == active_.end()) return std::nullopt;
    const Json data = event.value("data", Json());
    // Checks the text length before decoding, so oversized text costs no decoding work; the
    // decoded size is checked separately below.
    if (!data.is_string() || data.get_ref<const std::string&>().size() > kNearbyMaxDataText)
      return ending(kNearbyDataTooLarge);
    std::optional<Bytes> bytes = decode_base64_canonical(data.get_ref<const std::string&>());
    if (!bytes || bytes->size() > kNearbyChunk) return ending(kNearbyDataEncodingInvalid);
    // The main loop cannot wait for one slow pump, and dropping a chunk would leave a hole in the
    // byte stream, so the connection is closed instead. With 4 chunks still queued, a fifth does
    // this. Other connections carry on.
    if (connection->second->offer(std::move(*bytes)) != QueueOffer::accepted) {
      if (auto end = put_close(connection_id)) return end;
      remove_active(connection_id);
    }
    return std::nullopt;
  }

  // Confirms one written chunk to the pump that waits for it. A request id with no entry in the
  // registry is ignored.
  Ending on_sent(const Json& event) {
    const Json request = event.value("requestId", Json());
    if (!request.is_string()) return std::nullopt;
    // The reply is moved out under the lock and answered after its release, so the woken pump does
    // not find the registry held. Taking the entry out also means a repeated event finds nothing
    // to answer.
    std::optional<NearbyReplySender> reply;
    {
      auto registry = registry_->lock(kNearbySendQueueBusy);
      if (!registry) return std::move(registry.error());
      auto found = (**registry).find(request.get_ref<const std::string&>());
      if (found == (**registry).end()) return std::nullopt;
      reply.emplace(std::move(found->second));
      (**registry).erase(found);
    }
    reply->answer();
    return std::nullopt;
  }

  const std::string room_id_;
  const SharedRecords records_;
  const RouteEventSender routes_;
  // Held by reference, so the caller's environment and its timer must outlive the manager.
  const NearbyEnvironment& environment_;
  NearbyTimer& timer_;
  const RoomInvitation invitation_;
  const asio::any_io_executor executor_;
  const std::shared_ptr<VersionSignal> activity_;  // a command or a helper line arrived
  const std::shared_ptr<NearbyCommandQueue> commands_;
  const std::shared_ptr<NearbyWriteRegistry> registry_;

  // Active connections by connection id, each with the queue that feeds its pump.
  std::map<std::string, std::shared_ptr<NearbyInboundQueue>> active_;
  std::map<std::string, Pending> pending_;
  // Keyed by member id, unlike the two maps above, because each dial gets a new connection id.
  std::map<std::string, Attempts> attempts_;
  bool native_ready_ = false;
  bool discovery_open_ = true;
  std::uint64_t discovery_until_ = 0;
  std::uint64_t announcements_ = 0;
  std::string window_id_;
  std::uint64_t seen_revision_ = 0;
  MonoInstant started_;
  MonoInstant window_opened_;
  MonoInstant next_tick_;
  // Last: stopped (and its tasks told to stop) before the queues above go.
  TaskGroup group_;
};

}  // namespace

// One helper run, from loading the invitation to the ending text. Locals are destroyed in reverse
// order, so the manager stops its tasks first, then the pipes close, and the child is killed and
// reaped last.
asio::awaitable<std::string> nearby_manager(std::string room_id, SharedRecords records,
                                            RouteEventSender routes, const NearbyEnvironment& environment) {
  NearbyTimer& timer = *environment.timer;
  Result<RoomInvitation> invitation = load_room_invitation(records, room_id, timer.clock());
  if (!invitation) co_return std::move(invitation.error());

  const std::filesystem::path program =
      environment.helper.empty() ? nearby_helper_path() : environment.helper;
  Result<HelperProcess> process = start_helper(program);
  if (!process) co_return std::move(process.error());
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The stream descriptor closes what it is given, so the process object must let go of it first
  // or the same descriptor would be closed twice.
  asio::posix::stream_descriptor input(executor, process->release_input());
  asio::posix::stream_descriptor output(executor, process->release_output());

  Manager manager(std::move(room_id), std::move(records), std::move(routes), environment,
                  std::move(*invitation), executor);
  // Shares the manager's activity signal, which lets the main loop wait for commands and helper
  // lines at once.
  HelperLineQueue lines(64, manager.activity());
  // Written directly rather than through the command queue, so it reaches the helper before any
  // other command.
  Ending start_failed = co_await write_helper_line(input, compact(manager.start_command()), timer);
  if (start_failed) co_return std::move(*start_failed);
  manager.begin();
  // The first to finish cancels the other. The reader normally waits after its last item, so the
  // result usually comes from the main loop.
  auto ended = co_await (manager.run(input, lines) || read_helper_output(output, lines));
  lines.close();
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return std::string(kNearbyHelperExited);
}

// Feeds given lines through the same handlers without a child process or ticks, and collects the
// commands they cause.
NearbyLinesOutcome feed_nearby_lines(std::string room_id, SharedRecords records, RouteEventSender routes,
                                     const NearbyEnvironment& environment,
                                     std::span<const std::string> lines) {
  NearbyLinesOutcome outcome;
  Result<RoomInvitation> invitation = load_room_invitation(records, room_id, environment.timer->clock());
  if (!invitation) {
    outcome.ended = std::move(invitation.error());
    return outcome;
  }
  // Ready connections start their link and pump here; the context is never run, so they never do.
  asio::io_context context;
  {
    // The inner scope destroys the manager before the context, whose executor it uses.
    Manager manager(std::move(room_id), std::move(records), std::move(routes), environment,
                    std::move(*invitation), context.get_executor());
    manager.begin();
    for (const std::string& line : lines) {
      outcome.ended = manager.feed_line(line);
      // Emptied after each line, and before the ending is checked, so the bounded queue does not
      // fill up over many lines and commands from the final line are kept.
      while (std::optional<Json> command = manager.take_command())
        outcome.commands.push_back(std::move(*command));
      // Sampled after every line, because later closings lower the count.
      outcome.most_connections = std::max(outcome.most_connections, manager.connections());
      if (outcome.ended) break;
    }
  }
  return outcome;
}

// Returns just when no helper program is found at the start; otherwise it loops until cancelled.
// The environment is taken by value, so the reference given to each nearby_manager stays valid in
// this coroutine's frame.
asio::awaitable<void> run_nearby(std::string room_id, SharedRecords records, RouteEventSender routes,
                                 NearbyEnvironment environment) {
  if (environment.helper.empty()) {
    if (!nearby_helper_available()) co_return;
    environment.helper = nearby_helper_path();
  } else if (!is_program_file(environment.helper)) {
    co_return;
  }
  NearbyTimer& timer = *environment.timer;
  for (;;) {
    // A missing permission function counts as not permitted here, whereas in on_tick a missing
    // ensure function skips the check.
    if (environment.local_transport_permitted && environment.local_transport_permitted()) {
      (void)co_await nearby_manager(room_id, records, routes, environment);
      // The pause follows every ending, whatever its text, so a helper that fails at once is not
      // restarted in a tight loop.
      co_await timer.sleep_for(kNearbyRestartDelay);
    } else {
      co_await timer.sleep_for(kNearbyNotPermittedDelay);
    }
  }
}

// ---- the running program's wiring ----

namespace {

// A ready nearby connection as a local link; its text is dropped.
asio::awaitable<void> nearby_link_session(NearbyLinkStart start, LocalLinkEnvironment environment,
                                          LocalLinkTiming timing) {
  // The member id may be empty, as it is for inbound connections.
  LocalLinkArgs args{std::move(start.room_id), std::move(start.records),   std::move(start.routes),
                     std::move(start.route),   std::move(start.member_id), timing,
                     std::move(environment)};
  auto link = run_nearby_link(std::move(start.stream), std::move(args));
  const std::string dropped = co_await std::move(link);
  (void)dropped;
}

}  // namespace

std::function<asio::awaitable<void>(NearbyLinkStart)> nearby_link_runner(LocalLinkEnvironment links,
                                                                         LocalLinkTiming timing) {
  // The runner is called once per connection, so it copies its environment into each session and
  // keeps its own for the next.
  return [links = std::move(links), timing](NearbyLinkStart start) {
    return nearby_link_session(std::move(start), links, timing);
  };
}

// Leaves the helper path unset, which makes run_nearby look for the installed helper.
NearbyEnvironment nearby_route_environment(SharedRecords records, std::string room_id) {
  NearbyEnvironment environment;
  environment.local_transport_permitted = [] { return local_transport_permitted(); };
  environment.ensure_local_transport_permitted = [] { return ensure_local_transport_permitted(); };
  environment.network_epoch = [] { return network_generation(); };
  environment.run_link = nearby_link_runner(local_link_environment(std::move(records), std::move(room_id)));
  return environment;
}

// The lambda captures nothing and takes its context by value, so the coroutine holds what it needs
// in its own frame and does not depend on the closure's lifetime.
RouteFactory nearby_route() {
  return [](RouteTaskContext context) -> asio::awaitable<void> {
    NearbyEnvironment environment = nearby_route_environment(context.records, context.room_id);
    auto task = run_nearby(context.room_id, context.records, context.events, std::move(environment));
    co_await std::move(task);
  };
}

}  // namespace morvel
