// The application-wide state of the program: `AppState` with the shared handle of the open local records and,
// for every running room, its pair of long-lived tasks (the mailbox task, then the transport task); the
// application handle `ShellApp` that commands, channels and tasks of the shell receive; and the starting and
// stopping of a room's pair with the callback the two tasks use to say that their room changed.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "channel/route_status.h"
#include "common/events.h"
#include "morvel/clock.h"
#include "morvel/guarded.h"
#include "morvel/result.h"
#include "records/records_open.h"

namespace morvel {

class NativeServices;  // system/services.h
struct SessionLock;    // records/session_lock.h
struct Notifications;  // shell/notifications.h

inline constexpr std::string_view kTasksBusy = "连接忙";

// One long-lived task of a room, running on a strand of its own (the transport task spawns its route tasks on
// its own executor, which must not run them in parallel with it). Cancellation may be requested from any
// thread; it reaches the task on its strand, and not at all once the task has finished. Copies share the
// task.
class RoomTask {
 public:
  static RoomTask spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);
  // Requests cancellation: the task stops at its next suspension point. Idempotent.
  void cancel() const;
  // Whether the task has returned (for inspection; read on any thread).
  bool finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The tasks that serve one running room, in the order they are started.
struct RoomTaskPair {
  RoomTask mailbox;
  RoomTask transport;
};

// Makes the body of one of a room's tasks: `run_mailbox_watch` or `run_room_transport`, each given its own
// copy of the room id, a share of the room-changed callback and a share of the records. The program hands in
// the real ones; tests count and stub them.
using RoomTaskFactory = std::function<boost::asio::awaitable<void>(
    std::string room, RoomChangedCallback changed, SharedRecords records)>;
struct RoomTaskFactories {
  RoomTaskFactory mailbox;
  RoomTaskFactory transport;
};

// Registered once at start-up and kept for the life of the process; each field under its own lock. The run
// time the pairs run on must outlive it (a task's strand belongs to its io_context).
struct AppState {
  // room id -> the room's running pair; a room has at most one. Broken: "连接忙".
  Guarded<std::map<std::string, RoomTaskPair, std::less<>>> tasks;
  // Empty until the opening of the records fills it; never emptied afterwards.
  RecordsSlot records;
};

// Where the message sound comes from (shell/message_sound.h has the program's choices).
struct SoundSetup {
  // The player program by absolute path; none: the sound cannot be played ("提示音无法播放").
  std::function<std::optional<std::filesystem::path>()> player;
  // The sound file to play.
  std::function<std::filesystem::path()> file;
  // How long a sound may play before it is cut off.
  std::chrono::milliseconds time_limit{5000};
};

// The application handle: what the shell's commands and tasks reach of the program. Cheap to copy; every
// referenced state lives as long as the process (or the test that made it).
struct ShellApp {
  AppState& state;
  Notifications& notifications;
  Guarded<Bridge>& bridge;
  SessionLock& session_lock;
  EventSink& events;
  NativeServices& services;
  // The async run time (tasks, detached notification work) and the blocking pool (opening the records).
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  // The opening job: `open_local_records` with the program's opening. Runs on the blocking pool.
  std::function<Result<void>()> open_records;
  RoomTaskFactories room_tasks;
  SoundSetup sound;
  const Clock* clock = &system_clock();
  // Where boot's line about the policy checkpoint goes; none: standard error.
  std::function<void(std::string_view line)> report_line;
};

// Starts the room's task pair unless it runs. First, on every call, writes the room's notification watermark:
// the arrival position of its newest stored message (0 when it has none or the load fails), under
// `LocalRecords` then the watermark lock (a broken one of them skips the write). Then, under one hold of
// `tasks`, spawns the mailbox task and then the transport task with one shared room-changed callback.
// Errors: "连接忙" (kTasksBusy) and those of records_unavailable_error.
Result<void> start_room_tasks(const ShellApp& app, std::string_view room);

// Removes the room's pair, if any, and requests cancellation of its mailbox task and then its transport task.
// A broken `tasks` lock does nothing.
void stop_room_tasks(const ShellApp& app, std::string_view room);

// The room-changed callback's body: the shell event "room-changed" with exactly {"id": room} (a failure to
// emit is ignored), then mark_room_changed with kChangedByRoomTasks.
void emit_room_changed(const ShellApp& app, std::string_view room);

// The shell event the room-changed callback sends.
inline constexpr std::string_view kRoomChangedEvent = "room-changed";

}  // namespace morvel
