// Runs a task on a strand of its own and awaits its text from another coroutine, forwarding an abort of the
// awaiting coroutine to the task safely: the strand's parts (a link's reader, writer and ticker; a discovery
// loop's listener and receiver) then need no locks. Used by the local link loop and local discovery.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>

namespace morvel {

// Starts `task` on `strand` and answers its text. Aborted through its cancellation slot, it aborts the task
// on its strand (unless it has already finished) and throws operation_aborted at once; the task then stops
// where it is. (Awaiting co_spawn onto another executor directly is not used: an abort that crosses executors
// can reach the finished task's freed cancellation state.)
boost::asio::awaitable<std::string> run_on_strand(boost::asio::any_io_executor strand,
                                                  boost::asio::awaitable<std::string> task);

}  // namespace morvel
