// The page bridge that every backend shares: the script that gives each page its `morvelShell` object, the
// reading of a page's request {id, command, args}, the shell's own page-side commands (listen, unlisten,
// window drag) and the listeners each page holds. Backends carry the texts between it and the page.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shell.h"

namespace morvel {

// The script a backend runs in every page before the page's own scripts. It defines `morvelShell` and posts
// request texts to the script-message handler kPageMessageHandler; the backend hands answers and events back
// by running `morvelShell.__receive(<message>)` with the texts page_answer_message and page_event_message
// make.
std::string_view page_bridge_script();
inline constexpr std::string_view kPageMessageHandler = "morvelShell";

// The page's messages from the native side (compact JSON texts).
std::string page_answer_message(std::uint64_t id, const Result<Json>& answer);
std::string page_event_message(std::string_view event, const Json& payload,
                               const std::vector<std::uint64_t>& listeners);

#if MORVEL_SHELL_DEV
// The control channel's eval op in a page (development builds only): the body of a function a backend runs in the
// page with no arguments (WebKit's async-function call), which awaits `script` as an async function body and
// resolves to a JSON text {"ok": value} (undefined is null) or {"error": the thrown message}.
std::string page_eval_function(std::string_view script);
// The op's answer from that text: the value, or the thrown message as the error.
Result<Json> page_eval_result(std::string_view text);
inline constexpr std::string_view kEvalNoResult = "the script's result is not readable";
#endif

class PageBridge {
 public:
  // How a backend acts for the shell's own page-side commands.
  struct Hooks {
    std::function<Result<void>(std::string_view label)> begin_drag;
  };
  explicit PageBridge(Hooks hooks);

  void set_invoke_handler(InvokeHandler handler);
  // The windows whose pages may call the shell's own page-side commands (none until set); other pages get
  // kCommandNotFound for them.
  void set_capability(const std::vector<std::string>& windows);

  // Handles one request text from the page of window `label` (the main thread, as a page's messages arrive).
  // `deliver` gets the page's answer message; it may be called later, from any thread. A text that is not a
  // request with a numeric id cannot be answered and is dropped (returns false).
  bool handle_request(std::string_view label, std::string_view text,
                      std::function<void(std::string)> deliver);
  // The same for a request already read (the control channel): `deliver` gets the answer itself.
  void dispatch(std::string_view label, std::string command, Json args, Resolver::Deliver deliver);

  // The page message of `event` for window `label`, or nullopt when that page listens for it nowhere.
  std::optional<std::string> event_message(std::string_view label, std::string_view event,
                                           const Json& payload);
  // True when the page of `label` listens for `event`.
  bool listens(std::string_view label, std::string_view event) const;
  // A window closed or its page navigated away: its listeners go.
  void forget(std::string_view label);

 private:
  std::optional<Result<Json>> shell_command(std::string_view label, std::string_view command,
                                            const Json& args);

  Hooks hooks_;
  mutable std::mutex mutex_;
  InvokeHandler handler_;
  std::set<std::string, std::less<>> capability_;
  std::uint64_t next_listener_ = 1;
  // label -> event -> listener ids
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> listeners_;
};

}  // namespace morvel
