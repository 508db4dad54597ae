// The channel router's test bench: one open room on a real store in a temporary directory, a recording
// `BridgeShell`, scripted native services, a recording sink, an installed policy state whose gates hold, a
// real `SessionLock`, and the application handle over all of it. Requests run on a pool of two threads, so a
// request may block on a lock the test holds while another one answers. Test code only.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/router.h"
#include "bridge/tests/idle_update_host.h"
#include "common/tests/recording_sink.h"
#include "control/policy.h"
#include "control/tests/control_fixtures.h"
#include "control/updates.h"
#include "memory_credential_store.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "online/emoji.h"
#include "records/model.h"
#include "records/session_lock.h"
#include "room_codes.h"
#include "system/tests/fake_native_services.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel::fakes {

// The shell's operations, each call recorded as one line ("update_tray 3", "clear_settled <room>", ...).
class RecordingBridgeShell final : public BridgeShell {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& call : calls()) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }

  Result<void> start_room_tasks(std::string_view room) override {
    (void)note("start_room_tasks", room);
    return start_hook ? start_hook(room) : Result<void>{};
  }
  // What start_room_tasks does besides being recorded (a check of the caller's locks, a scripted refusal).
  std::function<Result<void>(std::string_view room)> start_hook;
  void stop_room_tasks(std::string_view room) override { (void)note("stop_room_tasks", room); }
  void clear_settled_notifications(std::string_view room) override { (void)note("clear_settled", room); }
  void clear_message_notification(std::optional<std::string> room,
                                  std::optional<std::string> message) override {
    (void)note("clear_message", room.value_or("") + " " + message.value_or(""));
  }
  void start_notify_message_task(std::string room, std::string message) override {
    (void)note("notify_message", room + " " + message);
  }
  std::optional<std::int64_t> notification_cursor(std::string_view room) override {
    (void)note("notification_cursor", room);
    return std::nullopt;
  }
  void set_notification_cursor(std::string_view room, std::int64_t arrival) override {
    (void)note("set_notification_cursor", std::string(room) + " " + std::to_string(arrival));
  }
  void update_tray(std::uint64_t unread) override { (void)note("update_tray", std::to_string(unread)); }
  void show_main_window() override { (void)note("show_main_window", ""); }
  boost::asio::awaitable<Result<Json>> boot_session() override {
    (void)note("boot_session", "");
    co_return boot_hook ? boot_hook() : Result<Json>(Json::object());
  }
  // What boot_session answers instead of {} (a scripted refusal).
  std::function<Result<Json>()> boot_hook;
  Result<Json> sound_state() override {
    (void)note("sound_state", "");
    return Json::object();
  }
  Result<Json> set_sound_enabled(bool on) override {
    (void)note("set_sound_enabled", on ? "true" : "false");
    return Json::object();
  }
  boost::asio::awaitable<Result<Json>> play_message_sound() override {
    (void)note("play_message_sound", "");
    co_return Json::object();
  }
  boost::asio::awaitable<Result<Json>> notification_status() override {
    (void)note("notification_status", "");
    co_return Json::object();
  }
  Result<void> open_diagnostics_window() override { return note("open_diagnostics_window", ""); }
  Result<void> copy_diagnostics() override { return note("copy_diagnostics", ""); }
  Result<void> start_window_drag() override { return note("start_window_drag", ""); }
  Result<bool> open_address(std::string_view url) override {
    (void)note("open_address", url);
    return opener_hook ? opener_hook() : Result<bool>(true);
  }
  Result<bool> reveal_file(const std::filesystem::path& path) override {
    (void)note("reveal_file", path.string());
    return opener_hook ? opener_hook() : Result<bool>(true);
  }
  // What open_address and reveal_file answer instead of true (false, or a failure to start).
  std::function<Result<bool>()> opener_hook;

 private:
  Result<void> note(std::string_view name, std::string_view detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string(name) + " " + std::string(detail));
    return {};
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RouterFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kSession = "5b0c9e7e-0d5c-4a8e-9a1e-2f61c1b6c0de";

  RouterFixture() {
    previous_policy_ = install_policy_state(&policy_.state);
    EXPECT_TRUE(
        apply_control_document(policy_.state, policy_.signer.text(control_payload()), true).has_value());
    EXPECT_TRUE(usage_confirmed_recently());
    records_ = share_local_records(LocalRecords(
        open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32)));
    room_ = add_room(1);
    **slot_.lock(kRecordsBusy) = records_;
    open_session();
    (void)take_changed_rooms();
    (void)room_event_signal().take();
    set_window_active(false);
  }
  ~RouterFixture() override {
    pool_.join();
    install_policy_state(previous_policy_);
  }

  BridgeApp app() { return app_over(bridge_, slot_, session_lock_); }
  // The handle over another `Bridge`, records slot and lock state (locks broken on purpose, an empty slot).
  BridgeApp app_over(Guarded<Bridge>& bridge, RecordsSlot& slot, SessionLock& session_lock) {
    return BridgeApp{
        .bridge = bridge,
        .records = slot,
        .session_lock = session_lock,
        .privacy = PrivacyLockApp{.lock = session_lock,
                                  .data_directory = [this]() -> Result<std::filesystem::path> {
                                    return directory_.path();
                                  },
                                  .events = sink_,
                                  .services = services_},
        .updates = update_host_,
        .services = services_,
        .events = sink_,
        .credentials = credentials_,
        .data_directory = [this]() -> Result<std::filesystem::path> { return directory_.path(); },
        .clock = policy_.clock,
        .executor = pool_.get_executor(),
        .blocking = pool_.get_executor(),
        .shell = shell_,
        .emoji = emoji_,
        .emoji_fetch_permits = emoji_fetch_permits_,
    };
  }

  // Opens a room of `seed`, stored and in memory; answers its id.
  std::string add_room(std::uint8_t seed) {
    const std::string code = lasting_room_code(seed);
    const std::string id = room_id_of(code);
    auto locked = records_->lock(kRecordsBusy);
    Meta meta;
    meta.code = code;
    meta.peer = "peer-peer-peer-peer-pe";
    meta.alias = "me";
    meta.name = "room";
    meta.extra = Json::object();
    EXPECT_TRUE(save_room((*locked)->store, id, write_room_meta(meta).value()).has_value());
    (*locked)->rooms.insert_or_assign(id, RoomEntry(std::move(meta)));
    return id;
  }

  // Makes `kSession` the current session of the open room.
  void open_session() {
    auto locked = bridge_.lock("busy");
    (*locked)->session_id = std::string(kSession);
    (*locked)->room_id = room_;
  }
  void end_session() { reset_bridge(**bridge_.lock("busy")); }
  void set_privacy_lock(bool on) { (*session_lock_.state.lock("busy"))->locked = on; }

  // The argument object of a session channel.
  static Json with_session(Json fields = Json::object(), std::string_view session = kSession) {
    fields["sessionId"] = std::string(session);
    return fields;
  }

  // Starts one request on the pool.
  std::future<Result<Json>> start(const ChannelTable& table, std::string channel, Json args) {
    return boost::asio::co_spawn(pool_,
                                 dispatch_legacy_channel(app(), table, std::move(channel), std::move(args)),
                                 boost::asio::use_future);
  }
  // One request, to its answer (60 s at most).
  Result<Json> dispatch(const ChannelTable& table, std::string channel, Json args) {
    std::future<Result<Json>> answer = start(table, std::move(channel), std::move(args));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the request did not complete in time";
      return err_text("timeout");
    }
    return answer.get();
  }

  TemporaryDirectory directory_;
  PolicyFixture policy_;
  PolicyState* previous_policy_ = nullptr;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  ScriptedNativeServices services_{io_};
  RecordingSink sink_;
  RecordingBridgeShell shell_;
  Emoji emoji_;
  AsyncSemaphore emoji_fetch_permits_{kEmojiFetchPermits};
  MemoryCredentialStore credentials_;
  Updates updates_;
  UpdateHost update_host_ = idle_update_host(updates_, sink_, policy_.clock);
  SessionLock session_lock_;
  Guarded<Bridge> bridge_;
  RecordsSlot slot_;
  SharedRecords records_;
  std::string room_;
};

// A copy of the program's table whose every operation records that it ran and answers {"ran": name}, or
// fails with "failed: " + name for the names in `failing`.
class StubChannels {
 public:
  explicit StubChannels(std::set<std::string> failing = {}) : failing_(std::move(failing)) {
    for (const Channel& channel : legacy_channels().channels()) {
      const std::string name = channel.name;
      table_.set_lock_free(name,
                           [this, name](const BridgeApp&, Json) -> boost::asio::awaitable<Result<Json>> {
                             co_return ran(name);
                           });
      table_.set_record(name, [this, name](const RecordCall&) { return ran(name); });
    }
  }
  const ChannelTable& table() const { return table_; }
  std::vector<std::string> runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  Result<Json> ran(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runs_.push_back(name);
    }
    if (failing_.contains(name)) return err_text("failed: " + name);
    return Json{{"ran", name}};
  }
  std::set<std::string> failing_;
  ChannelTable table_{legacy_channels()};
  mutable std::mutex mutex_;
  std::vector<std::string> runs_;
};

}  // namespace morvel::fakes
