// The double's HTTPS server: Boost.Beast over OpenSSL on 127.0.0.1, one coroutine per connection on a single
// thread. Every request is read with bounded headers and body and handed to the router; anything that cannot
// be read as HTTP gets a 400 and the connection is closed. No input ends the program.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <iostream>

#include "sim.h"
#include "websocket_upgrade.h"

namespace morvel::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Operations awaited with this token return their error code in a tuple instead of throwing, so
// each step can decide how the connection goes on.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
// Set afresh before the handshake, each read and each write, so it bounds a single step and not
// the whole connection.
constexpr std::chrono::seconds kIdleLimit{30};

std::atomic<std::uint64_t> abandoned_requests{0};

// Holds an answer back for `delay` while watching the connection: true when the client went away meanwhile.
// Bytes the client sends in that time (a pipelined request) stay in `buffer` for the next read.
asio::awaitable<bool> hold_answer(beast::ssl_stream<beast::tcp_stream>& stream, beast::flat_buffer& buffer,
                                  std::chrono::milliseconds delay) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  // Serves as a signal, not a clock: it never expires by itself, and the read handler cancels it
  // to wake the wait below.
  asio::steady_timer read_done(executor, asio::steady_timer::time_point::max());
  bool reading = true;
  bool gone = false;
  // The handler runs from the event loop, not inside this call, so with one thread the wait on
  // `timer` is already pending when a disconnect cancels it. A successful read only stores its
  // bytes, and the delay runs on to its end.
  stream.async_read_some(buffer.prepare(4096), [&](const beast::error_code& error, std::size_t n) {
    reading = false;
    if (!error) {
      buffer.commit(n);
    } else if (error != asio::error::operation_aborted) {
      gone = true;
      timer.cancel();
    }
    read_done.cancel();
  });
  co_await timer.async_wait(kTuple);
  if (reading) {
    // The handler refers to this coroutine's locals and to `buffer`, so the function must not
    // return while the read is pending. Cancelling ends the read with operation_aborted, which
    // does not count as the client leaving.
    beast::get_lowest_layer(stream).socket().cancel();
    co_await read_done.async_wait(kTuple);
  }
  co_return gone;
}

http::response<http::string_body> to_beast(const SimResponse& answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  response.set(http::field::server, "morvel-publisher-sim");
  response.set(http::field::content_type, answer.content_type);
  // set() replaces a field of the same name, so an answer's own Content-Type or Server wins over
  // the defaults above, and of repeated names the last one stays.
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.body() = answer.body;
  response.keep_alive(keep_alive && !answer.close);
  if (answer.chunked) {
    response.chunked(true);
  } else {
    // Derives Content-Length from the body, so the body has to be in place first.
    response.prepare_payload();
  }
  return response;
}

// Owns the stream for the connection's whole life; `router` is only referred to and must outlive
// it. `buffer` is declared outside the loop because one read may already take in the start of the
// next request, while each request needs a new parser.
asio::awaitable<void> serve_connection(beast::ssl_stream<beast::tcp_stream> stream, std::size_t listener,
                                       const Router& router) {
  stream.next_layer().expires_after(kIdleLimit);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (handshake_error) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.next_layer().expires_after(kIdleLimit);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)read_bytes;
    if (read_error == http::error::end_of_stream || read_error == asio::error::eof) co_return;
    if (read_error) {
      // Parse errors share Beast's HTTP error category and get an answer. Timeouts and TLS or
      // socket errors belong to other categories and end the connection silently. The 11 stands
      // for HTTP/1.1.
      if (read_error.category() == http::make_error_code(http::error::bad_target).category()) {
        const unsigned status = read_error == http::error::body_limit ? 413 : 400;
        auto refusal = to_beast(text_response(status, "Bad request"), 11, false);
        co_await http::async_write(stream, refusal, kTuple);
      }
      co_return;
    }
    const http::request<http::string_body>& request = parser.get();
    // An upgrade request with no matching handler, or one on the content listener, goes on as an
    // ordinary request.
    if (listener != kContentListener && beast::websocket::is_upgrade(request)) {
      const std::string_view path = std::string_view(request.target()).substr(0, request.target().find('?'));
      if (const UpgradeHandler* upgrade = router.upgrade_for(path)) {
        // The WebSocket service owns the connection from here on; bytes already read stay unused (a client
        // sends nothing after its upgrade request before the answer).
        stream.next_layer().expires_never();
        (*upgrade)(std::make_shared<SimUpgrade>(SimUpgrade{std::move(stream), parser.release(), listener}));
        co_return;
      }
    }
    SimRequest sim_request{
        std::string(request.method_string()), std::string(request.target()), request.body(), listener, {}};
    for (const auto& field : request) {
      std::string name(field.name_string());
      // SimRequest::header compares names exactly, so they must be lowered here. The cast to
      // unsigned char matters because tolower is undefined for negative values other than EOF.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      sim_request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    // `answer` lives until this pass of the loop ends, so its `finished` pointer is let go only
    // after the write, the stall or the client's departure.
    SimResponse answer = router.route(sim_request);
    if (answer.delay.count() > 0 && co_await hold_answer(stream, buffer, answer.delay)) {
      ++abandoned_requests;
      co_return;
    }
    http::response<http::string_body> response;
    try {
      response = to_beast(answer, request.version(), request.keep_alive());
    } catch (const std::exception&) {
      // A header a knob asked for that HTTP cannot carry.
      response = to_beast(text_response(500, "Internal error"), request.version(), false);
    }
    // The deadline set before the read also ran during the hold, so the write gets a new one.
    stream.next_layer().expires_after(kIdleLimit);
    if (answer.cut_after) {
      http::response_serializer<http::string_body> serializer(response);
      auto [head_error, head_written] = co_await http::async_write_header(stream, serializer, kTuple);
      (void)head_written;
      // With a 100-byte body that is not chunked, a cut of 10 announces 100 bytes and sends 10; a
      // cut of 500 is clamped to 100, and 0 sends the head alone.
      const std::size_t part = std::min(*answer.cut_after, answer.body.size());
      if (!head_error && part > 0)
        co_await asio::async_write(stream, asio::buffer(answer.body.data(), part), kTuple);
      if (answer.stall.count() > 0) {
        stream.next_layer().expires_after(answer.stall + kIdleLimit);
        asio::steady_timer timer(co_await asio::this_coro::executor, answer.stall);
        co_await timer.async_wait(kTuple);
      }
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
      co_return;
    }
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    (void)written;
    if (write_error || !response.keep_alive()) break;
  }
  // A short deadline, so a client that never answers the TLS close cannot keep the coroutine for
  // the full idle limit.
  stream.next_layer().expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

// Keeps references to the acceptor, the TLS context and the router, so serve() must hold them
// while the loop runs. Cancellation is the one error that ends it; after others it accepts again.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& tls, std::size_t listener,
                                  const Router& router) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    // A message's last TLS record must not wait for the client's acknowledgement of the one before it
    // (40 ms of delayed acknowledgement per message on loopback otherwise).
    beast::error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
    // The empty completion handler drops an exception that escapes a connection, so the accept
    // loop and the other connections go on.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(stream), listener, router),
                   [](std::exception_ptr) {});
  }
}

}  // namespace

std::uint64_t abandoned_http_requests() { return abandoned_requests.load(); }

int serve(const TlsMaterial& material, std::size_t listeners, const Router& router,
          const std::function<void(const std::vector<std::uint16_t>&)>& ready) {
  // Run by the calling thread alone, so coroutines never overlap; hold_answer depends on that.
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  // The server certificate must come first: OpenSSL takes the first one as the server's own and
  // the rest as its chain.
  const std::string chain = material.server_certificate + material.ca_certificate;
  tls.use_certificate_chain(asio::buffer(chain));
  tls.use_private_key(asio::buffer(material.server_key), asio::ssl::context::pem);

  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < listeners; ++i) {
    auto acceptor =
        std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ports.push_back(acceptor->local_endpoint().port());
    acceptors.push_back(std::move(acceptor));
  }
  // The index becomes SimRequest::listener, so the acceptor at index 4 is the content port and
  // those before it are the entry hosts.
  for (std::size_t i = 0; i < listeners; ++i) {
    asio::co_spawn(io, accept_loop(*acceptors[i], tls, i, router), asio::detached);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping makes run() return without waiting for open connections, so held or half-sent answers
  // are dropped.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  // The acceptors are already listening, so a client that connects from within `ready` waits in
  // the backlog until run() starts accepting.
  ready(ports);
  io.run();
  return 0;
}

}  // namespace morvel::sim
