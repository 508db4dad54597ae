/*
 * Keeps the process-wide services client and two hooks built on it, one for sockets and one for
 * HTTP. install_native_hooks fills the slots and the accessors hand out copies of what they hold.
 * The hooks capture nothing: each call fetches the client from its slot, so they work with
 * whichever client was stored first.
 */
#include "system/hooks.h"

#include <mutex>

#include "system/https.h"
#include "system/native_http.h"
#include "system/native_services.h"

namespace morvel {

namespace {

// A slot filled once for the life of the process.
template <class T>
class OnceCell {
 public:
  // True when this call filled it.
  bool fill(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (filled_) return false;
    value_ = std::move(value);
    filled_ = true;
    return true;
  }
  T get() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock; before the fill it is the value-initialised T, a null
    // pointer for the slots here.
    return value_;
  }

 private:
  std::mutex mutex_;
  bool filled_ = false;
  T value_{};
};

OnceCell<std::shared_ptr<Services>>& handle_slot() {
  static OnceCell<std::shared_ptr<Services>> slot;
  return slot;
}

OnceCell<std::shared_ptr<const NativeSocketHook>>& socket_hook_slot() {
  static OnceCell<std::shared_ptr<const NativeSocketHook>> slot;
  return slot;
}

OnceCell<std::shared_ptr<const NativeHttpHook>>& http_hook_slot() {
  static OnceCell<std::shared_ptr<const NativeHttpHook>> slot;
  return slot;
}

}  // namespace

void install_native_hooks(std::shared_ptr<Services> services) {
  // Stored before the hooks, so a reader that finds a hook finds the client slot filled too. A
  // null client also counts as a fill and blocks later ones.
  handle_slot().fill(std::move(services));
  socket_hook_slot().fill(std::make_shared<const NativeSocketHook>(
      [](std::string url) -> boost::asio::awaitable<Result<NativeSocket>> {
        return native_socket_open(std::move(url));
      }));
  // Kept in a named pointer because two slots share this one hook object.
  auto http = std::make_shared<const NativeHttpHook>(
      [](HttpRequest request) -> boost::asio::awaitable<Result<HttpAnswer>> {
        return native_http_request(native_services_handle(), std::move(request));
      });
  // http_get_json looks its hook up in its own slot; it is handed over only by the call that fills ours.
  if (http_hook_slot().fill(http)) set_native_http_hook(std::move(http));
}

std::shared_ptr<Services> native_services_handle() { return handle_slot().get(); }

std::shared_ptr<const NativeSocketHook> native_socket_hook() { return socket_hook_slot().get(); }

std::shared_ptr<const NativeHttpHook> native_http_hook() { return http_hook_slot().get(); }

boost::asio::awaitable<Result<NativeSocket>> native_socket_open(std::string url) {
  return native_socket_open(native_services_handle(), std::move(url));
}

}  // namespace morvel
