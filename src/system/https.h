// The bounded HTTPS request `http_get_json`: one GET or POST within a time-out and a byte limit, answering
// the status and the body for every status. The control task, the mailbox commands and the online-content
// fetches use it. Once the shell installs the native services helper's hook every request goes through it;
// until then the in-process client (libcurl) sends it. Like services.h this header brings in Asio's coroutine
// type only; include it only where a request is made.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "morvel/result.h"
#include "network/http_transfer.h"

namespace morvel {

// "网络服务不可用": the failure when no HTTP path is available.
std::string network_unavailable_error();

// The native services helper's HTTP path, installed by the shell's set-up step (empty until then).
using NativeHttpHook = std::function<boost::asio::awaitable<Result<HttpAnswer>>(HttpRequest)>;
void set_native_http_hook(std::shared_ptr<const NativeHttpHook> hook);

// One HTTPS request. The URL must begin with "https://", the method be "GET" or "POST" and the limit at most
// 12 MiB, else "网络请求格式无效" and nothing is sent. Redirects are not followed (a 3xx is an answer).
// Certificates and host names are always checked against the system's trust store (and, in a development
// build, the override's test CA); proxies come from the environment. Every complete answer is shown to the
// service back-off (note_service_overload) before it is returned. Errors: kHttpRequestInvalid,
// kNetworkUnavailable, kHttpNotCompleted (nothing sent, no response head, time-out, TLS failure),
// kHttpResponseTooLarge (announced or received body over the limit), kHttpResponseInterrupted, or the hook's
// text. Cancelling the awaiting coroutine abandons the transfer and answers kHttpNotCompleted. Holds no lock
// while it waits; the transfer runs off the run time's worker threads.
boost::asio::awaitable<Result<HttpAnswer>> http_get_json(std::string url, std::string method,
                                                         std::optional<std::string> body, std::uint64_t limit,
                                                         std::uint64_t timeout_seconds);

}  // namespace morvel
