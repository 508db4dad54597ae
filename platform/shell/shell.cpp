// The parts of the shell that every backend shares: answering commands once, reading their arguments and
// waiting for the main thread.
#include "shell.h"

#include <condition_variable>
#include <mutex>

namespace morvel {

// With command "open" and key "path" the text is the prefix followed by "open.path"; with an empty
// key it ends at "open", without the dot.
std::string invalid_argument_text(std::string_view command, std::string_view key) {
  std::string text(kCommandArgsInvalid);
  text += command;
  if (!key.empty()) {
    text += '.';
    text += key;
  }
  return text;
}

struct Resolver::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  // Runs when the last copy of the Resolver goes, so no other thread can hold the state and no
  // lock is taken. The thread that drops that copy makes the delivery.
  ~State() {
    if (!answered && deliver) deliver(err_text(kCommandUnanswered));
  }
  std::mutex mutex;
  bool answered = false;
  Deliver deliver;
};

Resolver::Resolver(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Resolver::answer(Result<Json> result) const {
  Deliver deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    // Taken out under the lock and called after it, so of two racing answers one delivers, and the
    // callback may itself use the resolver without deadlock.
    deliver = std::move(state_->deliver);
  }
  if (deliver) deliver(std::move(result));
}

void Resolver::resolve(Json value) const { answer(Result<Json>(std::move(value))); }

void Resolver::reject(std::string text) const { answer(std::unexpected(std::move(text))); }

bool Resolver::answered() const {
  std::lock_guard lock(state_->mutex);
  // May be true while the callback is still running, since the flag is set before delivery.
  return state_->answered;
}

namespace {

const Json* present(const Json& args, std::string_view key) {
  const Json* value = get_member(args, key);
  return value;
}

}  // namespace

Result<std::string> CommandRequest::string_arg(std::string_view key) const {
  const Json* value = present(args, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(invalid_argument_text(command, key));
  return value->get<std::string>();
}

Result<bool> CommandRequest::bool_arg(std::string_view key) const {
  const Json* value = present(args, key);
  if (value == nullptr || !value->is_boolean()) return std::unexpected(invalid_argument_text(command, key));
  return value->get<bool>();
}

Result<double> CommandRequest::number_arg(std::string_view key) const {
  const Json* value = present(args, key);
  if (value == nullptr || !value->is_number()) return std::unexpected(invalid_argument_text(command, key));
  return value->get<double>();
}

Result<std::int64_t> CommandRequest::integer_arg(std::string_view key) const {
  const Json* value = present(args, key);
  // A number that safe_integer declines gets the same error as a missing key.
  std::optional<std::int64_t> number = value == nullptr ? std::nullopt : safe_integer(*value);
  if (!number) return std::unexpected(invalid_argument_text(command, key));
  return *number;
}

Result<std::optional<std::string>> CommandRequest::optional_string_arg(std::string_view key) const {
  const Json* value = present(args, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(invalid_argument_text(command, key));
  return std::optional<std::string>(value->get<std::string>());
}

namespace {

// What a waiting run_on_main shares with the call it posted. The call's destructor marks it finished, so a
// loop that ends and drops its queue wakes the waiter instead of leaving it.
struct MainCall {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // Tells a call that ran from one that was dropped; it is set together with finished, under the
  // mutex.
  bool ran = false;
};

struct MainCallTask {
  std::shared_ptr<MainCall> call;
  std::function<void()> fn;
  MainCallTask(std::shared_ptr<MainCall> c, std::function<void()> f) : call(std::move(c)), fn(std::move(f)) {}
  MainCallTask(const MainCallTask&) = delete;
  MainCallTask& operator=(const MainCallTask&) = delete;
  ~MainCallTask() { finish(false); }
  void operator()() {
    fn();
    finish(true);
  }
  void finish(bool ran) {
    if (!call) return;
    // Moving call out makes the destructor's later finish(false) a no-op after a run. The local is
    // declared before the lock, so MainCall outlives the unlock.
    std::shared_ptr<MainCall> c = std::move(call);
    call.reset();
    std::lock_guard lock(c->mutex);
    if (c->finished) return;
    c->finished = true;
    c->ran = ran;
    c->done.notify_all();
  }
};

}  // namespace

Result<void> Shell::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return {};
  }
  auto call = std::make_shared<MainCall>();
  // std::function needs a copyable target; only the posted copy keeps `call`.
  auto task = std::make_shared<MainCallTask>(call, std::move(fn));
  Result<void> posted = post([task] { (*task)(); });
  // Without this the waiting thread would itself keep the task alive; a loop that dropped its
  // queue would then not trigger the destructor, and the wait below would never end.
  task.reset();
  if (!posted) return posted;
  std::unique_lock lock(call->mutex);
  // The predicate covers a call that finished before the wait began, whose notification had no one
  // to wake.
  call->done.wait(lock, [&] { return call->finished; });
  if (!call->ran) return err_text(kClosedChannel);
  return {};
}

}  // namespace morvel
