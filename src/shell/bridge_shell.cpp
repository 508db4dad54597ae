/*
 * Forwards the bridge's shell calls to the shell's free functions, to the notification watermark
 * map or to the window operations given at construction, and hands the legacy command to the
 * channel router. Most methods are thin adapters that pass on the stored application handle. The
 * legacy command is validated on the calling thread and then runs as a detached coroutine holding
 * its own copies.
 */
#include "shell/bridge_shell.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "bridge/router.h"
#include "shell/boot.h"
#include "shell/message_sound.h"
#include "shell/notifications.h"

namespace morvel {

// The qualified call matters: inside the class the plain name finds this member, not the free
// function.
Result<void> ProgramBridgeShell::start_room_tasks(std::string_view room) {
  return morvel::start_room_tasks(app_, room);
}

void ProgramBridgeShell::stop_room_tasks(std::string_view room) { morvel::stop_room_tasks(app_, room); }

void ProgramBridgeShell::clear_settled_notifications(std::string_view room) {
  morvel::clear_settled_notifications(app_, room);
}

void ProgramBridgeShell::clear_message_notification(std::optional<std::string> room,
                                                    std::optional<std::string> message) {
  morvel::clear_message_notification(app_, std::move(room), std::move(message));
}

// The task is detached: the caller does not wait, and an exception leaving the coroutine is
// dropped.
void ProgramBridgeShell::start_notify_message_task(std::string room, std::string message) {
  boost::asio::co_spawn(app_.executor, notify_message_task(app_, std::move(room), std::move(message)),
                        boost::asio::detached);
}

// No value means either a broken lock or a room without an entry. A stored 0 is different:
// start_room_tasks writes it when it finds no newest message.
std::optional<std::int64_t> ProgramBridgeShell::notification_cursor(std::string_view room) {
  auto locked = app_.notifications.watermark.lock(kNotificationsBusy);
  if (!locked) return std::nullopt;
  auto found = (*locked)->find(room);
  if (found == (*locked)->end()) return std::nullopt;
  return found->second;
}

void ProgramBridgeShell::set_notification_cursor(std::string_view room, std::int64_t arrival) {
  // This is the map start_room_tasks also writes. The last write wins even when it is lower:
  // setting 40 after 57 leaves 40.
  auto locked = app_.notifications.watermark.lock(kNotificationsBusy);
  if (locked) (**locked).insert_or_assign(std::string(room), arrival);
}

void ProgramBridgeShell::update_tray(std::uint64_t unread) {
  if (window_.update_tray) window_.update_tray(unread);
}

void ProgramBridgeShell::show_main_window() {
  if (window_.show_main_window) window_.show_main_window();
}

boost::asio::awaitable<Result<Json>> ProgramBridgeShell::boot_session() { co_return co_await boot(app_); }

Result<Json> ProgramBridgeShell::sound_state() { return morvel::sound_state(app_); }

Result<Json> ProgramBridgeShell::set_sound_enabled(bool on) { return morvel::set_sound_enabled(app_, on); }

boost::asio::awaitable<Result<Json>> ProgramBridgeShell::play_message_sound() {
  co_return co_await morvel::play_message_sound(app_, true);
}

boost::asio::awaitable<Result<Json>> ProgramBridgeShell::notification_status() {
  co_return co_await morvel::notification_status(app_);
}

namespace {
// The return type is that of the operation, so the error for an empty one must convert to it,
// whether Result<void> or Result<bool>.
template <class F, class... Args>
auto call_or_missing(const F& operation, Args&&... args) -> decltype(operation(std::forward<Args>(args)...)) {
  if (!operation) return err_text(kShellOperationMissing);
  return operation(std::forward<Args>(args)...);
}
}  // namespace

Result<void> ProgramBridgeShell::open_diagnostics_window() {
  return call_or_missing(window_.open_diagnostics_window);
}
Result<void> ProgramBridgeShell::copy_diagnostics() { return call_or_missing(window_.copy_diagnostics); }
Result<void> ProgramBridgeShell::start_window_drag() { return call_or_missing(window_.start_window_drag); }
Result<bool> ProgramBridgeShell::open_address(std::string_view url) {
  return call_or_missing(window_.open_address, url);
}
Result<bool> ProgramBridgeShell::reveal_file(const std::filesystem::path& path) {
  return call_or_missing(window_.reveal_file, path);
}

// True means the request was taken, including when it was rejected here, so the caller must not
// answer it again.
bool take_legacy_command(CommandRequest& request, const BridgeApp& app) {
  if (request.command != kLegacyCommand) return false;
  Result<std::string> channel = request.string_arg("channel");
  if (!channel) {
    request.resolver.reject(channel.error());
    return true;
  }
  // A missing `args` and one of another type, such as {}, end in the same rejection; an empty
  // array passes.
  const Json* args = request.args.contains("args") ? &request.args["args"] : nullptr;
  if (args == nullptr || !args->is_array()) {
    request.resolver.reject(invalid_argument_text(kLegacyCommand, "args"));
    return true;
  }
  // The lambda captures nothing and takes its data as parameters, because parameters live in the
  // coroutine frame while captures would die with the temporary closure. The resolver is copied
  // too, so the answer does not depend on the request object still existing.
  boost::asio::co_spawn(
      app.executor,
      [](BridgeApp app, std::string channel, Json args, Resolver resolver) -> boost::asio::awaitable<void> {
        resolver.answer(
            co_await dispatch_legacy_channel(std::move(app), std::move(channel), std::move(args)));
      }(app, std::move(*channel), *args, request.resolver),
      boost::asio::detached);
  return true;
}

}  // namespace morvel
