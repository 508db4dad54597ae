// morvel-devtool as scripts run it: its profile in basic protection (kept on a second run), its room codes
// (what the program's decoder reads back), its joins (the room id of the code, the same on a second join) and
// its failures (the program's own texts on standard error with 1, usage with 2).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "records/model.h"
#include "records/protection.h"
#include "temporary_directory.h"

// Runs the built program as a child process for each check and compares its exit status and output
// with texts and with what the program's own record and room-code functions read back. Each test
// gets its own fixture, whose temporary directory holds both the captured output and the profile,
// so runs inside one test build on the same profile. A run whose result later steps need is
// checked with ASSERT, which ends the test there. The child inherits this process's environment
// through environ.
extern char** environ;

namespace morvel {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Stays -1 when the child did not start or did not exit normally, such as on a signal, so it
  // never matches an expected 0, 1 or 2.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, not as a fault.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DevtoolTest : public ::testing::Test {
 protected:
  // The arguments are taken by value because posix_spawn wants char* pointers: argv points into
  // these copies, which must stay unchanged until the call returns. Output goes to files, so a
  // child that writes a lot cannot block on a full pipe while the parent waits.
  Outcome run(std::vector<std::string> arguments) {
    const fs::path out = directory_.path() / "out.txt";
    const fs::path err = directory_.path() / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters because runs in one test reuse both files: without it a shorter output would
    // keep the tail of the one before.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string program = MORVEL_DEVTOOL;
    std::vector<char*> argv = {program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    Outcome result;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_text(out);
    result.err = read_text(err);
    return result;
  }
  fs::path profile() const { return directory_.path() / "profile"; }

  fakes::TemporaryDirectory directory_;
};

TEST_F(DevtoolTest, AProfileStartsInBasicProtectionAndIsKept) {
  const Outcome first = run({"profile-init", "--data", profile().string()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, profile().string() + "\n");
  EXPECT_TRUE(fs::exists(profile() / kRecordDatabaseFileName));
  Json settings = read_protection_settings(profile()).value();
  EXPECT_EQ(settings["mode"], kModeBasic);
  const std::string key = settings["key"].get<std::string>();
  wipe_json(settings);

  // The database file exists by now, so profile_init returns before it opens any records; the
  // equal key below shows that the settings were kept.
  const Outcome again = run({"profile-init", "--data", profile().string()});
  EXPECT_EQ(again.status, 0) << again.err;
  settings = read_protection_settings(profile()).value();
  EXPECT_EQ(settings["key"], key) << "a second run keeps the profile";
  wipe_json(settings);
}

TEST_F(DevtoolTest, RoomCodesAreFreshLastingRoomsOfTheirMode) {
  struct Case {
    std::string mode;
    int version;
  };
  for (const Case& c : {Case{"internet", 3}, Case{"auto", 4}}) {
    // Mode, version, retention and relay are the same in both runs, so only the secret can make
    // the two codes differ.
    const Outcome one = run({"room-code", "--mode", c.mode});
    const Outcome two = run({"room-code", "--mode", c.mode});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_NE(one.out, two.out) << "each code has a fresh secret";
    const std::string code = one.out.substr(0, one.out.find('\n'));
    EXPECT_TRUE(code.starts_with("HM" + std::to_string(c.version) + "-")) << code;
    RoomInvite invite = decode_room_code(code, std::nullopt).value();
    EXPECT_EQ(invite.version, c.version);
    EXPECT_EQ(invite.mode, c.mode);
    EXPECT_EQ(invite.retention, "room");
    EXPECT_EQ(invite.expires_at, 0u);
    EXPECT_TRUE(invite.relay_url.starts_with("wss://")) << invite.relay_url;
    wipe_room_invite(invite);
  }
}

TEST_F(DevtoolTest, AJoinAnswersTheRoomIdOnceAndAgain) {
  const Outcome code = run({"room-code", "--mode", "internet"});
  ASSERT_EQ(code.status, 0) << code.err;
  const std::string text = code.out.substr(0, code.out.find('\n'));
  RoomInvite invite = decode_room_code(text, std::nullopt).value();
  // Copied out before the invite is wiped; the expected id comes from the decoder, not from a
  // join.
  const std::string id = invite.discovery_tag;
  wipe_room_invite(invite);
  // The profile is made by the join when it is missing.
  for (int i = 0; i < 2; ++i) {
    const Outcome joined = run({"room-join", "--data", profile().string(), "--code", text, "--alias", "Ana"});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(joined.out, id + "\n");
  }
}

TEST_F(DevtoolTest, FailuresSayWhy) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  const std::string usage = "usage: morvel-devtool profile-init [--data DIR]\n";
  const std::string data = profile().string();
  const Outcome code = run({"room-code", "--mode", "auto"});
  ASSERT_EQ(code.status, 0) << code.err;
  const std::string valid = code.out.substr(0, code.out.find('\n'));
  // Status 1 comes from a command that started its work, 2 from the option checks: a lone "--data"
  // has no value, "--mode" is not allowed for profile-init, a repeated "--mode" is refused, and a
  // bare "room-code" parses but lacks its mode.
  const std::vector<Case> cases = {
      {{"room-join", "--data", data, "--code", "HM4-$$$$", "--alias", "Ana"},
       1,
       "morvel-devtool: " + std::string(kEncodingInvalid) + "\n"},
      {{"room-join", "--data", data, "--code", valid, "--alias", std::string(81, 'a')},
       1,
       "morvel-devtool: " + std::string(kAliasInvalid) + "\n"},
      {{"room-code", "--mode", "lan"}, 1, "morvel-devtool: mode must be auto or internet\n"},
      {{"room-code"}, 2, usage},
      {{"room-join", "--data", data, "--alias", "Ana"}, 2, usage},
      {{"profile-init", "--data"}, 2, usage},
      {{"profile-init", "--mode", "auto"}, 2, usage},
      {{"room-code", "--mode", "auto", "--mode", "auto"}, 2, usage},
      {{"nothing"}, 2, usage},
      {{}, 2, usage},
  };
  for (const Case& c : cases) {
    const Outcome done = run(c.arguments);
    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_EQ(done.out, "");
    // A prefix is enough, since `usage` holds just the first of the three usage lines.
    EXPECT_TRUE(done.err.starts_with(c.err)) << done.err;
  }
}

}  // namespace
}  // namespace morvel
