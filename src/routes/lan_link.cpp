/*
 * Turns connections and nearby streams into running link loops and tracks the tasks that carry
 * them. A dial waits, races the connect against a timer and then runs the link. The accept loop
 * hands each new socket to accept_lan_connection, which starts a link in the group if there is
 * room. The group keeps one cancellation signal per task, from spawn until after the task's
 * completion, and that map serves both as the size count and as the means to abort.
 */
#include "routes/lan_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <tuple>
#include <variant>

namespace morvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// A cancelled wait throws out of the co_await, so an aborted task ends here and does not carry on
// early.
awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

void no_delay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

awaitable<std::string> dial_lan_peer(LanDialRequest request) {
  if (request.delay > std::chrono::milliseconds(0)) {
    auto delay = sleep_for(request.delay);
    co_await std::move(delay);
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  // Values handed to co_await are named first: g++ 12 destroys temporaries inside co_await twice.
  auto connect = socket.async_connect(request.address, asio::as_tuple(use_awaitable));
  auto limit = sleep_for(request.connect_limit);
  // The operator ends with the first side that succeeds and cancels the other. as_tuple returns a
  // connect error as a value, so a refused connection ends the race at once and does not use up
  // the limit.
  auto race = std::move(connect) || std::move(limit);
  std::variant<std::tuple<error_code>, std::monostate> outcome = co_await std::move(race);
  // Index 1 is the timer, index 0 the connect with its error code.
  if (outcome.index() == 1) co_return std::string(kLanConnectTimeout);
  if (std::get<0>(std::get<0>(outcome))) co_return std::string(kLanConnectFailed);
  no_delay(socket);
  auto link = run_lan_link(std::move(socket), std::move(request.link));
  std::string ended = co_await std::move(link);
  co_return ended;
}

awaitable<std::string> run_lan_link(tcp::socket socket, LocalLinkArgs args) {
  auto link = local_link_loop_tcp(std::move(socket), std::move(args));
  std::string ended = co_await std::move(link);
  co_return ended;
}

awaitable<std::string> run_nearby_link(NearbyStreamEnd stream, LocalLinkArgs args) {
  auto link = local_link_loop_nearby(std::move(stream), std::move(args));
  std::string ended = co_await std::move(link);
  co_return ended;
}

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
// because spawn calls shared_from_this.
std::shared_ptr<LanLinkGroup> LanLinkGroup::create(asio::any_io_executor executor) {
  return std::shared_ptr<LanLinkGroup>(new LanLinkGroup(std::move(executor)));
}

void LanLinkGroup::spawn(awaitable<std::string> task) {
  const std::uint64_t id = next_id_++;
  // The signal sits behind a unique_ptr and stays in the map while the task runs, because the
  // task's cancellation slot refers to it.
  auto& signal = tasks_.emplace(id, std::make_unique<asio::cancellation_signal>()).first->second;
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(), [self = shared_from_this(), id](std::exception_ptr, std::string) {
                       // The task's signal goes only after the completion has left it.
                       asio::post(self->executor_, [self, id] { self->tasks_.erase(id); });
                     }));
}

void LanLinkGroup::abort_all() {
  // Tasks leave the map through a posted handler, so emitting cannot erase an entry during this
  // iteration.
  for (auto& [id, signal] : tasks_) signal->emit(asio::cancellation_type::all);
}

bool accept_lan_connection(LanLinkGroup& group, tcp::socket socket, LocalLinkArgs args, std::size_t limit) {
  // No suspension lies between this test and spawn, so on the strand the limit holds: with 128
  // tasks the next connection is closed.
  if (group.size() >= limit) {
    error_code ignored;
    socket.close(ignored);
    return false;
  }
  no_delay(socket);
  // Who is calling is not known yet, so no member is expected.
  args.expected_member_id.reset();
  group.spawn(run_lan_link(std::move(socket), std::move(args)));
  return true;
}

awaitable<void> serve_lan_listener(std::shared_ptr<tcp::acceptor> listener,
                                   std::shared_ptr<LanLinkGroup> group, LocalLinkArgs args,
                                   std::size_t limit) {
  for (;;) {
    // Built on the group's executor so that the link's socket work runs on the same strand as the
    // group.
    tcp::socket socket(group->executor());
    std::tuple<error_code> accepted = co_await listener->async_accept(socket, asio::as_tuple(use_awaitable));
    const error_code failure = std::get<0>(accepted);
    // The listener can be closed while a finished accept is still waiting to resume, so the open
    // state is tested as well as the error.
    if (failure == asio::error::operation_aborted || !listener->is_open()) co_return;
    if (failure) {
      auto pause = sleep_for(kAcceptRetryPause);
      co_await std::move(pause);
      continue;
    }
    accept_lan_connection(*group, std::move(socket), args, limit);
  }
}

}  // namespace morvel
