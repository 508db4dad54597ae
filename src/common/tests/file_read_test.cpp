#include "common/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::size_t size) {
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

}  // namespace
}  // namespace morvel
