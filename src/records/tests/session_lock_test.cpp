/*
 * Tests how the privacy lock is engaged, released and restored at start-up, using real files in a
 * temporary directory and a scripted authentication helper. A fixture bundles one shared lock with
 * an event sink, a file layer that can fail on demand and the scripted services, and hands that
 * bundle to each operation under test. Unlocking is a coroutine, so a test first scripts the
 * helper's reply, then starts the unlock and drives the I/O context until it finishes or waits.
 * The tests compare the in-memory status and epoch, the marker on disk, the events sent and the
 * authenticating flag, because a failed step must leave these consistent with a lock that is still
 * on.
 */
#include "records/session_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/events.h"
#include "system/services.h"
#include "system/tests/fake_native_services.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using fakes::ScriptedNativeServices;
using Wait = ScriptedNativeServices::Wait;

// The generic category holds errno values, so these codes compare equal to the matching std::errc
// conditions.
std::error_code posix_error(int code) { return {code, std::generic_category()}; }

// Records what reaches the front end, and whether the lock's mutex was free at that moment.
class RecordingSink final : public EventSink {
 public:
  struct Emitted {
    std::string event;
    Json payload;
    // False only when the try reported busy; any other outcome, a broken mutex included, counts as
    // free.
    bool mutex_free;
  };

  // Keeps a reference, so the lock must outlive the sink; the fixture declares the lock first for
  // this reason.
  explicit RecordingSink(SessionLock& lock) : lock_(lock) {}

  Result<void> emit(std::string_view event, const Json& payload) override {
    // A try, not a blocking lock: if the emitting code still held the mutex, waiting for it here
    // would hang the test instead of recording false.
    const bool mutex_free = lock_.state.try_lock().first != Guarded<LockStatus>::TryLock::busy;
    // Recorded before the failure below is returned, so tests can count deliveries that were
    // attempted but failed. The payload is copied because the reference belongs to the caller.
    emitted.push_back({std::string(event), payload, mutex_free});
    if (fail) return err_text("窗口不可用");
    return {};
  }

  std::vector<Emitted> emitted;
  bool fail = false;

 private:
  SessionLock& lock_;
};

// The real file system, with failures injected per operation (the tests run as root, so permissions won't
// fail).
class FaultyMarkerFiles final : public MarkerFiles {
 public:
  std::error_code create_directories(const fs::path& dir) override {
    // An injected error returns before the real call, so the disk stays untouched. The other
    // overrides that can fail work the same way.
    if (create_directories_error) return create_directories_error;
    return system_marker_files().create_directories(dir);
  }
  std::error_code create_exclusive(const fs::path& path, std::string_view content) override {
    if (create_error) return create_error;
    return system_marker_files().create_exclusive(path, content);
  }
  void sync_directory(const fs::path& dir) override {
    // Only counted, never failed: the operation returns nothing, so a caller has no error to react
    // to.
    ++directory_syncs;
    system_marker_files().sync_directory(dir);
  }
  std::error_code remove(const fs::path& path) override {
    if (remove_error) return remove_error;
    return system_marker_files().remove(path);
  }
  std::error_code status(const fs::path& path) override {
    if (status_error) return status_error;
    return system_marker_files().status(path);
  }

  // A default error code converts to false and means "use the real file system". A set code stays
  // in force for every later call until the test clears it or replaces the whole object.
  std::error_code create_directories_error;
  std::error_code create_error;
  std::error_code remove_error;
  std::error_code status_error;
  int directory_syncs = 0;
};

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes exact, so the trailing newline can be compared. A missing file
  // reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PrivacyLockTest : public ::testing::Test {
 protected:
  // The sink and the services take references to the lock and the I/O context, which are declared
  // ahead of them and so are already constructed.
  PrivacyLockTest() : events_(lock_), services_(io_) {
    std::string pattern = (fs::temp_directory_path() / "morvel-privacy-lock-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so the string holds the real directory name
    // afterwards. Throwing here fails the test before it can work in a wrong directory.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // Not created yet: the first marker write makes it.
    data_dir_ = root_ / "data" / "com.morvel.app.development";
  }
  ~PrivacyLockTest() override {
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(root_, ignored);
  }

  // Takes the lock as a parameter so that a test can pair a fresh lock with the same directory,
  // which is how a restart is simulated.
  PrivacyLockApp app_for(SessionLock& lock) {
    return PrivacyLockApp{
        .lock = lock,
        .data_directory = [this]() -> Result<fs::path> {
          // The resolver reads the fixture at each call, so a test can change the result after the
          // bundle is built, even in the middle of an unlock. The presence of the optional makes
          // it fail, whatever its text.
          if (resolver_error_) return err_text(*resolver_error_);
          return data_dir_;
        },
        .events = events_,
        .services = services_,
        .files = files_,
    };
  }
  PrivacyLockApp app() { return app_for(lock_); }

  fs::path marker() const { return data_dir_ / "session-privacy.lock"; }

  // Returns a copy taken under the guard, so no caller keeps the mutex. It throws once the mutex
  // is poisoned, so tests of that state must query the lock through its public functions.
  LockStatus status() {
    auto guard = lock_.state.lock(kLockStateBusy);
    if (!guard) throw std::runtime_error("poisoned");
    return **guard;
  }

  // Starts an unlock and runs it until it finishes or waits.
  std::shared_ptr<std::optional<Result<void>>> start_unlock(std::string theme) {
    // Shared with the completion handler, which may run long after this function has returned. An
    // empty optional means the unlock is still waiting.
    auto outcome = std::make_shared<std::optional<Result<void>>>();
    boost::asio::co_spawn(io_, unlock_privacy_lock(app(), std::move(theme)),
                          [outcome](std::exception_ptr error, Result<void> result) {
                            // Rethrown inside the handler, an exception surfaces from the poll or
                            // run call in the test body.
                            if (error) std::rethrow_exception(error);
                            *outcome = std::move(result);
                          });
    // A context that ran out of work is stopped and would return from poll at once, so it must be
    // restarted before each new round.
    io_.restart();
    // Runs only what is ready and never blocks, which leaves an unlock suspended at the helper's
    // reply for the test to inspect.
    io_.poll();
    return outcome;
  }

  // Runs an unlock to its end.
  Result<void> unlock(std::string theme = "dark") {
    auto outcome = start_unlock(std::move(theme));
    io_.restart();
    // Blocks until no work is left, which a timed reply needs: poll alone would return before the
    // timer fires.
    io_.run();
    // Turns an unlock that is still unfinished into a clear failure instead of reading an empty
    // optional.
    if (!outcome->has_value()) throw std::runtime_error("unlock did not finish");
    return **outcome;
  }

  // The compact payloads of the events sent so far.
  std::vector<std::string> event_payloads() const {
    std::vector<std::string> out;
    for (const auto& emitted : events_.emitted) out.push_back(compact(emitted.payload));
    return out;
  }

  fs::path root_;
  fs::path data_dir_;
  std::optional<std::string> resolver_error_;
  SessionLock lock_;
  RecordingSink events_;
  FaultyMarkerFiles files_;
  // Declared after the lock, the sink and the files, so it is destroyed before them. A coroutine
  // still suspended in it can therefore clean up while those objects exist.
  boost::asio::io_context io_;
  ScriptedNativeServices services_;
};

constexpr const char* kLockedEvent = R"({"channel":"privacy-lock-state","envelope":{"locked":true}})";
constexpr const char* kUnlockedEvent = R"({"channel":"privacy-lock-state","envelope":{"locked":false}})";

TEST_F(PrivacyLockTest, EngagePersistsTheMarkerThenTellsTheFrontEnd) {
  ASSERT_TRUE(engage_privacy_lock(app()));
  EXPECT_TRUE(status().locked);
  // The epoch starts at 0 and each engage adds one: 1 here, 2 after the second call below. An
  // unlock relies on this to notice a lock that happened while it waited.
  EXPECT_EQ(status().epoch, 1u);
  EXPECT_TRUE(privacy_locked(lock_));
  EXPECT_EQ(compact(privacy_lock_state(lock_)), R"({"locked":true})");

  EXPECT_EQ(read_file(marker()), "locked\n");
  // An exact comparison: any group or other permission bit would fail it as well.
  EXPECT_EQ(fs::status(marker()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Syncing the directory makes the new entry itself durable, not just the file's contents.
  EXPECT_EQ(files_.directory_syncs, 1);

  ASSERT_EQ(events_.emitted.size(), 1u);
  EXPECT_EQ(events_.emitted[0].event, "native-event");
  EXPECT_EQ(compact(events_.emitted[0].payload), kLockedEvent);
  // A front end that reads the lock state from inside the event would get stuck if the mutex were
  // still held.
  EXPECT_TRUE(events_.emitted[0].mutex_free);

  // Locking again opens a new epoch and tells the front end again.
  ASSERT_TRUE(engage_privacy_lock(app()));
  EXPECT_EQ(status().epoch, 2u);
  EXPECT_EQ(event_payloads(), (std::vector<std::string>{kLockedEvent, kLockedEvent}));
}

TEST_F(PrivacyLockTest, EngageKeepsAnExistingMarkerUnchanged) {
  // The fixture leaves this directory uncreated, so it must exist before the test can place its
  // own marker.
  fs::create_directories(data_dir_);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // lock is engaged.
  std::ofstream(marker()) << "left by hand";
  ASSERT_TRUE(engage_privacy_lock(app()));
  EXPECT_TRUE(status().locked);
  EXPECT_EQ(read_file(marker()), "left by hand");
  // The directory is synced even when the marker was already there, so finding a marker doesn't
  // skip the durability step.
  EXPECT_EQ(files_.directory_syncs, 1);
  EXPECT_EQ(event_payloads(), std::vector<std::string>{kLockedEvent});
}

TEST_F(PrivacyLockTest, MarkerIsNeverWrittenThroughASymbolicLink) {
  fs::create_directories(data_dir_);
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_symlink(elsewhere, marker());
  ASSERT_TRUE(engage_privacy_lock(app()));
  // symlink_status looks at the target name itself without following links, so even a link created
  // there would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
  // A dangling link still counts as a marker: the next start is locked.
  SessionLock restarted;
  ASSERT_TRUE(restore_privacy_lock(app_for(restarted)));
  EXPECT_TRUE(privacy_locked(restarted));
}

TEST_F(PrivacyLockTest, MarkerFailuresAreReportedButTheLockStaysOn) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"directory cannot be created", [&] { files_.create_directories_error = posix_error(EIO); },
       kCannotSaveLockState},
      {"marker cannot be created", [&] { files_.create_error = posix_error(ENOSPC); }, kCannotSaveLockState},
      {"data directory unknown", [&] { resolver_error_ = ""; }, kCannotReadLockState},
      {"resolver's own text", [&] { resolver_error_ = "无法定位应用数据目录"; }, "无法定位应用数据目录"},
      // An empty path would put the marker in whatever the working directory is.
      {"empty data directory", [&] { data_dir_.clear(); }, kCannotReadLockState},
  };
  // One case clears the path, so the original is kept here and put back before each pass.
  const fs::path data_dir = data_dir_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool through_unlock : {false, true}) {
      SCOPED_TRACE(through_unlock ? "unlock from the unlocked state" : "engage");
      **lock_.state.lock(kLockStateBusy) = LockStatus{};
      // Replacing the object drops every error left by the previous case; the injection must come
      // after this reset.
      files_ = FaultyMarkerFiles{};
      resolver_error_.reset();
      data_dir_ = data_dir;
      events_.emitted.clear();
      c.inject();

      const Result<void> result = through_unlock ? unlock() : engage_privacy_lock(app());
      ASSERT_FALSE(result);
      EXPECT_EQ(error_of(result), c.error);
      EXPECT_TRUE(status().locked);
      EXPECT_EQ(status().epoch, 1u);
      // With the data directory cleared, this path is just the relative file name, so the check
      // then covers the working directory.
      EXPECT_FALSE(fs::exists(marker()));
      EXPECT_TRUE(events_.emitted.empty());
      // A failure before the helper is asked must still release the flag, or every later unlock
      // would be refused as already waiting.
      EXPECT_FALSE(lock_.authenticating.load());
    }
  }
  // The helper was never asked: an unlock only authenticates against a persisted lock.
  EXPECT_TRUE(services_.requests().empty());
}

TEST_F(PrivacyLockTest, OnlyTheJsonValueTrueUnlocks) {
  struct Case {
    const char* name;
    Json reply;
  };
  const std::vector<Case> refused = {
      {"false", false},
      {"the text true", "true"},
      {"empty object", Json::object()},
      {"object holding true", Json{{"value", true}}},
      {"array holding true", Json::array({true})},
      {"number 1", 1},
      {"null", nullptr},
  };
  ASSERT_TRUE(engage_privacy_lock(app()));
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Engaging has already sent one event, so the check is that the count doesn't grow, not that
    // it is zero.
    const std::size_t events_before = events_.emitted.size();
    services_.answer(c.reply);
    const Result<void> result = unlock();
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), kAuthenticationFailed);
    EXPECT_TRUE(privacy_locked(lock_));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(events_.emitted.size(), events_before);
    EXPECT_FALSE(lock_.authenticating.load());
  }

  services_.answer(true);
  ASSERT_TRUE(unlock("light"));
  EXPECT_FALSE(privacy_locked(lock_));
  EXPECT_EQ(compact(privacy_lock_state(lock_)), R"({"locked":false})");
  EXPECT_FALSE(fs::exists(marker()));
  ASSERT_FALSE(events_.emitted.empty());
  EXPECT_EQ(compact(events_.emitted.back().payload), kUnlockedEvent);
  EXPECT_TRUE(events_.emitted.back().mutex_free);

  // Every request was system authentication with the theme passed through unchanged.
  ASSERT_EQ(services_.requests().size(), refused.size() + 1);
  for (const auto& request : services_.requests()) EXPECT_EQ(request.command, "local-authenticate");
  EXPECT_EQ(compact(services_.requests().front().payload), R"({"theme":"dark"})");
  EXPECT_EQ(compact(services_.requests().back().payload), R"({"theme":"light"})");
}

TEST_F(PrivacyLockTest, RequestFailuresAreReturnedUnchangedAndKeepTheLock) {
  struct Case {
    const char* name;
    ScriptedNativeServices::Answer answer;
  };
  std::vector<Case> cases;
  cases.push_back({"helper exited", {.outcome = err_text(kNativeServiceExited)}});
  cases.push_back({"helper's own error", {.outcome = err_text("用户取消了验证")}});
  cases.push_back(
      {"no answer until the time limit",
       {.outcome = err_text(kNativeTimeout), .wait = Wait::timer, .delay = std::chrono::milliseconds(5)}});
  ASSERT_TRUE(engage_privacy_lock(app()));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied first, because the answer is moved into the script on the next line.
    const std::string expected = c.answer.outcome.error();
    services_.script(std::move(c.answer));
    const Result<void> result = unlock();
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), expected);
    EXPECT_TRUE(privacy_locked(lock_));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_FALSE(lock_.authenticating.load());
  }
  // Only the event from engaging: a failed request announces nothing, since the state did not
  // change.
  EXPECT_EQ(event_payloads(), std::vector<std::string>{kLockedEvent});
}

TEST_F(PrivacyLockTest, ASecondUnlockWhileOneWaitsIsRefusedAtOnce) {
  ASSERT_TRUE(engage_privacy_lock(app()));
  // Holds the reply back until release is called, so the first unlock stays suspended while the
  // second one runs on the same context.
  services_.script({.outcome = true, .wait = Wait::until_released});
  auto first = start_unlock("dark");
  ASSERT_TRUE(services_.waiting());
  EXPECT_FALSE(first->has_value());
  EXPECT_TRUE(lock_.authenticating.load());
  // The mutex is free during the wait: gates and lock requests still answer.
  EXPECT_TRUE(privacy_locked(lock_));

  auto second = start_unlock("light");
  // Finished within a single poll, so the refusal waits neither for the helper nor for the first
  // unlock.
  ASSERT_TRUE(second->has_value());
  ASSERT_FALSE(**second);
  EXPECT_EQ((*second)->error(), kAwaitingAuthentication);
  EXPECT_TRUE(lock_.authenticating.load()) << "the refused unlock must leave the flag to the waiting one";

  services_.release();
  io_.restart();
  io_.run();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(**first);
  EXPECT_FALSE(privacy_locked(lock_));
  EXPECT_FALSE(lock_.authenticating.load());
  // The refused unlock never reached the helper, so the user would see only one dialog.
  EXPECT_EQ(services_.requests().size(), 1u);
}

TEST_F(PrivacyLockTest, ALockDuringAuthenticationVoidsTheLaterYes) {
  ASSERT_TRUE(engage_privacy_lock(app()));
  // The screen locks while the authentication dialog is open.
  services_.script({.outcome = true, .while_waiting = [&] { ASSERT_TRUE(engage_privacy_lock(app())); }});
  const Result<void> result = unlock();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kLockStateChanged);
  EXPECT_TRUE(status().locked);
  EXPECT_EQ(status().epoch, 2u);
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(event_payloads(), (std::vector<std::string>{kLockedEvent, kLockedEvent}));

  // The same lock held while another task locks during a held-open dialog.
  services_.script({.outcome = true, .wait = Wait::until_released});
  auto pending = start_unlock("dark");
  ASSERT_TRUE(services_.waiting());
  // This raises the epoch from 2 to 3 from outside the suspended unlock, so the result must not
  // depend on who engages the lock.
  ASSERT_TRUE(engage_privacy_lock(app()));
  services_.release();
  io_.restart();
  io_.run();
  ASSERT_TRUE(pending->has_value());
  ASSERT_FALSE(**pending);
  EXPECT_EQ((*pending)->error(), kLockStateChanged);
  EXPECT_TRUE(privacy_locked(lock_));

  // A yes given for the lock now in force unlocks.
  services_.answer(true);
  EXPECT_TRUE(unlock());
  EXPECT_FALSE(privacy_locked(lock_));
}

TEST_F(PrivacyLockTest, UnlockingWhileUnlockedLocksAndPersistsFirst) {
  // Captured while the request is in progress, because the final state alone can't show that the
  // marker was written before the helper was asked.
  bool marker_during_request = false;
  LockStatus status_during_request;
  services_.script({.outcome = false, .while_waiting = [&] {
                      marker_during_request = fs::exists(marker());
                      status_during_request = status();
                    }});
  const Result<void> result = unlock();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kAuthenticationFailed);
  EXPECT_TRUE(marker_during_request);
  EXPECT_TRUE(status_during_request.locked);
  EXPECT_EQ(status_during_request.epoch, 1u);
  // Without a yes the application ends up locked, and the quiet switch-on told the front end nothing.
  EXPECT_TRUE(status().locked);
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(events_.emitted.empty());

  services_.answer(true);
  ASSERT_TRUE(unlock());
  EXPECT_FALSE(privacy_locked(lock_));
  // The first attempt left the lock on, so this one only authenticates, and the unlocked event is
  // the first the front end receives.
  EXPECT_EQ(event_payloads(), std::vector<std::string>{kUnlockedEvent});
}

TEST_F(PrivacyLockTest, AMarkerRemovedByHandStillUnlocks) {
  ASSERT_TRUE(engage_privacy_lock(app()));
  // Removed behind the lock's back: a marker that is already gone counts as removed, or the user
  // could not unlock until the next start.
  fs::remove(marker());
  services_.answer(true);
  EXPECT_TRUE(unlock());
  EXPECT_FALSE(privacy_locked(lock_));
}

TEST_F(PrivacyLockTest, AMarkerThatCannotBeRemovedKeepsTheLock) {
  ASSERT_TRUE(engage_privacy_lock(app()));
  files_.remove_error = posix_error(EIO);
  services_.answer(true);
  const Result<void> result = unlock();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kCannotUpdateLockState);
  // Memory and disk must agree. If the state were cleared although the marker remained, the next
  // start would lock an application that had been reported as unlocked.
  EXPECT_TRUE(privacy_locked(lock_));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(event_payloads(), std::vector<std::string>{kLockedEvent});

  // Clearing the code restores the real removal. The retry needs a new yes, since the earlier one
  // is not remembered.
  files_.remove_error.clear();
  services_.answer(true);
  EXPECT_TRUE(unlock());
  EXPECT_FALSE(privacy_locked(lock_));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(PrivacyLockTest, AMarkerPathLostDuringAuthenticationKeepsTheLock) {
  ASSERT_TRUE(engage_privacy_lock(app()));
  // The resolver works at the start and fails only once the helper has been asked, which shows
  // that the path is resolved again after the reply.
  services_.script({.outcome = true, .while_waiting = [&] { resolver_error_ = ""; }});
  const Result<void> result = unlock();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kCannotReadLockState);
  EXPECT_TRUE(privacy_locked(lock_));
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(PrivacyLockTest, EventDeliveryFailuresAreIgnored) {
  events_.fail = true;
  EXPECT_TRUE(engage_privacy_lock(app()));
  services_.answer(true);
  EXPECT_TRUE(unlock());
  // One event for locking and one for unlocking. Both were attempted and failed, yet both
  // operations reported success.
  EXPECT_EQ(events_.emitted.size(), 2u);
}

TEST_F(PrivacyLockTest, ABrokenMutexFailsClosed) {
  ASSERT_TRUE(engage_privacy_lock(app()));
  // The mutex breaks while the dialog is open: the yes is not taken.
  services_.script({.outcome = true, .while_waiting = [&] { (*lock_.state.lock(kLockStateBusy)).poison(); }});
  Result<void> result = unlock();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kLockStateBusy);
  EXPECT_FALSE(lock_.authenticating.load());
  EXPECT_TRUE(fs::exists(marker()));

  // With the state unreadable, queries answer locked, while the operations below return an error
  // instead of guessing.
  EXPECT_TRUE(privacy_locked(lock_));
  EXPECT_EQ(compact(privacy_lock_state(lock_)), R"({"locked":true})");
  result = engage_privacy_lock(app());
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kLockStateBusy);
  result = unlock();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kLockStateBusy);
  EXPECT_FALSE(lock_.authenticating.load());
  result = restore_privacy_lock(app());
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kLockStateBusy);
  // Only the first unlock reached the helper; the later one failed on the broken mutex before
  // asking.
  EXPECT_EQ(services_.requests().size(), 1u);
}

TEST_F(PrivacyLockTest, ARestartFollowsTheMarker) {
  ASSERT_TRUE(engage_privacy_lock(app()));
  // A new lock object over the same directory plays the part of a new process: only the marker
  // carries over.
  SessionLock locked_start;
  ASSERT_TRUE(restore_privacy_lock(app_for(locked_start)));
  EXPECT_TRUE(privacy_locked(locked_start));
  // Restoring sets the locked state without opening an epoch; counting starts with the first
  // engage of the new run.
  EXPECT_EQ((*locked_start.state.lock(kLockStateBusy))->epoch, 0u);

  services_.answer(true);
  ASSERT_TRUE(unlock());
  SessionLock unlocked_start;
  ASSERT_TRUE(restore_privacy_lock(app_for(unlocked_start)));
  EXPECT_FALSE(privacy_locked(unlocked_start));
}

TEST_F(PrivacyLockTest, AMarkerThatCannotBeCheckedStartsLocked) {
  struct Case {
    const char* name;
    // An empty code injects nothing, so the "not found" case asks the real file system, where no
    // marker has been written.
    std::error_code status_error;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"not found", {}, false},
      {"access refused", posix_error(EACCES), true},
      {"input/output error", posix_error(EIO), true},
      {"a path part is not a directory", posix_error(ENOTDIR), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_.status_error = c.status_error;
    SessionLock start;
    // A failed check isn't an error to the caller: restoring succeeds and starts locked, because a
    // marker might be there.
    ASSERT_TRUE(restore_privacy_lock(app_for(start)));
    EXPECT_EQ(privacy_locked(start), c.locked);
  }

  files_.status_error.clear();
  // Without a directory there is nothing to check, so restoring returns an error here, unlike the
  // failed checks above.
  resolver_error_ = "";
  SessionLock start;
  const Result<void> result = restore_privacy_lock(app_for(start));
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kCannotReadLockState);
}

TEST_F(PrivacyLockTest, ADroppedUnlockClearsTheAuthenticatingFlag) {
  ASSERT_TRUE(engage_privacy_lock(app()));
  {
    // A context of its own lets the test destroy it mid-wait, while the fixture's lock lives on to
    // be checked.
    boost::asio::io_context io;
    ScriptedNativeServices services(io);
    services.script({.outcome = true, .wait = Wait::until_released});
    // Built only to borrow its directory resolver; the bundle actually used needs the services
    // tied to the local context.
    PrivacyLockApp with_services = app();
    PrivacyLockApp dropped{.lock = lock_,
                           .data_directory = with_services.data_directory,
                           .events = events_,
                           .services = services,
                           .files = files_};
    boost::asio::co_spawn(io, unlock_privacy_lock(dropped, "dark"), [](std::exception_ptr, Result<void>) {});
    io.poll();
    ASSERT_TRUE(services.waiting());
    EXPECT_TRUE(lock_.authenticating.load());
  }  // The run time goes away with the unlock still waiting.
  // The code after the wait never ran, so the flag can only have been cleared by clean-up when the
  // coroutine itself was destroyed. Without that, no later unlock could start.
  EXPECT_FALSE(lock_.authenticating.load());
  EXPECT_TRUE(privacy_locked(lock_));
}

}  // namespace
}  // namespace morvel
