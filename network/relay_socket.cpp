/*
 * Carries the relay's WebSocket on one Beast stream that Impl owns, with TCP, TLS and WebSocket
 * layers stacked in it. open() must come first: it parses the URL, then resolves, connects,
 * completes TLS and upgrades against a single deadline, and answers a socket only when all of that
 * succeeded. Writes, reads and the orderly close then set their limits on the TCP layer they
 * share, so a limited call also clears its limit again. Errors come back as values, and a failed
 * step counts as a timeout when the clock has passed its deadline.
 */
#include "network/relay_socket.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <iterator>

namespace morvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes co_await yield the error code as part of a tuple instead of throwing, so each step below
// can map it to its own result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kScheme = "wss://";

// Failing to load either trust source is not reported here: with fewer trusted CAs the handshake
// fails later, it does not become more lenient.
ssl::context make_tls_context(const std::string& extra_ca_file) {
  ssl::context tls(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ignored;
  tls.set_default_verify_paths(ignored);
  if (!extra_ca_file.empty()) {
    std::ifstream in(extra_ca_file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tls.add_certificate_authority(asio::buffer(pem), ignored);
  }
  // Without this an OpenSSL client completes the handshake with whatever certificate the server
  // presents.
  tls.set_verify_mode(ssl::verify_peer);
  return tls;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code error;
  (void)asio::ip::make_address(host, error);
  return !error;
}

// Puts back the brackets that parse_relay_url() removed and leaves out the default port: "::1"
// with port "8443" gives "[::1]:8443", while "relay" with "443" gives just "relay".
std::string host_header(const RelayUrl& url) {
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.port == "443" ? host : host + ":" + url.port;
}

// The ways a peer can vanish without a close message, including a TCP end that skips the TLS
// closing alert (stream_truncated) and a reset.
bool ended_error(const boost::system::error_code& error) {
  return error == asio::error::eof || error == ssl::error::stream_truncated ||
         error == http::error::end_of_stream || error == asio::error::connection_reset;
}

}  // namespace

std::optional<RelayUrl> parse_relay_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const std::string_view target = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  // The '@' is looked for before the first slash only, so a path may contain one.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  RelayUrl parts;
  parts.target = std::string(target);
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // A closing bracket at index 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (parts.host.empty()) return std::nullopt;
  }
  // Reached with an empty port both when there was no colon and when nothing followed it, so
  // "relay:" means 443 too.
  if (port.empty()) {
    parts.port = "443";
  } else {
    // Five digits at most keeps std::stoul below from throwing on overflow or on text; the range
    // check then refuses 0 and, for example, 65536.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    if (std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) return std::nullopt;
    parts.port = std::string(port);
  }
  return parts;
}

struct RelaySocket::Impl {
  Impl(const asio::any_io_executor& executor, ssl::context context)
      : tls(std::move(context)), ws(executor, tls) {}
  // Must stay declared before `ws`: members are built in declaration order, and the stream is
  // constructed from this context.
  ssl::context tls;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  // May be empty; the control callback set up in open() looks it up on each pong, so it can be set
  // or replaced after the socket is open.
  std::function<void()> pong;
};

RelaySocket::RelaySocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares Impl, and destroying the unique_ptr needs the
// complete type.
RelaySocket::~RelaySocket() = default;

asio::awaitable<Result<std::unique_ptr<RelaySocket>>> RelaySocket::open(std::string url,
                                                                        std::string extra_ca_file,
                                                                        std::chrono::milliseconds limit) {
  const std::optional<RelayUrl> parts = parse_relay_url(url);
  if (!parts) co_return err_text(kRelayConnectFailed);
  const auto executor = co_await asio::this_coro::executor;
  const Clock::time_point deadline = Clock::now() + limit;
  // Decides by the clock and not by the error code, because an expired limit shows up differently
  // per step: as a cancelled lookup from the resolver, as a timeout error from the TCP layer.
  auto failure = [deadline]() {
    return err_text(Clock::now() >= deadline ? kRelayConnectTimeout : kRelayConnectFailed);
  };
  // Lives on the heap so that `tcp_layer` and the pointer kept by the control callback stay valid
  // when ownership moves into the RelaySocket.
  auto impl = std::make_unique<Impl>(executor, make_tls_context(extra_ca_file));
  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(impl->ws);

  tcp::resolver resolver(executor);
  // The TCP layer's expiry does not cover name resolution, so a separate timer cancels the lookup.
  // Cancelling the timer afterwards calls its handler with an error, which leaves the resolver
  // alone.
  asio::steady_timer resolve_limit(executor, limit);
  resolve_limit.async_wait([&resolver](const boost::system::error_code& error) {
    if (!error) resolver.cancel();
  });
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(parts->host, parts->port, kTuple);
  resolve_limit.cancel();
  if (resolve_error) co_return failure();

  // An absolute time, so connect, TLS and upgrade share what the lookup left over: with a limit of
  // 10 s and a lookup of 3 s, 7 s remain for all three together.
  tcp_layer.expires_at(deadline);
  auto [connect_error, connected] = co_await tcp_layer.async_connect(endpoints, kTuple);
  (void)connected;
  if (connect_error) co_return failure();
  // A message's last TLS record must not wait for the acknowledgement of the one before it (a delayed
  // acknowledgement costs 40 ms per message of a few KiB otherwise).
  boost::system::error_code no_delay_error;
  tcp_layer.socket().set_option(tcp::no_delay(true), no_delay_error);

  auto& tls_stream = impl->ws.next_layer();
  // The server name extension carries DNS names, not address literals, and has to be set before
  // the handshake sends its first message.
  if (!is_ip_address(parts->host) &&
      SSL_set_tlsext_host_name(tls_stream.native_handle(), parts->host.c_str()) != 1) {
    co_return failure();
  }
  // Chain verification alone would accept a certificate that a trusted CA issued for some other
  // host; this ties it to the host of the URL.
  tls_stream.set_verify_callback(ssl::host_name_verification(parts->host));
  auto [tls_error] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
  if (tls_error) co_return failure();

  // Applied while the upgrade request is being built, so it has to be set before
  // async_handshake().
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
  // A longer message makes the read fail instead of growing the buffer further.
  impl->ws.read_message_max(kRelayMessageLimit);
  impl->ws.write_buffer_bytes(kRelayBufferBytes);
  websocket::response_type response;
  auto [upgrade_error] =
      co_await impl->ws.async_handshake(response, host_header(*parts), parts->target, kTuple);
  if (upgrade_error) {
    // Only an answer that was read and declined the upgrade has a status: the WebSocket layer fills in 500
    // before it reads anything, so a connection that ends before its answer must not be taken for one.
    const unsigned status = response.result_int();
    // A declined upgrade with status 503 gives "RELAY_HTTP_503". A 101 answer that still failed
    // the upgrade has no useful status and, like an answer past the deadline, goes to failure().
    if (upgrade_error == websocket::error::upgrade_declined && status != 0 && status != 101 &&
        Clock::now() < deadline) {
      co_return std::unexpected(std::string(kRelayHttpPrefix) + std::to_string(status));
    }
    co_return failure();
  }
  // Otherwise the deadline for opening would later cut off the working connection.
  tcp_layer.expires_never();
  Impl* raw = impl.get();
  impl->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong && raw->pong) raw->pong();
  });
  // std::make_unique cannot reach the private constructor.
  co_return std::unique_ptr<RelaySocket>(new RelaySocket(std::move(impl)));
}

// `text` is taken by value because the write only refers to its bytes: they must live in the
// coroutine frame until async_write() completes. After timed_out the socket is of no further use,
// since Beast closes the TCP stream when its limit expires.
asio::awaitable<RelayWrite> RelaySocket::write_text(std::string text,
                                                    std::optional<std::chrono::milliseconds> limit) {
  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(impl_->ws);
  const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  if (limit) tcp_layer.expires_at(deadline);
  impl_->ws.text(true);
  auto [error, written] = co_await impl_->ws.async_write(asio::buffer(text), kTuple);
  (void)written;
  if (limit) tcp_layer.expires_never();
  if (!error) co_return RelayWrite::sent;
  co_return limit&& Clock::now() >= deadline ? RelayWrite::timed_out : RelayWrite::failed;
}

asio::awaitable<RelayIncoming> RelaySocket::read(std::optional<std::chrono::milliseconds> limit) {
  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(impl_->ws);
  const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  if (limit) tcp_layer.expires_at(deadline);
  // async_read() appends, so without this the previous message would precede the new one.
  impl_->buffer.clear();
  auto [error, read] = co_await impl_->ws.async_read(impl_->buffer, kTuple);
  (void)read;
  if (limit) tcp_layer.expires_never();
  RelayIncoming incoming;
  if (!error) {
    incoming.kind = impl_->ws.got_text() ? RelayIncoming::Kind::text : RelayIncoming::Kind::binary;
    incoming.payload = beast::buffers_to_string(impl_->buffer.data());
  } else if (error == websocket::error::closed) {
    incoming.kind = RelayIncoming::Kind::closed;
    const auto& reason = impl_->ws.reason().reason;
    incoming.payload.assign(reason.data(), reason.size());
  } else if (limit && Clock::now() >= deadline) {
    incoming.kind = RelayIncoming::Kind::timed_out;
  } else if (ended_error(error)) {
    incoming.kind = RelayIncoming::Kind::ended;
  } else {
    incoming.kind = RelayIncoming::Kind::failed;
  }
  co_return incoming;
}

void RelaySocket::on_pong(std::function<void()> callback) { impl_->pong = std::move(callback); }

// Sends neither a WebSocket close message nor a TLS closing alert. Errors of the shutdown are
// dropped, so it may be called on a connection that is already gone, as close_normally() can do.
void RelaySocket::close() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(impl_->ws).close();
}

asio::awaitable<void> RelaySocket::close_normally(std::chrono::milliseconds limit) {
  beast::get_lowest_layer(impl_->ws).expires_after(limit);
  // The result is not looked at: whether the peer answered, failed or let the limit pass, the
  // connection is dropped next.
  co_await impl_->ws.async_close(websocket::close_code::normal, kTuple);
  close();
}

}  // namespace morvel
