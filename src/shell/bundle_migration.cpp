#include "shell/bundle_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

namespace morvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;

std::unexpected<std::string> path_error(const fs::path& path, int error) {
  return std::unexpected(path.string() + ": " + std::strerror(error));
}

Result<struct stat> entry_status(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return path_error(path, errno);
  return info;
}

// Reads up to `size` bytes (fewer only at the end of the file).
Result<std::size_t> read_chunk(int fd, const fs::path& path, std::uint8_t* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t read = ::read(fd, buffer + got, size - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return path_error(path, errno);
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<bool> same_file(const fs::path& a, const fs::path& b) {
  Descriptor fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fa.get() < 0) return path_error(a, errno);
  Descriptor fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fb.get() < 0) return path_error(b, errno);
  std::array<std::uint8_t, kChunk> left{}, right{};
  for (;;) {
    Result<std::size_t> got_a = read_chunk(fa.get(), a, left.data(), left.size());
    if (!got_a) return std::unexpected(got_a.error());
    Result<std::size_t> got_b = read_chunk(fb.get(), b, right.data(), right.size());
    if (!got_b) return std::unexpected(got_b.error());
    if (*got_a != *got_b || std::memcmp(left.data(), right.data(), *got_a) != 0) return false;
    if (*got_a < kChunk) return true;
  }
}

Result<std::string> link_target(const fs::path& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(path, error);
  if (error) return std::unexpected(path.string() + ": " + error.message());
  return target.string();
}

Result<std::set<std::string>> entry_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  return names;
}

}  // namespace

Result<bool> same_file_tree(const fs::path& a, const fs::path& b) {
  Result<struct stat> sa = entry_status(a);
  if (!sa) return std::unexpected(sa.error());
  Result<struct stat> sb = entry_status(b);
  if (!sb) return std::unexpected(sb.error());
  const mode_t ta = sa->st_mode & S_IFMT, tb = sb->st_mode & S_IFMT;
  if (ta != tb) return false;
  if (S_ISLNK(sa->st_mode)) {
    Result<std::string> la = link_target(a);
    if (!la) return std::unexpected(la.error());
    Result<std::string> lb = link_target(b);
    if (!lb) return std::unexpected(lb.error());
    return *la == *lb;
  }
  if (S_ISREG(sa->st_mode)) {
    if (sa->st_size != sb->st_size) return false;
    return same_file(a, b);
  }
  if (S_ISDIR(sa->st_mode)) {
    Result<std::set<std::string>> na = entry_names(a);
    if (!na) return std::unexpected(na.error());
    Result<std::set<std::string>> nb = entry_names(b);
    if (!nb) return std::unexpected(nb.error());
    if (*na != *nb) return false;
    for (const std::string& name : *na) {
      Result<bool> same = same_file_tree(a / name, b / name);
      if (!same || !*same) return same;
    }
    return true;
  }
  // FIFOs, sockets and devices are never part of an installed bundle.
  return false;
}

}  // namespace morvel
