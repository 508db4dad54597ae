// The command dispatcher: the single invoke handler the shell calls for every command a page sends. It knows
// the application's 27 commands by exact name, takes their arguments by key and type, runs each body at once
// on the delivering thread or as a task of its own on the async run time, and answers the page exactly once:
// a success as JSON in the body's key order, a failure as its text unchanged.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"
#include "records/session_lock.h"
#include "shell.h"
#include "shell/app_state.h"
#include "shell/diagnostics.h"

namespace morvel {

struct UpdateHost;  // control/updates.h
struct Feedback;    // online/feedback_commands.h

// A channel or command whose subsystem has not landed yet: kNotYetNative + its name.
inline constexpr std::string_view kNotYetNative = "功能尚未接入原生实现：";

enum class CommandRun { at_once, task };
// `optional_text`: a text, null or absent (absent stays out of the taken arguments).
enum class ArgType { text, number, boolean, array, text_array, optional_text };

struct CommandArg {
  std::string_view key;
  ArgType type;
};

struct CommandEntry {
  std::string_view name;
  std::span<const CommandArg> args;
  CommandRun run;
};

// The 27 commands, in the order the table lists them.
std::span<const CommandEntry> command_table();
// The entry named exactly `name` (length first, then byte for byte), or nullptr.
const CommandEntry* find_command_entry(std::string_view name);
// The entry's arguments taken from the request's object, as an object of just those keys, or the shell's
// argument error ("命令参数无效：" + command + "." + key) of the first missing or mistyped one.
Result<Json> take_arguments(const CommandEntry& entry, const Json& args);

// A body, given the taken arguments.
using AtOnceBody = std::function<Result<Json>(const Json& args)>;
using TaskBody = std::function<boost::asio::awaitable<Result<Json>>(Json args)>;
struct CommandBody {
  AtOnceBody at_once;  // for entries that run at once
  TaskBody task;       // for entries that run as tasks
};
using CommandBodies = std::map<std::string, CommandBody, std::less<>>;

class CommandDispatcher {
 public:
  // `executor`: the async run time the task bodies move onto. An entry without a body answers
  // kNotYetNative + the command.
  CommandDispatcher(boost::asio::any_io_executor executor, CommandBodies bodies);
  // Takes the request when its name is in the table (answering it, now or from its task); false leaves it to
  // the shell.
  bool invoke_handler(CommandRequest& request) const;
  // The handler to give the shell (shares the bodies).
  InvokeHandler handler() const;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const CommandBodies> bodies_;
};

// The router of the `legacy` command's channels: the bridge's channel router replaces the interim one.
using LegacyChannelRouter =
    std::function<boost::asio::awaitable<Result<Json>>(ShellApp app, std::string channel, Json args)>;
// Until the channels are routed natively: every channel answers kNotYetNative + channel.
boost::asio::awaitable<Result<Json>> unrouted_legacy_channel(ShellApp app, std::string channel, Json args);

// What the program's bodies reach. Every referenced state outlives the dispatcher.
struct CommandHost {
  ShellApp app;
  UpdateHost& updates;
  PrivacyLockApp privacy;
  const DiagnosticsServices& diagnostics = program_diagnostics();
  LegacyChannelRouter legacy = unrouted_legacy_channel;
  // Bodies of modules that bring their own (the side panel's); they replace the interim answer.
  CommandBodies more;
  // The feedback state of the letters commands; none: the bodies make the program's one.
  std::shared_ptr<Feedback> feedback = nullptr;
};

// The bodies of the 27 commands over `host`.
CommandBodies program_command_bodies(const CommandHost& host);

}  // namespace morvel
