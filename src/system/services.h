// The native services helper as the rest of the application asks it: one command with a JSON payload, one
// JSON reply or one message. The helper's client (`Services`, native_services.h) implements `NativeServices`;
// unit tests use the in-process fake of tests/fake_native_services.h. The privacy lock (system
// authentication) and the import of an older installation (its keychain password) ask through it. This is the
// one header of the application that brings in Asio's coroutine types; include it only where a request is
// made.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

// The messages a request can end with besides the helper's own `error` text. Callers return them unchanged.
inline constexpr std::string_view kNativeServiceBusy = "原生服务忙";
inline constexpr std::string_view kNativeServiceNotFound = "找不到原生服务";
inline constexpr std::string_view kNativeServiceUnavailableReinstall = "原生服务不可用，请重新安装此版本";
inline constexpr std::string_view kNativeServiceUnavailable = "原生服务不可用";
inline constexpr std::string_view kNativeTooManyRequests = "原生请求过多，请稍候";
inline constexpr std::string_view kNativeRequestInvalid = "原生请求无效";
inline constexpr std::string_view kNativeRequestTooLarge = "原生请求过大";
inline constexpr std::string_view kNativeConnectionBroken = "原生服务连接中断";
inline constexpr std::string_view kNativeTimeout = "系统操作超时，请重试";
inline constexpr std::string_view kNativeServiceClosed = "原生服务已关闭";
inline constexpr std::string_view kNativeServiceExited = "原生服务已退出";

class NativeServices {
 public:
  virtual ~NativeServices() = default;

  // Sends `command` with `payload` to the helper (starting it when none runs) and waits for the reply with
  // the same id: up to 180 s for "choose-images", "legacy-password", "notify", "notification-test" and
  // "local-authenticate", for "http" its `timeout` + 3 s (at most 183 s; 4 s for 0), 15 s for the others.
  // Answers the reply's value unchanged (it may be any JSON value), or the helper's `error` text, or one of
  // the kNative* messages ("系统操作超时，请重试" when the time is up). Never holds an application lock while
  // it waits; any thread of the run time may await it.
  virtual boost::asio::awaitable<Result<Json>> native_request(std::string command, Json payload) = 0;
};

}  // namespace morvel
