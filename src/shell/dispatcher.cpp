/*
 * Turns a page's command into a call of its body and passes the result to the request's resolver.
 * `invoke_handler` finds the name in a fixed table, lets `take_arguments` check and pick the
 * arguments, and runs the body in place or as a coroutine on the executor, as the table entry
 * says. `program_command_bodies` fills the map of bodies, which must use the table's names and the
 * matching kind, `at_once` or `task`; otherwise the command answers kNotYetNative. The bodies
 * share one copy of the host, whose references must stay valid as long as a body can run.
 */
#include "shell/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "control/control_task.h"
#include "control/policy.h"
#include "control/updates.h"
#include "morvel/deployment.h"
#include "online/feedback_commands.h"
#include "shell/app_config.h"
#include "shell/boot.h"

namespace morvel {

namespace {

// These lists have static storage because the table entries keep only spans over them. Their order
// decides which bad argument is reported first.
constexpr CommandArg kLegacyArgs[] = {{"channel", ArgType::text}, {"args", ArgType::array}};
constexpr CommandArg kThemeArgs[] = {{"theme", ArgType::text}};
constexpr CommandArg kSubmitArgs[] = {
    {"kind", ArgType::text}, {"text", ArgType::text}, {"contact", ArgType::optional_text}};
constexpr CommandArg kFollowupArgs[] = {{"id", ArgType::text}, {"text", ArgType::text}};
constexpr CommandArg kIdArgs[] = {{"id", ArgType::text}};
constexpr CommandArg kMarkArgs[] = {{"id", ArgType::text}, {"messageIds", ArgType::text_array}};
constexpr CommandArg kGenerationArgs[] = {{"generation", ArgType::text}};
constexpr CommandArg kExtraArgs[] = {{"extra", ArgType::number}};
constexpr CommandArg kProgressArgs[] = {{"progress", ArgType::number}, {"restoring", ArgType::boolean}};

using enum CommandRun;

// The diagnostics commands run as tasks: the view waits for the `Bridge` and records locks, and the retry
// writes the room to the database, neither of which may hold up the toolkit's main thread.
constexpr CommandEntry kCommands[] = {
    {"boot", {}, task},
    {"snapshot", {}, at_once},
    {"legacy", kLegacyArgs, task},
    {"app_version", {}, at_once},
    {"control_status", {}, task},
    {"startup_check_update", {}, task},
    {"check_update", {}, task},
    {"install_update", {}, task},
    {"background_update", {}, at_once},
    {"skip_update", {}, at_once},
    {"privacy_lock_state", {}, at_once},
    {"lock_application", {}, at_once},
    {"unlock_application", kThemeArgs, task},
    {"feedback_list", {}, at_once},
    {"feedback_check", {}, task},
    {"feedback_submit", kSubmitArgs, task},
    {"feedback_followup", kFollowupArgs, task},
    {"feedback_refresh", kIdArgs, task},
    {"feedback_mark_read", kMarkArgs, task},
    {"feedback_mark_notified", kMarkArgs, task},
    {"diagnostic_state", {}, task},
    {"diagnostic_copy", {}, task},
    {"diagnostic_retry", kGenerationArgs, task},
    {"prepare_side_panel", kExtraArgs, at_once},
    {"prepare_side_panel_restore", {}, at_once},
    {"set_side_panel_progress", kProgressArgs, task},
    {"window_pointer_pressed", {}, task},
};

// Nothing is converted: the text "5" is not a number, while 5, -5 and 0.5 all are. An empty array
// passes as `text_array`, but ["a", 1] fails because of its second item. The bodies rely on this
// check when they read arguments without testing them again.
bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::text:
      return value.is_string();
    case ArgType::number:
      return value.is_number();
    case ArgType::boolean:
      return value.is_boolean();
    case ArgType::array:
      return value.is_array();
    case ArgType::text_array:
      if (!value.is_array()) return false;
      for (const Json& item : value) {
        if (!item.is_string()) return false;
      }
      return true;
    // A null stays in the taken arguments, so a body must handle it as well as an absent key.
    case ArgType::optional_text:
      return value.is_string() || value.is_null();
  }
  return false;
}

Result<Json> not_yet_native(std::string_view name) {
  return err_text(std::string(kNotYetNative) + std::string(name));
}

// For commands that have nothing to report: success reaches the page as null, a failure keeps its
// error.
Result<Json> as_null(Result<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Json(nullptr);
}

// Lets a body that computes its answer without waiting fit the task signature. The answer is
// computed before this coroutine starts, on the thread that calls the body.
boost::asio::awaitable<Result<Json>> ready(Result<Json> answer) { co_return answer; }

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command_entry(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

// Arguments that are not an object count as having no keys, so a command without required
// arguments still runs. For `feedback_submit`, {"kind": "a", "text": "b", "x": 1} is taken as just
// `kind` and `text`; a `contact` of 5 is an error, because only an absent optional key is skipped.
Result<Json> take_arguments(const CommandEntry& entry, const Json& args) {
  Json taken = Json::object();
  for (const CommandArg& arg : entry.args) {
    const Json* value = args.is_object() ? get_member(args, arg.key) : nullptr;
    if (value == nullptr && arg.type == ArgType::optional_text) continue;
    if (value == nullptr || !has_type(*value, arg.type)) {
      return err_text(invalid_argument_text(entry.name, arg.key));
    }
    taken[std::string(arg.key)] = *value;
  }
  return taken;
}

// The map is const and shared, so copies of the dispatcher are cheap and its lookups need no lock.
CommandDispatcher::CommandDispatcher(boost::asio::any_io_executor executor, CommandBodies bodies)
    : executor_(std::move(executor)), bodies_(std::make_shared<const CommandBodies>(std::move(bodies))) {}

// True means the request is dealt with, even when it was rejected for a bad argument; only a name
// outside the table gives false.
bool CommandDispatcher::invoke_handler(CommandRequest& request) const {
  const CommandEntry* entry = find_command_entry(request.command);
  if (entry == nullptr) return false;
  Result<Json> args = take_arguments(*entry, request.args);
  if (!args) {
    request.resolver.reject(std::move(args.error()));
    return true;
  }
  const auto found = bodies_->find(entry->name);
  if (entry->run == CommandRun::at_once) {
    // Looks at the `at_once` slot alone: a body stored as a task under this name counts as absent.
    if (found == bodies_->end() || !found->second.at_once) {
      request.resolver.answer(not_yet_native(entry->name));
    } else {
      // A body that throws leaves the request to its resolver, which answers "命令未作答" when released.
      try {
        request.resolver.answer(found->second.at_once(*args));
      } catch (const std::exception&) {
      }
    }
    return true;
  }
  // The body is copied out of the map so the task does not depend on the dispatcher. The fallback
  // may keep `name` as a view because it points into the static table.
  TaskBody body = found == bodies_->end() || !found->second.task
                      ? TaskBody([name = entry->name](Json) { return ready(not_yet_native(name)); })
                      : found->second.task;
  // The task owns its body, arguments and resolver; a task ended without an answer (the run time shutting
  // down) releases the resolver, which then answers "命令未作答".
  boost::asio::co_spawn(
      executor_,
      [body = std::move(body), args = std::move(*args),
       resolver = request.resolver]() mutable -> boost::asio::awaitable<void> {
        // Kept outside the try block, so the catch covers the body's run and not the answering.
        std::optional<Result<Json>> outcome;
        try {
          // `body` has to stay in the task's closure until this await ends: a body that is a
          // coroutine lambda reads its captures, such as `host`, through the function object.
          outcome.emplace(co_await body(std::move(args)));
        } catch (const std::exception&) {
          // Left unanswered: the released resolver answers for it.
        }
        if (outcome) resolver.answer(std::move(*outcome));
      },
      boost::asio::detached);
  // Returned once the task is spawned, usually before the answer exists. The task keeps a copy of
  // the resolver and does not touch `request` again.
  return true;
}

InvokeHandler CommandDispatcher::handler() const {
  // Captures a copy of the dispatcher, so the handler keeps working after the original object is
  // gone.
  return [self = *this](CommandRequest& request) { return self.invoke_handler(request); };
}

boost::asio::awaitable<Result<Json>> unrouted_legacy_channel(ShellApp, std::string channel, Json) {
  co_return not_yet_native(channel);
}

CommandBodies program_command_bodies(const CommandHost& given) {
  // One shared copy of the host serves the lambdas below, so they do not depend on the caller's
  // `given` object.
  auto host = std::make_shared<const CommandHost>(given);
  CommandBodies bodies;
  auto at_once = [&](std::string_view name, AtOnceBody body) {
    // Indexing creates a missing entry and fills one slot, leaving the other empty.
    bodies[std::string(name)].at_once = std::move(body);
  };
  auto task = [&](std::string_view name, TaskBody body) { bodies[std::string(name)].task = std::move(body); };

  task("boot", [host](Json) { return boot(host->app); });
  at_once("snapshot", [host](const Json&) { return snapshot(host->app); });
  task("legacy", [host](Json args) {
    // `take_arguments` has already made sure that `channel` is text and `args` an array, so these
    // reads cannot fail on a type.
    std::string channel = args["channel"].get<std::string>();
    return host->legacy(host->app, std::move(channel), std::move(args["args"]));
  });
  at_once("app_version", [](const Json&) -> Result<Json> { return Json(app_config().identity.version); });
  task("control_status", [](Json) -> boost::asio::awaitable<Result<Json>> {
    co_return co_await control_status(policy_state());
  });
  task("startup_check_update", [host](Json) -> boost::asio::awaitable<Result<Json>> {
    co_return co_await startup_check_update(host->updates);
  });
  task("check_update", [host](Json) -> boost::asio::awaitable<Result<Json>> {
    co_return co_await check_for_update(host->updates);
  });
  task("install_update", [host](Json) -> boost::asio::awaitable<Result<Json>> {
    co_return as_null(co_await install_update_and_relaunch(host->updates));
  });
  // Passes the executor along and answers null without awaiting an outcome, so the page learns
  // nothing here about how the update went.
  at_once("background_update", [host](const Json&) -> Result<Json> {
    background_update(host->updates, host->app.executor);
    return Json(nullptr);
  });
  at_once("skip_update",
          [host](const Json&) -> Result<Json> { return Json(skip_update(host->updates.updates)); });
  at_once("privacy_lock_state",
          [host](const Json&) -> Result<Json> { return privacy_lock_state(host->privacy.lock); });
  // Success answers true, unlike the commands that go through `as_null`.
  at_once("lock_application", [host](const Json&) -> Result<Json> {
    if (Result<void> engaged = engage_privacy_lock(host->privacy); !engaged) {
      return std::unexpected(std::move(engaged.error()));
    }
    return Json(true);
  });
  task("unlock_application", [host](Json args) -> boost::asio::awaitable<Result<Json>> {
    co_return as_null(co_await unlock_privacy_lock(host->privacy, args["theme"].get<std::string>()));
  });
  // ---- feedback letters ----
  auto feedback_app = [host, feedback = host->feedback ? host->feedback : std::make_shared<Feedback>()] {
    // `feedback` was chosen once, when the bodies were built, so the letters commands that call
    // this share one state. Making it in here would give each command a fresh one. The rest is
    // gathered anew for each command.
    return FeedbackApp{.feedback = *feedback,
                       .records = host->app.state.records,
                       .lock = host->app.session_lock,
                       .console_base = console_service_base(),
                       .version = app_config().identity.version,
                       .clock = host->app.clock,
                       .sleep = [](std::chrono::nanoseconds duration) -> boost::asio::awaitable<void> {
                         // Waits on the calling coroutine's own executor, which suspends the task
                         // without blocking a thread.
                         boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
                         co_await timer.async_wait(boost::asio::use_awaitable);
                       }};
  };
  at_once("feedback_list",
          [host](const Json&) { return feedback_list(host->app.state.records, host->app.session_lock); });
  task("feedback_check", [feedback_app](Json) { return feedback_check(feedback_app()); });
  task("feedback_submit", [feedback_app](Json args) {
    // An absent and a null contact both become an empty optional, while "" is passed on as a
    // present, empty text.
    const Json* contact = get_member(args, "contact");
    return feedback_submit(feedback_app(), args["kind"].get<std::string>(), args["text"].get<std::string>(),
                           contact != nullptr && contact->is_string()
                               ? std::optional<std::string>(contact->get<std::string>())
                               : std::nullopt);
  });
  task("feedback_followup", [feedback_app](Json args) {
    return feedback_followup(feedback_app(), args["id"].get<std::string>(), args["text"].get<std::string>());
  });
  task("feedback_refresh",
       [feedback_app](Json args) { return feedback_refresh(feedback_app(), args["id"].get<std::string>()); });
  // Both commands share one body and differ only in `read`, captured by value: true for
  // `feedback_mark_read`, false for `feedback_mark_notified`.
  for (const auto& [name, read] :
       {std::pair{"feedback_mark_read", true}, {"feedback_mark_notified", false}}) {
    task(name, [feedback_app, read](Json args) {
      return confirm_team_replies(feedback_app(), args["id"].get<std::string>(),
                                  args["messageIds"].get<std::vector<std::string>>(), read);
    });
  }
  // The snapshot runs when the spawned task calls this body, so its waits for locks happen on the
  // executor and not on the thread that delivered the command.
  task("diagnostic_state",
       [host](Json) { return ready(diagnostics_snapshot(host->app, host->diagnostics)); });
  task("diagnostic_copy", [host](Json) -> boost::asio::awaitable<Result<Json>> {
    co_return as_null(co_await copy_diagnostics(host->app, host->diagnostics));
  });
  // The whole retry, database write included, is finished before `ready` wraps its result.
  task("diagnostic_retry", [host](Json args) {
    return ready(diagnostic_retry(host->app, args["generation"].get<std::string>(), host->diagnostics));
  });
  // Comes last so that `more` wins over a body set above. The assignment replaces both slots, so
  // an entry must bring the kind its command runs as. The side panel commands and
  // `window_pointer_pressed` get no body above and answer kNotYetNative unless `more` has one.
  for (const auto& [name, body] : host->more) bodies[name] = body;
  return bodies;
}

}  // namespace morvel
