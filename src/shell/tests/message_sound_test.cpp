/*
 * Plays sounds through small shell scripts that take the player's place, then checks the answer,
 * the reported status and what became of the processes. A script notes its process id in a file,
 * so a test can wait for a real start, stop the sound and ask the system whether the process is
 * gone. The setting is kept in the records and the status in the shared notification state; the
 * state text combines both. Spacing between sounds follows the fixture's clock, while time limits
 * run in real time. The last tests cover the choice of player and sound file.
 */
#include "shell/message_sound.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>

#include "shell_fixture.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether the process is gone or only a zombie waiting for a parent that is not this test.
bool process_ended(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. A failure other than
  // ESRCH, such as EPERM, means there is still a process, so it counts as not ended.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = fakes::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold a ')', so the search runs from the
  // end. In "12 (sh) Z 1" the last ')' is at 6 and the state letter two further on, at 8.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class MessageSoundTest : public fakes::ShellFixture {
 protected:
  // The scripts never read the sound file, so four bytes are enough for it to exist. The file
  // callback reads chime_ when called, and a test can replace either callback later.
  MessageSoundTest() {
    records_ = make_records();
    fill_slot(records_);
    chime_ = directory_.path() / "chime.wav";
    fakes::write_file(chime_, "RIFF");
    sound_.file = [this] { return chime_; };
    use_player("exit 0");
  }

  // A player script: it notes its arguments and that it started, then runs `body`.
  void use_player(const std::string& body) {
    // Each call makes a new file, player-0, then player-1, so a script that a shell is still
    // reading is not rewritten under it.
    const fs::path player = directory_.path() / ("player-" + std::to_string(players_++));
    // The argument count goes first and then one argument per line, so an extra argument shows up
    // even if it is empty. The id is written before the body runs, and a body that starts with
    // exec keeps that same id.
    fakes::write_file(player, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" +
                                  (directory_.path() / "args").string() + "'\necho $$ > '" +
                                  started_.string() + "'\n" + body + "\n");
    fs::permissions(player, fs::perms::owner_all);
    fs::remove(started_);
    sound_.player = [player] { return std::optional<fs::path>(player); };
  }

  // The old mark is removed first, so that wait_started() sees this start and not an earlier one.
  // The coroutine moves only while io_ runs, which is why callers go on to wait_started() or
  // finish().
  std::future<Result<Json>> start(bool test) {
    fs::remove(started_);
    return boost::asio::co_spawn(io_, play_message_sound(app(), test), boost::asio::use_future);
  }
  bool wait_started() {
    // The shell creates the file before echo writes to it, so existence alone could let a test
    // read an empty process id.
    return run_until([&] { return fs::exists(started_) && fs::file_size(started_) > 0; });
  }
  Result<Json> finish(std::future<Result<Json>>& playing) {
    // Polls with a zero wait, because blocking in get() on this thread would keep io_ from running
    // the coroutine. get() empties the future, so each start allows one finish.
    EXPECT_TRUE(run_until([&] { return playing.wait_for(0s) == std::future_status::ready; }));
    return playing.get();
  }

  // Writes the item straight to the store and leaves the player's status alone.
  // set_sound_enabled() would also change the status, which would spoil the rows of the state
  // table that set the two separately.
  void set_sound_item(bool on) {
    with(records_, [&](LocalRecords& r) {
      Json item = Json::object();
      item["enabled"] = on;
      EXPECT_TRUE(vault_put(r.store, kSoundItem, item).has_value());
    });
  }

  std::string state() { return compact(value_of(sound_state(app()))); }

  SharedRecords records_;
  fs::path chime_;
  // directory_ belongs to the base class, so it is ready before this initializer and before the
  // constructor calls use_player().
  fs::path started_ = directory_.path() / "started";
  int players_ = 0;
};

TEST_F(MessageSoundTest, ASuccessfulTestAnswersTheStateAndThePlayerGetsOnlyTheFile) {
  EXPECT_EQ(state(), R"({"enabled":true,"status":"idle"})");
  Result<Json> played = run(play_message_sound(app(), true));
  ASSERT_TRUE(played.has_value()) << played.error();
  EXPECT_EQ(compact(*played), R"({"enabled":true,"status":"played"})");
  // The leading 1 is the script's argument count: the path is passed alone, with no options before
  // or after it.
  EXPECT_EQ(fakes::read_file(directory_.path() / "args"), "1\n" + chime_.string() + "\n");
}

TEST_F(MessageSoundTest, APlayerThatFailsOrCannotStartOrAMissingFile) {
  use_player("exit 1");
  EXPECT_EQ(error_of(run(play_message_sound(app(), true))), kSoundPlayFailed);
  EXPECT_EQ(state(), R"({"enabled":true,"status":"failed"})");
  // The message sound answers false for the same failure.
  EXPECT_EQ(value_of(run(play_message_sound(app(), false))), false);

  // Having no player and having a path that cannot be started give the same error. A player that
  // did start and exited with 1 gives a different one.
  sound_.player = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(error_of(run(play_message_sound(app(), true))), kSoundCannotPlay);
  sound_.player = [this] { return std::optional<fs::path>(directory_.path() / "no-such-player"); };
  EXPECT_EQ(error_of(run(play_message_sound(app(), true))), kSoundCannotPlay);
  // A working player is put back so that only the file can be at fault. This also removes the
  // started mark, which lets the check below show that the file is examined before any player
  // starts.
  use_player("exit 0");
  sound_.file = [this] { return directory_.path() / "missing.wav"; };
  EXPECT_EQ(error_of(run(play_message_sound(app(), true))), kSoundFileMissing);
  sound_.file = [this] { return directory_.path(); };  // a directory is no sound file
  EXPECT_EQ(error_of(run(play_message_sound(app(), true))), kSoundFileMissing);
  EXPECT_FALSE(fs::exists(started_));
  EXPECT_EQ(state(), R"({"enabled":true,"status":"failed"})");
}

TEST_F(MessageSoundTest, APlayerThatRunsTooLongIsKilledWithItsGroupAndReaped) {
  const fs::path helper = directory_.path() / "helper-pid";
  // The script leaves a background child and waits for it. Killing the shell alone would leave
  // that sleep running, so the child's id is noted to check that the whole group was killed.
  use_player("sleep 10 & echo $! > '" + helper.string() + "'\nwait");
  const auto begun = std::chrono::steady_clock::now();
  auto playing = start(true);
  ASSERT_TRUE(wait_started());
  Result<Json> played = finish(playing);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(error_of(played), kSoundTimedOut);
  // The lower bound shows that the player was given its time, and the upper one stays under the
  // script's 10 seconds, so a script that simply ran to its end cannot pass.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
  const pid_t player = std::stoi(fakes::read_file(started_));
  const pid_t grandchild = std::stoi(fakes::read_file(helper));
  // Reaped: no longer this process's child, and gone.
  EXPECT_EQ(::waitpid(player, nullptr, WNOHANG), -1);
  // ECHILD means there is no such child left to wait for. A player that was killed but not waited
  // for would have made waitpid return its id instead.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(process_ended(player));
  // The helper is a child of the script, so this test cannot wait for it. Whoever inherits it may
  // reap it late, hence the polling and the acceptance of a zombie.
  EXPECT_TRUE(run_until([&] { return process_ended(grandchild); }, 5s));
  EXPECT_EQ(state(), R"({"enabled":true,"status":"failed"})");
}

TEST_F(MessageSoundTest, APlayerLetGoWithItsTaskIsKilledAndReaped) {
  // exec turns the shell into the sleep, so the noted id is that of the only process there is to
  // kill.
  use_player("exec sleep 10");
  boost::asio::cancellation_signal drop;
  std::atomic<bool> ended{false};
  // The bound slot carries the signal into the coroutine, and the handler runs once the coroutine
  // has finished. Both locals are used by reference and must outlive it.
  boost::asio::co_spawn(io_, play_message_sound(app(), true),
                        boost::asio::bind_cancellation_slot(
                            drop.slot(), [&](std::exception_ptr, Result<Json>) { ended = true; }));
  ASSERT_TRUE(wait_started());
  // Terminal is the kind of cancellation that a coroutine started with co_spawn accepts by
  // default.
  drop.emit(boost::asio::cancellation_type::terminal);
  // Four seconds is less than both the player's time limit and the 10-second sleep, so only the
  // cancellation can end it in time.
  ASSERT_TRUE(run_until([&] { return ended.load(); }, 4s));
  const pid_t player = std::stoi(fakes::read_file(started_));
  EXPECT_EQ(::waitpid(player, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(process_ended(player));
  // The player is free again.
  EXPECT_EQ(state(), R"({"enabled":true,"status":"failed"})");
  use_player("exit 0");
  EXPECT_TRUE(run(play_message_sound(app(), true)).has_value());
}

TEST_F(MessageSoundTest, TurningTheSoundOffDuringATestStopsIt) {
  use_player("exec sleep 10");
  const auto begun = std::chrono::steady_clock::now();
  auto playing = start(true);
  ASSERT_TRUE(wait_started());
  EXPECT_EQ(state(), R"({"enabled":true,"status":"playing"})");
  // The call answers muted at once, while the coroutine is still suspended. When that play then
  // ends it writes its own outcome, so the last state is off and failed.
  EXPECT_EQ(compact(value_of(set_sound_enabled(app(), false))), R"({"enabled":false,"status":"muted"})");
  EXPECT_EQ(error_of(finish(playing)), kSoundTurnedOff);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
  EXPECT_EQ(state(), R"({"enabled":false,"status":"failed"})");
  const pid_t player = std::stoi(fakes::read_file(started_));
  EXPECT_TRUE(process_ended(player));
}

TEST_F(MessageSoundTest, OneSoundAtATime) {
  use_player("exec sleep 10");
  auto message = start(false);
  ASSERT_TRUE(wait_started());
  EXPECT_EQ(error_of(run(play_message_sound(app(), true))), kSoundBusyPlaying);
  // Raises the stop without touching the setting. A stopped message sound answers false, while a
  // stopped test, further down, reports kSoundTurnedOff.
  notifications_.stop.notify();
  EXPECT_EQ(value_of(finish(message)), false);

  auto test = start(true);
  ASSERT_TRUE(wait_started());
  EXPECT_EQ(value_of(run(play_message_sound(app(), false))), false);
  notifications_.stop.notify();
  EXPECT_EQ(error_of(finish(test)), kSoundTurnedOff);
}

TEST_F(MessageSoundTest, MessageSoundsStartAtLeastTwoWholeSecondsApart) {
  EXPECT_EQ(value_of(run(play_message_sound(app(), false))), true);
  clock_.advance(1900ms);
  EXPECT_EQ(value_of(run(play_message_sound(app(), false))), false);
  // This makes 1999 ms since the first start, still too early; one more makes 2000 and is enough.
  // The refused tries do not count as starts, or the last one would have been refused as well.
  clock_.advance(99ms);
  EXPECT_EQ(value_of(run(play_message_sound(app(), false))), false);
  clock_.advance(1ms);
  EXPECT_EQ(value_of(run(play_message_sound(app(), false))), true);
  // A test does not wait for the spacing, but it counts as a start.
  EXPECT_TRUE(run(play_message_sound(app(), true)).has_value());
  clock_.advance(1s);
  EXPECT_EQ(value_of(run(play_message_sound(app(), false))), false);
}

TEST_F(MessageSoundTest, WithTheSoundOffMessagesStaySilentButTheTestPlays) {
  set_sound_item(false);
  EXPECT_EQ(state(), R"({"enabled":false,"status":"muted"})");
  EXPECT_EQ(value_of(run(play_message_sound(app(), false))), false);
  EXPECT_FALSE(fs::exists(started_));
  EXPECT_EQ(state(), R"({"enabled":false,"status":"muted"})");
  // The setting stays off in the answer, yet the status is played: a status that is already set
  // wins over muted.
  EXPECT_EQ(compact(value_of(run(play_message_sound(app(), true)))),
            R"({"enabled":false,"status":"played"})");
}

TEST_F(MessageSoundTest, AStopRaisedAfterASoundEndedDoesNotStopTheNext) {
  // Turning the sound off as a sound ends raises a stop that no sound waits for any more.
  notifications_.stop.notify();
  ASSERT_EQ(compact(value_of(set_sound_enabled(app(), true))), R"({"enabled":true,"status":"idle"})");
  // A stop that was kept for the next waiter would end this play with kSoundTurnedOff.
  Result<Json> played = run(play_message_sound(app(), true));
  ASSERT_TRUE(played.has_value()) << played.error();
  EXPECT_EQ(compact(*played), R"({"enabled":true,"status":"played"})");
}

TEST_F(MessageSoundTest, TheStateTable) {
  struct Case {
    const char* name;
    std::optional<bool> setting;  // none: never written
    const char* player_status;
    const char* expected;
  };
  // The row without a setting must come first, because later rows write the item and nothing
  // removes it. An empty status becomes idle or muted according to the setting; any other is
  // passed on as it is.
  const std::vector<Case> cases = {
      {"nothing yet, on by default", std::nullopt, "", R"({"enabled":true,"status":"idle"})"},
      {"nothing yet, off", false, "", R"({"enabled":false,"status":"muted"})"},
      {"nothing yet, on", true, "", R"({"enabled":true,"status":"idle"})"},
      {"played, then off", false, "played", R"({"enabled":false,"status":"played"})"},
      {"failed", true, "failed", R"({"enabled":true,"status":"failed"})"},
      {"playing", true, "playing", R"({"enabled":true,"status":"playing"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests whether a setting is given, not its value, so a row with false is written too.
    if (c.setting) set_sound_item(*c.setting);
    (*notifications_.player.lock(kSoundServiceBusy))->status = c.player_status;
    EXPECT_EQ(state(), c.expected);
  }
  // Changing the setting sets the status.
  EXPECT_EQ(compact(value_of(set_sound_enabled(app(), false))), R"({"enabled":false,"status":"muted"})");
  EXPECT_EQ(compact(value_of(set_sound_enabled(app(), true))), R"({"enabled":true,"status":"idle"})");
}

TEST_F(MessageSoundTest, Refusals) {
  (*notifications_.player.lock(kSoundServiceBusy)).poison();
  EXPECT_EQ(error_of(sound_state(app())), kSoundServiceBusy);
  EXPECT_EQ(error_of(run(play_message_sound(app(), true))), kSoundServiceBusy);
  EXPECT_EQ(error_of(set_sound_enabled(app(), false)), kSoundServiceBusy);

  // The player's lock is still poisoned here, so getting kSoftwareUnusable shows that the policy
  // is checked before that lock is taken. The state is a local installed by pointer and has to be
  // replaced before it goes out of scope.
  PolicyState unconfirmed{policy_.signer.key, policy_.clock};
  install_policy_state(&unconfirmed);
  EXPECT_EQ(error_of(run(play_message_sound(app(), false))), kSoftwareUnusable);
  install_policy_state(&policy_.state);

  (*records_->lock(kRecordsBusy)).poison();
  // With both locks poisoned the records' error comes back, so the setting is read before the
  // player is claimed.
  EXPECT_EQ(error_of(run(play_message_sound(app(), true))), kRecordsBusy);
  EXPECT_EQ(error_of(set_sound_enabled(app(), true)), kRecordsBusy);
}

TEST(SoundPlayer, TheFirstSystemPlayerThatExistsUnlessAnAbsoluteOneIsNamed) {
  fakes::TemporaryDirectory directory;
  const fs::path a = directory.path() / "a";
  const fs::path b = directory.path() / "b";
  const fs::path c = directory.path() / "c";
  fakes::write_file(b, "");
  fakes::write_file(c, "");
  fs::create_directory(a);  // not a program
  // The directory is skipped although it comes first, and an empty regular file is enough to be
  // chosen. Between b and c the order of the list decides.
  EXPECT_EQ(choose_sound_player(std::nullopt, {a, b, c}), b);
  EXPECT_EQ(choose_sound_player(std::nullopt, {a}), std::nullopt);
  EXPECT_EQ(choose_sound_player(fs::path("/opt/player"), {b}), fs::path("/opt/player"));
  // A bare name would be looked up nowhere: it is ignored.
  EXPECT_EQ(choose_sound_player(fs::path("pw-play"), {c}), c);
  EXPECT_EQ(sound_player_candidates(),
            (std::vector<fs::path>{"/usr/bin/pw-play", "/usr/bin/paplay", "/usr/bin/aplay"}));
}

TEST(SoundPlayer, DevelopmentBuildsTakeThePlayerFromTheEnvironment) {
  ::setenv("MORVEL_SOUND_PLAYER", "/opt/test/player", 1);
  // The result is kept in a local so that the variable, which the whole process shares, is unset
  // again before anything is checked.
  const auto chosen = message_sound_player();
  ::unsetenv("MORVEL_SOUND_PLAYER");
#if MORVEL_DEV_SERVICES
  EXPECT_EQ(chosen, fs::path("/opt/test/player"));
#else
  EXPECT_NE(chosen, fs::path("/opt/test/player"));
#endif
}

TEST(SoundFile, TheCommittedChimeIsFoundInADevelopmentBuild) {
  const fs::path file = message_sound_file();
  // The file name holds in either kind of build; whether the file is really there is checked only
  // with development services on.
  EXPECT_EQ(file.filename(), kSoundFileName);
#if MORVEL_DEV_SERVICES
  EXPECT_TRUE(fs::is_regular_file(file)) << file;
#endif
}

}  // namespace
}  // namespace morvel
