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

namespace morvel {
namespace {

class BundleMigration : public ::testing::Test {
 public:
  fs::path bundle(std::string_view name, std::string_view marker = "program") {
    const fs::path root = directory_.path() / "Applications" / name;
    fs::create_directories(root / "Contents" / "MacOS");
    std::ofstream(root / "Contents" / "MacOS" / "morvel-desktop") << marker;
    return root;
  }
  static fs::path program_of(const fs::path& bundle) {
    return bundle / "Contents" / "MacOS" / "morvel-desktop";
  }
  fs::path applications() const { return directory_.path() / "Applications"; }

  // Hooks that record what they were asked; relaunch answers `relaunches`, exec fails with "exec failed".
  MigrationHooks hooks(bool relaunches) {
    MigrationHooks h;
    h.register_app_bundle = [this](const fs::path& b) -> Result<void> {
      calls.push_back("register " + b.filename().string());
      return {};
    };
    h.relaunch = [this, relaunches](pid_t pid, const fs::path& b) {
      calls.push_back("relaunch " + std::to_string(pid) + " " + b.filename().string());
      return relaunches;
    };
    h.exec = [this](const fs::path& program, const std::vector<std::string>& arguments) {
      std::string call = "exec " + program.parent_path().parent_path().parent_path().filename().string();
      for (std::size_t i = 1; i < arguments.size(); ++i) call += " " + arguments[i];
      calls.push_back(call);
      return std::string("exec failed");
    };
    h.error_line = [this](std::string_view line) { lines.emplace_back(line); };
    return h;
  }

  std::vector<std::string> calls;
  std::vector<std::string> lines;

 private:
  fakes::TemporaryDirectory directory_;
};

TEST_F(BundleMigration, AnOrdinaryStartTouchesNothing) {
  const fs::path current = bundle("Ro Kalmet.app");
  EXPECT_EQ(migrate_bundle_name(program_of(current), {"p"}, 7, hooks(true)), MigrationOutcome::start);
  const fs::path other = bundle("Other.app");
  EXPECT_EQ(migrate_bundle_name(program_of(other), {"p"}, 7, hooks(true)), MigrationOutcome::start);
  const fs::path old = bundle("砚舟.app");
  EXPECT_EQ(migrate_bundle_name(old / "Contents" / "MacOS" / "other-name", {"p"}, 7, hooks(true)),
            MigrationOutcome::start);
  EXPECT_EQ(migrate_bundle_name("MacOS/morvel-desktop", {"p"}, 7, hooks(true)), MigrationOutcome::start);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(BundleMigration, AnOldBundleAloneIsRenamedAndReopened) {
  const fs::path old = bundle("砚舟.app");
  EXPECT_EQ(migrate_bundle_name(program_of(old), {"p", "morvel://join/#x"}, 7, hooks(true)),
            MigrationOutcome::exit_now);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(program_of(applications() / "Ro Kalmet.app")));
  EXPECT_EQ(calls, (std::vector<std::string>{"register Ro Kalmet.app", "relaunch 7 Ro Kalmet.app"}));
}

TEST_F(BundleMigration, BesideAnIdenticalBundleItReopensFromItAndKeepsBoth) {
  const fs::path old = bundle("砚舟核心测试版.app");
  const fs::path current = bundle("Ro Kalmet.app");
  EXPECT_EQ(migrate_bundle_name(program_of(old), {"p"}, 7, hooks(true)), MigrationOutcome::exit_now);
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(current));
  EXPECT_EQ(calls, (std::vector<std::string>{"register Ro Kalmet.app", "relaunch 7 Ro Kalmet.app"}));
}

TEST_F(BundleMigration, BesideADifferentBundleBothStayAndItSaysSo) {
  const fs::path old = bundle("砚舟核心测试版.app", "old");
  const fs::path current = bundle("Ro Kalmet.app", "new");
  EXPECT_EQ(migrate_bundle_name(program_of(old), {"p"}, 7, hooks(true)), MigrationOutcome::start);
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(current));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kMigrationKept)}));
}

TEST_F(BundleMigration, AFailedExecRenamesBackAndTheStartGoesOn) {
  const fs::path old = bundle("砚舟.app");
  EXPECT_EQ(migrate_bundle_name(program_of(old), {"p", "a", "b"}, 7, hooks(false)), MigrationOutcome::start);
  EXPECT_TRUE(fs::exists(old));
  EXPECT_FALSE(fs::exists(applications() / "Ro Kalmet.app"));
  EXPECT_EQ(calls, (std::vector<std::string>{"register Ro Kalmet.app", "relaunch 7 Ro Kalmet.app",
                                             "exec Ro Kalmet.app a b", "register 砚舟.app"}));
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kMigrationReopenIncomplete) + "exec failed"}));
}

TEST(RenameExclusive, NeverReplacesAndRefusesNulBytes) {
  fakes::TemporaryDirectory directory;
  const fs::path a = directory.path() / "a", b = directory.path() / "b";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  EXPECT_FALSE(rename_exclusive(a, b).has_value());
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(rename_exclusive(a, directory.path() / std::string("c\0d", 3)).error(),
            "path contains a NUL byte");
  EXPECT_TRUE(rename_exclusive(a, directory.path() / "c").has_value());
  EXPECT_FALSE(fs::exists(a));
}

}  // namespace
}  // namespace morvel
