#include "shell/bundle_migration.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "temporary_directory.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

class SameFileTree : public ::testing::Test {
 public:
  fs::path at(std::string_view name) const { return directory_.path() / name; }
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Two trees: a/{x, sub/y} and b/{x, sub/y}, equal.
  void two_trees() {
    for (const char* side : {"a", "b"}) {
      write(at(side) / "x", "contents of x");
      write(at(side) / "sub" / "deeper" / "y", "y");
    }
  }
 private:
  fakes::TemporaryDirectory directory_;
};

TEST_F(SameFileTree, EqualTreesWithDifferentModesAreTheSame) {
  two_trees();
  fs::permissions(at("a") / "x", fs::perms::owner_all);
  fs::permissions(at("b") / "x", fs::perms::owner_read);
  EXPECT_EQ(same_file_tree(at("a"), at("b")), true);
}

TEST_F(SameFileTree, NestedDifferencesAreFound) {
  struct Case {
    const char* what;
    std::function<void(SameFileTree&)> change;
  };
  const std::vector<Case> cases = {
      {"a size", [](SameFileTree& t) { t.write(t.at("b") / "sub" / "deeper" / "y", "yy"); }},
      {"a byte", [](SameFileTree& t) { t.write(t.at("b") / "sub" / "deeper" / "y", "z"); }},
      {"an extra file", [](SameFileTree& t) { t.write(t.at("b") / "sub" / "extra", ""); }},
      {"a folder for a file",
       [](SameFileTree& t) {
         fs::remove(t.at("b") / "x");
         fs::create_directories(t.at("b") / "x");
       }},
      {"a link for its file",
       [](SameFileTree& t) {
         fs::remove(t.at("b") / "x");
         fs::create_symlink(t.at("a") / "x", t.at("b") / "x");
       }},
      {"a FIFO",
       [](SameFileTree& t) {
         ::mkfifo((t.at("a") / "pipe").c_str(), 0600);
         ::mkfifo((t.at("b") / "pipe").c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(at("a"));
    fs::remove_all(at("b"));
    two_trees();
    c.change(*this);
    EXPECT_EQ(same_file_tree(at("a"), at("b")), false) << c.what;
  }
}

TEST_F(SameFileTree, TwoLinksWithOneTargetAreTheSame) {
  two_trees();
  fs::create_symlink("x", at("a") / "link");
  fs::create_symlink("x", at("b") / "link");
  EXPECT_EQ(same_file_tree(at("a"), at("b")), true);
  EXPECT_EQ(same_file_tree(at("a") / "link", at("a") / "x"), false);
}

TEST_F(SameFileTree, AMissingPathAnswersItsError) {
  two_trees();
  const Result<bool> missing = same_file_tree(at("a"), at("nowhere"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), at("nowhere").string() + ": No such file or directory");
}

TEST_F(SameFileTree, ALargeFileIsComparedInChunks) {
  // 64 MiB differing in the last byte, compared under an address-space limit far below twice its size
  // would not do with a sanitizer's shadow memory, so the check is on the resident set instead.
  constexpr std::size_t kSize = 64u << 20;
  for (const char* side : {"a", "b"}) {
    std::ofstream out(at(side), std::ios::binary);
    const std::string block(1 << 20, 'm');
    for (std::size_t i = 0; i < kSize / block.size() - 1; ++i) out << block;
    out << std::string(block.size() - 1, 'm') << (side[0] == 'a' ? 'a' : 'b');
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(same_file_tree(at("a"), at("b")), false);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The peak resident set grew by far less than one file's size.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16L * 1024);  // KiB
}

}  // namespace
}  // namespace morvel
