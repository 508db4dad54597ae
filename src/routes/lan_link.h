// How local links come about: `dial_lan_peer` opens a TCP connection toward a member that local discovery
// heard and runs the link as its initiator; the accept path hands each connection the discovery listener
// accepts to a responder link, while the discovery task's group of link tasks has room; `run_lan_link` and
// `run_nearby_link` turn a stream into a running link loop. Used by local discovery and the nearby route.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "routes/lan_discovery.h"
#include "routes/local_link.h"
#include "routes/nearby_helper_io.h"

namespace morvel {

inline constexpr std::string_view kLanConnectTimeout = "本地连接超时";
inline constexpr std::string_view kLanConnectFailed = "本地连接失败";
inline constexpr std::chrono::milliseconds kLanConnectLimit{5000};

// One member to dial: the link it becomes (expected member: the announcing member; route "lan"), the
// address the announcement came from with the port it carried, and the wait before dialing (0 or 650 ms).
struct LanDialRequest {
  LocalLinkArgs link;
  boost::asio::ip::tcp::endpoint address;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds connect_limit = kLanConnectLimit;  // tests shorten it
};

// Waits the delay, opens the connection within the connect limit (TCP_NODELAY on, a failure to set it
// ignored) and runs the link as its initiator for as long as it lasts. Answers kLanConnectTimeout when the
// connection was not open in time, kLanConnectFailed when it could not be opened, else the link's text.
// Aborted through its cancellation slot, it stops where it is (the connection closes).
boost::asio::awaitable<std::string> dial_lan_peer(LanDialRequest request);

// Runs the link loop over a TCP connection with `args` (route "lan"; no expected member for an accepted
// connection) and answers the loop's text.
boost::asio::awaitable<std::string> run_lan_link(boost::asio::ip::tcp::socket socket, LocalLinkArgs args);

// Runs the link loop over a nearby stream end with `args` (route "offline"; the member the nearby connection
// was opened for, none for one the other device opened) and answers the loop's text.
boost::asio::awaitable<std::string> run_nearby_link(NearbyStreamEnd stream, LocalLinkArgs args);

// The group of link tasks of one discovery loop: dial tasks and accepted links. A finished task leaves the
// group and its text is dropped; `abort_all` aborts every task (their connections close, they post
// nothing). Every member function must run on the group's executor (a strand), which also runs the tasks'
// completions. Shared through a shared_ptr: running tasks keep it alive.
class LanLinkGroup : public std::enable_shared_from_this<LanLinkGroup> {
 public:
  static std::shared_ptr<LanLinkGroup> create(boost::asio::any_io_executor executor);
  LanLinkGroup(const LanLinkGroup&) = delete;
  LanLinkGroup& operator=(const LanLinkGroup&) = delete;

  // Tasks started and not yet finished: the discovery status's `pendingConnections`.
  std::size_t size() const { return tasks_.size(); }
  // Starts `task` on the group's executor.
  void spawn(boost::asio::awaitable<std::string> task);
  void abort_all();
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  explicit LanLinkGroup(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  boost::asio::any_io_executor executor_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::unique_ptr<boost::asio::cancellation_signal>> tasks_;
};

// The accept rule: when the group already holds `limit` (128) link tasks or more, the connection is closed
// at once and false is answered; otherwise TCP_NODELAY is switched on and a responder link (`args` with no
// expected member) starts in the group. Runs on the group's executor.
bool accept_lan_connection(LanLinkGroup& group, boost::asio::ip::tcp::socket socket, LocalLinkArgs args,
                           std::size_t limit = kLanLinkGroupLimit);

// Accepts connections on `listener` until it is closed or the coroutine is cancelled, handing each to
// accept_lan_connection with a copy of `args`. Failed accepts are ignored (after a short pause, so a
// process out of descriptors does not spin). Runs on the group's executor.
boost::asio::awaitable<void> serve_lan_listener(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                                std::shared_ptr<LanLinkGroup> group, LocalLinkArgs args,
                                                std::size_t limit = kLanLinkGroupLimit);

}  // namespace morvel
