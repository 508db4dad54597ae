/*
 * Translates an HttpRequest into the JSON payload of the "http" command and the JSON reply back
 * into an HttpAnswer. native_http_request builds the payload, awaits the client and has the reply
 * checked against the request's own byte limit. Errors from the client pass through with their
 * text unchanged.
 */
#include "system/native_http.h"

#include <limits>

#include "morvel/encoding.h"
#include "system/native_services.h"

namespace morvel {

Json native_http_payload(const HttpRequest& request) {
  Json payload = Json::object();
  payload["url"] = request.url;
  payload["method"] = request.method;
  // A present but empty body is sent as an empty string, which stays distinct from null for no
  // body.
  if (request.body) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.body->data());
    payload["body"] = encode_base64(ByteView(bytes, request.body->size()));
  } else {
    payload["body"] = nullptr;
  }
  payload["maxBytes"] = request.limit;
  payload["timeout"] = request.timeout_seconds;
  return payload;
}

Result<HttpAnswer> check_native_http_reply(const Json& value, std::uint64_t max_bytes) {
  // A reply that is not an object leaves the status null and so fails as an invalid status.
  const Json* status = value.is_object() ? get_member(value, "status") : nullptr;
  const std::optional<std::int64_t> code = status != nullptr ? safe_integer(*status) : std::nullopt;
  if (!code || *code < 100 || *code > 599) return err_text(kNativeHttpStatusInvalid);
  const std::optional<std::string_view> body = get_string(value, "body");
  // 4 × ceil(max_bytes / 3), saturating: no text is that long anyway.
  const std::uint64_t groups = max_bytes / 3 + (max_bytes % 3 != 0 ? 1 : 0);
  // Bounds the text before decoding: for max_bytes 4, groups is 2 and longest is 8.
  const std::uint64_t longest = groups > std::numeric_limits<std::uint64_t>::max() / 4
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : groups * 4;
  if (!body || body->size() > longest) return err_text(kHttpResponseTooLarge);
  std::optional<Bytes> decoded = decode_base64_canonical(*body);
  if (!decoded) return err_text(kNativeHttpBodyInvalid);
  // Still needed after the length check: with max_bytes 4, eight unpadded characters pass it but
  // decode to 6 bytes.
  if (decoded->size() > max_bytes) return err_text(kHttpResponseTooLarge);
  return HttpAnswer{static_cast<std::uint16_t>(*code), std::string(decoded->begin(), decoded->end())};
}

// Both parameters are taken by value, so the coroutine itself holds the client and the request
// while it is suspended.
boost::asio::awaitable<Result<HttpAnswer>> native_http_request(std::shared_ptr<Services> services,
                                                               HttpRequest request) {
  if (!services) co_return err_text(kNetworkUnavailable);
  const std::uint64_t max_bytes = request.limit;
  Result<Json> reply = co_await services->native_request("http", native_http_payload(request));
  if (!reply) co_return std::unexpected(reply.error());
  co_return check_native_http_reply(*reply, max_bytes);
}

}  // namespace morvel
