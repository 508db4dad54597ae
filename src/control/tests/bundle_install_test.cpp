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

// One member to put into a test archive. The defaults describe an empty regular file with mode
// 0644. A member with a non-empty `hardlink` keeps the regular type but is written as a hard link,
// without content of its own.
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

// Packs the entries in the order given, repeated paths included. The order counts: a link has to
// come before the member that is meant to be written through it.
Bytes tar_gz(const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  // The output buffer is a fixed 4 MiB and does not grow, so the compressed archive must fit in
  // it.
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
    // Only a regular file that is no hard link declares a size, and the same condition decides
    // below whether data is written, so header and body agree.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG && e.hardlink.empty())
      archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out the end of the archive and what the gzip filter still holds; `used` is the
  // full length only after it.
  archive_write_close(writer);
  archive_write_free(writer);
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

// `bytes` gzip-compressed as they are.
Bytes gzip(const std::string& bytes) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  // The raw format adds no header of its own and takes a single regular file, so a hand-made tar
  // passes through unchanged and is only compressed.
  archive_write_set_format_raw(writer);
  // The caller below passes 1536 bytes, one header and two zero blocks; the extra 4096 leave room
  // for the gzip framing.
  std::vector<char> buffer(bytes.size() + 4096);
  size_t used = 0;
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(writer, entry);
  archive_write_data(writer, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

// A tar of one regular file that declares `size` bytes and carries none: the writer would otherwise have to
// produce them all.
Bytes tar_gz_declaring(const std::string& path, std::uint64_t size) {
  std::string header(512, '\0');
  // Writes `value` as zero-padded octal in width - 1 characters and leaves the field's last byte
  // alone: width 8 and 0644 give "0000644" followed by the zero byte already there. A value with
  // more digits would lengthen the header and shift the fields after it, so `size`, with 11
  // digits, must stay below 8 GiB.
  const auto field = [&](std::size_t at, std::size_t width, std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
    header.replace(at, width - 1, text);
  };
  // The name field is 100 bytes long; a longer path would run into the mode field, which is
  // written next.
  header.replace(0, path.size(), path);
  field(100, 8, 0644);  // mode
  field(108, 8, 0);     // uid
  field(116, 8, 0);     // gid
  field(124, 12, size);
  field(136, 12, 0);  // mtime
  header[156] = '0';  // a regular file
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  // The checksum is the sum of all header bytes with its own eight bytes counted as spaces, so the
  // blanks go in first and every other field must be final by now.
  header.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  // Width 7 writes six digits and keeps two of the blanks behind them.
  field(148, 7, sum);
  // The 1024 zero bytes are the two blocks that end a tar. They follow the header directly, where
  // the declared content should begin, so a reader that wants the content runs out of data.
  return gzip(header + std::string(1024, '\0'));
}

// A bundle that installs: three folders, the program, a version file, two relative symbolic links
// that stay inside, and a hard link that comes after its target. The first four positions matter,
// because the refusal cases insert their extra members right behind the program.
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
  // The iterator does not descend into linked folders by default, so a link shows up as itself and
  // its target is not walked.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be recorded as "dir" and lose its target.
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
  // Lays out an old bundle with a neighbour file that the escaping links aim at. The snapshot
  // comes last and covers the whole temporary folder, so later comparisons also notice anything
  // new beside the bundle.
  void SetUp() override {
    fs::create_directories(bundle / "Contents/MacOS");
    write_file(bundle / "Contents/MacOS/morvel-desktop", "old program");
    write_file(dir.path() / "outside.txt", "outside");
    before = snapshot(dir.path());
  }
  std::vector<std::string> apps_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the list comparable.
    std::ranges::sort(names);
    return names;
  }
  TemporaryDirectory dir;
  // Built from `dir`, which must therefore stay declared before it.
  fs::path bundle = dir.path() / "Ro Kalmet.app";
  std::map<std::string, std::string> before;
};

TEST_F(BundleInstall, ReplacesTheWholeBundle) {
  std::vector<Entry> entries = good_bundle("0.4.0");
  // Set-id bits and write bits for group and others never reach the unpacked files.
  entries.emplace_back("Ro Kalmet.app/Contents/MacOS/set-id", AE_IFREG, "x", "", "", 06777);
  entries.emplace_back("Ro Kalmet.app/Contents/Resources/shared.txt", AE_IFREG, "x", "", "", 0666);
  entries.emplace_back("Ro Kalmet.app/Contents/Shared/", AE_IFDIR, "", "", "", 02777);
  auto installed = install_bundle_archive(tar_gz(entries), bundle);
  ASSERT_TRUE(installed) << installed.error();
  // Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
  // set-id and sticky bits in the result, without which the set-id checks would prove nothing.
  const auto mode = [&](std::string_view path) {
    struct stat info {};
    EXPECT_EQ(::lstat((bundle / path).c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  // From 06777 the set-id bits 06000 and the write bits 022 are gone, which leaves 0755; likewise
  // 0666 becomes 0644 and 02777 becomes 0755.
  EXPECT_EQ(mode("Contents/MacOS/set-id"), 0755u);
  EXPECT_EQ(mode("Contents/Resources/shared.txt"), 0644u);
  EXPECT_EQ(mode("Contents/Shared"), 0755u);
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "0.4.0");
  // Read through the symbolic link, and on the next line through the hard link: both must lead to
  // the new version file.
  EXPECT_EQ(read_file(bundle / "Contents/Resources/current"), "0.4.0");
  EXPECT_EQ(read_file(bundle / "Contents/Resources/same.txt"), "0.4.0");
  EXPECT_EQ(fs::status(bundle / kBundleProgram).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // A leftover scratch folder or a kept copy of the old bundle would appear as a further name. The
  // upper-case "R" sorts before the lower-case "o".
  EXPECT_EQ(apps_folder(), (std::vector<std::string>{"Ro Kalmet.app", "outside.txt"}));
}

// Every refusal of an archive, each leaving the bundle and its folder byte for byte as they were, with no
// scratch directory behind. Some cases the unpacker's own options refuse as well (it never writes a ".."
// component or through a link): the checks before it decide the refusal and its text.
TEST_F(BundleInstall, EveryRefusalLeavesTheBundleUnchanged) {
  struct Case {
    const char* name;
    Bytes archive;
    std::string_view error;
  };
  // Adds the members at index 4, behind the three folders and the program, so the bad member
  // arrives when part of a valid bundle has already been read and more is still to come.
  const auto with = [](std::vector<Entry> extra) {
    std::vector<Entry> entries = good_bundle("0.4.0");
    entries.insert(entries.begin() + 4, extra.begin(), extra.end());
    return tar_gz(entries);
  };
  // An absolute path inside the temporary folder, so that a write which got out would be seen by
  // the checks after each case.
  const std::string evil = (dir.path() / "evil").string();
  // One entry more than the limit: the same directory again and again.
  std::vector<Entry> many = good_bundle("0.4.0");
  while (many.size() <= kEntryLimit) many.emplace_back("Ro Kalmet.app/Contents/", AE_IFDIR, "", "", "", 0755);
  // Each case names the exact text expected, so a refusal for another reason fails too. For
  // "symlink up after down" the target MacOS/../../.. starts in Contents, goes down to MacOS, then
  // up to Contents, to the bundle and to the folder around it, one step too far.
  const Case cases[] = {
      {"absolute path", with({{evil, AE_IFREG, "x"}}), kArchiveUnsafeEntry},
      {"dot dot", with({{"Ro Kalmet.app/Contents/../../evil", AE_IFREG, "x"}}), kArchiveUnsafeEntry},
      {"dot dot that stays inside", with({{"Ro Kalmet.app/Contents/../x", AE_IFREG, "x"}}),
       kArchiveUnsafeEntry},
      {"dot dot first", tar_gz({{"../evil", AE_IFREG, "x"}}), kArchiveUnsafeEntry},
      {"symlink out", with({{"Ro Kalmet.app/Contents/out", AE_IFLNK, "", "../../outside.txt"}}),
       kArchiveUnsafeEntry},
      {"symlink absolute", with({{"Ro Kalmet.app/Contents/out", AE_IFLNK, "", "/etc/passwd"}}),
       kArchiveUnsafeEntry},
      {"symlink up after down", with({{"Ro Kalmet.app/Contents/out", AE_IFLNK, "", "MacOS/../../.."}}),
       kArchiveUnsafeEntry},
      // Within the count of ".." the depth allows, but down first: "a" may itself be a link.
      {"symlink down then up", with({{"Ro Kalmet.app/Contents/Resources/out", AE_IFLNK, "", "a/../../x"}}),
       kArchiveUnsafeEntry},
      {"symlink up through another link",
       with({{"Ro Kalmet.app/Contents/Resources/a", AE_IFLNK, "", "../.."},
             {"Ro Kalmet.app/Contents/Resources/b", AE_IFLNK, "", "a/../outside.txt"}}),
       kArchiveUnsafeEntry},
      {"symlink at the top", with({{"Ro Kalmet.app/x", AE_IFLNK, "", "../Ro Kalmet.app"}}),
       kArchiveUnsafeEntry},
      {"symlink then write through it",
       with({{"Ro Kalmet.app/Contents/dir", AE_IFLNK, "", "MacOS"},
             {"Ro Kalmet.app/Contents/dir/x", AE_IFREG, "x"}}),
       kArchiveUnsafeEntry},
      {"hard link out", with({{"Ro Kalmet.app/Contents/h", AE_IFREG, "", "", "../outside.txt"}}),
       kArchiveUnsafeEntry},
      {"hard link out through dot dot",
       with({{"Ro Kalmet.app/Contents/h", AE_IFREG, "", "", "Ro Kalmet.app/../../outside.txt"}}),
       kArchiveUnsafeEntry},
      {"hard link absolute", with({{"Ro Kalmet.app/Contents/h", AE_IFREG, "", "", evil}}),
       kArchiveUnsafeEntry},
      // Nothing but the bundle is ever unpacked, so the unpacker finds no such file either.
      {"hard link beside the bundle", with({{"Ro Kalmet.app/Contents/h", AE_IFREG, "", "", "other/x"}}),
       kArchiveUnsafeEntry},
      {"hard link to the bundle folder",
       with({{"Ro Kalmet.app/Contents/h", AE_IFREG, "", "", "Ro Kalmet.app"}}), kArchiveUnsafeEntry},
      // A hard link gives a symbolic link a second name at a shallower depth, where its target climbs out.
      {"hard link to a deep symbolic link",
       with({{"Ro Kalmet.app/a/b/c/l", AE_IFLNK, "", "../../.."},
             {"Ro Kalmet.app/l2", AE_IFREG, "", "", "Ro Kalmet.app/a/b/c/l"}}),
       kArchiveUnsafeEntry},
      {"program folder a hard link to a deep symbolic link",
       with({{"Ro Kalmet.app/a/b/c/d/l", AE_IFLNK, "", "../../../.."},
             {"Ro Kalmet.app/Contents/Other", AE_IFREG, "", "", "Ro Kalmet.app/a/b/c/d/l"}}),
       kArchiveUnsafeEntry},
      {"device node", with({{"Ro Kalmet.app/Contents/null", AE_IFCHR, ""}}), kArchiveUnsafeEntry},
      {"named pipe", with({{"Ro Kalmet.app/Contents/pipe", AE_IFIFO, ""}}), kArchiveUnsafeEntry},
      {"second top level", with({{"Other.app/x", AE_IFREG, "x"}}), kArchiveLayoutInvalid},
      {"not an archive", to_bytes("hello"), kArchiveUnreadable},
      {"no program", tar_gz({{"Ro Kalmet.app/Contents/Info.plist", AE_IFREG, "x"}}), kArchiveLayoutInvalid},
      {"program not executable",
       tar_gz({{"Ro Kalmet.app/Contents/MacOS/morvel-desktop", AE_IFREG, "x", "", "", 0644}}),
       kArchiveLayoutInvalid},
      {"top level not an app",
       tar_gz({{"bundle/Contents/MacOS/morvel-desktop", AE_IFREG, "x", "", "", 0755}}),
       kArchiveLayoutInvalid},
      {"top level only the suffix",
       tar_gz({{".app/Contents/MacOS/morvel-desktop", AE_IFREG, "x", "", "", 0755}}), kArchiveLayoutInvalid},
      {"empty archive", tar_gz({}), kArchiveLayoutInvalid},
      {"more entries than the limit", tar_gz(many), kArchiveTooLarge},
      {"content over the limit", tar_gz_declaring("Ro Kalmet.app/big", kUnpackedLimit + 1), kArchiveTooLarge},
  };
  // All cases share one bundle, so each relies on the earlier ones having left it alone; the
  // ASSERT ends the test at the first archive that is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install_bundle_archive(c.archive, bundle);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
    // A second hard link to the outside file would leave its content, and so its snapshot entry,
    // unchanged; the link count shows it.
    EXPECT_EQ(fs::hard_link_count(dir.path() / "outside.txt"), 1u);
  }
  // Exactly at the limits is no refusal of its own: what follows decides.
  auto at_limit = install_bundle_archive(tar_gz_declaring("Ro Kalmet.app/big", kUnpackedLimit), bundle);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), kArchiveUnreadable) << "the declared bytes are missing";
  // Here the archive is good and the target is absent: the refusal concerns the bundle path, and
  // no bundle is created there.
  auto no_bundle = install_bundle_archive(tar_gz(good_bundle("0.4.0")), dir.path() / "Missing.app");
  ASSERT_FALSE(no_bundle);
  EXPECT_EQ(no_bundle.error(), kBundleNotFound);
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(BundleLocation, ThirdAncestorOfTheExecutable) {
  // Going up from the program passes MacOS, then Contents, then the bundle itself.
  auto bundle = bundle_of_executable("/Applications/Ro Kalmet.app/Contents/MacOS/morvel-desktop");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(*bundle, fs::path("/Applications/Ro Kalmet.app"));
  // These paths are too short: "a/b/c" has only "a/b" and "a" above it, and the first one reaches
  // the root after a single folder.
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
  // Both folders are empty, so neither holds a helper; with or without the .app suffix the answer
  // is the same text.
  for (const fs::path& bundle : {dir.path() / "Ro Kalmet.app", dir.path() / "plain"}) {
    auto started = start_relaunch_helper(bundle, ::getpid());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kReopenManually);
  }
}

}  // namespace
}  // namespace morvel
