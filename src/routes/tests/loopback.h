// Test helpers of the routes: a connected TCP pair on 127.0.0.1 and running one coroutine to its end with a
// bound on the time it may take. Test code only.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace morvel::testing_routes {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected pair of TCP sockets on loopback: {the connecting end, the accepted end}.
inline std::pair<tcp::socket, tcp::socket> tcp_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// Runs `io` in short slices until `done` holds or `limit` passes; answers `done()`.
template <class Predicate>
bool run_until(asio::io_context& io, Predicate done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Starts `task` on `io`; the answer fills `out` when it ends.
template <class T>
void start_task(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
}

// Runs `task` on `io` until it ends (or `limit` passes: a test failure and nullopt). Other work on `io`
// (timers of a running link) runs alongside.
template <class T>
std::optional<T> run_task(asio::io_context& io, asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  start_task(io, std::move(task), out);
  if (!run_until(
          io, [&] { return out.has_value(); }, limit))
    ADD_FAILURE() << "the task did not end in time";
  return out;
}

}  // namespace morvel::testing_routes
