/*
 * Exercises `read_bounded_file` and `read_bounded_bytes` against real files, checking both the
 * bytes returned and the fault reported. Fixtures live in a temporary directory made per test,
 * except for one file taken from `/proc`. The limit counts as inclusive throughout: a file exactly
 * as long as its limit must be read.
 */
#include "common/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::size_t size) {
  // The temporary stream closes at the end of this statement, so all `size` bytes are flushed
  // before a test reads the file.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(ReadBoundedFile, FaultsOfEachKind) {
  fakes::TemporaryDirectory dir;
  const fs::path exact = dir.path() / "exact";
  const fs::path over = dir.path() / "over";
  const fs::path link = dir.path() / "link";
  const fs::path pipe = dir.path() / "pipe";
  write_file(exact, 10);
  write_file(over, 11);
  fs::create_symlink(exact, link);
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  auto exact_read = read_bounded_file(exact, 10);
  ASSERT_TRUE(exact_read);
  EXPECT_EQ(exact_read->size(), 10u);

  struct Case {
    const char* name;
    fs::path path;
    FileReadFault fault;
  };
  const Case cases[] = {
      {"missing", dir.path() / "missing", FileReadFault::open_failed},
      {"symbolic link", link, FileReadFault::open_failed},
      {"directory", dir.path(), FileReadFault::not_regular},
      {"named pipe, never waited on", pipe, FileReadFault::not_regular},
      {"one byte over", over, FileReadFault::declared_too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_bounded_file(c.path, 10);
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), c.fault);
  }
}

// Files whose size is not known before they are read (the kernel's own files say 0) are read whole, in both
// buffer kinds, and still stop at the limit.
TEST(ReadBoundedFile, SizeUnknownInAdvanceIsReadWholeAndBounded) {
  const fs::path status = "/proc/self/status";
  struct stat info {};
  ASSERT_EQ(::stat(status.c_str(), &info), 0);
  ASSERT_EQ(info.st_size, 0) << "the case needs a regular file that declares no size";

  auto secret = read_bounded_file(status, 1 << 20);
  ASSERT_TRUE(secret);
  auto plain = read_bounded_bytes(status, 1 << 20);
  ASSERT_TRUE(plain);
  const std::string text(plain->begin(), plain->end());
  EXPECT_EQ(text.rfind("Name:", 0), 0u) << text.substr(0, 40);
  EXPECT_NE(text.find("\nVmPeak:"), std::string::npos) << "read past the first buffer's worth";
  EXPECT_GT(secret->size(), 64u);

  // The declared size of 0 is within the limit of 64, so the excess shows up only while reading:
  // hence `too_large`, not `declared_too_large` as for the 11-byte file above.
  auto bounded = read_bounded_bytes(status, 64);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(error_of(bounded), FileReadFault::too_large);
}

TEST(ReadBoundedFile, LargerFilesAndTheEmptyFileAreReadExactly) {
  fakes::TemporaryDirectory dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, std::size_t{200'001}}) {
    SCOPED_TRACE(size);
    const fs::path path = dir.path() / ("file-" + std::to_string(size));
    write_file(path, size);
    // The limit equals the size, so the empty file is read with a limit of 0.
    auto read = read_bounded_file(path, size);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), size);
    // `all_of` is true for an empty range, so for size 0 the size check above carries the case.
    EXPECT_TRUE(std::all_of(read->begin(), read->end(), [](std::uint8_t b) { return b == 'x'; }));
  }
}

}  // namespace
}  // namespace morvel
