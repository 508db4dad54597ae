// HTTP requests through the native services helper: the payload of its "http" command and the checks of its
// reply. `native_http_hook` (hooks.h) hands every `http_get_json` to `native_http_request` once the shell has
// installed it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"
#include "system/https.h"

namespace morvel {

class Services;

inline constexpr std::string_view kNativeHttpStatusInvalid = "网络响应状态无效";
inline constexpr std::string_view kNativeHttpBodyInvalid = "网络响应格式无效";

// The "http" payload, keys in order: `url`, `method`, `body` (standard base64 with padding, or null),
// `maxBytes`, `timeout`. The client appends `requestId`.
Json native_http_payload(const HttpRequest& request);

// Checks the helper's reply value, in order: `status` an integer 100..599 ("网络响应状态无效"); `body` text
// of at most 4 × ceil(max_bytes / 3) characters ("网络响应过大"); canonical standard base64
// ("网络响应格式无效"); at most `max_bytes` bytes once decoded ("网络响应过大").
Result<HttpAnswer> check_native_http_reply(const Json& value, std::uint64_t max_bytes);

// One request through the helper ("http"); waits as native_request_wait says, and a caller that stops
// waiting cancels it at the helper. Every status 100..599 is an answer. Errors: the checks above and every
// text of native_request.
boost::asio::awaitable<Result<HttpAnswer>> native_http_request(std::shared_ptr<Services> services,
                                                               HttpRequest request);

}  // namespace morvel
