// The page bridge: the injected `morvelShell` script, page requests and the listeners of each page.
#include "page_bridge.h"

namespace morvel {

namespace {

// Classic script, run before the page's own. Answers and events come back through __receive; the object is
// frozen so a page script cannot replace what the others call.
constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  if (window.morvelShell) return;
  var channel = window.webkit.messageHandlers.morvelShell;
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map();
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = JSON.stringify({ id: id, command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        reject(new Error(String(e && e.message)));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      channel.postMessage(text);
    });
  }
  function receive(message) {
    if (message.kind === "answer") {
      var call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (Object.prototype.hasOwnProperty.call(message, "error")) call.reject(new Error(message.error));
      else call.resolve(message.ok);
    } else if (message.kind === "event") {
      message.listeners.forEach(function (id) {
        var handler = handlers.get(id);
        if (!handler) return;
        try {
          handler({ event: message.event, payload: message.payload });
        } catch (e) {
          setTimeout(function () { throw e; });
        }
      });
    }
  }
  function unlisten(event, id) {
    handlers.delete(id);
    return invoke("shell:event.unlisten", { event: String(event), id: id });
  }
  function listen(event, handler) {
    return invoke("shell:event.listen", { event: String(event) }).then(function (id) {
      handlers.set(id, handler);
      return function () { return unlisten(event, id); };
    });
  }
  function beginDrag() {
    return invoke("shell:window.beginDrag", {});
  }
  Object.defineProperty(window, "morvelShell", {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen, unlisten: unlisten }),
      window: Object.freeze({ beginDrag: beginDrag }),
      __receive: receive
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

#if MORVEL_SHELL_DEV
// The script runs as written between the two halves; its value leaves the page as one JSON text so that every
// backend reads it alike. A value JSON cannot carry (a cycle, a BigInt) is reported as the script's error.
constexpr std::string_view kEvalOpen = "return (async function () {\n";
// The text opens with a newline so that a script whose last line is a // comment cannot swallow
// the closing brace. The second callback of then() does not see a throw from the first, which is
// why the JSON step needs its own try.
constexpr std::string_view kEvalClose = R"JS(
})().then(function (value) {
  try {
    return JSON.stringify({ ok: value === undefined ? null : value });
  } catch (e) {
    return JSON.stringify({ error: "the value is not JSON: " + String(e && e.message) });
  }
}, function (e) {
  return JSON.stringify({ error: String(e && e.message !== undefined ? e.message : e) });
});)JS";
#endif

std::string not_found(std::string_view command) {
  std::string text(kCommandNotFound);
  text += command;
  return text;
}

}  // namespace

std::string_view page_bridge_script() { return kBridgeScript; }

#if MORVEL_SHELL_DEV
// The script is pasted in unescaped as the body of the inner async function, so it must use return
// to give a value: `return 1 + 1` ends as {"ok":2}, while a plain `1 + 1` ends as {"ok":null}.
std::string page_eval_function(std::string_view script) {
  std::string body;
  body.reserve(kEvalOpen.size() + script.size() + kEvalClose.size());
  body += kEvalOpen;
  body += script;
  body += kEvalClose;
  return body;
}

// Unpacks the text that kEvalClose makes. The error member is looked at first; when it is absent
// or not a string, ok decides. A null under ok is a value of its own, whereas a missing ok is
// unreadable.
Result<Json> page_eval_result(std::string_view text) {
  std::optional<Json> answer = parse_json(text);
  if (!answer || !answer->is_object()) return err_text(kEvalNoResult);
  if (const Json* error = get_member(*answer, "error"); error != nullptr && error->is_string()) {
    return std::unexpected(error->get<std::string>());
  }
  const Json* value = get_member(*answer, "ok");
  if (value == nullptr) return err_text(kEvalNoResult);
  return *value;
}
#endif

// Either ok or error is written, not both, since the page's receive rejects the promise as soon as
// an own error member is there. The id is the page's own number and picks the pending promise.
std::string page_answer_message(std::uint64_t id, const Result<Json>& answer) {
  Json message = Json::object();
  message["kind"] = "answer";
  message["id"] = id;
  if (answer) {
    message["ok"] = *answer;
  } else {
    message["error"] = answer.error();
  }
  return compact(message);
}

// One message serves all listeners of the page: receive walks the ids and skips those with no
// handler, such as one unlistened while the message was under way.
std::string page_event_message(std::string_view event, const Json& payload,
                               const std::vector<std::uint64_t>& listeners) {
  Json message = Json::object();
  message["kind"] = "event";
  message["event"] = event;
  message["payload"] = payload;
  message["listeners"] = listeners;
  return compact(message);
}

PageBridge::PageBridge(Hooks hooks) : hooks_(std::move(hooks)) {}

void PageBridge::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void PageBridge::set_capability(const std::vector<std::string>& windows) {
  std::lock_guard lock(mutex_);
  // The whole set is replaced, so a window left out of a later call loses the shell commands from
  // its next request on.
  capability_ = {windows.begin(), windows.end()};
}

bool PageBridge::handle_request(std::string_view label, std::string_view text,
                                std::function<void(std::string)> deliver) {
  std::optional<Json> request = parse_json(text);
  if (!request || !request->is_object()) return false;
  const Json* id_value = get_member(*request, "id");
  std::optional<std::uint64_t> id = id_value == nullptr ? std::nullopt : safe_unsigned(*id_value);
  if (!id) return false;
  // Holds its own copy of the id and the moved callback, because the answer may come after this
  // function has returned.
  Resolver::Deliver answer = [id = *id, deliver = std::move(deliver)](Result<Json> result) {
    deliver(page_answer_message(id, result));
  };
  const Json* command = get_member(*request, "command");
  if (command == nullptr || !command->is_string()) {
    // The id is known here, so the request is answered and counts as handled; dropping it would
    // leave the page's promise pending.
    answer(std::unexpected(not_found("")));
    return true;
  }
  const Json* args = get_member(*request, "args");
  // Absent args become a JSON null, which dispatch turns down as not an object.
  dispatch(label, command->get<std::string>(), args == nullptr ? Json() : *args, std::move(answer));
  return true;
}

// Arguments are checked before the name, so an unknown command with a list as args gets the
// argument error and not kCommandNotFound. Names with the shell prefix are settled here and never
// reach the invoke handler.
void PageBridge::dispatch(std::string_view label, std::string command, Json args, Resolver::Deliver deliver) {
  if (!args.is_object()) {
    deliver(std::unexpected(invalid_argument_text(command)));
    return;
  }
  if (command.starts_with(kShellCommandPrefix)) {
    std::optional<Result<Json>> answer = shell_command(label, command, args);
    deliver(answer ? std::move(*answer) : std::unexpected(not_found(command)));
    return;
  }
  InvokeHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called after it: the handler may then call back into the bridge,
    // which would otherwise deadlock on this non-recursive mutex.
    handler = handler_;
  }
  CommandRequest request{std::move(command), std::move(args), std::string(label),
                         Resolver(std::move(deliver))};
  // A handler that returns false must leave command and resolver in place, as both are used here.
  // If it has already answered, the resolver drops this rejection.
  if (!handler || !handler(request)) request.resolver.reject(not_found(request.command));
}

std::optional<Result<Json>> PageBridge::shell_command(std::string_view label, std::string_view command,
                                                      const Json& args) {
  {
    std::lock_guard lock(mutex_);
    // A window outside the capability gets the same nullopt as an unknown name, so dispatch
    // answers both alike. The block ends the lock because the branches below take the mutex again.
    if (!capability_.contains(label)) return std::nullopt;
  }
  auto event_of = [&]() -> Result<std::string> {
    std::optional<std::string_view> event = get_string(args, "event");
    if (!event) return std::unexpected(invalid_argument_text(command, "event"));
    return std::string(*event);
  };
  if (command == kEventListenCommand) {
    Result<std::string> event = event_of();
    if (!event) return std::unexpected(event.error());
    std::lock_guard lock(mutex_);
    // One counter serves every page and event, so ids do not repeat within a bridge: if the first
    // page to listen takes 1, the next listen on another page gets 2.
    std::uint64_t id = next_listener_++;
    auto& page = listeners_[std::string(label)];
    page[*event].insert(id);
    return Json(id);
  }
  if (command == kEventUnlistenCommand) {
    Result<std::string> event = event_of();
    if (!event) return std::unexpected(event.error());
    const Json* id_value = get_member(args, "id");
    std::optional<std::uint64_t> id = id_value == nullptr ? std::nullopt : safe_unsigned(*id_value);
    if (!id) return std::unexpected(invalid_argument_text(command, "id"));
    std::lock_guard lock(mutex_);
    if (auto page = listeners_.find(label); page != listeners_.end()) {
      if (auto ids = page->second.find(*event); ids != page->second.end()) {
        ids->second.erase(*id);
        // An event without ids must lose its entry, because listens and event_message go by the
        // key's presence. Unlistening an unknown id changes nothing and still answers null.
        if (ids->second.empty()) page->second.erase(ids);
      }
    }
    return Json(nullptr);
  }
  if (command == kBeginDragCommand) {
    if (!hooks_.begin_drag) return Json(nullptr);
    Result<void> dragged = hooks_.begin_drag(label);
    if (!dragged) return std::unexpected(dragged.error());
    return Json(nullptr);
  }
  return std::nullopt;
}

std::optional<std::string> PageBridge::event_message(std::string_view label, std::string_view event,
                                                     const Json& payload) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mutex_);
    auto page = listeners_.find(label);
    if (page == listeners_.end()) return std::nullopt;
    auto found = page->second.find(event);
    if (found == page->second.end()) return std::nullopt;
    // The ids are copied in ascending order, which is the order of listening. The message is then
    // built without the lock, so a large payload does not hold up other callers.
    ids.assign(found->second.begin(), found->second.end());
  }
  return page_event_message(event, payload, ids);
}

bool PageBridge::listens(std::string_view label, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto page = listeners_.find(label);
  return page != listeners_.end() && page->second.contains(event);
}

// next_listener_ keeps counting, so a page loaded later under the same label does not get ids that
// the earlier one held.
void PageBridge::forget(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto page = listeners_.find(label); page != listeners_.end()) listeners_.erase(page);
}

}  // namespace morvel
