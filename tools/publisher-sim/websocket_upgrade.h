// What the double's HTTPS server hands a WebSocket service: the TLS stream an upgrade request arrived on, the
// request itself (its headers exactly as received) and the entry-host listener. Only the server and the
// WebSocket services include this header.
#pragma once
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstddef>

#include "sim.h"

namespace morvel::sim {

struct SimUpgrade {
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::size_t listener = 0;
};

}  // namespace morvel::sim
