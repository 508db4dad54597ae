/*
 * Drives the settings channels by name and checks the exact answer or error text, then the side
 * effects recorded by the fakes. A test queues helper replies in services_ or puts a hook on
 * shell_, sends a request through call(), and reads back the shell calls, helper requests, sink
 * events or stored items. Replies have to be queued before the call that consumes them. The import
 * tests also plant an old installation in a temporary data folder that XDG_DATA_HOME points at.
 * The safety refresh tests run the coroutine directly with their own timings and share the recheck
 * wake and cycle counter in policy_ with it.
 */
#include "bridge/settings_channels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/app_views.h"
#include "channel/transport_registry.h"
#include "common/signals.h"
#include "morvel/encoding.h"
#include "records/importer.h"
#include "records/protection.h"
#include "router_fixture.h"
#include "system/recovery.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's lifetime, restoring the old value after.
class ScopedEnvironment {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // stop being valid once the variable changes.
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // An unset variable is removed again rather than set to an empty string, since code that reads
  // the environment can tell the two apart.
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds the pointer without copying the text, so the name must outlive this object; the fixture
  // passes string literals.
  const char* name_;
  // Empty means the variable did not exist before, which differs from existing with an empty
  // value.
  std::optional<std::string> old_;
};

class SettingsChannelsTest : public fakes::RouterFixture {
 protected:
  // Wraps the argument in a one-element array, the argument list that dispatch takes. Without an
  // argument the channel receives [null], not an empty list.
  Result<Json> call(std::string channel, Json argument = Json()) {
    return dispatch(legacy_channels(), std::move(channel), Json::array({std::move(argument)}));
  }

  // The old installation of one of the import oracle's scenarios, where legacy-import looks for it.
  Json write_old_installation(const std::string& scenario) {
    // This path matches what legacy_data_folder() answers while XDG_DATA_HOME points at
    // data_home_.
    const fs::path root = data_home_.path() / kLegacyFolderName;
    // popen hands the text to a shell, so the script path and the target folder are quoted to
    // survive spaces. The scenario name goes in bare and has to be a plain word.
    const std::string command = std::string(MORVEL_PYTHON) +
                                " \"" MORVEL_SOURCE_DIR "/tools/oracle/importer.py\" scenario " + scenario +
                                " \"" + root.string() + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    // The script's standard output is a JSON summary of what it wrote, such as the mode and the
    // password the tests read. It is drained to the end before pclose, so the script cannot block
    // on a full pipe.
    std::string out;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    // A non-zero exit is recorded as a failure but does not stop the helper; output that does not
    // parse becomes null, which then fails the caller's check of the summary.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return parse_json(out).value_or(nullptr);
  }

  // The record key where the protection settings of the data directory say it is kept.
  std::optional<SecretBytes> kept_key() {
    // In basic mode the key text sits in the settings file itself; in other modes it is read from
    // the credential store entry that the settings lead to. Both forms are base64url text and
    // share the decoding below. A failed or empty step along the way gives nullopt, so the caller
    // cannot tell which one it was.
    Result<Json> settings = read_protection_settings(directory_.path());
    if (!settings) return std::nullopt;
    std::string text;
    if ((*settings)["mode"] == "basic") {
      text = (*settings)["key"].get<std::string>();
    } else {
      auto entry = record_key_entry(credentials_, record_key_service(directory_.path(), *settings));
      if (!entry) return std::nullopt;
      auto read = (*entry)->read();
      if (!read || !*read) return std::nullopt;
      text = std::string((**read).view());
    }
    Result<SecretBytes> key = decode_base64url_secret(text);
    if (!key) return std::nullopt;
    return std::move(*key);
  }

  // Declaration order matters: the directories must exist before the two variables below take
  // their paths, and destruction in reverse order restores the variables before the directories go
  // away. The base fixture is constructed earlier still, so its constructor sees the original
  // environment.
  fakes::TemporaryDirectory home_;
  fakes::TemporaryDirectory data_home_;
  ScopedEnvironment home_variable_{"HOME", home_.path().string()};
  ScopedEnvironment data_home_variable_{"XDG_DATA_HOME", data_home_.path().string()};
};

// One request and its complete expected answer, so a change in key order or spacing fails the
// test.
struct FixedCase {
  std::string channel;
  Json argument;
  std::string answer;  // compact text of the value, or "error: " + the text
};

// Shows that some answers do not follow the request: capture-mode-set with true still answers
// enabled false. For wake-set, the string "false" is refused just like true, because only the
// boolean false counts as switching off.
TEST_F(SettingsChannelsTest, FixedAnswersAreByteForByte) {
  const std::vector<FixedCase> cases = {
      {"privacy-state", nullptr,
       R"({"contentProtectionFlagSet":false,"coverage":"disabled","automaticCaptureDetection":false})"},
      {"capture-mode-set", true, R"({"enabled":false})"},
      {"capture-screen", nullptr, "error: 请使用系统截图快捷键"},
      {"wake-state", nullptr, R"({"enabled":false,"available":false,"error":""})"},
      {"wake-set", false, R"({"enabled":false,"available":false,"error":""})"},
      {"wake-set", true, "error: 联网提醒服务尚未配置"},
      {"wake-set", "false", "error: 联网提醒服务尚未配置"},
      {"sound-set", "on", "error: 提示音设置无效"},
      {"desktop-notification-set", "on", "error: 通知设置无效"},
      {"get-window-active", nullptr, "false"},
      {"window-drag-start", nullptr, "null"},
      {"diagnostics-open", nullptr, "true"},
  };
  for (const FixedCase& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.argument.dump());
    Result<Json> got = call(c.channel, c.argument);
    EXPECT_EQ(got ? compact(*got) : "error: " + got.error(), c.answer);
  }
  // The refused sound-set "on" must be stopped before it reaches the shell.
  EXPECT_EQ(shell_.count("set_sound_enabled"), 0u);
}

// The fake shell records a call as its name, a space and its arguments, so calls without arguments
// keep a trailing space in the expected text.
TEST_F(SettingsChannelsTest, SoundChannelsForwardToTheShell) {
  EXPECT_TRUE(call("sound-state").has_value());
  EXPECT_TRUE(call("sound-set", true).has_value());
  EXPECT_TRUE(call("sound-test").has_value());
  EXPECT_EQ(shell_.calls(),
            (std::vector<std::string>{"sound_state ", "set_sound_enabled true", "play_message_sound "}));
}

TEST_F(SettingsChannelsTest, ProtectionStateAnswersTheStatusOfTheDataDirectory) {
  Result<Json> state = call("protection-state");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(compact(*state), compact(to_json(protection_status(directory_.path()))));
}

// Mode names are matched exactly: "Basic" with a capital is refused like a boolean or null. An
// untouched shell and a missing settings file show that the check comes before any work.
TEST_F(SettingsChannelsTest, ProtectionSelectRefusesOtherModesBeforeAnythingRuns) {
  for (const Json& mode : {Json("Basic"), Json("none"), Json(true), Json()}) {
    EXPECT_EQ(call("protection-select", mode).error(), kProtectionModeInvalid) << mode.dump();
  }
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_FALSE(fs::exists(directory_.path() / kProtectionSettingsFileName));
}

TEST_F(SettingsChannelsTest, ProtectionSelectAnswersTheBootRefusal) {
  set_privacy_lock(true);
  // The hook plays a session boot that refuses while the privacy lock is on. Its text has to come
  // back unchanged as the channel's error, and the missing settings file shows that nothing was
  // saved before the boot succeeded.
  shell_.boot_hook = [this]() -> Result<Json> {
    if (privacy_locked(session_lock_)) return err_text(kPrivacyLockedVerify);
    return Json::object();
  };
  EXPECT_EQ(call("protection-select", "keychain").error(), kPrivacyLockedVerify);
  EXPECT_FALSE(fs::exists(directory_.path() / kProtectionSettingsFileName));
}

TEST_F(SettingsChannelsTest, ProtectionSelectKeepsTheRecordKey) {
  // The copy is taken before the first switch as the reference for later comparisons. The lock is
  // a temporary that ends with this statement, so it is not held while the channel runs.
  const SecretBytes key = record_key_copy((*records_->lock(kRecordsBusy))->store);
  // Going from keychain to basic and back covers a move in both directions, and the key must
  // survive each one.
  for (const std::string mode : {"keychain", "basic", "keychain"}) {
    SCOPED_TRACE(mode);
    Result<Json> status = call("protection-select", mode);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["mode"], mode);
    std::optional<SecretBytes> kept = kept_key();
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(*kept == key);
    // The kept key opens the store.
    Result<RecordStore> reopened =
        open_record_store((directory_.path() / kRecordDatabaseFileName).string(), view(*kept));
    ASSERT_TRUE(reopened.has_value());
    // A value here means the read worked, which needs the right key; the item itself may still be
    // absent, as vault_get reports that with an empty optional inside the result.
    EXPECT_TRUE(vault_get(*reopened, kOnboardingItem).has_value());
    // In this mode the settings file contains the key itself, so only the owner may read or write
    // it (0600).
    if (mode == "basic") {
      struct stat info {};
      ASSERT_EQ(::stat((directory_.path() / kProtectionSettingsFileName).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
  // Three selections give three boots, one per switch, and the store the application holds open
  // still uses the original key.
  EXPECT_EQ(shell_.count("boot_session"), 3u);
  EXPECT_TRUE(record_key_copy((*records_->lock(kRecordsBusy))->store) == key);
}

// Keeps the order of the report, which the import test relies on when it compares the room starts
// one by one.
std::vector<std::string> imported_ids(const Json& report) {
  std::vector<std::string> ids;
  for (const Json& entry : report["imported"]) ids.push_back(entry["id"].get<std::string>());
  return ids;
}

// Follows a full import in keychain mode: one helper request for the old password, one start per
// imported room in report order, then a single event saying the saved rooms changed. The shell
// calls are compared as a whole, so an extra call of another kind would fail too.
TEST_F(SettingsChannelsTest, LegacyImportStartsEveryImportedRoom) {
  const Json summary = write_old_installation("happy");
  ASSERT_EQ(summary["mode"], "keychain");
  services_.answer(summary["password"]);
  Result<Json> report = call("legacy-import");
  ASSERT_TRUE(report.has_value()) << report.error();
  const std::vector<std::string> ids = imported_ids(*report);
  EXPECT_EQ(ids.size(), 2u);
  std::vector<std::string> started;
  for (const std::string& id : ids) started.push_back("start_room_tasks " + id);
  EXPECT_EQ(shell_.calls(), started);
  ASSERT_EQ(services_.requests().size(), 1u);
  EXPECT_EQ(services_.requests()[0].command, "legacy-password");
  EXPECT_EQ(sink_.channels(), std::vector<std::string>{std::string(kSavedRoomsChangedChannel)});
}

// No helper reply is queued, because in basic mode the import has to get by without requesting the
// old password.
TEST_F(SettingsChannelsTest, LegacyImportInBasicModeNeverAsksTheHelper) {
  ASSERT_EQ(write_old_installation("images")["mode"], "basic");
  Result<Json> report = call("legacy-import");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_TRUE(services_.requests().empty());
  EXPECT_EQ(shell_.count("start_room_tasks"), imported_ids(*report).size());
}

TEST_F(SettingsChannelsTest, LegacyImportRefusesAPasswordThatIsNotBase64Text) {
  write_old_installation("happy");
  // 5 is not a string, while "%%" is a string that is not base64; both end in the same error. The
  // same old installation serves both rounds, and no room may start in either.
  for (const Json& reply : {Json(5), Json("%%")}) {
    services_.answer(reply);
    EXPECT_EQ(call("legacy-import").error(), kLegacyPasswordReplyInvalid) << reply.dump();
  }
  EXPECT_EQ(shell_.count("start_room_tasks"), 0u);
}

TEST_F(SettingsChannelsTest, LegacyImportAnswersTheFirstRefusedStartAndKeepsTheRoomsStarted) {
  const Json summary = write_old_installation("happy");
  services_.answer(summary["password"]);
  int starts = 0;
  // Lets the first start succeed and refuses the second. The channel answers with that refusal,
  // the recorded count of 2 includes the refused attempt, and no saved-rooms event is sent even
  // though one room was started.
  shell_.start_hook = [&starts](std::string_view) -> Result<void> {
    if (++starts == 2) return err_text("连接忙");
    return {};
  };
  EXPECT_EQ(call("legacy-import").error(), "连接忙");
  EXPECT_EQ(shell_.count("start_room_tasks"), 2u);
  EXPECT_TRUE(sink_.channels().empty());
}

// Changes the variables directly; the fixture's ScopedEnvironment members still restore the values
// from before the test.
TEST_F(SettingsChannelsTest, LegacyImportWithoutAHomeFindsNoOldFolder) {
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "relative", 1);
  Result<fs::path> folder = legacy_data_folder();
  // Without HOME the account's home is used; a relative HOME counts as none.
  if (!folder) {
    EXPECT_EQ(folder.error(), kLegacyFolderNotFound);
  }
  ::setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1);
  // HOME is still relative here, so XDG_DATA_HOME alone is enough. No old installation was written
  // in this test, so the path is answered without the folder being there.
  EXPECT_EQ(legacy_data_folder().value(), data_home_.path() / kLegacyFolderName);
}

// A missing item reads as completed false. Storing "odd" and getting it back shows that the state
// channel returns the stored value without checking its shape.
TEST_F(SettingsChannelsTest, OnboardingFlagIsStoredAsGiven) {
  EXPECT_EQ(compact(call("onboarding-state").value()), R"({"completed":false})");
  EXPECT_EQ(compact(call("onboarding-complete").value()), R"({"completed":true})");
  EXPECT_EQ(compact(call("onboarding-state").value()), R"({"completed":true})");
  ASSERT_TRUE(vault_put((*records_->lock(kRecordsBusy))->store, kOnboardingItem, Json("odd")).has_value());
  EXPECT_EQ(compact(call("onboarding-state").value()), R"("odd")");
}

// Blocks the test thread until the coroutine finishes on the pool, which also keeps the referenced
// app alive for the whole run. The pool needs a free thread of its own, since the caller does not
// run any of its work.
Result<Json> refresh(boost::asio::thread_pool& pool, const BridgeApp& app, SafetyRefreshTiming timing) {
  return boost::asio::co_spawn(pool, safety_refresh(app, Json(), timing), boost::asio::use_future).get();
}

TEST_F(SettingsChannelsTest, SafetyRefreshAnswersOnceTheControlTaskFinishedARound) {
  (void)policy_.state.recheck_wake->take();
  // The stand-in control task: one round as soon as it is woken.
  boost::asio::co_spawn(
      pool_,
      [this]() -> boost::asio::awaitable<void> {
        // The pending wake was taken beforehand, so this resumes only on a wake sent after that
        // point. Raising the cycle count then marks a finished round, which is what the refresh
        // waits for.
        co_await policy_.state.recheck_wake->wait();
        policy_.state.cycles.fetch_add(1);
      },
      boost::asio::detached);
  // The limit is five minutes but the answer has to arrive within one, so a pass cannot come from
  // the limit running out.
  const auto begun = std::chrono::steady_clock::now();
  Result<Json> answer =
      refresh(pool_, app(), {.poll = std::chrono::milliseconds(5), .limit = std::chrono::minutes(5)});
  ASSERT_TRUE(answer.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::minutes(1));
  EXPECT_EQ(compact(*answer), compact(safety_state_of(policy_status())));
}

// No control task is started here, so the cycle count stays the same and the refresh has to give
// up after its 200 ms, polling every 5 ms. It still answers with a status rather than an error.
TEST_F(SettingsChannelsTest, SafetyRefreshAnswersAfterTheLimitWithTheStatusOfThatMoment) {
  const std::uint64_t before = policy_.state.cycles.load();
  const auto begun = std::chrono::steady_clock::now();
  Result<Json> answer =
      refresh(pool_, app(), {.poll = std::chrono::milliseconds(5), .limit = std::chrono::milliseconds(200)});
  ASSERT_TRUE(answer.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(200));
  EXPECT_EQ(policy_.state.cycles.load(), before);
  // The request for a recheck is still pending because nobody consumed it, which proves that the
  // refresh asked for one.
  EXPECT_TRUE(policy_.state.recheck_wake->take());
  EXPECT_EQ(compact(*answer), compact(safety_state_of(policy_status())));
  EXPECT_EQ(compact(call("safety-state").value()), compact(safety_state_view()));
}

// Both wakes are emptied first so that a leftover signal cannot satisfy the checks after the call.
// The network generation must rise by exactly one.
TEST_F(SettingsChannelsTest, NetworkRecoverResetsWakesAndAsksForARecheck) {
  TransportRegistration transport = register_room_transport(room_);
  (void)transport.wake().take();
  (void)policy_.state.recheck_wake->take();
  const std::uint64_t generation = network_generation();
  EXPECT_EQ(compact(call("network-recover").value()), "true");
  EXPECT_EQ(network_generation(), generation + 1);
  EXPECT_TRUE(transport.wake().take());
  EXPECT_TRUE(policy_.state.recheck_wake->take());
}

// Switching off needs no permission, so the helper is not asked. The two spaces after
// clear_message are part of the recorded text, and the clearing comes before the status query.
TEST_F(SettingsChannelsTest, DisablingNotificationsClearsPendingOnesWithoutAPrompt) {
  Result<Json> status = call("desktop-notification-set", false);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(services_.requests().empty());
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"clear_message  ", "notification_status "}));
  auto stored = vault_get((*records_->lock(kRecordsBusy))->store, kDesktopNotificationSetting);
  EXPECT_EQ(compact(stored.value().value()), R"({"enabled":false})");
}

TEST_F(SettingsChannelsTest, AFailedPermissionPromptStoresNothing) {
  services_.fail("系统操作超时，请重试");
  EXPECT_EQ(call("desktop-notification-set", true).error(), "系统操作超时，请重试");
  ASSERT_EQ(services_.requests().size(), 1u);
  EXPECT_EQ(services_.requests()[0].command, "notification-authorize");
  // The outer result is the read, which succeeds; the inner optional is empty because the failed
  // prompt stored nothing. A later attempt that is granted stores the setting normally.
  EXPECT_FALSE(vault_get((*records_->lock(kRecordsBusy))->store, kDesktopNotificationSetting).value());
  services_.answer(Json("granted"));
  ASSERT_TRUE(call("desktop-notification-set", true).has_value());
  auto stored = vault_get((*records_->lock(kRecordsBusy))->store, kDesktopNotificationSetting);
  EXPECT_EQ(compact(stored.value().value()), R"({"enabled":true})");
  EXPECT_EQ(shell_.count("clear_message"), 0u);
}

// A number, an object and a string come back just as the helper gave them. Requests are recorded
// in call order, so index 0 is the idle time and index 2 the test notification.
TEST_F(SettingsChannelsTest, HelperAnswersPassUnchanged) {
  services_.answer(Json(42));
  EXPECT_EQ(compact(call("get-system-idle-time").value()), "42");
  services_.answer(Json::object({{"shown", true}}));
  EXPECT_EQ(compact(call("show-emoji-panel").value()), R"({"shown":true})");
  services_.answer(Json("sent"));
  EXPECT_EQ(compact(call("desktop-notification-test").value()), R"("sent")");
  ASSERT_EQ(services_.requests().size(), 3u);
  EXPECT_TRUE(services_.requests()[0].payload.is_null());
  EXPECT_EQ(services_.requests()[2].command, "notification-test");
}

// A request with another session's id fails before the helper is asked, so no reply is queued for
// it. After the session ends, show-emoji-panel still works, since unlike emoji-system it is called
// here without a session.
TEST_F(SettingsChannelsTest, EmojiSystemNeedsTheCurrentSession) {
  EXPECT_EQ(
      call("emoji-system", with_session(Json::object(), "11111111-2222-4333-8444-555555555555")).error(),
      kSessionEnded);
  EXPECT_TRUE(services_.requests().empty());
  services_.answer(Json(true));
  EXPECT_EQ(compact(call("emoji-system", with_session()).value()), "true");
  end_session();
  services_.answer(Json(true));
  EXPECT_EQ(compact(call("show-emoji-panel").value()), "true");
}

}  // namespace
}  // namespace morvel
