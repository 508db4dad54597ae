#include "shell/message_sound.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include "common/child_process.h"
#include "control/policy.h"
#include "morvel/record_store.h"
#include "shell/notifications.h"

namespace morvel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The running player: a child in a process group of its own. Letting it go (the wait ended early, the task
// was dropped) kills the whole group; either way the child is reaped exactly once.
class PlayerProcess {
 public:
  explicit PlayerProcess(pid_t pid) : pid_(pid) {}
  PlayerProcess(const PlayerProcess&) = delete;
  PlayerProcess& operator=(const PlayerProcess&) = delete;
  ~PlayerProcess() { (void)finish(); }

  pid_t pid() const { return pid_; }

  // Kills what is left of the group (the child itself too when it still runs) and reaps the child. Killing
  // before reaping keeps the group's id from being reused meanwhile. Answers the child's wait status, or none
  // when waiting failed.
  std::optional<int> finish() {
    if (pid_ <= 0) return status_;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == pid_) status_ = status;
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Ends the player's busy time exactly once: with the outcome's status, or "failed" when it is let go before.
class PlayerRelease {
 public:
  explicit PlayerRelease(Guarded<PlayerState>& player) : player_(&player) {}
  PlayerRelease(const PlayerRelease&) = delete;
  PlayerRelease& operator=(const PlayerRelease&) = delete;
  ~PlayerRelease() { (void)finish(kSoundFailed); }

  // False when the player lock is broken.
  bool finish(std::string_view status) {
    if (player_ == nullptr) return true;
    auto locked = std::exchange(player_, nullptr)->lock(kSoundServiceBusy);
    if (!locked) return false;
    (*locked)->busy = false;
    (*locked)->status = std::string(status);
    return true;
  }

 private:
  Guarded<PlayerState>* player_;
};

enum class PlayEnd { exited, wait_failed, timed_out, stopped };

// Waits for the child's end, the time limit or the stop signal, whichever comes first.
asio::awaitable<PlayEnd> wait_for_player(const PlayerProcess& child, std::chrono::milliseconds limit,
                                         WakeSignal& stop) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (fd < 0) co_return PlayEnd::wait_failed;
  asio::posix::stream_descriptor exit_watch(executor, fd);
  asio::steady_timer timer(executor, limit);
  boost::system::error_code exit_error;
  boost::system::error_code timer_error;
  auto ended =
      co_await (exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, exit_error)) ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)) || stop.wait());
  switch (ended.index()) {
    case 0:
      co_return exit_error ? PlayEnd::wait_failed : PlayEnd::exited;
    case 1:
      co_return timer_error ? PlayEnd::wait_failed : PlayEnd::timed_out;
    default:
      co_return PlayEnd::stopped;
  }
}

// The sound itself: the file, the player and the wait for it. Answers nothing on success, else the message.
asio::awaitable<Result<void>> play_sound_file(const ShellApp& app) {
  const fs::path file = app.sound.file ? app.sound.file() : message_sound_file();
  if (!regular_file(file)) co_return err_text(kSoundFileMissing);
  const std::optional<fs::path> player = app.sound.player ? app.sound.player() : message_sound_player();
  if (!player) co_return err_text(kSoundCannotPlay);
  auto started = spawn_child(*player, {file.string()}, {.own_process_group = true});
  if (!started) co_return err_text(kSoundCannotPlay);
  PlayerProcess child(started->pid);
  const PlayEnd end = co_await wait_for_player(child, app.sound.time_limit, app.notifications.stop);
  const std::optional<int> status = child.finish();
  switch (end) {
    case PlayEnd::timed_out:
      co_return err_text(kSoundTimedOut);
    case PlayEnd::stopped:
      co_return err_text(kSoundTurnedOff);
    case PlayEnd::wait_failed:
      co_return err_text(kSoundPlayFailed);
    case PlayEnd::exited:
      break;
  }
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) co_return err_text(kSoundPlayFailed);
  co_return Result<void>{};
}

}  // namespace

Result<bool> vault_setting_on(LocalRecords& records, std::string_view item) {
  auto stored = vault_get(records.store, item);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return true;
  const Json& value = **stored;
  if (!value.is_object()) return false;
  auto enabled = value.find("enabled");
  return enabled != value.end() && enabled->is_boolean() && enabled->get<bool>();
}

std::optional<fs::path> choose_sound_player(std::optional<fs::path> override_path,
                                            const std::vector<fs::path>& candidates) {
  if (override_path && override_path->is_absolute()) return override_path;
  for (const fs::path& candidate : candidates) {
    if (regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> message_sound_player() {
  std::optional<fs::path> override_path;
#if MORVEL_DEV_SERVICES
  if (const char* named = std::getenv("MORVEL_SOUND_PLAYER"); named != nullptr && *named != '\0') {
    override_path = fs::path(named);
  }
#endif
  return choose_sound_player(std::move(override_path), sound_player_candidates());
}

fs::path message_sound_file() {
  std::error_code error;
  fs::path directory = fs::read_symlink("/proc/self/exe", error).parent_path();
  if (error || directory.empty()) directory = ".";
  fs::path bundled = directory / "../Resources" / kSoundFileName;
#ifdef MORVEL_SOUND_DEV_PATH
  if (!regular_file(bundled)) return fs::path(MORVEL_SOUND_DEV_PATH);
#endif
  return bundled;
}

Result<Json> sound_state(const ShellApp& app) {
  auto records = records_unavailable_error(app.state.records);
  if (!records) return std::unexpected(std::move(records.error()));
  auto locked = (*records)->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  Result<bool> on = vault_setting_on(**locked, kSoundItem);
  if (!on) return std::unexpected(std::move(on.error()));
  auto player = app.notifications.player.lock(kSoundServiceBusy);
  if (!player) return std::unexpected(std::move(player.error()));
  Json state = Json::object();
  state["enabled"] = *on;
  if (!(*player)->status.empty()) {
    state["status"] = (*player)->status;
  } else {
    state["status"] = std::string(*on ? kSoundIdle : kSoundMuted);
  }
  return state;
}

Result<Json> set_sound_enabled(const ShellApp& app, bool on) {
  {
    auto records = records_unavailable_error(app.state.records);
    if (!records) return std::unexpected(std::move(records.error()));
    auto locked = (*records)->lock(kRecordsBusy);
    if (!locked) return std::unexpected(std::move(locked.error()));
    Json item = Json::object();
    item["enabled"] = on;
    if (auto written = vault_put((*locked)->store, kSoundItem, item); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  {
    auto player = app.notifications.player.lock(kSoundServiceBusy);
    if (!player) return std::unexpected(std::move(player.error()));
    // The stop reaches the sound playing now, or the one that has started and not yet begun to wait.
    if (!on && (*player)->busy) app.notifications.stop.notify();
    (*player)->status = std::string(on ? kSoundIdle : kSoundMuted);
  }
  return sound_state(app);
}

asio::awaitable<Result<Json>> play_message_sound(ShellApp app, bool test) {
  if (auto usable = ensure_software_usable(); !usable) co_return std::unexpected(std::move(usable.error()));
  Result<Json> state = sound_state(app);
  if (!state) co_return state;
  {
    auto player = app.notifications.player.lock(kSoundServiceBusy);
    if (!player) co_return std::unexpected(std::move(player.error()));
    PlayerState& current = **player;
    if (current.busy) {
      if (test) co_return err_text(kSoundBusyPlaying);
      co_return Json(false);
    }
    const MonoInstant now = app.clock->monotonic();
    if (!test) {
      const bool on = (*state)["enabled"].get<bool>();
      const bool spaced = !current.last_start || now - *current.last_start >= kMessageSoundSpacing;
      if (!on || !spaced) co_return Json(false);
    }
    current.busy = true;
    current.last_start = now;
    current.status = std::string(kSoundPlaying);
    // A stop left from an earlier sound (raised as it was ending) is not meant for this one.
    (void)app.notifications.stop.take();
  }

  // A sound whose task is dropped while it plays (its player is then killed) still ends as failed, so the
  // player does not stay busy for good.
  PlayerRelease release(app.notifications.player);
  Result<void> played = co_await play_sound_file(app);
  if (!release.finish(played ? kSoundPlayed : kSoundFailed)) co_return err_text(kSoundServiceBusy);
  if (!test) co_return Json(played.has_value());
  if (!played) co_return std::unexpected(std::move(played.error()));
  co_return sound_state(app);
}

}  // namespace morvel
