// The helper's service mode ("--service"): an input thread cuts standard input into requests and hands each
// to its command through one table; network commands run on one network thread, desktop commands on the
// desktop thread's GLib main loop. Ends with status 0 at the end
// of input or when its output cannot be written, after aborting transfers and closing sockets.
#pragma once
#include <functional>
#include <map>
#include <string_view>

#include "line_protocol.h"

namespace morvel::services {

class NetworkCommands;
class DesktopCommands;
class PictureCommands;

// What a command may use. Network commands post themselves to the network thread, desktop commands to the
// desktop thread.
struct CommandContext {
  std::function<void(std::function<void()>)> on_network_thread;
  NetworkCommands& network;
  Output& output;
  DesktopCommands& desktop;
  PictureCommands& pictures;
};

// Every command the helper knows, one function each; the input thread calls them.
using Command = void (*)(CommandContext&, Request);
const std::map<std::string_view, Command>& command_table();

// Answers one request line: ignored, kRequestInvalid, kCommandUnsupported, or handed to its command.
void dispatch(CommandContext& context, std::string_view line);

// Runs the service on standard input and output; the exit status.
int run_service();

}  // namespace morvel::services
