/*
 * Checks how stored chat records are opened at start: the protection settings or the keychain give
 * the record key, the database is opened under it, each room is loaded or listed as unopened with
 * a reason, and the result lands in a slot. The fixture prepares a data directory the way an
 * earlier run would have left it, then runs the opening against fake credentials and a fake clock.
 * Tests that compare stored rows afterwards mostly empty the slot first and read the database
 * again through a second store. One test outside the fixture covers the choice of data directory
 * from the environment.
 */
#include "records/records_open.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "memory_credential_store.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/offline.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "records/protection.h"
#include "room_codes.h"
#include "rooms/domain.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::burn_room_code;
using fakes::lasting_room_code;
using fakes::read_file;
using fakes::room_id_of;
using fakes::write_file;
using Faults = MemoryCredentialStore::Faults;

// Keychain service used when the settings carry `"keychainScope":"profile"`; settings without that
// field lead to `kOlderDevelopmentService` instead.
constexpr std::string_view kService = "com.morvel.app.development.cache";

// Keeps the order of `unopened_rooms`, so a test that expects several rooms has to sort before
// comparing.
std::vector<std::string> unopened_ids(const LocalRecords& records) {
  std::vector<std::string> ids;
  for (const UnopenedRoom& unopened : records.unopened_rooms) ids.push_back(unopened.room);
  return ids;
}

// Bytes rise in steps of 3 from `first`: 1 gives 1, 4, 7 up to 94, and 50 gives 50 up to 143. Keys
// with different `first` values differ in every byte, which makes them stand for unrelated keys.
SecretBytes fixed_key(std::uint8_t first) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + 3 * i);
  return key;
}

// The form a key has both in the basic settings and in the keychain item: 32 bytes become 43
// base64url characters without padding.
std::string key_text(const SecretBytes& key) { return encode_base64url(view(key)); }

// Basic mode keeps the key in the settings file itself, so whoever holds the directory can open
// the records without the keychain.
std::string basic_settings(const SecretBytes& key) {
  return R"({"v":1,"mode":"basic","key":")" + key_text(key) + R"("})";
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Paths are relative to `dir` and directories get a marker value, so comparing two snapshots
  // shows an added, removed or rewritten entry. Changes of permissions or times do not show.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files[fs::relative(entry.path(), dir).string()] =
        entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
  }
  return files;
}

// A message has to carry `id` and `from` as strings, since `store_room` builds its row name from
// both.
Json message(std::string_view id, std::string_view from) {
  Json record = Json::object();
  record["id"] = id;
  record["from"] = from;
  record["text"] = "hello";
  return record;
}

// The usual order in a test is `with_store` to fill the database, a settings file or keychain item
// for the key, `open()`, then `records()` to look at the result. Settings must match the key the
// store was sealed under, unless the mismatch is the point of the test.
class OpenRecordsTest : public ::testing::Test {
 protected:
  // `dir_` is only named here, not created, so a first start can be tested on a directory that
  // does not exist yet.
  OpenRecordsTest() : dir_(root_.path() / "com.morvel.app.development"), key_(fixed_key(1)) {}

  // Runs `fill` on the store sealed under `key` (the fixture's key by default), as an earlier run left it.
  void with_store(const std::function<void(RecordStore&)>& fill, const SecretBytes* key = nullptr) {
    // Needed because the helper may run before the opening has ever created the directory.
    fs::create_directories(dir_);
    Result<RecordStore> store =
        open_record_store((dir_ / kRecordDatabaseFileName).string(), view(key ? *key : key_));
    // An ASSERT leaves only this helper, not the calling test; the failure is recorded, but the
    // test goes on with an unfilled store.
    ASSERT_TRUE(store.has_value()) << store.error();
    fill(*store);
  }

  // A stored room with `code` and `extra`; answers its id.
  std::string store_room(RecordStore& store, const std::string& code, Json extra = Json::object(),
                         std::vector<Json> messages = {}, bool with_outbox = false) {
    // The id follows from the code alone, so a second call with the same code writes the same room
    // again. A test uses this to reseal one room's record under another key.
    Meta meta;
    meta.code = code;
    meta.peer = "own-member-id-0000000";
    meta.alias = "me";
    meta.name = "room";
    meta.extra = std::move(extra);
    // One entry still marked as sending is enough to make the outbox non-empty, which decides the
    // `legacyQueuePending` flag on upgrade.
    if (with_outbox) meta.outbox["m-out"] = Json::object({{"id", "m-out"}, {"deliveryState", "sending"}});
    const std::string id = room_id_of(code);
    Json record = write_room_meta(meta).value();
    EXPECT_TRUE(save_room(store, id, record).has_value());
    for (const Json& stored : messages) {
      // The row name joins author and id, as in `alice:m1`. The same id from `mallory` becomes
      // `mallory:m1`, a row of its own, so conflicting authors can both be stored.
      const std::string row =
          std::string(*get_string(stored, "from")) + ":" + std::string(*get_string(stored, "id"));
      Result<void> saved = save_message(store, id, record, MessageToSave{row, stored});
      EXPECT_TRUE(saved.has_value()) << saved.error();
    }
    return id;
  }

  // The stored record of a room, as the store holds it now.
  Json stored_room(const std::string& id) {
    // Stays a null value when the room is not among those that open under the fixture's key, so a
    // comparison with a real record then fails.
    Json found;
    // Goes through a store of its own rather than the records in the slot, so it shows what was
    // written and not what memory holds.
    with_store([&](RecordStore& store) {
      Result<LoadedRooms> loaded = load_rooms(store);
      ASSERT_TRUE(loaded.has_value());
      for (auto& [room, record] : loaded->opened) {
        if (room == id) found = record;
      }
    });
    return found;
  }

  // Writes the same key that `with_store` seals with by default, so the opening can read the rooms
  // stored that way.
  void use_basic_settings() {
    fs::create_directories(dir_);
    write_file(dir_ / kProtectionSettingsFileName, basic_settings(key_));
  }

  RecordsOpening app() { return app(slot_); }
  // A test passes a second slot to play the next run of the application over the same directory
  // and keychain. The callbacks capture the fixture, so the returned value must not outlive it.
  RecordsOpening app(RecordsSlot& slot) {
    return RecordsOpening{
        .records = slot,
        .credentials = credentials_,
        .data_directory = [this]() -> Result<fs::path> {
          // Counts how often the directory is asked for, which tells a real opening from one that
          // returned early.
          ++resolved_;
          return dir_;
        },
        .clock = clock_,
        .room_not_opened =
            [this](std::string_view room, std::string_view error) {
              // Keeps the last error for each room; a later report for the same room replaces the
              // earlier one.
              not_opened_[std::string(room)] = std::string(error);
            },
    };
  }

  Result<void> open() { return open_local_records(app()); }

  // Answers null after recording a failure when the slot has no records, so a test that continues
  // has to expect that.
  SharedRecords records() {
    Result<SharedRecords> shared = records_unavailable_error(slot_);
    EXPECT_TRUE(shared.has_value());
    return shared.value_or(nullptr);
  }

  // Throws if the room did not open. The reference points into `records` and is good only as long
  // as that room's entry is.
  const Meta& meta_of(const LocalRecords& records, const std::string& room) {
    return records.rooms.at(room).meta;
  }

  // Declaration order matters: `dir_` is built from `root_`, and members are destroyed in reverse,
  // so the slot lets go of its records before the temporary directory goes.
  fakes::TemporaryDirectory root_;
  fs::path dir_;
  SecretBytes key_;
  MemoryCredentialStore credentials_;
  FakeClock clock_;
  RecordsSlot slot_;
  int resolved_ = 0;
  std::map<std::string, std::string> not_opened_;
};

// ---- first start and the second run ----

TEST_F(OpenRecordsTest, FirstStartCreatesSettingsDatabaseAndDeviceSeed) {
  // An empty slot reports that the records are still opening, which is the state each test here
  // begins in.
  EXPECT_EQ(error_of(records_unavailable_error(slot_)), kRecordsOpening);
  Result<void> opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error();

  Result<Json> settings = read_protection_settings(dir_);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(get_string(*settings, "mode"), "basic");
  const std::string key = std::string(get_string(*settings, "key").value_or(""));
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(key.size(), 43u);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / kProtectionSettingsFileName).c_str(), &info), 0);
  // The settings file holds the key in clear in basic mode, so only the owner may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(dir_ / kRecordDatabaseFileName));
  // A first start chooses basic mode and must not touch the keychain at all, neither to read nor
  // to store.
  EXPECT_EQ(credentials_.read_count() + credentials_.store_count(), 0u);

  SharedRecords shared = records();
  ASSERT_NE(shared, nullptr);
  auto guard = shared->lock(kRecordsBusy);
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE((*guard)->rooms.empty());
  EXPECT_TRUE((*guard)->unopened_rooms.empty());
  ASSERT_EQ((*guard)->device_signing_seed.size(), 32u);
  // The seed in memory has to be the one in the vault; otherwise the device would have another
  // identity after the next start.
  Result<std::optional<Json>> seed = vault_get((*guard)->store, kDeviceSigningSeedItem);
  ASSERT_TRUE(seed.has_value() && seed->has_value());
  EXPECT_EQ(**seed, encode_base64url(view((*guard)->device_signing_seed)));
}

TEST_F(OpenRecordsTest, SecondRunReturnsAtOnce) {
  ASSERT_TRUE(open().has_value());
  SharedRecords first = records();
  const auto before = snapshot(dir_);

  // Even settings that would now be refused are not looked at again.
  write_file(dir_ / kProtectionSettingsFileName, "{");
  ASSERT_TRUE(open().has_value());
  // Still one, so the second call returned before asking for the directory, and the broken
  // settings written above were never read.
  EXPECT_EQ(resolved_, 1);
  // Compares the pointers: the records handed out earlier are the same object, not an equal copy.
  EXPECT_EQ(records(), first);
}

TEST_F(OpenRecordsTest, DeviceSeedSurvivesARestart) {
  ASSERT_TRUE(open().has_value());
  // Copied out while the lock is held, since the guard is gone at the end of the statement.
  const SecretBytes seed = (*records()->lock(kRecordsBusy))->device_signing_seed;
  // A fresh slot has no records, so this opening runs in full and must find the stored seed
  // instead of making a new one.
  RecordsSlot next;
  ASSERT_TRUE(open_local_records(app(next)).has_value());
  SharedRecords reopened = records_unavailable_error(next).value();
  EXPECT_EQ((*reopened->lock(kRecordsBusy))->device_signing_seed, seed);
}

TEST_F(OpenRecordsTest, SlotIsHeldWhileOpening) {
  RecordsOpening watching = app();
  bool held = false;
  watching.data_directory = [&]() -> Result<fs::path> {
    // The callback runs in the middle of the opening, so a busy answer here shows that the slot
    // stays locked during the work and a second caller cannot start its own.
    held = slot_.try_lock().first == RecordsSlot::TryLock::busy;
    return dir_;
  };
  ASSERT_TRUE(open_local_records(watching).has_value());
  EXPECT_TRUE(held);
}

// The guard is released at the end of the poisoning statement, so the busy answer comes from the
// poisoned state and not from a lock still held.
TEST_F(OpenRecordsTest, BrokenSlotAnswersBusy) {
  (*slot_.lock(kRecordsBusy)).poison();
  EXPECT_EQ(error_of(open()), kRecordsBusy);
  EXPECT_EQ(error_of(records_unavailable_error(slot_)), kRecordsBusy);
}

TEST_F(OpenRecordsTest, DataDirectoryFailures) {
  RecordsOpening failing = app();
  failing.data_directory = []() -> Result<fs::path> { return err_text("no home"); };
  EXPECT_EQ(error_of(open_local_records(failing)), kDataDirectoryNotFound);

  // A regular file in the place of a parent directory makes creating `data` below it fail.
  write_file(root_.path() / "file", "");
  failing.data_directory = [this]() -> Result<fs::path> { return root_.path() / "file" / "data"; };
  EXPECT_EQ(error_of(open_local_records(failing)), kDataDirectoryNotCreated);
  // After both failures the slot is still empty rather than broken, so opening may be tried again.
  EXPECT_EQ(error_of(records_unavailable_error(slot_)), kRecordsOpening);
}

// Other local users learn nothing from the records: not the room and message ids in the database, nor the
// sizes of its write-ahead log. An earlier run's wider permissions are narrowed.
TEST_F(OpenRecordsTest, RecordsAreForTheOwnerOnly) {
  // With this mask a file created in the ordinary way would get 0644, so the 0600 found below must
  // come from the opening and not from a strict mask of the test's environment.
  const mode_t umask_before = ::umask(022);
  // Looks at the entry itself and not at a link's target, and also includes the set-id and sticky
  // bits, so a stray one among them fails the comparison.
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  const fs::path database = dir_ / kRecordDatabaseFileName;
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(mode_of(dir_), 0700u);
  // The two side files exist while the store is open, so they are checked before the slot is
  // emptied.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(database.string() + suffix), 0600u);
  }
  // Lets go of the first run's records before the permissions are widened, so the next opening
  // meets them as an earlier run would have left them.
  slot_.lock(kRecordsBusy).value()->reset();

  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(database.c_str(), 0644), 0);
  // A rollback journal left by an earlier run; it has to be narrowed as well although this opening
  // did not create it.
  write_file(database.string() + "-journal", "");
  ASSERT_EQ(::chmod((database.string() + "-journal").c_str(), 0644), 0);
  RecordsSlot next;
  ASSERT_TRUE(open_local_records(app(next)).has_value());
  EXPECT_EQ(mode_of(dir_), 0700u);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(database.string() + suffix), 0600u);
  }
  ::umask(umask_before);
}

// ---- the record key ----

TEST_F(OpenRecordsTest, BasicSettingsWithoutKeyButDatabaseChangeNothing) {
  // A new key would make this stored room unreadable for good, so the opening must refuse instead
  // of filling in the missing key.
  with_store([&](RecordStore& store) { store_room(store, lasting_room_code(1)); });
  write_file(dir_ / kProtectionSettingsFileName, R"({"v":1,"mode":"basic"})");
  const auto before = snapshot(dir_);
  for (const char* settings : {R"({"v":1,"mode":"basic"})", R"({"v":1,"mode":"basic","key":null})"}) {
    SCOPED_TRACE(settings);
    write_file(dir_ / kProtectionSettingsFileName, settings);
    // Taken after the settings are written, so the comparison below covers only what the opening
    // itself does.
    const auto now = snapshot(dir_);
    EXPECT_EQ(error_of(open()), kBasicKeyMissingKept);
    EXPECT_EQ(snapshot(dir_), now);
  }
  // The second pass left the form with the null key; putting the first one back makes the whole
  // directory comparable with `before`, which proves the database unchanged over both passes.
  write_file(dir_ / kProtectionSettingsFileName, R"({"v":1,"mode":"basic"})");
  EXPECT_EQ(snapshot(dir_), before);
  EXPECT_EQ(error_of(records_unavailable_error(slot_)), kRecordsOpening);
}

TEST_F(OpenRecordsTest, RefusedBasicKeys) {
  fs::create_directories(dir_);
  // `key` is raw JSON text put into the settings unquoted, so the string cases bring their own
  // quotation marks. A value that is not a string counts as a missing key; a string that does not
  // decode to 32 bytes counts as an invalid one.
  struct Case {
    const char* name;
    std::string key;
    std::string_view error;
  };
  // The last case has 42 plus signs and an `A`, which is the right length of 43. It fails only
  // because base64url uses `-` where the standard alphabet has `+`.
  const std::vector<Case> cases = {
      {"number", "5", kBasicKeyMissing},
      {"object", "{}", kBasicKeyMissing},
      {"33 bytes", "\"" + encode_base64url(Bytes(33, 7)) + "\"", kRecordKeyInvalid},
      {"31 bytes", "\"" + encode_base64url(Bytes(31, 7)) + "\"", kRecordKeyInvalid},
      {"padded", "\"" + encode_base64url(Bytes(32, 7)) + "=\"", kRecordKeyInvalid},
      {"standard alphabet", "\"" + std::string(42, '+') + "A\"", kRecordKeyInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / kProtectionSettingsFileName, R"({"v":1,"mode":"basic","key":)" + c.key + "}");
    EXPECT_EQ(error_of(open()), c.error);
    // The key is judged before the database is created, so a refused one leaves no empty database
    // behind. Such a file would make later starts believe that records exist.
    EXPECT_FALSE(fs::exists(dir_ / kRecordDatabaseFileName));
  }
}

TEST_F(OpenRecordsTest, UnreadableSettingsAreReturned) {
  fs::create_directories(dir_);
  write_file(dir_ / kProtectionSettingsFileName, R"({"v":2,"mode":"basic"})");
  // The error from reading the settings reaches the caller unchanged.
  EXPECT_EQ(error_of(open()), kProtectionSettingsVersionInvalid);
}

// With no database there is nothing a new key could lock out, so making one is allowed here; the
// next test covers the opposite case.
TEST_F(OpenRecordsTest, KeychainWithoutItemOrDatabaseCreatesTheKey) {
  fs::create_directories(dir_);
  const std::string settings = R"({"v":1,"mode":"keychain","keychainScope":"profile"})";
  write_file(dir_ / kProtectionSettingsFileName, settings);
  ASSERT_TRUE(open().has_value());
  const std::optional<std::string> item = credentials_.get(kService, kRecordKeyAccount);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->size(), 43u);
  // The key goes to the keychain only and the settings file stays byte for byte as it was.
  EXPECT_EQ(read_file(dir_ / kProtectionSettingsFileName), settings);

  // The new key is the one the records are sealed under.
  const SecretBytes key = decode_base64url_secret(*item).value();
  EXPECT_TRUE(open_record_store((dir_ / kRecordDatabaseFileName).string(), view(key)).has_value());
  Result<std::optional<Json>> seed =
      vault_get((*records()->lock(kRecordsBusy))->store, kDeviceSigningSeedItem);
  ASSERT_TRUE(seed.has_value() && seed->has_value());
}

// An absent item next to an existing database may mean that the keychain lost the key. Storing a
// fresh one would hide that, so neither an item nor a file may be written.
TEST_F(OpenRecordsTest, KeychainWithoutItemButDatabaseIsRefused) {
  with_store([&](RecordStore& store) { store_room(store, lasting_room_code(1)); });
  write_file(dir_ / kProtectionSettingsFileName, R"({"v":1,"mode":"keychain","keychainScope":"profile"})");
  const auto before = snapshot(dir_);
  EXPECT_EQ(error_of(open()), kKeychainKeyMissing);
  EXPECT_EQ(credentials_.item_count(), 0u);
  EXPECT_EQ(snapshot(dir_), before);

  // Settings missing altogether mean keychain records as well.
  fs::remove(dir_ / kProtectionSettingsFileName);
  EXPECT_EQ(error_of(open()), kKeychainKeyMissing);
  EXPECT_EQ(credentials_.item_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / kProtectionSettingsFileName));
}

TEST_F(OpenRecordsTest, KeychainFailures) {
  fs::create_directories(dir_);
  write_file(dir_ / kProtectionSettingsFileName, R"({"v":1,"mode":"keychain","keychainScope":"profile"})");
  // Each fault stops the opening at one later step: getting a handle, reading the item, storing
  // the new key. The last is reached because there is neither an item nor a database yet.
  struct Case {
    const char* name;
    Faults faults;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"no handle", {.entry = true}, kKeychainUnavailable},
      {"read refused", {.read = true}, kKeychainKeyNotRead},
      {"store refused", {.store = true}, kKeychainKeyNotSaved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials_.set_faults(c.faults);
    EXPECT_EQ(error_of(open()), c.error);
    // For the refused store this fixes the order: the key must be saved before the database is
    // created, or records could be sealed under a key nobody has kept.
    EXPECT_FALSE(fs::exists(dir_ / kRecordDatabaseFileName));
  }
  credentials_.set_faults({});
  // A keychain item passes the same length check as a key from the settings; 33 bytes are refused
  // even though the text decodes.
  credentials_.put(kService, kRecordKeyAccount, encode_base64url(Bytes(33, 1)));
  EXPECT_EQ(error_of(open()), kRecordKeyInvalid);
}

TEST_F(OpenRecordsTest, KeychainItemOpensTheRecords) {
  std::string room;
  with_store([&](RecordStore& store) { room = store_room(store, lasting_room_code(1)); });
  write_file(dir_ / kProtectionSettingsFileName, R"({"v":1,"mode":"keychain","keychainScope":"profile"})");
  credentials_.put(kService, kRecordKeyAccount, key_text(key_));
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(records()->lock(kRecordsBusy).value()->rooms.count(room), 1u);
  // An existing item is only read. Writing it back on each start would risk replacing it.
  EXPECT_EQ(credentials_.store_count(), 0u);
}

// The missing `keychainScope` is what selects the older service. The key lies only there, so
// looking under `kService` would find none and refuse the existing database.
TEST_F(OpenRecordsTest, OlderKeychainSettingsUseTheOlderService) {
  std::string room;
  with_store([&](RecordStore& store) { room = store_room(store, lasting_room_code(1)); });
  write_file(dir_ / kProtectionSettingsFileName, R"({"v":1,"mode":"keychain"})");
  credentials_.put(kOlderDevelopmentService, kRecordKeyAccount, key_text(key_));
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(records()->lock(kRecordsBusy).value()->rooms.count(room), 1u);
}

TEST_F(OpenRecordsTest, KeychainHoldingAnotherKeyIsNeverOverwritten) {
  std::string room;
  with_store([&](RecordStore& store) { room = store_room(store, lasting_room_code(1)); });
  write_file(dir_ / kProtectionSettingsFileName, basic_settings(key_));
  // Starts at 9 where the fixture's key starts at 1, so it is a well-formed key that fits none of
  // the stored rows.
  const std::string other = key_text(fixed_key(9));
  credentials_.put(kService, kRecordKeyAccount, other);

  // Switching is refused and leaves the item alone.
  EXPECT_EQ(error_of(set_protection_mode(dir_, "keychain", key_, credentials_)), kKeychainHoldsOtherKey);
  EXPECT_EQ(credentials_.get(kService, kRecordKeyAccount), other);
  EXPECT_EQ(read_file(dir_ / kProtectionSettingsFileName), basic_settings(key_));

  // Keychain settings that meet the other key open nothing of the records, and still write no item.
  write_file(dir_ / kProtectionSettingsFileName, R"({"v":1,"mode":"keychain","keychainScope":"profile"})");
  Result<void> opened = open();
  // A key that does not fit is no failure of the opening as a whole; the rooms are listed as
  // locked instead.
  ASSERT_TRUE(opened.has_value()) << opened.error();
  {
    auto guard = records()->lock(kRecordsBusy).value();
    EXPECT_TRUE(guard->rooms.empty());
    EXPECT_EQ(unopened_ids(*guard), std::vector<std::string>{room});
    // Kept with its reason, for the front end to show.
    EXPECT_EQ(guard->unopened_rooms.at(0).error, kRecordLocked);
  }
  EXPECT_EQ(credentials_.get(kService, kRecordKeyAccount), other);
  EXPECT_EQ(credentials_.store_count(), 0u);
}

TEST_F(OpenRecordsTest, SwitchToKeychainThenReopen) {
  std::string room;
  with_store([&](RecordStore& store) { room = store_room(store, lasting_room_code(1)); });
  use_basic_settings();
  // Switching moves the key from the file to the keychain. The reopening below has only that item
  // to go by, so finding the room proves the key was really stored.
  Result<ProtectionStatus> switched = set_protection_mode(dir_, "keychain", key_, credentials_);
  ASSERT_TRUE(switched.has_value()) << switched.error();
  const std::string file = read_file(dir_ / kProtectionSettingsFileName);
  // The key must be gone from the file, or the move to the keychain would gain nothing.
  EXPECT_EQ(file.find(key_text(key_)), std::string::npos);
  EXPECT_EQ(file, R"({"v":1,"mode":"keychain","keychainScope":"profile"})");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / kProtectionSettingsFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(records()->lock(kRecordsBusy).value()->rooms.count(room), 1u);
}

// ---- rooms ----

TEST_F(OpenRecordsTest, BrokenRoomsStayClosedWhileTheOthersOpen) {
  // Prepares four different failures beside one good room: a room record under another key, a
  // message under another key, a code that does not decode, and a record that cannot be read as a
  // room.
  const SecretBytes other_key = fixed_key(50);
  std::string good, sealed_elsewhere, undecodable, unreadable, message_elsewhere;
  with_store(
      [&](RecordStore& store) {
        // Nothing in this room can be read with the fixture's key, not even its own record.
        sealed_elsewhere = store_room(store, lasting_room_code(2));
        message_elsewhere = store_room(store, lasting_room_code(3), Json::object(), {message("m1", "alice")});
      },
      &other_key);
  with_store([&](RecordStore& store) {
    good = store_room(store, lasting_room_code(1));
    // The room's own record opens again; its message still does not.
    store_room(store, lasting_room_code(3));
    Meta broken;
    broken.code = "HM9-not-a-code";
    broken.peer = "own-member-id-0000000";
    broken.extra = Json::object();
    undecodable = "undecodable-room-id-0000";
    EXPECT_TRUE(save_room(store, undecodable, write_room_meta(broken).value()).has_value());
    unreadable = "unreadable-room-id-00000";
    // `code` is a number, so the record can be unsealed but not turned into room data.
    EXPECT_TRUE(save_room(store, unreadable, Json::object({{"code", 5}})).has_value());
  });
  use_basic_settings();
  const Json undecodable_before = stored_room(undecodable);

  ASSERT_TRUE(open().has_value());
  {
    auto guard = records()->lock(kRecordsBusy).value();
    EXPECT_EQ(guard->rooms.size(), 1u);
    EXPECT_EQ(guard->rooms.count(good), 1u);
    std::vector<std::string> unopened = unopened_ids(*guard);
    // Sorted on both sides, since the order in which rooms fail is not part of what is promised
    // here.
    std::sort(unopened.begin(), unopened.end());
    std::vector<std::string> expected = {sealed_elsewhere, undecodable, unreadable, message_elsewhere};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(unopened, expected);
    EXPECT_EQ(not_opened_.at(undecodable), kCodeVersionUnsupported);
    EXPECT_EQ(not_opened_.at(unreadable), kRoomRecordNotReadable);
    // Each stays listed with the reason it did not open.
    std::map<std::string, std::string> reasons;
    for (const UnopenedRoom& unopened : guard->unopened_rooms) reasons[unopened.room] = unopened.error;
    EXPECT_EQ(reasons.at(sealed_elsewhere), kRecordLocked);
    EXPECT_EQ(reasons.at(message_elsewhere), kRecordLocked);
    EXPECT_EQ(reasons.at(undecodable), kCodeVersionUnsupported);
    EXPECT_EQ(reasons.at(unreadable), kRoomRecordNotReadable);
    // The callback is not called for a room whose own record is locked, although the room is
    // listed. It is called when the room record opens and something behind it fails, as in the
    // next line.
    EXPECT_FALSE(not_opened_.contains(sealed_elsewhere));
    EXPECT_EQ(not_opened_.at(message_elsewhere), kRecordLocked);

    // A closed room's stored record stays as it was.
    Meta changed = meta_of(*guard, good);
    EXPECT_EQ(error_of(persist_room(*guard, undecodable, changed)), kRoomAwaitsUnlockWrite);
  }
  // The guard's block has ended by now, which it must: emptying the slot destroys the records, and
  // the guard's lock with them.
  slot_.lock(kRecordsBusy).value()->reset();
  EXPECT_TRUE(json_equal(stored_room(undecodable), undecodable_before));
}

TEST_F(OpenRecordsTest, RunTimeKeysAreResetAndCodeValuesRestored) {
  std::string lasting, burn;
  // One hour ahead of the fake wall clock, so the burn room has not expired when it is opened.
  const std::uint64_t ends = clock_.wall_ms() + 3'600'000;
  with_store([&](RecordStore& store) {
    Json extra = Json::object();
    // Marks the room as already upgraded, so the changes seen below come from the reset at each
    // start and not from the upgrade.
    extra["nativeSchema"] = 1;
    extra["onlinePeers"] = Json::array({"a"});
    extra["transportPeers"] = Json::array({"b"});
    extra["relayConnected"] = true;
    extra["routes"] = Json::object({{"a", "relay"}});
    extra["availableRoutes"] = Json::object({{"a", Json::array({"lan"})}});
    extra["discovery"] = Json::object({{"x", 1}});
    extra["mailboxStatus"] = "ready";
    extra["mailboxStatusEpoch"] = 7;
    // These three values contradict the lasting code on purpose: after opening, `mode`,
    // `retention` and `expiresAt` have to follow the code and not the stored record.
    extra["mode"] = "internet";
    extra["retention"] = "burn";
    extra["expiresAt"] = 123;
    extra["avatarIndex"] = 4;
    lasting = store_room(store, lasting_room_code(1), extra);
    burn = store_room(store, burn_room_code(2, ends), Json::object({{"nativeSchema", 1}}));
  });
  use_basic_settings();
  ASSERT_TRUE(open().has_value());
  // Lives outside the block so the record can be captured under the guard and compared after the
  // slot is emptied.
  Result<Json> in_memory;
  {
    auto guard = records()->lock(kRecordsBusy).value();
    const Json& extra = meta_of(*guard, lasting).extra;
    EXPECT_EQ(compact(extra["onlinePeers"]), "[]");
    EXPECT_EQ(compact(extra["transportPeers"]), "[]");
    EXPECT_EQ(extra["relayConnected"], false);
    EXPECT_EQ(compact(extra["routes"]), "{}");
    EXPECT_EQ(compact(extra["availableRoutes"]), "{}");
    EXPECT_EQ(compact(extra["discovery"]), "{}");
    EXPECT_EQ(extra["mailboxStatus"], "waiting");
    EXPECT_TRUE(extra["mailboxStatusEpoch"].is_null());
    EXPECT_EQ(extra["mode"], "lan");
    EXPECT_EQ(extra["retention"], "room");
    EXPECT_EQ(extra["expiresAt"], 0);
    // An ordinary stored value passes through, so the reset touches only the keys it is meant for.
    EXPECT_EQ(extra["avatarIndex"], 4);
    // None were stored, so the opening has to make offline keys that import without error.
    EXPECT_TRUE(import_offline_keys(extra["offlineKeys"]).has_value());
    EXPECT_EQ(guard->rooms.at(lasting).status, kRoomConnecting);
    EXPECT_EQ(guard->rooms.at(lasting).online, 0u);

    const Json& burn_extra = meta_of(*guard, burn).extra;
    EXPECT_EQ(burn_extra["retention"], "burn");
    // The same restoring as above, with the expiry now taken from the burn code since the stored
    // record had none.
    EXPECT_EQ(burn_extra["expiresAt"], ends);

    // What memory holds is what the store holds.
    in_memory = write_room_meta(meta_of(*guard, lasting));
  }
  slot_.lock(kRecordsBusy).value()->reset();
  EXPECT_TRUE(json_equal(stored_room(lasting), *in_memory));
}

TEST_F(OpenRecordsTest, StoredOfflineKeysAreKept) {
  // Real generated keys, compared whole after opening: replacing them at a start would lose the
  // ones already in use.
  const Json keys = export_offline_keys(generate_offline_keys());
  std::string room;
  with_store([&](RecordStore& store) {
    room =
        store_room(store, lasting_room_code(1), Json::object({{"offlineKeys", keys}, {"nativeSchema", 1}}));
  });
  use_basic_settings();
  ASSERT_TRUE(open().has_value());
  EXPECT_TRUE(json_equal(meta_of(*records()->lock(kRecordsBusy).value(), room).extra["offlineKeys"], keys));
}

TEST_F(OpenRecordsTest, ExtraThatIsNotAnObjectBecomesOne) {
  std::string room;
  // An array has no named members, so the opening must replace it by an object before it can set
  // anything in it.
  with_store([&](RecordStore& store) { room = store_room(store, lasting_room_code(1), Json::array({1})); });
  use_basic_settings();
  ASSERT_TRUE(open().has_value());
  const Json& extra = meta_of(*records()->lock(kRecordsBusy).value(), room).extra;
  ASSERT_TRUE(extra.is_object());
  EXPECT_EQ(extra["nativeSchema"], 1);
}

// A room without `nativeSchema` gets `authors` and `messageIds` rebuilt from its stored messages;
// one that has it keeps its registry, whatever the messages say.
TEST_F(OpenRecordsTest, UpgradeRebuildsTheMessageRegistryOnce) {
  std::string legacy, native;
  with_store([&](RecordStore& store) {
    // `authors` is a string here and must be discarded, not merged. `m1` from `alice` is given
    // twice and must appear once in the registry.
    legacy = store_room(store, lasting_room_code(1), Json::object({{"authors", "not an object"}}),
                        {message("m1", "alice"), message("m2", "bob"), message("m1", "alice"),
                         Json::object({{"id", 7}, {"from", "carol"}})},
                        /*with_outbox=*/true);
    Json registered = Json::object();
    registered["nativeSchema"] = 1;
    // The registry names `kept` while the only message is `m9`. A rebuild would give `m9`, so
    // finding `kept` afterwards proves that none took place.
    registered["authors"] = Json::object({{"kept", "as is"}});
    registered["messageIds"] = Json::array({"kept"});
    native = store_room(store, lasting_room_code(2), registered, {message("m9", "dave")}, true);
  });
  use_basic_settings();
  ASSERT_TRUE(open().has_value());
  {
    auto guard = records()->lock(kRecordsBusy).value();
    const Json& extra = meta_of(*guard, legacy).extra;
    EXPECT_EQ(compact(extra["authors"]), R"({"m1":"alice","m2":"bob"})");
    EXPECT_EQ(compact(extra["messageIds"]), R"(["m1","m2"])");
    EXPECT_EQ(extra["nativeSchema"], 1);
    EXPECT_EQ(extra["legacyQueuePending"], true);

    const Json& kept = meta_of(*guard, native).extra;
    EXPECT_EQ(compact(kept["authors"]), R"({"kept":"as is"})");
    EXPECT_EQ(compact(kept["messageIds"]), R"(["kept"])");
    // This room has an outbox too, but the flag belongs to the upgrade and is not added to a room
    // that needs none.
    EXPECT_FALSE(kept.contains("legacyQueuePending"));
  }

  // The next start finds the room upgraded and leaves the registry and the flag as they are.
  const Json after_first = stored_room(legacy);
  RecordsSlot next;
  ASSERT_TRUE(open_local_records(app(next)).has_value());
  auto guard = records_unavailable_error(next).value()->lock(kRecordsBusy).value();
  const Json& extra = meta_of(*guard, legacy).extra;
  EXPECT_EQ(compact(extra["authors"]), compact(after_first["extra"]["authors"]));
  EXPECT_EQ(compact(extra["messageIds"]), compact(after_first["extra"]["messageIds"]));
  EXPECT_EQ(extra["legacyQueuePending"], true);
}

// The flag is true when the outbox has entries and no `wireOutbox` is stored. An empty object
// counts as stored and gives false, null counts as absent and gives true, and without outbox
// entries there is nothing to queue.
TEST_F(OpenRecordsTest, LegacyQueueFlagFollowsTheStoredQueues) {
  std::string with_wire, no_outbox, null_wire;
  with_store([&](RecordStore& store) {
    with_wire =
        store_room(store, lasting_room_code(1), Json::object({{"wireOutbox", Json::object()}}), {}, true);
    no_outbox = store_room(store, lasting_room_code(2));
    null_wire = store_room(store, lasting_room_code(3), Json::object({{"wireOutbox", nullptr}}), {}, true);
  });
  use_basic_settings();
  ASSERT_TRUE(open().has_value());
  auto guard = records()->lock(kRecordsBusy).value();
  EXPECT_EQ(meta_of(*guard, with_wire).extra["legacyQueuePending"], false);
  EXPECT_EQ(meta_of(*guard, no_outbox).extra["legacyQueuePending"], false);
  EXPECT_EQ(meta_of(*guard, null_wire).extra["legacyQueuePending"], true);
}

TEST_F(OpenRecordsTest, RegistryIsRebuiltAcrossPagesNewestPageFirst) {
  std::vector<Json> messages;
  // 150 messages do not fit one page. The positions below show pages of 100: first the newest,
  // `m51` to `m150`, at 0 to 99, then `m1` to `m50` at 100 to 149, each page in ascending order.
  for (int i = 1; i <= 150; ++i) messages.push_back(message("m" + std::to_string(i), "alice"));
  std::string room;
  with_store(
      [&](RecordStore& store) { room = store_room(store, lasting_room_code(1), Json::object(), messages); });
  use_basic_settings();
  ASSERT_TRUE(open().has_value());
  const Json& ids = meta_of(*records()->lock(kRecordsBusy).value(), room).extra["messageIds"];
  ASSERT_EQ(ids.size(), 150u);
  EXPECT_EQ(ids[0], "m51");
  EXPECT_EQ(ids[99], "m150");
  EXPECT_EQ(ids[100], "m1");
  EXPECT_EQ(ids[149], "m50");
}

TEST_F(OpenRecordsTest, ConflictingAuthorsKeepOnlyThatRoomClosed) {
  std::string conflicting, good;
  with_store([&](RecordStore& store) {
    // Both messages are stored, as `alice:m1` and `mallory:m1`, so the clash shows only when the
    // registry maps `m1` to a single author.
    conflicting = store_room(store, lasting_room_code(1), Json::object(),
                             {message("m1", "alice"), message("m1", "mallory")});
    // The same id from yet another author in a second room is no conflict, as each room has its
    // own registry.
    good = store_room(store, lasting_room_code(2), Json::object(), {message("m1", "bob")});
  });
  use_basic_settings();
  const Json before = stored_room(conflicting);
  ASSERT_TRUE(open().has_value());
  {
    auto guard = records()->lock(kRecordsBusy).value();
    EXPECT_EQ(guard->rooms.count(conflicting), 0u);
    EXPECT_EQ(guard->rooms.count(good), 1u);
    EXPECT_EQ(unopened_ids(*guard), std::vector<std::string>{conflicting});
    EXPECT_EQ(guard->unopened_rooms.at(0).error, kMessageAuthorConflict);
  }
  EXPECT_EQ(not_opened_.at(conflicting), kMessageAuthorConflict);
  {
    // A retry meets the same conflict: the room stays closed instead of running without its registry.
    auto guard = records()->lock(kRecordsBusy).value();
    Result<void> retried = reopen_pending_room(*guard, conflicting);
    ASSERT_FALSE(retried.has_value());
    EXPECT_EQ(error_of(retried), kMessageAuthorConflict);
    EXPECT_EQ(unopened_ids(*guard), std::vector<std::string>{conflicting});
    EXPECT_EQ(guard->rooms.count(conflicting), 0u);
  }
  slot_.lock(kRecordsBusy).value()->reset();
  // The failed upgrade must not be written back, not even in part; the stored record is the same
  // as before the first opening.
  EXPECT_TRUE(json_equal(stored_room(conflicting), before));
}

TEST_F(OpenRecordsTest, DamagedDeviceSeed) {
  // A seed one byte short, a value that is no string, and text that does not decode. Each must
  // stop the opening, as silently making a new seed would change the device's identity.
  for (const Json& value : {Json(encode_base64url(Bytes(31, 1))), Json(5), Json("not base64!")}) {
    SCOPED_TRACE(value.dump());
    with_store([&](RecordStore& store) {
      ASSERT_TRUE(vault_put(store, kDeviceSigningSeedItem, value).has_value());
    });
    use_basic_settings();
    // The failure leaves the slot empty, which lets the next value go through a full opening
    // instead of returning at once.
    EXPECT_EQ(error_of(open()), kDeviceIdentityDamaged);
  }
}

// ---- deadlines ----

TEST_F(OpenRecordsTest, DeadlinesAreReArmedOnTheMonotonicClock) {
  const std::uint64_t now = clock_.wall_ms();
  std::string burn, lasting;
  with_store([&](RecordStore& store) {
    Json deadlines = Json::object();
    // Each entry is one way a stored deadline can look. Time left is capped at 30 seconds:
    // 3,600,000 ms becomes 30 s, while 10,000 ms stays 10 s. A past time gives 0, and so does
    // anything that is not a usable time: text, a negative number, or a bare value instead of an
    // object.
    deadlines["in-an-hour"] = Json::object({{"expiresAt", now + 3'600'000}});
    deadlines["in-ten-seconds"] = Json::object({{"expiresAt", now + 10'000}});
    deadlines["past"] = Json::object({{"expiresAt", now - 5'000}});
    deadlines["not-a-time"] = Json::object({{"expiresAt", "soon"}});
    deadlines["negative"] = Json::object({{"expiresAt", -1}});
    deadlines["bare"] = 42;
    burn = store_room(store, burn_room_code(1, now + 3'600'000), Json::object({{"deadlines", deadlines}}));
    lasting = store_room(store, lasting_room_code(2));
  });
  use_basic_settings();
  ASSERT_TRUE(open().has_value());
  auto guard = records()->lock(kRecordsBusy).value();
  // The fake clock stands still unless a test moves it, so the differences below can be compared
  // exactly.
  const MonoInstant mono = clock_.monotonic();
  const auto& deadlines = guard->message_deadlines;
  auto at = [&](const std::string& room, const std::string& name) {
    return deadlines.at({room, name}) - mono;
  };
  // The room's own expiry is not capped: the full hour from the code is kept.
  EXPECT_EQ(guard->room_expiry.at(burn) - mono, std::chrono::milliseconds(3'600'000));
  // Only the burn room has an entry; a lasting room never gets one.
  EXPECT_EQ(guard->room_expiry.size(), 1u);
  EXPECT_EQ(at(burn, "in-an-hour"), 30s);
  EXPECT_EQ(at(burn, "in-ten-seconds"), 10s);
  EXPECT_EQ(at(burn, "past"), 0s);
  EXPECT_EQ(at(burn, "not-a-time"), 0s);
  EXPECT_EQ(at(burn, "negative"), 0s);
  EXPECT_EQ(at(burn, "bare"), 0s);
  EXPECT_EQ(deadlines.size(), 6u);

  // The room's own expiry blocks it once reached, whatever the wall clock says.
  EXPECT_TRUE(find_room(*guard, burn, clock_).has_value());
  clock_.advance(3'600'000ms);
  // Puts the wall clock back to the start after the monotonic clock has moved on by an hour. The
  // room must still count as expired, so setting the system time back does not reopen it.
  clock_.set_wall_ms(now);
  EXPECT_EQ(error_of(find_room(*guard, burn, clock_)), kRoomExpired);
}

TEST_F(OpenRecordsTest, FarExpiryDoesNotOverflowTheClock) {
  std::string room;
  with_store([&](RecordStore& store) {
    // The largest 64-bit unsigned value does not fit the signed count of a chrono duration. The
    // cap has to apply before the conversion, or the deadline could wrap into the past.
    Json deadlines =
        Json::object({{"far", Json::object({{"expiresAt", std::numeric_limits<std::uint64_t>::max()}})}});
    Json extra = Json::object({{"deadlines", deadlines}});
    room = store_room(store, lasting_room_code(1), extra);
  });
  use_basic_settings();
  ASSERT_TRUE(open().has_value());
  auto guard = records()->lock(kRecordsBusy).value();
  EXPECT_EQ(guard->message_deadlines.at({room, "far"}) - clock_.monotonic(), 30s);
  // A distant message deadline gives the lasting room no expiry of its own.
  EXPECT_FALSE(guard->room_expiry.contains(room));
}

// A message deadline is named by a message id, which an old installation or a peer chooses: one called
// "room-expiry" must never stand for the room's own deadline.
TEST_F(OpenRecordsTest, MessageDeadlineNamedLikeTheRoomExpiryLeavesTheRoomOpen) {
  const std::uint64_t now = clock_.wall_ms();
  std::string lasting, burn;
  with_store([&](RecordStore& store) {
    // One millisecond in the past, so if it were taken for the room's deadline, both rooms would
    // be expired as soon as they opened.
    Json deadlines = Json::object({{"room-expiry", Json::object({{"expiresAt", now - 1}})}});
    lasting = store_room(store, lasting_room_code(1), Json::object({{"deadlines", deadlines}}));
    burn = store_room(store, burn_room_code(2, now + 3'600'000), Json::object({{"deadlines", deadlines}}));
  });
  use_basic_settings();
  ASSERT_TRUE(open().has_value());
  auto guard = records()->lock(kRecordsBusy).value();
  EXPECT_TRUE(find_room(*guard, lasting, clock_).has_value());
  EXPECT_FALSE(guard->room_expiry.contains(lasting));
  EXPECT_TRUE(find_room(*guard, burn, clock_).has_value());
  // The expiry from the code is still a full hour, so the message entry has not replaced it.
  EXPECT_EQ(guard->room_expiry.at(burn) - clock_.monotonic(), std::chrono::milliseconds(3'600'000));
  // Kept under room and message id, apart from `room_expiry`; being past, it is due at once.
  EXPECT_EQ(guard->message_deadlines.at({lasting, "room-expiry"}), clock_.monotonic());
  EXPECT_EQ(guard->message_deadlines.at({burn, "room-expiry"}), clock_.monotonic());
}

// ---- the data directory ----

TEST(ApplicationDataDirectory, FollowsTheXdgRules) {
  struct Case {
    const char* data_home;
    const char* home;
    std::string expected;
  };
  // A data home that is unset, empty or relative falls back to `.local/share` below the home
  // directory; only an absolute path is used as given.
  const std::vector<Case> cases = {
      {"/xdg/data", "/home/u", "/xdg/data/com.morvel.app.development"},
      {nullptr, "/home/u", "/home/u/.local/share/com.morvel.app.development"},
      {"", "/home/u", "/home/u/.local/share/com.morvel.app.development"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.morvel.app.development"},
  };
  const char* saved_data = ::getenv("XDG_DATA_HOME");
  const char* saved_home = ::getenv("HOME");
  // The values are copied before the first change, since pointers from `getenv` may no longer hold
  // afterwards. Later the pointers only tell whether a variable was set.
  const std::string data_copy = saved_data ? saved_data : "";
  const std::string home_copy = saved_home ? saved_home : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.data_home) {
      ::setenv("XDG_DATA_HOME", c.data_home, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(application_data_directory().value(), c.expected);
  }
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // Without HOME the account's own home directory is used.
  Result<fs::path> fallback = application_data_directory();
  // An account may have no home directory on record, so a failure is accepted here and only a
  // result that was found is checked.
  if (fallback) {
    EXPECT_EQ(fallback->filename(), "com.morvel.app.development");
  }
  // Both variables were removed above, so one that was not set before stays unset and only the
  // others are written back.
  if (saved_data) ::setenv("XDG_DATA_HOME", data_copy.c_str(), 1);
  if (saved_home) ::setenv("HOME", home_copy.c_str(), 1);
}

}  // namespace
}  // namespace morvel

namespace morvel {
namespace {

// The requeue callback runs for both rooms although one fails, and the failure moves only that
// room from the open ones to the unopened list.
TEST_F(OpenRecordsTest, RequeueRunsForEveryRoomAndAFailureClosesOnlyItsRoom) {
  std::string kept, failing;
  with_store([&](RecordStore& store) {
    kept = store_room(store, lasting_room_code(1), Json::object(), {}, true);
    failing = store_room(store, lasting_room_code(2), Json::object(), {}, true);
  });
  use_basic_settings();
  std::vector<std::string> requeued;
  RecordsOpening opening = app();
  opening.requeue_room = [&](LocalRecords& records, std::string_view room) -> Result<void> {
    // The callback may rely on the room being among the open ones already; a failing room is taken
    // out afterwards.
    EXPECT_TRUE(records.rooms.contains(room));
    requeued.emplace_back(room);
    if (room == failing) return err_text("待发送序号已达上限");
    return {};
  };
  ASSERT_TRUE(open_local_records(opening).has_value());
  // The order in which rooms are requeued is left open, so both lists are sorted.
  std::sort(requeued.begin(), requeued.end());
  std::vector<std::string> expected = {kept, failing};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(requeued, expected);

  auto guard = records()->lock(kRecordsBusy).value();
  EXPECT_TRUE(guard->rooms.contains(kept));
  EXPECT_FALSE(guard->rooms.contains(failing));
  EXPECT_EQ(unopened_ids(*guard), std::vector<std::string>{failing});
  // The callback's own error text is passed on unchanged, both to the list and to
  // `room_not_opened`.
  EXPECT_EQ(guard->unopened_rooms.at(0).error, "待发送序号已达上限");
  EXPECT_EQ(not_opened_.at(failing), "待发送序号已达上限");
  // Its stored row holds the upgraded form the opening wrote, the requeue still pending.
  const Json stored = stored_room(failing);
  EXPECT_EQ(stored["extra"]["nativeSchema"], 1);
  EXPECT_EQ(stored["extra"]["legacyQueuePending"], true);
}

}  // namespace
}  // namespace morvel
