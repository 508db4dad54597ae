/*
 * Checks where the record key is kept and how that choice is stored: which settings
 * read_protection_settings accepts, how protection_status reports them, and how
 * set_protection_mode moves the key between the settings file and the credential store. The
 * fixture gives each test a data directory inside a temporary root and a credential store in
 * memory that counts its calls and can be told to fail. Tests compare the exact text of the file,
 * its permissions and the directory listing, so a refused switch is seen to leave everything as it
 * was. The last tests cover how the name of the credential item follows from the directory and the
 * settings.
 */
#include "records/protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "memory_credential_store.h"
#include "morvel/encoding.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::TemporaryDirectory;
using fakes::write_file;
using Faults = MemoryCredentialStore::Faults;

// The bytes count up from `first`, so a key that was shortened or reordered would not compare
// equal. test_key(7) serves as a different key of the same length.
SecretBytes test_key(std::uint8_t first = 0) {
  SecretBytes key(kRecordKeySize);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// The same text form is expected in the settings file and in the credential store.
std::string key_text(std::uint8_t first = 0) { return encode_base64url(view(test_key(first))); }

// Names of everything in `dir`, to prove that a refusal or a failure leaves nothing behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // The order of a directory iteration is unspecified, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

unsigned permissions_of(const fs::path& path) {
  struct stat info {};
  // lstat looks at the entry itself, so a link would not be mistaken for the file it points to.
  // The mask keeps the special bits along with the ordinary permissions.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class ProtectionTest : public ::testing::Test {
 protected:
  // The data directory is named like the application's, as the credential service derives from its name.
  ProtectionTest() : dir_(root_.path() / "com.morvel.app.development") { fs::create_directory(dir_); }

  fs::path settings_path() const { return dir_ / kProtectionSettingsFileName; }
  // This is the directory name given in the constructor plus ".cache"; the two have to be changed
  // together.
  std::string service() const { return "com.morvel.app.development.cache"; }

  // Declared before dir_ because members are set up in this order and dir_ is built from the
  // root's path.
  TemporaryDirectory root_;
  fs::path dir_;
  MemoryCredentialStore credentials_;
};

// ---- reading ----

TEST_F(ProtectionTest, MissingSettingsReadAsBasicWithoutDatabaseAndWriteNothing) {
  Result<Json> settings = read_protection_settings(dir_);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(compact(*settings), R"({"v":1,"mode":"basic"})");
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(ProtectionTest, MissingSettingsWithDatabaseReadAsKeychainWithoutScope) {
  // The database file is empty, so its presence alone turns the default from basic to keychain.
  // The result names no scope, which record_key_service treats like older settings.
  write_file(dir_ / kRecordDatabaseFileName, "");
  Result<Json> settings = read_protection_settings(dir_);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(compact(*settings), R"({"v":1,"mode":"keychain"})");
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(ProtectionTest, ReadsTheFileAndPassesOtherKeysOn) {
  // The reader checks the version and the mode but not the key, so "short" passes here along with
  // the unknown `extra`.
  write_file(settings_path(), R"({"v":1,"mode":"basic","key":"short","extra":[1]})");
  Result<Json> settings = read_protection_settings(dir_);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(compact(*settings), R"({"v":1,"mode":"basic","key":"short","extra":[1]})");
}

TEST_F(ProtectionTest, SizeLimitIsInclusive) {
  const std::string body = R"({"v":1,"mode":"keychain"})";
  // Spaces after the value are valid JSON, so the two files differ in size and not in meaning: the
  // first is exactly at the limit, the second one byte over it.
  write_file(settings_path(), body + std::string(kMaxProtectionSettingsSize - body.size(), ' '));
  EXPECT_TRUE(read_protection_settings(dir_).has_value());

  write_file(settings_path(), body + std::string(kMaxProtectionSettingsSize + 1 - body.size(), ' '));
  EXPECT_EQ(error_of(read_protection_settings(dir_)), kProtectionSettingsTooLarge);
}

TEST_F(ProtectionTest, RefusedContents) {
  struct Case {
    const char* name;
    std::string content;
    std::string_view error;
  };
  // Text that does not parse counts as damaged, and so do a repeated key and 200 nested arrays.
  // Text that parses but has another version or mode gets the version error. The version must be
  // the integer 1, so 1.0 is refused. An empty file is damaged, not missing, and does not lead to
  // the defaults.
  const std::vector<Case> cases = {
      {"not JSON", "{", kProtectionSettingsDamaged},
      {"empty", "", kProtectionSettingsDamaged},
      {"duplicate key", R"({"v":1,"mode":"basic","mode":"keychain"})", kProtectionSettingsDamaged},
      {"too deep", std::string(200, '[') + std::string(200, ']'), kProtectionSettingsDamaged},
      {"version 2", R"({"v":2,"mode":"basic"})", kProtectionSettingsVersionInvalid},
      {"version as float", R"({"v":1.0,"mode":"basic"})", kProtectionSettingsVersionInvalid},
      {"version as text", R"({"v":"1","mode":"basic"})", kProtectionSettingsVersionInvalid},
      {"no version", R"({"mode":"basic"})", kProtectionSettingsVersionInvalid},
      {"unknown mode", R"({"v":1,"mode":"cloud"})", kProtectionSettingsVersionInvalid},
      {"no mode", R"({"v":1})", kProtectionSettingsVersionInvalid},
      {"array", R"([1,"basic"])", kProtectionSettingsVersionInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_path(), c.content);
    Result<Json> settings = read_protection_settings(dir_);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(error_of(settings), c.error);
  }
}

TEST_F(ProtectionTest, RefusesWhatIsNotARegularFile) {
  // The target holds valid settings, so the refusal below is due to the link and not to the
  // contents.
  write_file(root_.path() / "elsewhere.json", R"({"v":1,"mode":"basic"})");

  fs::create_symlink(root_.path() / "elsewhere.json", settings_path());
  EXPECT_EQ(error_of(read_protection_settings(dir_)), kProtectionSettingsUnreadableKept);
  fs::remove(settings_path());

  // A link to nothing is still something: it is never taken for missing settings.
  fs::create_symlink(root_.path() / "nothing.json", settings_path());
  EXPECT_EQ(error_of(read_protection_settings(dir_)), kProtectionSettingsUnreadableKept);
  fs::remove(settings_path());

  // Directories and pipes give the error for something that is not a file, where links give the
  // one for settings that cannot be read.
  fs::create_directory(settings_path());
  EXPECT_EQ(error_of(read_protection_settings(dir_)), kProtectionSettingsNotAFile);
  fs::remove(settings_path());

  // Opening does not block on a pipe nobody writes to.
  ASSERT_EQ(::mkfifo(settings_path().c_str(), 0600), 0);
  EXPECT_EQ(error_of(read_protection_settings(dir_)), kProtectionSettingsNotAFile);
}

// ---- status ----

TEST_F(ProtectionTest, StatusOfReadableAndUnreadableSettings) {
  EXPECT_EQ(compact(to_json(protection_status(dir_))),
            R"({"mode":"basic","locked":false,"legacy":false,"error":""})");

  write_file(settings_path(), R"({"v":1,"mode":"keychain"})");
  EXPECT_EQ(compact(to_json(protection_status(dir_))),
            R"({"mode":"keychain","locked":false,"legacy":false,"error":""})");

  // The file says basic, but its padding takes it over the limit. Settings that cannot be read are
  // reported as keychain and locked, with the reason in `error`, and not by a mode guessed from
  // the contents.
  write_file(settings_path(), R"({"v":1,"mode":"basic"})" + std::string(kMaxProtectionSettingsSize, ' '));
  EXPECT_EQ(compact(to_json(protection_status(dir_))),
            R"({"mode":"keychain","locked":true,"legacy":false,"error":"本机保护设置过大"})");
}

// ---- switching ----

TEST_F(ProtectionTest, BasicWritesTheKeyOwnerOnlyAndLeavesTheKeychainAlone) {
  Result<ProtectionStatus> status = set_protection_mode(dir_, "basic", test_key(), credentials_);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(compact(to_json(*status)), R"({"mode":"basic","locked":false,"legacy":false,"error":""})");
  EXPECT_EQ(read_file(settings_path()), R"({"v":1,"mode":"basic","key":")" + key_text() + R"("})");
  EXPECT_EQ(permissions_of(settings_path()), 0600u);
  // The settings file stands alone in the directory, so no temporary file is left from the
  // writing.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{std::string(kProtectionSettingsFileName)});
  EXPECT_EQ(credentials_.read_count() + credentials_.store_count(), 0u);
}

TEST_F(ProtectionTest, FileIsOwnerOnlyWhateverTheUmask) {
  // The umask takes bits away when a file is created: with 0277 a requested 0600 would end up as
  // 0400. Both masks must still give 0600, so the mode cannot rest on creation alone.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // The mask applies to the whole process. It is put back before the first assertion, since a
    // failing ASSERT leaves the function at once.
    const mode_t previous = ::umask(mask);
    Result<ProtectionStatus> status = set_protection_mode(dir_, "basic", test_key(), credentials_);
    ::umask(previous);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(permissions_of(settings_path()), 0600u);
  }
}

TEST_F(ProtectionTest, KeychainStoresTheKeyAndTheFileHoldsNone) {
  // Starts from a file that holds the key, so the text checked below shows that switching takes
  // the key out of it.
  write_file(settings_path(), R"({"v":1,"mode":"basic","key":")" + key_text() + R"("})");
  Result<ProtectionStatus> status = set_protection_mode(dir_, "keychain", test_key(), credentials_);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(compact(to_json(*status)), R"({"mode":"keychain","locked":false,"legacy":false,"error":""})");
  EXPECT_EQ(read_file(settings_path()), R"({"v":1,"mode":"keychain","keychainScope":"profile"})");
  EXPECT_EQ(permissions_of(settings_path()), 0600u);
  EXPECT_EQ(credentials_.get(service(), "cache-v1"), key_text());
  EXPECT_EQ(credentials_.store_count(), 1u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{std::string(kProtectionSettingsFileName)});
}

TEST_F(ProtectionTest, KeychainHoldingTheSameKeyIsConfirmedWithoutStoringAgain) {
  credentials_.put(service(), "cache-v1", key_text());
  ASSERT_TRUE(set_protection_mode(dir_, "keychain", test_key(), credentials_).has_value());
  // The item already matches, so it is read and not written again. The settings file is still
  // changed to keychain.
  EXPECT_EQ(credentials_.store_count(), 0u);
  EXPECT_EQ(read_file(settings_path()), R"({"v":1,"mode":"keychain","keychainScope":"profile"})");
}

TEST_F(ProtectionTest, BackToBasicReturnsTheKeyAndKeepsTheItem) {
  ASSERT_TRUE(set_protection_mode(dir_, "keychain", test_key(), credentials_).has_value());
  ASSERT_TRUE(set_protection_mode(dir_, "basic", test_key(), credentials_).has_value());
  EXPECT_EQ(read_file(settings_path()), R"({"v":1,"mode":"basic","key":")" + key_text() + R"("})");
  // Going back to basic writes the key into the file and leaves the credential item in place.
  EXPECT_EQ(credentials_.get(service(), "cache-v1"), key_text());
}

TEST_F(ProtectionTest, RefusalsLeaveFileAndItemUnchanged) {
  struct Case {
    const char* name;
    std::string mode;
    Faults faults;
    bool other_item;
    std::string_view error;
  };
  // The rows follow the switch step by step: the mode, an item already there, the handle, the
  // first read, the store and the read-back. The "kept another text" row is why the read-back is
  // needed: the stored item differs from the key, and reading it again brings that out.
  const std::vector<Case> cases = {
      {"unknown mode", "cloud", {}, false, kProtectionModeInvalid},
      {"item of another key", "keychain", {}, true, kKeychainHoldsOtherKey},
      {"no handle", "keychain", {.entry = true}, false, kKeychainUnavailable},
      {"read refused", "keychain", {.read = true}, false, kKeychainNotAuthorized},
      {"store refused", "keychain", {.store = true}, false, kKeychainNotAuthorized},
      {"kept another text", "keychain", {.store_keeps_other = true}, false, kKeychainCheckFailed},
      {"read-back refused", "keychain", {.read_after_store = true}, false, kKeychainCheckFailed},
  };
  const std::string before = R"({"v":1,"mode":"basic","key":")" + key_text() + R"("})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps faults and items from carrying over into the next.
    MemoryCredentialStore credentials;
    if (c.other_item) credentials.put(service(), "cache-v1", key_text(7));
    credentials.set_faults(c.faults);
    write_file(settings_path(), before);

    Result<ProtectionStatus> status = set_protection_mode(dir_, c.mode, test_key(), credentials);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(error_of(status), c.error);
    EXPECT_EQ(read_file(settings_path()), before);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{std::string(kProtectionSettingsFileName)});
    // An item that holds another key must survive the refusal and not be overwritten.
    if (c.other_item) {
      EXPECT_EQ(credentials.get(service(), "cache-v1"), key_text(7));
    }
  }
}

TEST_F(ProtectionTest, KeyOfAnotherLengthIsRefused) {
  // The length is checked before anything is written, so no settings file appears.
  EXPECT_EQ(error_of(set_protection_mode(dir_, "basic", SecretBytes(31), credentials_)),
            kProtectionSettingsInvalid);
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(ProtectionTest, UnsavedSettingsKeepTheStoredItemAndLeaveNoTemporaryFile) {
  // A non-empty directory in the file's place makes the rename fail.
  fs::create_directories(settings_path() / "occupied");
  Result<ProtectionStatus> status = set_protection_mode(dir_, "keychain", test_key(), credentials_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(error_of(status), kProtectionSettingsNotSaved);
  // The key is stored before the settings file is put in place, and a failure at that later step
  // does not take it back.
  EXPECT_EQ(credentials_.get(service(), "cache-v1"), key_text());
  EXPECT_EQ(entries(dir_), std::vector<std::string>{std::string(kProtectionSettingsFileName)});
}

TEST_F(ProtectionTest, MissingDirectoryCannotBeSaved) {
  // The data directory must already exist; switching does not create it.
  EXPECT_EQ(error_of(set_protection_mode(dir_ / "absent", "basic", test_key(), credentials_)),
            kProtectionSettingsNotSaved);
}

// ---- naming of the credential item ----

TEST(KeychainServiceName, FromTheDirectoryName) {
  struct Case {
    std::string dir;
    std::string service;
  };
  // The last part of the path names the item, and a slash at the end makes no difference. The
  // root, an empty path, ".." and bytes that are not valid UTF-8 give no usable name and fall back
  // to "unknown". Valid UTF-8 beyond ASCII is kept as it is.
  const std::vector<Case> cases = {
      {"/home/u/.local/share/com.morvel.app.development", "com.morvel.app.development.cache"},
      {"/home/u/.local/share/com.morvel.app.development/", "com.morvel.app.development.cache"},
      {"relative", "relative.cache"},
      {"/", "com.morvel.app.unknown.cache"},
      {"", "com.morvel.app.unknown.cache"},
      {"/data/..", "com.morvel.app.unknown.cache"},
      {"/data/bad\xff\xfe", "com.morvel.app.unknown.cache"},
      {"/data/\xe6\x95\xb0\xe6\x8d\xae", "\xe6\x95\xb0\xe6\x8d\xae.cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(keychain_service_name(c.dir), c.service);
  }
}

TEST(KeychainServiceName, OlderSettingsWithoutScope) {
  const Json scoped = parse_json(R"({"v":1,"mode":"keychain","keychainScope":"profile"})").value();
  const Json older = parse_json(R"({"v":1,"mode":"keychain"})").value();
  // Any scope but "profile" is expected to act like a missing one, and "machine" stands for such a
  // value.
  const Json other_scope = parse_json(R"({"v":1,"mode":"keychain","keychainScope":"machine"})").value();
  EXPECT_EQ(record_key_service("/d/com.morvel.app.development", scoped), "com.morvel.app.development.cache");
  // Without the profile scope, the development directory leads to another item than the one named
  // after it. Looking under the wrong name would miss the key that older settings refer to.
  EXPECT_EQ(record_key_service("/d/com.morvel.app.development", older), "com.morvel.app.coretest");
  EXPECT_EQ(record_key_service("/d/com.morvel.app.development", other_scope), "com.morvel.app.coretest");
  EXPECT_EQ(record_key_service("/d/com.morvel.app", older), "com.morvel.app.cache");
  // A path without a usable name gives "unknown" for older settings too.
  EXPECT_EQ(record_key_service("/", older), "com.morvel.app.unknown.cache");
}

}  // namespace
}  // namespace morvel
