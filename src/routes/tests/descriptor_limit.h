// Test helper: while it lives, this process can open only `left` more file descriptors, so a test can make a
// socket or pipe fail to open at exactly the step it means to. Test code only; nothing else of the process
// may open descriptors meanwhile, so keep its life to the one call under test.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>

#include <stdexcept>

namespace morvel::testing_routes {

class DescriptorLimit {
 public:
  explicit DescriptorLimit(int left) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
    // A new descriptor takes the lowest free number and fails once that number reaches the soft limit: the
    // limit is the number of the (left + 1)-th free descriptor.
    int free_seen = 0;
    rlim_t limit = 0;
    for (int fd = 0; fd < 1 << 16; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) continue;
      if (free_seen++ == left) {
        limit = static_cast<rlim_t>(fd);
        break;
      }
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace morvel::testing_routes
