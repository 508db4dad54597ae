/*
 * Reads request lines from standard input and passes each to the code that carries it out. An
 * input thread cuts and dispatches the lines; the table picks a handler, which posts network
 * commands to the io_context, posts desktop commands to the desktop object, or calls the picture
 * commands directly. The thread that calls run_service becomes the network thread. The end of
 * input and a failed write both go through one stop function, which ends the io_context.
 */
#include "service.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "desktop_commands.h"
#include "morvel/deployment.h"
#include "network_commands.h"
#include "sticker_commands.h"

namespace morvel::services {

namespace asio = boost::asio;

namespace {

// The member function is a template argument, so each instance is a plain function that fits the
// table without captured state.
template <void (NetworkCommands::*Member)(const Request&)>
void network_command(CommandContext& context, Request request) {
  // The job runs after dispatch has returned, so it owns the request; the network object is held
  // by reference and must outlive the job.
  context.on_network_thread(
      [&network = context.network, request = std::move(request)] { (network.*Member)(request); });
}

template <void (DesktopCommands::*Member)(const Request&)>
void desktop_command(CommandContext& context, Request request) {
  context.desktop.post(
      [&desktop = context.desktop, request = std::move(request)] { (desktop.*Member)(request); });
}

void normalize_sticker_command(CommandContext& context, Request request) {
  context.pictures.normalize_sticker(std::move(request));
}

}  // namespace

const std::map<std::string_view, Command>& command_table() {
  // Built once, on the first call; the keys are views of string literals and so stay valid for the
  // whole run.
  static const std::map<std::string_view, Command> table = {
      {"http", network_command<&NetworkCommands::http>},
      {"http-cancel", network_command<&NetworkCommands::http_cancel>},
      {"socket-open", network_command<&NetworkCommands::socket_open>},
      {"socket-receive", network_command<&NetworkCommands::socket_receive>},
      {"socket-send", network_command<&NetworkCommands::socket_send>},
      {"socket-close", network_command<&NetworkCommands::socket_close>},
      {"notify", desktop_command<&DesktopCommands::notify>},
      {"notifications-clear", desktop_command<&DesktopCommands::notifications_clear>},
      {"notification-status", desktop_command<&DesktopCommands::notification_status>},
      {"local-authenticate", desktop_command<&DesktopCommands::local_authenticate>},
      {"legacy-password", desktop_command<&DesktopCommands::legacy_password>},
      {"clipboard-write-text", desktop_command<&DesktopCommands::clipboard_write_text>},
      {"activate-main", desktop_command<&DesktopCommands::activate_main>},
      {"clipboard-text", desktop_command<&DesktopCommands::clipboard_text>},
      {"qr-generate", desktop_command<&DesktopCommands::qr_generate>},
      {"room-card-encode", desktop_command<&DesktopCommands::room_card_encode>},
      {"room-card-decode", desktop_command<&DesktopCommands::room_card_decode>},
      {"clipboard-card-read", desktop_command<&DesktopCommands::clipboard_card_read>},
      {"clipboard-card-write", desktop_command<&DesktopCommands::clipboard_card_write>},
      {"room-card-save-file", desktop_command<&DesktopCommands::room_card_save_file>},
      {"notification-authorize", desktop_command<&DesktopCommands::notification_authorize>},
      {"notification-test", desktop_command<&DesktopCommands::notification_test>},
      {"idle", desktop_command<&DesktopCommands::idle>},
      {"emoji-panel", desktop_command<&DesktopCommands::emoji_panel>},
      {"background-activity", desktop_command<&DesktopCommands::background_activity>},
      {"choose-images", desktop_command<&DesktopCommands::choose_images>},
      {"normalize-sticker", normalize_sticker_command},
  };
  return table;
}

void dispatch(CommandContext& context, std::string_view line) {
  std::optional<Request> request = read_request(line);
  // Without a readable id there is nothing a reply could refer to.
  if (!request) return;
  if (!request->valid) return context.output.write(reply_error(request->id, kRequestInvalid));
  const auto& table = command_table();
  const auto found = table.find(request->command);
  if (found == table.end()) return context.output.write(reply_error(request->id, kCommandUnsupported));
  found->second(context, std::move(*request));
}

int run_service() {
  ::signal(SIGPIPE, SIG_IGN);
  // The configuration (and in a development build the services override) is read before any line: a bad
  // override file stops the helper now rather than in the middle of a request.
  (void)extra_trusted_ca_file();
  asio::io_context io;
  // Keeps io.run() from returning while no command is pending, above all before the first line
  // arrives.
  auto work = asio::make_work_guard(io);
  std::atomic<bool> stopping{false};
  // Output needs the stop function and NetworkCommands needs Output, so stop reaches the network
  // through this pointer. It is set before io.run() can execute the posted job.
  NetworkCommands* network_ptr = nullptr;
  auto stop = [&] {
    // The input thread and any thread whose write fails may both get here; only the first call
    // posts the shutdown.
    if (stopping.exchange(true)) return;
    asio::post(io, [&] {
      network_ptr->shutdown();
      work.reset();
      // Makes io.run() return without waiting for work that is still pending.
      io.stop();
    });
  };
  Output output(STDOUT_FILENO, stop);
  PictureCommands pictures(output);
  // Before the network: the desktop thread sets its environment before any other thread runs.
  DesktopCommands desktop(output);
  // Declared after io and output, so it is destroyed before the two objects it refers to.
  NetworkCommands network(io, output);
  network_ptr = &network;
  CommandContext context{[&io](std::function<void()> job) { asio::post(io, std::move(job)); }, network,
                         output, desktop, pictures};

  std::atomic<bool> input_ended{false};
  std::thread input([&] {
    LineCutter cutter;
    std::string chunk(kInputChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The buffer can be reused for the next read because LineCutter copies the bytes of an
      // unfinished line.
      cutter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)),
                  [&](std::string_view line) { dispatch(context, line); });
      if (stopping.load()) break;
    }
    // Set before stop(), because stop() can let io.run() return at once; in the other order the
    // check below could still read false and take the early exit.
    input_ended = true;
    stop();
  });
  // Runs the network commands on this thread until stop() ends the loop.
  io.run();
  if (!input_ended.load()) {
    // The output broke while the input thread waits for input that may never come: leave without it.
    std::_Exit(0);
  }
  // The input thread has left its read loop by now, so this wait is short.
  input.join();
  return 0;
}

}  // namespace morvel::services
