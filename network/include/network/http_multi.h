// Many bounded HTTPS transfers at once on one Asio io_context (libcurl's multi interface on the context's own
// sockets and timer), for the services helper's network thread. Every call and every completion happens on
// the thread that runs the io_context; nothing here is thread-safe.
#pragma once
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "morvel/result.h"
#include "network/http_transfer.h"

namespace morvel {

class HttpMulti {
 public:
  using Done = std::move_only_function<void(Result<HttpAnswer>)>;

  explicit HttpMulti(boost::asio::io_context& io);
  // Aborts every transfer still running; none of them calls back.
  ~HttpMulti();
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // Starts a valid `transfer` under `key` (unique among those running: the caller checks running()); `done`
  // runs once with its answer, on the io_context's thread, unless the transfer is cancelled first.
  void start(std::string key, std::unique_ptr<HttpTransfer> transfer, Done done);
  // Aborts the transfer of `key` without calling back; false when none runs under it.
  bool cancel(std::string_view key);
  void cancel_all();
  bool running(std::string_view key) const;
  std::size_t count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvel
