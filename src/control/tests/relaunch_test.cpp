// The relaunch helper's wait: it ends when the old process exits and gives up after its limit.
#include "control/relaunch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temporary_directory.h"

namespace morvel {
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
  auto refused = relaunch_after_exit(slow, "/nonexistent.app", 50ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRelaunchWaitTimedOut);
  ::kill(slow, SIGKILL);
  ::waitpid(slow, nullptr, 0);
  EXPECT_TRUE(wait_for_process_exit(slow, 1s));  // gone and reaped
}

TEST(Relaunch, MissingProgramIsReported) {
  fakes::TemporaryDirectory dir;
  const pid_t quick = start_sleeper("0");
  ::waitpid(quick, nullptr, 0);
  auto failed = relaunch_after_exit(quick, dir.path() / "Ro Kalmet.app", 1s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kRelaunchStartFailed);
}

}  // namespace
}  // namespace morvel
