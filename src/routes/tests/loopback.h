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

// Runs `task` on `io` until it ends (or `limit` passes: a test failure and nullopt).
template <class T>
std::optional<T> run_task(asio::io_context& io, asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
  });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!out) ADD_FAILURE() << "the task did not end in time";
  return out;
}

}  // namespace morvel::testing_routes
