#include "common/child_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace morvel {
namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The descriptors the child sees, as its own /proc lists them (the shell's own directory handle aside).
std::set<int> child_descriptors(const std::string& output) {
  std::set<int> descriptors;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    descriptors.insert(std::stoi(output.substr(start, end - start)));
  }
  return descriptors;
}

TEST(ChildProcess, AListenerOpenAtSpawnIsNotAmongTheChildsDescriptors) {
  // Opened the way Asio opens sockets: without close-on-exec.
  // Moved high, where nothing the shell opens while listing can take its number.
  const int opened = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(opened, 0);
  const int listener = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(listener, 200);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto child = spawn_child("/bin/sh", {"-c", "for f in /proc/$$/fd/*; do echo ${f##*/}; done"},
                           {.input = ChildStream::pipe, .output = ChildStream::pipe});
  ASSERT_TRUE(child.has_value()) << child.error();
  ::close(child->input);
  const std::string listing = read_all(child->output);
  ::close(child->output);
  EXPECT_EQ(wait_for(child->pid), 0);
  ::close(listener);

  const std::set<int> seen = child_descriptors(listing);
  EXPECT_EQ(seen.count(listener), 0u) << listing;
  // 0-2 are its streams; the shell itself may hold one more while it reads the listing.
  for (int fd : seen) EXPECT_LE(fd, 3) << listing;
}

TEST(ChildProcess, StreamsArePipesOrNothing) {
  auto echo = spawn_child("/bin/cat", {}, {.input = ChildStream::pipe, .output = ChildStream::pipe});
  ASSERT_TRUE(echo.has_value());
  ASSERT_EQ(::write(echo->input, "line\n", 5), 5);
  ::close(echo->input);
  EXPECT_EQ(read_all(echo->output), "line\n");
  ::close(echo->output);
  EXPECT_EQ(wait_for(echo->pid), 0);

  // Without pipes the child reads an empty input and its output goes nowhere.
  auto quiet = spawn_child("/bin/sh", {"-c", "read x && exit 3; exit 0"}, {});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->input, -1);
  EXPECT_EQ(quiet->output, -1);
  const int status = wait_for(quiet->pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ChildProcess, ANewSessionLeavesThisOne) {
  auto child = spawn_child("/bin/sh", {"-c", "cut -d' ' -f6 /proc/$$/stat"},
                           {.output = ChildStream::pipe, .new_session = true});
  ASSERT_TRUE(child.has_value());
  const std::string sid = read_all(child->output);
  ::close(child->output);
  wait_for(child->pid);
  EXPECT_EQ(std::stol(sid), static_cast<long>(child->pid));
}

TEST(ChildProcess, AMissingProgramAnswersItsError) {
  auto child = spawn_child("/nonexistent/program", {}, {.input = ChildStream::pipe});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), ENOENT);
}

}  // namespace
}  // namespace morvel
