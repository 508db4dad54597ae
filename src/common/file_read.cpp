#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace morvel {
namespace {

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

template <class Buffer>
std::expected<Buffer, FileReadFault> read_bounded(const std::filesystem::path& path, std::size_t max,
                                                  struct stat* attributes = nullptr) {
  // Without blocking: opening a named pipe would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadFault::open_failed);
  FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(FileReadFault::attributes_failed);
  if (!S_ISREG(info.st_mode)) return std::unexpected(FileReadFault::not_regular);
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max) {
    return std::unexpected(FileReadFault::declared_too_large);
  }
  // Read straight into the result, sized from the file's attributes plus one byte, so that a file that
  // grew since is noticed; a file whose size is not known in advance (st_size 0) grows the buffer as it
  // comes. No plaintext passes through a second buffer.
  Buffer bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(std::min(max + 1, bytes.size() * 2));
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(FileReadFault::read_failed);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled > max) return std::unexpected(FileReadFault::too_large);
  }
  bytes.resize(filled);
  if (attributes != nullptr) *attributes = info;
  return bytes;
}

}  // namespace

std::expected<SecretBytes, FileReadFault> read_bounded_file(const std::filesystem::path& path,
                                                            std::size_t max) {
  return read_bounded<SecretBytes>(path, max);
}

std::expected<Bytes, FileReadFault> read_bounded_bytes(const std::filesystem::path& path, std::size_t max) {
  return read_bounded<Bytes>(path, max);
}

std::expected<std::string, FileReadFault> read_bounded_text(const std::filesystem::path& path,
                                                            std::size_t max, struct stat* attributes) {
  return read_bounded<std::string>(path, max, attributes);
}

}  // namespace morvel
