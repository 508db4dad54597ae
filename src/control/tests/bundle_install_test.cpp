// Installing a release archive over the bundle directory: the good case swaps the whole bundle; every hostile
// archive leaves the bundle byte for byte as it was and no scratch directory behind.
#include "control/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>

#include "temporary_directory.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::TemporaryDirectory;
using fakes::write_file;

struct Entry {
  Entry(std::string path_, mode_t type_ = AE_IFREG, std::string content_ = "", std::string symlink_ = "",
        std::string hardlink_ = "", mode_t perm_ = 0644)
      : path(std::move(path_)),
        type(type_),
        content(std::move(content_)),
        symlink(std::move(symlink_)),
        hardlink(std::move(hardlink_)),
        perm(perm_) {}
  std::string path;
  mode_t type;
  std::string content;
  std::string symlink;
  std::string hardlink;
  mode_t perm;
};

Bytes tar_gz(const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  std::vector<char> buffer(4 << 20);
  size_t used = 0;
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG && e.hardlink.empty())
      archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

std::vector<Entry> good_bundle(std::string_view version) {
  return {{"Ro Kalmet.app/", AE_IFDIR, "", "", "", 0755},
          {"Ro Kalmet.app/Contents/", AE_IFDIR, "", "", "", 0755},
          {"Ro Kalmet.app/Contents/MacOS/", AE_IFDIR, "", "", "", 0755},
          {"Ro Kalmet.app/Contents/MacOS/morvel-desktop", AE_IFREG,
           "#!/bin/sh\necho " + std::string(version) + "\n", "", "", 0755},
          {"Ro Kalmet.app/Contents/Resources/version.txt", AE_IFREG, std::string(version), "", "", 0644},
          {"Ro Kalmet.app/Contents/Resources/current", AE_IFLNK, "", "version.txt", "", 0777},
          {"Ro Kalmet.app/Contents/Resources/up", AE_IFLNK, "", "../MacOS/morvel-desktop", "", 0777},
          {"Ro Kalmet.app/Contents/Resources/same.txt", AE_IFREG, "", "",
           "Ro Kalmet.app/Contents/Resources/version.txt", 0644}};
}

// Every entry below `root`: its kind and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    if (it->is_symlink()) {
      out[rel.string()] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel.string()] = "dir";
    } else {
      out[rel.string()] = "file:" + read_file(it->path());
    }
  }
  return out;
}

class BundleInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bundle / "Contents/MacOS");
    write_file(bundle / "Contents/MacOS/morvel-desktop", "old program");
    write_file(dir.path() / "outside.txt", "outside");
    before = snapshot(dir.path());
  }
  std::vector<std::string> apps_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  TemporaryDirectory dir;
  fs::path bundle = dir.path() / "Ro Kalmet.app";
  std::map<std::string, std::string> before;
};

TEST_F(BundleInstall, ReplacesTheWholeBundle) {
  auto installed = install_bundle_archive(tar_gz(good_bundle("0.4.0")), bundle);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "0.4.0");
  EXPECT_EQ(read_file(bundle / "Contents/Resources/current"), "0.4.0");
  EXPECT_EQ(read_file(bundle / "Contents/Resources/same.txt"), "0.4.0");
  EXPECT_EQ(fs::status(bundle / kBundleProgram).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(apps_folder(), (std::vector<std::string>{"Ro Kalmet.app", "outside.txt"}));
}

TEST_F(BundleInstall, HostileArchivesLeaveTheBundleUnchanged) {
  struct Case {
    const char* name;
    std::vector<Entry> extra;
    std::string_view error;
  };
  const std::string evil = (dir.path() / "evil").string();
  const Case cases[] = {
      {"absolute path", {{evil, AE_IFREG, "x"}}, kArchiveUnsafeEntry},
      {"dot dot", {{"Ro Kalmet.app/Contents/../../evil", AE_IFREG, "x"}}, kArchiveUnsafeEntry},
      {"symlink out",
       {{"Ro Kalmet.app/Contents/out", AE_IFLNK, "", "../../outside.txt"}},
       kArchiveUnsafeEntry},
      {"symlink absolute",
       {{"Ro Kalmet.app/Contents/out", AE_IFLNK, "", "/etc/passwd"}},
       kArchiveUnsafeEntry},
      {"symlink up after down",
       {{"Ro Kalmet.app/Contents/out", AE_IFLNK, "", "MacOS/../../.."}},
       kArchiveUnsafeEntry},
      {"symlink then write through it",
       {{"Ro Kalmet.app/Contents/dir", AE_IFLNK, "", "MacOS"},
        {"Ro Kalmet.app/Contents/dir/x", AE_IFREG, "x"}},
       kArchiveUnsafeEntry},
      {"hard link out",
       {{"Ro Kalmet.app/Contents/h", AE_IFREG, "", "", "../outside.txt"}},
       kArchiveUnsafeEntry},
      {"hard link absolute", {{"Ro Kalmet.app/Contents/h", AE_IFREG, "", "", evil}}, kArchiveUnsafeEntry},
      {"hard link beside the bundle",
       {{"Ro Kalmet.app/Contents/h", AE_IFREG, "", "", "other/x"}},
       kArchiveUnsafeEntry},
      {"hard link to a deep symbolic link",
       {{"Ro Kalmet.app/a/b/c/l", AE_IFLNK, "", "../../.."},
        {"Ro Kalmet.app/l2", AE_IFREG, "", "", "Ro Kalmet.app/a/b/c/l"}},
       kArchiveUnsafeEntry},
      {"program folder a hard link to a deep symbolic link",
       {{"Ro Kalmet.app/a/b/c/d/l", AE_IFLNK, "", "../../../.."},
        {"Ro Kalmet.app/Contents/Other", AE_IFREG, "", "", "Ro Kalmet.app/a/b/c/d/l"}},
       kArchiveUnsafeEntry},
      {"device node", {{"Ro Kalmet.app/Contents/null", AE_IFCHR, ""}}, kArchiveUnsafeEntry},
      {"named pipe", {{"Ro Kalmet.app/Contents/pipe", AE_IFIFO, ""}}, kArchiveUnsafeEntry},
      {"second top level", {{"Other.app/x", AE_IFREG, "x"}}, kArchiveLayoutInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> entries = good_bundle("0.4.0");
    entries.insert(entries.begin() + 4, c.extra.begin(), c.extra.end());
    auto installed = install_bundle_archive(tar_gz(entries), bundle);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  }
}

TEST_F(BundleInstall, RefusesWrongLayoutsAndGarbage) {
  struct Case {
    const char* name;
    Bytes archive;
    std::string_view error;
  };
  const Case cases[] = {
      {"not an archive", to_bytes("hello"), kArchiveUnreadable},
      {"no program", tar_gz({{"Ro Kalmet.app/Contents/Info.plist", AE_IFREG, "x"}}), kArchiveLayoutInvalid},
      {"program not executable",
       tar_gz({{"Ro Kalmet.app/Contents/MacOS/morvel-desktop", AE_IFREG, "x", "", "", 0644}}),
       kArchiveLayoutInvalid},
      {"top level not an app",
       tar_gz({{"bundle/Contents/MacOS/morvel-desktop", AE_IFREG, "x", "", "", 0755}}),
       kArchiveLayoutInvalid},
      {"empty archive", tar_gz({}), kArchiveLayoutInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install_bundle_archive(c.archive, bundle);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  auto no_bundle = install_bundle_archive(tar_gz(good_bundle("0.4.0")), dir.path() / "Missing.app");
  ASSERT_FALSE(no_bundle);
  EXPECT_EQ(no_bundle.error(), kBundleNotFound);
}

TEST(BundleLocation, ThirdAncestorOfTheExecutable) {
  auto bundle = bundle_of_executable("/Applications/Ro Kalmet.app/Contents/MacOS/morvel-desktop");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(*bundle, fs::path("/Applications/Ro Kalmet.app"));
  for (const char* path : {"/MacOS/morvel-desktop", "morvel-desktop", "a/b/c"}) {
    SCOPED_TRACE(path);
    auto missing = bundle_of_executable(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kBundleDirectoryUnknown);
  }
}

TEST(BundleLocation, RelaunchNeedsTheHelperInAnAppBundle) {
  TemporaryDirectory dir;
  fs::create_directories(dir.path() / "Ro Kalmet.app");
  fs::create_directories(dir.path() / "plain");
  for (const fs::path& bundle : {dir.path() / "Ro Kalmet.app", dir.path() / "plain"}) {
    auto started = start_relaunch_helper(bundle, ::getpid());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kReopenManually);
  }
}

}  // namespace
}  // namespace morvel
