#include "shell/system_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temporary_directory.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Stand-in programs that record their arguments (NUL-separated, one file per program) and end with a fixed
// status.
class OpenerTest : public ::testing::Test {
 protected:
  fs::path program(const std::string& name, int status) {
    const fs::path path = directory_.path() / name;
    // The stream is a temporary and closes at the end of this statement; a script still open for
    // writing could not be executed. The script appends, so several runs of one program add up in
    // one file, and its quoted "$@" keeps arguments with spaces whole.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$0.args\"; done\nexit "
                        << status << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // The arguments `program` got, or nothing when it never ran.
  std::vector<std::string> arguments(const fs::path& program) {
    // A missing file makes the first getline fail, which gives the empty list. NUL as the
    // separator keeps newlines inside an argument.
    std::ifstream file(program.string() + ".args", std::ios::binary);
    std::vector<std::string> out;
    std::string item;
    while (std::getline(file, item, '\0')) out.push_back(item);
    return out;
  }
  fs::path missing() const { return directory_.path() / "missing"; }

  fakes::TemporaryDirectory directory_;
};

TEST(FileAddress, EncodesEverythingButUnreservedCharactersAndSlashes) {
  EXPECT_EQ(file_address("/home/u/Ro Kalmet-1.0_a~b.zip"), "file:///home/u/Ro%20Kalmet-1.0_a~b.zip");
  EXPECT_EQ(file_address("/a,b'c\"d\n:e=f%g"), "file:///a%2Cb%27c%22d%0A%3Ae%3Df%25g");
  // Encoding works on the UTF-8 bytes: two characters of three bytes each give six escapes.
  EXPECT_EQ(file_address("/更新"), "file:///%E6%9B%B4%E6%96%B0");
}

TEST_F(OpenerTest, OpenAddressHandsTheAddressToXdgOpenAlone) {
  // The spaces, & and ; would split the address if a shell saw it; the single recorded argument
  // shows that none did.
  const std::string address = "https://example.invalid/a?b=c&d=e; echo x";
  OpenerPrograms programs{.xdg_open = program("xdg-ok", 0), .dbus_send = missing(), .stand_in = {}};
  EXPECT_EQ(open_address(address, programs).value(), true);
  EXPECT_EQ(arguments(programs.xdg_open), std::vector<std::string>{address});

  programs.xdg_open = program("xdg-fails", 3);
  EXPECT_EQ(open_address(address, programs).value(), false);
  programs.xdg_open = missing();
  EXPECT_EQ(open_address(address, programs).error(), kOpenerNotStarted);
}

TEST_F(OpenerTest, RevealFileAsksTheFileManagerOverTheSessionBus) {
  // The comma in the name matters: dbus-send splits an array at commas, so a bare one would turn
  // this file into two entries. As %2C it stays one.
  const fs::path file = "/tmp/updates dir/Ro Kalmet,1.zip";
  OpenerPrograms programs{.xdg_open = program("xdg", 0), .dbus_send = program("dbus-ok", 0), .stand_in = {}};
  EXPECT_EQ(reveal_file(file, programs).value(), true);
  EXPECT_EQ(
      arguments(programs.dbus_send),
      (std::vector<std::string>{"--session", "--print-reply", "--reply-timeout=10000", "--type=method_call",
                                "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                "org.freedesktop.FileManager1.ShowItems",
                                "array:string:file:///tmp/updates%20dir/Ro%20Kalmet%2C1.zip", "string:"}));
  EXPECT_TRUE(arguments(programs.xdg_open).empty());
}

TEST_F(OpenerTest, RevealFileFallsBackToOpeningTheFolder) {
  const fs::path file = "/tmp/updates dir/a.zip";
  struct Case {
    std::string name;
    bool dbus_starts;
    int xdg_status;
    std::string answer;
  };
  // dbus-send fails by its status in the first and third rows and cannot start in the second. Each
  // time the folder is opened, and the answer then comes from xdg-open alone: status 4 gives
  // false.
  const std::vector<Case> cases = {
      {"no file manager answers", true, 0, "true"},
      {"dbus-send missing", false, 0, "true"},
      {"the folder does not open", true, 4, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name goes into the script names because the scripts append; a shared name would mix
    // the arguments of several cases.
    OpenerPrograms programs{.xdg_open = program("xdg-" + c.name, c.xdg_status),
                            .dbus_send = c.dbus_starts ? program("dbus-" + c.name, 1) : missing(),
                            .stand_in = {}};
    Result<bool> shown = reveal_file(file, programs);
    // Folds true, false and the error text into one string, so an unexpected error shows its words
    // in the failure.
    EXPECT_EQ(shown ? (*shown ? "true" : "false") : shown.error(), c.answer);
    EXPECT_EQ(arguments(programs.xdg_open), std::vector<std::string>{"file:///tmp/updates%20dir"});
  }
  OpenerPrograms neither{.xdg_open = missing(), .dbus_send = missing(), .stand_in = {}};
  EXPECT_EQ(reveal_file(file, neither).error(), kOpenerNotStarted);
}

TEST_F(OpenerTest, AStandInGetsTheOperationAndItsArgument) {
  OpenerPrograms programs{.xdg_open = missing(), .dbus_send = missing(), .stand_in = program("stand-in", 0)};
  EXPECT_EQ(open_address("https://example.invalid/", programs).value(), true);
  EXPECT_EQ(reveal_file("/tmp/a b.zip", programs).value(), true);
  EXPECT_EQ(arguments(*programs.stand_in),
            (std::vector<std::string>{"open", "https://example.invalid/", "reveal", "/tmp/a b.zip"}));
}

TEST_F(OpenerTest, TheStandInComesFromTheEnvironmentInADevelopmentBuild) {
  const char* before = std::getenv("MORVEL_OPENER");
  ::setenv("MORVEL_OPENER", "relative/opener", 1);
  // A relative path is ignored in either kind of build; an absolute one counts in a development
  // build and is ignored in others.
  EXPECT_FALSE(system_opener_programs().stand_in.has_value());
  ::setenv("MORVEL_OPENER", "/opt/opener", 1);
#if MORVEL_SHELL_DEV
  EXPECT_EQ(system_opener_programs().stand_in, fs::path("/opt/opener"));
#else
  EXPECT_FALSE(system_opener_programs().stand_in.has_value());
#endif
  EXPECT_EQ(system_opener_programs().xdg_open, fs::path("/usr/bin/xdg-open"));
  EXPECT_EQ(system_opener_programs().dbus_send, fs::path("/usr/bin/dbus-send"));
  if (before != nullptr) {
    ::setenv("MORVEL_OPENER", before, 1);
  } else {
    ::unsetenv("MORVEL_OPENER");
  }
}

}  // namespace
}  // namespace morvel
