// Reading lines from a socket or pipe with a bounded wait, for the tests that talk to the control channel
// and to node.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace morvel::testing_shell {

class LineReader {
 public:
  // The next line read from `fd` (without its newline), or nullopt at the end of the stream or after 30 s.
  std::optional<std::string> read_line(int fd) {
    for (;;) {
      if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 30'000) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  std::string buffer_;
};

}  // namespace morvel::testing_shell
