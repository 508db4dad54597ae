/*
 * Tests how launches that share a data directory settle on one first process. A claim takes the
 * directory's lock and becomes first, or hands its arguments over a Unix socket to the holder, or
 * fails with a message. Both sides mostly live in this one process, so a test of a hand-over
 * claims, calls listen on the first, then claims again. The handler stores what arrives under a
 * mutex, and the test reads it under the same one. The socket's folder comes from XDG_RUNTIME_DIR,
 * which the fixture points into its temporary directory.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "temporary_directory.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// the same environment.
extern char** environ;

namespace morvel {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    // The variable merely names the folder, so it is made here, before a claim wants to place its
    // socket in it.
    fs::create_directories(runtime());
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
  }
  ~SingleInstanceTest() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  fs::path runtime() const { return directory_.path() / "runtime"; }
  fs::path data(std::string_view name) const { return directory_.path() / name; }

  // The launches a first process received.
  struct Received {
    // A second claim holds up the test's thread until it is answered, so the handler has to run on
    // another thread while the test owns `launches`.
    std::mutex mutex;
    std::vector<SecondLaunch> launches;
    SecondLaunchHandler handler() {
      return [this](const SecondLaunch& launch) {
        std::lock_guard lock(mutex);
        launches.push_back(launch);
      };
    }
  };

  fakes::TemporaryDirectory directory_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirstOnce) {
  auto first = SingleInstance::claim(data("a"), {{"/bin/morvel-desktop"}, "/"});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::first);
  EXPECT_TRUE(fs::exists(data("a") / kInstanceLockFile));
  Received received;
  (*first)->listen(received.handler());

  const SecondLaunch launch{{"/opt/morvel-desktop", "morvel://join/#CODE", "second"}, "/home/someone"};
  auto second = SingleInstance::claim(data("a"), launch);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::handed_over);
  // The list is read at once, with no wait: the test relies on the handler having run before the
  // second claim returns.
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0].argv, launch.argv);
  EXPECT_EQ(received.launches[0].cwd, launch.cwd);
}

TEST_F(SingleInstanceTest, AnotherDataDirectoryRunsBeside) {
  // Nobody listens here, and nobody needs to: lock and socket both depend on the data directory,
  // so the claims never meet and each becomes first.
  auto first = SingleInstance::claim(data("a"), {{"p"}, "/"});
  auto other = SingleInstance::claim(data("b"), {{"p"}, "/"});
  ASSERT_TRUE(first.has_value() && other.has_value());
  EXPECT_EQ((*other)->role(), SingleInstance::Role::first);
  EXPECT_NE(instance_socket_path(data("a")).value(), instance_socket_path(data("b")).value());
}

TEST_F(SingleInstanceTest, TheSocketIsNamedFromTheDataDirectory) {
  const fs::path path = instance_socket_path("/home/u/.local/share/x").value();
  EXPECT_EQ(path.parent_path(), runtime());
  const std::string name = path.filename().string();
  // 28 characters in all: 7 for "morvel-", 16 taken from the data directory and 5 for ".sock". A
  // short name matters because a Unix socket address has room for only about a hundred bytes of
  // path.
  EXPECT_TRUE(name.starts_with("morvel-") && name.ends_with(".sock") && name.size() == 7 + 16 + 5) << name;
}

TEST_F(SingleInstanceTest, TheNextLockHolderReplacesALeftSocket) {
  const fs::path socket = instance_socket_path(data("a")).value();
  // bind fails when its path already exists, whatever kind of file is there, so a claim that holds
  // the lock has to clear the path before it can listen.
  std::ofstream(socket) << "left by a killed process";
  {
    // A holder that went away: its lock ends with it, its socket file stays.
    auto gone = SingleInstance::claim(data("a"), {{"p"}, "/"});
    ASSERT_TRUE(gone.has_value());
  }
  // If the holder's socket is still there, opening it for writing fails without a throw and the
  // socket stays; if it is gone, a plain file appears. Either way the path is taken when the next
  // claim runs.
  std::ofstream(socket) << "left again";
  auto first = SingleInstance::claim(data("a"), {{"p"}, "/"});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::first);
  Received received;
  (*first)->listen(received.handler());
  // Being first is not enough proof, since the lock alone gives that role. A completed hand-over
  // shows that the new socket really replaced the old file.
  auto second = SingleInstance::claim(data("a"), {{"p", "x"}, "/"});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::handed_over);
}

// The second argument of listen is the user id whose connections are accepted. With this process's
// own id plus one, its own second claim counts as another user's, so the case needs no root.
TEST_F(SingleInstanceTest, ConnectionsOfAnotherUserAreNotRead) {
  auto first = SingleInstance::claim(data("a"), {{"p"}, "/"});
  ASSERT_TRUE(first.has_value());
  Received received;
  (*first)->listen(received.handler(), ::geteuid() + 1);
  auto second = SingleInstance::claim(data("a"), {{"p", "morvel://join/#X"}, "/"});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().starts_with(kInstanceNoAnswer)) << second.error();
  std::lock_guard lock(received.mutex);
  EXPECT_TRUE(received.launches.empty());
}

// What `argv` printed on standard output and standard error (bounded by the program's own timeout).
std::string output_of(std::vector<std::string> argv) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which is taken by value for that reason and must
  // not change until the spawn. The null pointer after them ends the list.
  for (std::string& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the program needs its full path. It returns an error
  // number instead of setting errno; anything but 0 skips the reading and the wait and leaves the
  // text empty.
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char chunk[256];
  // The read reports the end once every write end is closed, which is why the parent closes its
  // own copy first; otherwise this loop would never finish. The wait comes after it, because a
  // child with a full pipe could not exit.
  for (ssize_t got; spawned == 0 && (got = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  ::close(out[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

// A real process of another user (started with setpriv) reaches the socket, sends a launch and is closed
// (or reset) without an answer; the first reads nothing of it.
TEST_F(SingleInstanceTest, AProcessOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // The socket in a folder the other user can reach, so that the refusal is the first process's own.
  std::string shared;
  for (const char* base : {"/dev/shm", "/var/tmp"}) {
    // Takes the first base folder that others may pass through and that has the sticky bit, as
    // shared temporary folders do.
    struct stat info {};
    if (::stat(base, &info) == 0 && (info.st_mode & S_IXOTH) != 0 && (info.st_mode & S_ISVTX) != 0) {
      shared = std::string(base) + "/morvel-test-XXXXXX";
      break;
    }
  }
  // mkdtemp fills in the X's inside the string itself and makes the folder with mode 0700. The
  // 0711 set below lets the other user reach a path in it without being able to list it.
  if (shared.empty() || ::mkdtemp(shared.data()) == nullptr)
    GTEST_SKIP() << "no folder other users can reach";
  ::chmod(shared.c_str(), 0711);
  ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  auto first = SingleInstance::claim(data("a"), {{"p"}, "/"});
  ASSERT_TRUE(first.has_value());
  Received received;
  (*first)->listen(received.handler());
  const fs::path socket = instance_socket_path(data("a")).value();
  // On Linux connecting needs write permission on the socket file. Without this the kernel would
  // turn the child away and the user check would not be reached.
  fs::permissions(socket, fs::perms::all);

  // connect stands outside the try, so a child that cannot reach the socket prints a traceback
  // instead of "closed" and the comparison fails. A timeout is not caught either, so silence does
  // not pass for a refusal.
  const std::string printed =
      output_of({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", MORVEL_PYTHON, "-c",
                 "import socket, sys\n"
                 "s = socket.socket(socket.AF_UNIX)\n"
                 "s.settimeout(20)\n"
                 "s.connect(sys.argv[1])\n"
                 "try:\n"
                 "  s.sendall(b'{\"argv\":[\"p\",\"morvel://join/#X\"],\"cwd\":\"/\"}\\n')\n"
                 "  print('answered' if s.recv(4096) else 'closed')\n"
                 "except (ConnectionResetError, BrokenPipeError):\n"
                 "  print('closed')\n",
                 socket.string()});
  EXPECT_EQ(printed, "closed\n");
  {
    std::lock_guard lock(received.mutex);
    EXPECT_TRUE(received.launches.empty());
  }
  // The first process's side ends before its socket's folder is removed.
  first->reset();
  std::error_code ignored;
  fs::remove_all(shared, ignored);
}

TEST_F(SingleInstanceTest, ALineOver64KiBIsDropped) {
  auto first = SingleInstance::claim(data("a"), {{"p"}, "/"});
  ASSERT_TRUE(first.has_value());
  Received received;
  (*first)->listen(received.handler());
  // Through the program's own client: it refuses to send such a line.
  auto big = SingleInstance::claim(data("a"), {{"p", std::string(kInstanceLineLimit, 'x')}, "/"});
  // The argument alone has as many characters as the limit, so the JSON around it pushes the line
  // over.
  ASSERT_FALSE(big.has_value());
  // Sent raw: the first process closes the connection without an answer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first because copy adds no terminator; leaving out the last byte keeps a zero at the
  // end of even the longest path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  instance_socket_path(data("a")).value().string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Longer than the limit even without its JSON. The peer may close while this is still being
  // sent, and MSG_NOSIGNAL turns the signal that would kill the test into an error.
  const std::string line =
      "{\"argv\":[\"" + std::string(kInstanceLineLimit + 16, 'x') + "\"],\"cwd\":\"/\"}\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  char answer[16];
  // 0 means closed and -1 a reset, which can happen when the peer closes with bytes unread; both
  // count as no answer.
  EXPECT_LE(::recv(fd, answer, sizeof answer, 0), 0);
  ::close(fd);
  std::lock_guard lock(received.mutex);
  EXPECT_TRUE(received.launches.empty());
}

// The claim without a listen stands for a hung first process. The second must neither wait for
// ever nor start beside it.
TEST_F(SingleInstanceTest, AFirstProcessThatDoesNotAnswerEndsTheSecondWithAMessage) {
  auto first = SingleInstance::claim(data("a"), {{"p"}, "/"});
  ASSERT_TRUE(first.has_value());
  // It holds the lock and its socket but never answers.
  auto second = SingleInstance::claim(data("a"), {{"p"}, "/"});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().starts_with(kInstanceNoAnswer)) << second.error();
}

}  // namespace
}  // namespace morvel
