#include "routes/strand_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <tuple>

namespace morvel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Shared by the awaiting coroutine, the task's completion and a forwarded abort, so none outlives the others.
struct StrandTask {
  explicit StrandTask(asio::any_io_executor waiter) : done(std::move(waiter), 1) {}
  asio::cancellation_signal abort;  // touched on the strand only
  bool finished = false;            // touched on the strand only
  asio::experimental::concurrent_channel<void(error_code, std::string)> done;
};

}  // namespace

asio::awaitable<std::string> run_on_strand(asio::any_io_executor strand, asio::awaitable<std::string> task) {
  auto state = std::make_shared<StrandTask>(co_await asio::this_coro::executor);
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(state->abort.slot(), [state](std::exception_ptr e, std::string text) {
        state->finished = true;
        // An aborted task ends by an exception; nobody waits for its text any more.
        (void)state->done.try_send(error_code{}, e ? std::string() : std::move(text));
      }));
  std::tuple<error_code, std::string> outcome =
      co_await state->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(outcome)) {
    asio::dispatch(strand, [state] {
      if (!state->finished) state->abort.emit(asio::cancellation_type::all);
    });
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::move(std::get<1>(outcome));
}

}  // namespace morvel
