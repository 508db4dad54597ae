#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace morvel {
namespace {

constexpr std::size_t kReadChunk = 65'536;

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// The chunk buffer held plaintext: it is zeroed on every way out.
struct ChunkWipe {
  std::array<std::uint8_t, kReadChunk>& chunk;
  ~ChunkWipe() { cleanse(chunk.data(), chunk.size()); }
};

template <class Buffer>
std::expected<Buffer, FileReadFault> read_bounded(const std::filesystem::path& path, std::size_t max) {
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
  Buffer bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
  std::array<std::uint8_t, kReadChunk> chunk{};
  ChunkWipe wipe{chunk};
  for (;;) {
    const std::size_t wanted = std::min(chunk.size(), max + 1 - bytes.size());
    const ssize_t got = ::read(fd, chunk.data(), wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(FileReadFault::read_failed);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    if (bytes.size() > max) return std::unexpected(FileReadFault::too_large);
  }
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

}  // namespace morvel
