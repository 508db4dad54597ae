// The shell's test bench: real local records in a temporary directory with rooms and messages, the
// application states, a recording event sink, the scripted native services, stub room tasks that count their
// starts and cancellations, an installed policy state whose usage gate holds, and the application handle over
// all of it. Coroutines run on the fixture's io_context on the test's own thread. Test code only.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "common/events.h"
#include "common/tests/recording_sink.h"
#include "control/policy.h"
#include "control/tests/control_fixtures.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "records/session_lock.h"
#include "room_codes.h"
#include "shell/app_state.h"
#include "shell/notifications.h"
#include "system/tests/fake_native_services.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel::fakes {

// Room tasks that only wait to be cancelled, counting what happens to them.
struct StubRoomTasks {
  std::atomic<int> mailboxes{0};
  std::atomic<int> transports{0};
  std::atomic<int> running{0};
  std::atomic<int> cancelled{0};
  std::mutex mutex;
  std::vector<std::string> started;  // "mailbox <room>" / "transport <room>", in order of start
  RoomChangedCallback callback;      // the last callback handed to a task

  static boost::asio::awaitable<void> body(std::shared_ptr<StubRoomTasks> self) {
    ++self->running;
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    try {
      co_await forever.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      ++self->cancelled;
    }
    --self->running;
  }

  static RoomTaskFactories factories(const std::shared_ptr<StubRoomTasks>& self) {
    auto make = [self](std::string_view kind, std::atomic<int>& count) {
      return [self, kind, &count](std::string room, RoomChangedCallback changed, SharedRecords records) {
        EXPECT_TRUE(records != nullptr);
        ++count;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->started.push_back(std::string(kind) + " " + room);
        self->callback = std::move(changed);
        return body(self);
      };
    };
    return {make("mailbox", self->mailboxes), make("transport", self->transports)};
  }
};

class ShellFixture : public ::testing::Test {
 protected:
  ShellFixture() {
    previous_policy_ = install_policy_state(&policy_.state);
    EXPECT_TRUE(
        apply_control_document(policy_.state, policy_.signer.text(control_payload()), true).has_value());
    EXPECT_TRUE(usage_confirmed_recently());
    (void)take_changed_rooms();
  }
  ~ShellFixture() override {
    install_policy_state(previous_policy_);
    // The kept callback holds a copy of the handle, whose factories hold the stub: break the circle.
    stub_tasks_->callback = nullptr;
  }

  ShellApp app() { return app_over(state_); }
  // The handle over another application state (a records slot of its own).
  ShellApp app_over(AppState& state) {
    return ShellApp{
        .state = state,
        .notifications = notifications_,
        .bridge = bridge_,
        .session_lock = session_lock_,
        .events = sink_,
        .services = services_,
        .executor = io_.get_executor(),
        .blocking = blocking_.get_executor(),
        .open_records = open_records_,
        .room_tasks = StubRoomTasks::factories(stub_tasks_),
        .sound = sound_,
        .clock = &clock_,
        .report_line = [this](std::string_view line) { lines_.emplace_back(line); },
    };
  }

  // Fresh local records on a store of their own (not yet in the slot).
  SharedRecords make_records() {
    const std::string path = (directory_.path() / ("chat-" + std::to_string(stores_++) + ".sqlite")).string();
    return share_local_records(
        LocalRecords(open_record_store(path, view(random_secret(32))).value(), random_secret(32)));
  }

  // Puts `records` into the slot, as a finished opening would.
  void fill_slot(const SharedRecords& records) { **state_.records.lock(kRecordsBusy) = records; }

  template <class F>
  auto with(const SharedRecords& records, F f) {
    auto locked = records->lock(kRecordsBusy);
    if (!locked) throw std::runtime_error(locked.error());
    return f(**locked);
  }

  // Opens a room of `seed`, stored and in memory; answers its id.
  std::string add_room(const SharedRecords& records, std::uint8_t seed) {
    const std::string code = lasting_room_code(seed);
    const std::string id = room_id_of(code);
    with(records, [&](LocalRecords& r) {
      Meta meta;
      meta.code = code;
      meta.peer = "peer-peer-peer-peer-pe";
      meta.name = "room";
      meta.extra = Json::object();
      EXPECT_TRUE(save_room(r.store, id, write_room_meta(meta).value()).has_value());
      r.rooms.insert_or_assign(id, RoomEntry(std::move(meta)));
    });
    return id;
  }

  // Stores (or replaces) message `message` of the room with `fields` added; answers its arrival.
  std::int64_t put_message(const SharedRecords& records, const std::string& room, const std::string& message,
                           Json fields = Json::object()) {
    return with(records, [&](LocalRecords& r) -> std::int64_t {
      Json record = Json::object();
      record["id"] = message;
      record["text"] = "hello";
      for (auto& [key, value] : fields.items()) record[key] = value;
      const std::string row = "author-author-author-a:" + message;
      Json room_record = write_room_meta(r.rooms.at(room).meta).value();
      EXPECT_TRUE(save_message(r.store, room, room_record, MessageToSave{row, record}).has_value());
      auto found = find_message_by_logical_id(r.store, room, message);
      EXPECT_TRUE(found && found->has_value());
      return found && found->has_value() ? (*found)->arrival : -1;
    });
  }

  // Runs `task` on the io_context until it completes (60 s at most) and answers its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::future<T> done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (!run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
      throw std::runtime_error("the task did not complete in time");
    }
    return done.get();
  }
  void run(boost::asio::awaitable<void> task) {
    std::future<void> done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (!run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
      throw std::runtime_error("the task did not complete in time");
    }
    done.get();
  }

  // Runs the io_context until `done()` holds or `limit` passed; answers whether it holds.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::int64_t watermark(const std::string& room) {
    auto locked = notifications_.watermark.lock(kNotificationsBusy);
    auto found = (*locked)->find(room);
    return found == (*locked)->end() ? -1 : found->second;
  }

  // First, so that they go last: the room tasks' strands must not outlive the run time they belong to.
  boost::asio::thread_pool blocking_{2};
  boost::asio::io_context io_;
  TemporaryDirectory directory_;
  PolicyFixture policy_;
  PolicyState* previous_policy_ = nullptr;
  FakeClock clock_;
  AppState state_;
  Notifications notifications_;
  Guarded<Bridge> bridge_;
  SessionLock session_lock_;
  RecordingSink sink_;
  std::shared_ptr<StubRoomTasks> stub_tasks_ = std::make_shared<StubRoomTasks>();
  std::function<Result<void>()> open_records_;
  SoundSetup sound_;
  std::vector<std::string> lines_;
  int stores_ = 0;
  ScriptedNativeServices services_{io_};
};

}  // namespace morvel::fakes
