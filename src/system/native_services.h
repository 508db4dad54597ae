// The client of the native services helper `MorvelServices`: it starts the helper on demand, writes one JSON
// line per request through one writer thread, and a reader thread per helper routes the helper's replies to
// their waiting requests, socket events to their sockets (native_socket.h) and every other event to one
// handler the program installs. `Services` is the application's one client; the privacy lock, the import,
// native HTTP and sockets and the shell's commands ask through it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "system/services.h"

namespace morvel {

// The longest request text before its line feed, and the longest reply or event line with its line feed.
inline constexpr std::size_t kMaxNativeLine = 25'165'824;
inline constexpr std::size_t kMaxPendingNativeRequests = 32;
inline constexpr std::size_t kNativeReadBuffer = 8192;
// A line to the helper that makes no progress for this long ends the helper.
inline constexpr std::chrono::seconds kNativeWriteStall{5};
// Lines without a waiting request (cancellations, socket closes) queued for the writer at most.
inline constexpr std::size_t kMaxQueuedNativeNotices = 256;

// Where a bundle keeps the helper, from the directory of the running program.
inline constexpr std::string_view kServicesHelperBundlePath =
    "../Helpers/MorvelServices.app/Contents/MacOS/MorvelServices";
// Development builds only: a program to start instead of the helper (tests).
inline constexpr std::string_view kServicesHelperVariable = "MORVEL_SERVICES_HELPER";

// How long a request waits for its reply: "http" 4 s when its `timeout` is 0, else min(`timeout`, 180) + 3 s
// (a `timeout` that is not a non-negative integer counts as 10); 180 s for the commands that wait on the
// user; 15 s for every other.
std::chrono::seconds native_request_wait(std::string_view command, const Json& payload);

// The payload as sent: for "http" (an object) `requestId` is set to the id, appended when absent.
Json native_request_payload(std::string_view id, std::string_view command, Json payload);

// The request line without its line feed: compact {id, command, payload}. Errors: "原生请求无效" (a text that
// is not UTF-8), "原生请求过大" (longer than 25,165,824 bytes).
Result<std::string> native_request_line(std::string_view id, std::string_view command, const Json& payload);

// What the reader makes of one line of the helper's output (without its line feed).
struct NativeLine {
  enum class Kind { reply, event, skipped, stop };
  Kind kind = Kind::skipped;
  std::string id;                        // reply
  Result<Json> outcome = Json(nullptr);  // reply: the value (null when absent) or the `error` text
  Json event;                            // event: the whole object
};
// Not UTF-8: stop. Too long, not JSON, not an object, a reply without text `id`: skipped. A line with the key
// `event` is an event even when it has an `id`; a text `error` wins over `value`.
NativeLine read_native_line(std::string_view line);

// Receives every event of the helper that is neither a reply nor a socket event, on the reader's thread.
// Must not wait.
using NativeEventHandler = std::function<void(const Json& event)>;

struct NativeServiceOptions {
  // The wait of each request; native_request_wait when empty (tests shorten it).
  std::function<std::chrono::milliseconds(std::string_view command, const Json& payload)> wait;
  std::chrono::milliseconds write_stall = kNativeWriteStall;
};

class Services final : public NativeServices, public std::enable_shared_from_this<Services> {
 public:
  using Options = NativeServiceOptions;

  // No helper runs until the first request.
  static std::shared_ptr<Services> create(Options options = {});
  // Releases the client: the helper is killed and reaped, waiting requests end with "原生服务已关闭".
  ~Services() override;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Sends one request and waits for its reply (see native_request_wait), starting the helper when none runs
  // or the last one has exited. Answers the reply's value unchanged, the helper's `error` text, or one of the
  // kNative* texts. Holds no lock while the line is written or the reply awaited. A caller that stops
  // waiting on an "http" request sends "http-cancel" for it.
  boost::asio::awaitable<Result<Json>> native_request(std::string command, Json payload) override;

  // Queues one line for a running helper without waiting for anything; nothing is sent when no helper runs,
  // the lock is broken or too many lines are queued. Never starts the helper. Any thread may call it.
  void send_native_request(std::string_view command, Json payload);

  // Installs the handler of the helper's other events (dropped until one is installed).
  void set_event_handler(NativeEventHandler handler);

  // The process id of the helper this client runs now (-1 when none): for tests that end it from outside.
  int helper_pid();

 private:
  struct State;
  explicit Services(Options options);
  std::shared_ptr<State> state_;
};

}  // namespace morvel
