// morvel-web-serve: the front end over HTTP on 127.0.0.1 for page tests and development in a browser,
// answering exactly as the application scheme does (the same asset-server function: files, content types,
// 404, the policy and a fresh nonce in header and page) plus "Cache-Control: no-store". It listens on two
// ports; the second is "another origin" for tests of what the policy refuses. With --harness DIR it serves
// DIR under /__harness__/ and puts the harness scripts first into every page. Development builds only.
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "asset_server.h"
#include "shell/app_config.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// With this token an await gives back its error as the first tuple element instead of throwing, so
// the loops below can end a connection or a listener with a plain break or co_return.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

constexpr std::string_view kUsage =
    "usage: morvel-web-serve [--harness DIR] [--web DIR] [--exit-with-parent]\n"
    "  serves the front end on two ports of 127.0.0.1 and prints\n"
    "  morvel-web-serve ready {\"port\": P, \"otherPort\": Q}\n";
constexpr std::string_view kHarnessPrefix = "/__harness__/";
constexpr std::string_view kHarnessScripts =
    "<script src=\"/__harness__/fake-shell.js\"></script><script "
    "src=\"/__harness__/fake-clock.js\"></script>";
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Armed once per request, before the read. It covers the wait for the next request on a kept-open
// connection and also the write of the answer, which uses what is left of the same 60 seconds.
constexpr std::chrono::seconds kIdleLimit{60};

struct Options {
  std::optional<std::filesystem::path> harness;
  std::optional<std::filesystem::path> web;
  bool exit_with_parent = false;
};

// Files of a folder by the checked relative path the asset server hands over.
morvel::AssetSource folder_source(std::filesystem::path root) {
  // The closure owns its copy of root, so it stays usable after the caller's path is gone.
  return [root = std::move(root)](std::string_view file) -> std::optional<std::string> {
    std::filesystem::path full = root / std::filesystem::path(std::string(file));
    std::error_code error;
    // The overload with an error code doesn't throw: a missing file, a folder or an unreadable
    // path all become nullopt.
    if (!std::filesystem::is_regular_file(full, error)) return std::nullopt;
    std::ifstream in(full, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
  };
}

// The harness scripts go right after "<head>" so they run before any script of the page.
void insert_harness(std::string& body) {
  // Only the exact text "<head>" matches; a body without it goes out unchanged.
  std::size_t head = body.find("<head>");
  if (head == std::string::npos) return;
  body.insert(head + std::string_view("<head>").size(), kHarnessScripts);
}

struct Server {
  Options options;
  std::string policy = std::string(morvel::app_config().content_security_policy);
  morvel::AssetSource web_source;
  morvel::AssetSource harness_source;

  // Picks the folder by the target's prefix and leaves status, content type and policy to
  // serve_asset. Without --harness the prefix has no special meaning and is looked up like any
  // other target.
  morvel::AssetResponse answer(std::string_view target) const {
    morvel::AssetResponse response;
    if (options.harness && target.starts_with(kHarnessPrefix)) {
      // The minus one keeps the prefix's last slash, so the rest is still an absolute target:
      // "/__harness__/fake-shell.js" loses 12 of the prefix's 13 characters and becomes
      // "/fake-shell.js".
      response = morvel::serve_asset(target.substr(kHarnessPrefix.size() - 1), policy, harness_source);
    } else {
      response =
          web_source ? morvel::serve_asset(target, policy, web_source) : morvel::serve_asset(target, policy);
    }
    // A non-empty policy is the mark of a page here; scripts and other files must not have tags
    // put into them.
    if (options.harness && !response.csp.empty()) insert_harness(response.body);
    return response;
  }

  // The socket is taken by value so that the coroutine owns it for the whole connection. The
  // Server itself is only pointed to and must outlive every connection.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept outside the loop because a read may take in bytes of the next request, which the
    // following round must find here.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each round makes a new one.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      stream.expires_after(kIdleLimit);
      auto [read_error, read_size] = co_await http::async_read(stream, buffer, parser, kTuple);
      (void)read_size;
      // Covers the client closing, the time limit and headers over the limit alike: the connection
      // ends without an answer.
      if (read_error) break;
      const auto& request = parser.get();
      http::response<http::string_body> response;
      response.version(request.version());
      response.set(http::field::server, "morvel-web-serve");
      response.set(http::field::cache_control, "no-store");
      if (request.method() != http::verb::get && request.method() != http::verb::head) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
      } else {
        morvel::AssetResponse asset = answer(request.target());
        response.result(static_cast<http::status>(asset.status));
        response.set(http::field::content_type, asset.content_type);
        if (!asset.csp.empty()) response.set("Content-Security-Policy", asset.csp);
        if (request.method() == http::verb::get) response.body() = std::move(asset.body);
      }
      response.keep_alive(request.keep_alive());
      // Sets the length headers from the body, so it has to come after the last change to it.
      response.prepare_payload();
      auto [write_error, write_size] = co_await http::async_write(stream, response, kTuple);
      (void)write_size;
      if (write_error || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept(tcp::acceptor& acceptor) {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      // Each connection runs in its own coroutine, so a slow client doesn't hold up the next
      // accept.
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
};

// Returns nullopt after printing the reason. An option that lacks its directory, such as a final
// "--web", falls through to the usage text; a repeated one replaces the earlier value.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--harness" || arg == "--web") && i + 1 < argc) {
      std::filesystem::path dir = argv[++i];
      if (!std::filesystem::is_directory(dir)) {
        std::cerr << "morvel-web-serve: no such directory: " << dir.string() << "\n";
        return std::nullopt;
      }
      (arg == "--harness" ? options.harness : options.web) = std::filesystem::absolute(dir);
    } else if (arg == "--exit-with-parent") {
      options.exit_with_parent = true;
    } else {
      std::cerr << kUsage;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse(argc, argv);
  if (!options) return 2;
  if (options->exit_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 0;  // the parent ended before the request took effect
  }
  // Declared before the io_context, so it is destroyed after it and after any coroutines still
  // suspended there.
  Server server;
  server.options = *options;
  if (options->web) server.web_source = folder_source(*options->web);
  if (options->harness) server.harness_source = folder_source(*options->harness);

  asio::io_context io;
  // Port 0 lets the system choose a free port for each acceptor, hence the ready line that reports
  // both.
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor first(io, loopback);
  tcp::acceptor other(io, loopback);
  asio::co_spawn(io, server.accept(first), asio::detached);
  asio::co_spawn(io, server.accept(other), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping makes run return without waiting for open connections. The SIGTERM requested for the
  // parent's end also arrives here.
  signals.async_wait([&](const beast::error_code&, int) { io.stop(); });

  // Both sockets already listen, so a client may connect as soon as it reads this line. The flush
  // by endl matters when the output is a pipe.
  std::cout << "morvel-web-serve ready {\"port\": " << first.local_endpoint().port()
            << ", \"otherPort\": " << other.local_endpoint().port() << "}" << std::endl;
  io.run();
  return 0;
}
