// The bounded HTTPS transfer with the program's network rules: https only, GET or POST, no redirect followed,
// certificates and host names always checked (plus the development override's test CA), a total time limit
// and a byte limit on the body, and the fixed failure texts. The program's in-process client runs one on a
// thread of its own (system/https.cpp); the services helper drives many at once (http_multi.h).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kHttpRequestInvalid = "网络请求格式无效";
inline constexpr std::string_view kNetworkUnavailable = "网络服务不可用";
inline constexpr std::string_view kHttpNotCompleted = "网络请求未完成";
inline constexpr std::string_view kHttpResponseTooLarge = "网络响应过大";
inline constexpr std::string_view kHttpResponseInterrupted = "网络响应中断";

// The largest byte limit a caller may ask for (12 MiB).
inline constexpr std::uint64_t kMaxHttpResponseLimit = 12'582'912;

struct HttpRequest {
  std::string url;
  std::string method;               // "GET" or "POST"
  std::optional<std::string> body;  // POST only; absent is sent as an empty body
  std::uint64_t limit = 0;          // the most body bytes the caller accepts
  std::uint64_t timeout_seconds = 0;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;  // complete, at most the limit
};

// The URL is at least 8 bytes and begins with "https://", the method is exactly "GET" or "POST", and the
// limit is at most 12 MiB. A request that fails this is answered kHttpRequestInvalid and never sent.
bool http_request_well_formed(const HttpRequest& request);

// Initialises libcurl (and with it OpenSSL) once per process; every maker of transfers calls it first.
void http_global_init();

// One transfer of a well-formed request. POST carries "content-type: application/json" and the body (absent:
// empty); GET carries none. `time_limit` bounds the whole transfer (at least 1 ms).
class HttpTransfer {
 public:
  HttpTransfer(const HttpRequest& request, std::chrono::milliseconds time_limit);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // False when the client could not be made (the caller answers kNetworkUnavailable).
  bool valid() const;

  // Runs the transfer on the calling thread. `stop` is asked while it runs; true abandons it, answering
  // kHttpNotCompleted. Errors: kHttpNotCompleted (not sent, no response head, time limit, TLS),
  // kHttpResponseTooLarge (announced or received body over the limit), kHttpResponseInterrupted.
  Result<HttpAnswer> perform(std::function<bool()> stop);

  // For a driver of many transfers: the libcurl easy handle (CURL*), and the answer once libcurl reported the
  // transfer done with `code` (a CURLcode), with the same texts as perform.
  void* handle() const;
  Result<HttpAnswer> finish(int code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvel
