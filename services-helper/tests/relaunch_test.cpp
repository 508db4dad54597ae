// The relaunch mode: the wait for the old process, and the real program starting a dummy bundle's program
// only after that process ended.
#include "relaunch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "services_process.h"
#include "temporary_directory.h"

namespace morvel::services {
namespace {

using namespace std::chrono_literals;

pid_t start_sleeper(const char* seconds) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

TEST(Relaunch, WaitsForTheOldProcessToExit) {
  const pid_t quick = start_sleeper("0.2");
  ASSERT_GT(quick, 0);
  EXPECT_TRUE(wait_for_process_exit(quick, 10s));
  ::waitpid(quick, nullptr, 0);

  const pid_t slow = start_sleeper("30");
  ASSERT_GT(slow, 0);
  EXPECT_FALSE(wait_for_process_exit(slow, 100ms));
  EXPECT_EQ(relaunch_after_exit(slow, "/nonexistent.app", 50ms), kRelaunchFailed);
  ::kill(slow, SIGKILL);
  ::waitpid(slow, nullptr, 0);
  EXPECT_TRUE(wait_for_process_exit(slow, 1s));  // gone and reaped
}

// A bundle whose program notes, in `marker`, that it ran and whether the old process was still running. An
// ended process the test has not reaped yet is a zombie: it counts as ended, as its exit is what the helper
// waits for.
std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::filesystem::path& marker,
                                  pid_t old_process) {
  const std::filesystem::path bundle = dir / "Ro Kalmet.app";
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  const std::filesystem::path program = bundle / kBundleProgram;
  const std::string stat = "/proc/" + std::to_string(old_process) + "/stat";
  std::ofstream(program) << "#!/bin/sh\n"
                         << "state=after\n"
                         << "if [ -r " << stat << " ] && [ \"$(cut -d' ' -f3 " << stat
                         << " 2>/dev/null)\" != Z ]; then state=early; fi\n"
                         << "echo \"$state $# $(cut -d' ' -f6 /proc/$$/stat) $$ $(readlink /proc/$$/fd/0)"
                         << " $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" > '" << marker.string()
                         << ".tmp'\n"
                         << "mv '" << marker.string() << ".tmp' '" << marker.string() << "'\n";
  ::chmod(program.c_str(), 0755);
  return bundle;
}

std::string wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(Relaunch, ProgramStartsOnlyAfterTheOldProcessEnded) {
  morvel::fakes::TemporaryDirectory dir;
  const std::filesystem::path marker = dir.path() / "marker";
  const pid_t old_process = start_sleeper("1");
  ASSERT_GT(old_process, 0);
  const std::filesystem::path bundle = make_bundle(dir.path(), marker, old_process);
  fakes::ServicesProcess helper({"--relaunch", std::to_string(old_process), bundle.string()});
  // Reaped here, so that the pid no longer names a process once the sleeper ends.
  ::waitpid(old_process, nullptr, 0);
  EXPECT_EQ(helper.exit_status(30s), kRelaunchStarted);
  const std::string seen = wait_for_file(marker, 30s);
  ASSERT_FALSE(seen.empty());
  std::istringstream fields(seen);
  std::string state;
  int arguments = -1;
  long session = 0;
  long self = 0;
  std::string streams[3];
  fields >> state >> arguments >> session >> self >> streams[0] >> streams[1] >> streams[2];
  EXPECT_EQ(state, "after");
  EXPECT_EQ(arguments, 0);
  EXPECT_EQ(session, self) << "the program leads a session of its own";
  for (const std::string& stream : streams) EXPECT_EQ(stream, "/dev/null");
}

TEST(Relaunch, MissingProgramOrBadArgumentsFail) {
  morvel::fakes::TemporaryDirectory dir;
  const pid_t gone = start_sleeper("0");
  ::waitpid(gone, nullptr, 0);
  fakes::ServicesProcess missing(
      {"--relaunch", std::to_string(gone), (dir.path() / "Ro Kalmet.app").string()});
  EXPECT_EQ(missing.exit_status(30s), kRelaunchFailed);
  fakes::ServicesProcess bad_pid({"--relaunch", "12x", dir.path().string()});
  EXPECT_EQ(bad_pid.exit_status(30s), 2);
  fakes::ServicesProcess no_mode({});
  EXPECT_EQ(no_mode.exit_status(30s), 2);
}

}  // namespace
}  // namespace morvel::services
