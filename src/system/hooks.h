// The process-wide slots the shell fills once at set-up: the application's native services client, then the
// hook that opens sockets through it (the bridged relay connection) and the hook that sends every
// `http_get_json` through it. A slot is filled once; later attempts change nothing. Readers use their
// in-process path while a hook is empty.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "morvel/result.h"
#include "system/https.h"
#include "system/native_socket.h"

namespace morvel {

class Services;

using NativeSocketHook = std::function<boost::asio::awaitable<Result<NativeSocket>>(std::string url)>;

// Fills the handle slot with `services`, then the socket hook, then the HTTP hook (http_get_json's).
void install_native_hooks(std::shared_ptr<Services> services);

// The installed client, or null before set-up.
std::shared_ptr<Services> native_services_handle();
// The installed socket hook, or null.
std::shared_ptr<const NativeSocketHook> native_socket_hook();
// The installed HTTP hook (the one http_get_json uses), or null.
std::shared_ptr<const NativeHttpHook> native_http_hook();

// Opens a socket through the installed client; "原生网络尚未就绪" before set-up stored it.
boost::asio::awaitable<Result<NativeSocket>> native_socket_open(std::string url);

}  // namespace morvel
