/*
 * Exercises the import of an older installation: whole runs over folders written by the oracle
 * script, single preference files written by hand, and the low-level readers. A scenario test lets
 * write_scenario fill a temporary folder and return the expected outcome, runs
 * import_legacy_records into a fresh Records, and compares report, stored rooms, messages and
 * vault items with that outcome. Digests taken before and after a run show whether the old folder
 * was touched. Where the moment matters, a FakeClock set to kNow is passed in.
 */
#include "records/importer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "memory_credential_store.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/record_store.h"
#include "records/protection.h"
#include "records/records_open.h"
#include "records/stickers.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// The scenarios are stated for this moment: every message deadline in them lies before it.
constexpr std::uint64_t kNow = 1'800'000'000'000;

using TempDir = fakes::TemporaryDirectory;

// Writes an old installation for one of the oracle's scenarios at `root` and answers the oracle's summary
// with what the import must make of it.
Json write_scenario(const std::string& name, const fs::path& root) {
  // The path is quoted for the shell but `name` is not, so a scenario name must be a plain word.
  const std::string command = std::string(MORVEL_PYTHON) +
                              " \"" MORVEL_SOURCE_DIR "/tools/oracle/importer.py\" " + "scenario " + name +
                              " \"" + root.string() + "\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // ADD_FAILURE is used because the fatal assertions of GoogleTest return without a value and so
    // cannot stand in a function that returns one. The caller carries on with null.
    ADD_FAILURE() << "cannot run the oracle";
    return nullptr;
  }
  std::string out;
  char buffer[4096];
  // The output is read to its end before pclose, which closes the pipe; closing earlier would cut
  // the script off while it writes. Its standard output must be the JSON summary and nothing else.
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // pclose answers the wait status, which is 0 only when the command ended normally with exit code
  // 0.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  std::optional<Json> summary = parse_json(out);
  EXPECT_TRUE(summary.has_value()) << out;
  return summary.value_or(nullptr);
}

// A digest of everything below `root` as the file system shows it without following links: names, kinds,
// permissions, sizes, modification times and the contents of regular files.
std::string tree_digest(const fs::path& root) {
  // The order in which a directory is walked is unspecified, so the lines are collected and sorted
  // before hashing; two digests of an unchanged tree are then equal.
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    // lstat describes a link itself, where stat would describe its target.
    EXPECT_EQ(::lstat(it->path().c_str(), &info), 0);
    // The access time is left out because merely reading a file may change it, and both the import
    // and this function read. Modification times go down to the nanosecond, so rewriting a file
    // with the same content still shows.
    std::string line = fs::relative(it->path(), root).string() + "|" + std::to_string(info.st_mode) + "|" +
                       std::to_string(info.st_size) + "|" + std::to_string(info.st_mtim.tv_sec) + "." +
                       std::to_string(info.st_mtim.tv_nsec);
    // Only regular files are opened; opening a named pipe for reading would block until a writer
    // came.
    if (S_ISREG(info.st_mode)) {
      std::ifstream file(it->path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      line += "|" + sha256_hex(as_bytes(content));
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return sha256_hex(as_bytes(all));
}

// Open local records on a fresh database, as the opening at start-up hands them over.
struct Records {
  // Declared before `shared` so that it is destroyed after it: members go in reverse order, and
  // the database must be closed before its directory is removed.
  TempDir dir;
  SharedRecords shared;

  Records() {
    Result<RecordStore> store = open_record_store((dir.path() / "chat.sqlite").string(), Bytes(32, 0x42));
    EXPECT_TRUE(store.has_value());
    shared = share_local_records(LocalRecords(std::move(*store), SecretBytes(32, 0x07)));
  }

  // The guard is released on return while the reference stays valid, since the records belong to
  // `shared`. An import started afterwards can therefore take the lock itself.
  LocalRecords& locked() {
    // The test thread is the only user; the guard only checks the lock is not broken.
    auto guard = shared->lock(kRecordsBusy);
    EXPECT_TRUE(guard.has_value());
    return **guard;
  }
};

std::optional<SecretBytes> password_of(const Json& summary) {
  std::optional<Bytes> bytes = decode_base64_canonical(summary["password"].get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  return secret_bytes(*bytes);
}

// Computes a room's id from its code alone, so a test can also look for a room that the import
// refused and did not report by id.
std::string room_id_of(std::string_view code) {
  Result<RoomInvite> invite = decode_room_code(code, std::nullopt);
  EXPECT_TRUE(invite.has_value());
  return invite ? invite->discovery_tag : std::string();
}

// The entries of `Rooms` in the order the system lists them, as the import walks them.
std::vector<std::string> listing(const fs::path& rooms) {
  // The names must stay unsorted: the report lists rooms in walking order, and the expected lists
  // are built from this one.
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(rooms)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Stands for a preferences step that ran and took nothing over. A step that failed is reported as
// null instead.
Json zero_counts() { return Json::parse(R"({"stickers":0,"emoji":0,"verifiedDevices":0,"preferences":0})"); }

Json report_of(Json imported, std::uint64_t skipped, Json preferences, Json errors) {
  Json report = Json::object();
  report["imported"] = std::move(imported);
  report["skipped"] = skipped;
  report["preferences"] = std::move(preferences);
  report["errors"] = std::move(errors);
  // Each expected report claims the source is unchanged; the tests that take a tree digest verify
  // that claim separately.
  report["sourceUnchanged"] = true;
  return report;
}

void expect_report(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json_equal(actual, expected))
      << "actual   " << actual.dump() << "\nexpected " << expected.dump();
  // The order of the members is part of what is expected, so it is compared on its own next to the
  // values.
  const std::vector<std::string> order = {"imported", "skipped", "preferences", "errors", "sourceUnchanged"};
  EXPECT_EQ(json_object_keys(actual), order);
}

std::optional<Json> vault_item(LocalRecords& records, std::string_view name) {
  Result<std::optional<Json>> value = vault_get(records.store, name);
  EXPECT_TRUE(value.has_value());
  // A failed read also ends as nullopt, but the expectation above has then marked the test as
  // failed; without such a mark nullopt means the item is absent.
  return value ? *value : std::nullopt;
}

Json stored_rooms(LocalRecords& records) {
  Result<LoadedRooms> loaded = load_rooms(records.store);
  EXPECT_TRUE(loaded.has_value());
  Json rooms = Json::object();
  if (loaded) {
    // Keyed by room id, so the comparison does not depend on the order in which load_rooms
    // answers.
    for (auto& [id, record] : loaded->opened) rooms[id] = record;
  }
  return rooms;
}

// ---- a whole import ----

TEST(LegacyImport, TwoRoomsIdentityAndPreferencesGiveTheOraclesRecords) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  const Json summary = write_scenario("happy", root);
  const Json& expect = summary["expect"];
  // The digest must be taken after the scenario is written and before the import runs.
  const std::string before = tree_digest(root);
  Records records;
  FakeClock clock(kNow);

  Result<Json> report = import_legacy_records(root, password_of(summary), records.shared, clock);
  ASSERT_TRUE(report.has_value()) << report.error();

  Json imported = Json::array();
  // The expected list is built by walking the same folder, because the order of the two rooms
  // differs between file systems.
  for (const std::string& name : listing(root / "Rooms")) {
    const Json& room = expect["rooms"][name];
    Json entry = Json::object();
    entry["id"] = room["id"];
    entry["messages"] = room["messages"].size();
    imported.push_back(entry);
  }
  expect_report(*report, report_of(imported, 0, expect["preferences"], Json::array()));
  EXPECT_EQ(tree_digest(root), before);

  // From here the outcome is checked in two places: the database, through stored_rooms and
  // read_message, and the open rooms in memory. An import must fill both.
  LocalRecords& open = records.locked();
  const Json stored = stored_rooms(open);
  EXPECT_EQ(stored.size(), 2u);
  std::size_t armed = 0;
  for (const auto& [folder, room] : expect["rooms"].items()) {
    SCOPED_TRACE(folder);
    const std::string id = room["id"].get<std::string>();
    ASSERT_TRUE(stored.contains(id));
    EXPECT_TRUE(json_equal(stored[id], room["meta"])) << stored[id].dump() << "\n" << room["meta"].dump();
    for (const auto& [key, message] : room["messages"].items()) {
      Result<std::optional<Json>> read = read_message(open.store, id, key);
      ASSERT_TRUE(read.has_value() && read->has_value()) << key;
      EXPECT_TRUE(json_equal(**read, message)) << (*read)->dump() << "\n" << message.dump();
    }
    // The loop above looks only for expected messages; the count also catches a message stored in
    // excess.
    Result<std::uint64_t> count = count_messages(open.store, id);
    EXPECT_EQ(count.value_or(0), room["messages"].size());
    ASSERT_TRUE(open.rooms.contains(id));
    EXPECT_EQ(open.rooms.at(id).status, kRoomConnecting);
    // Its deadlines are armed at once, as the opening arms them, not only after the next start.
    const Json& extra = open.rooms.at(id).meta.extra;
    // A room whose `expiresAt` is missing or 0 has no deadline and must not appear in
    // `room_expiry`.
    const std::uint64_t expires_at = safe_unsigned(extra["expiresAt"]).value_or(0);
    if (expires_at > 0) {
      // The wall-clock expiry becomes a monotonic deadline by the time left: kNow + 60,000 must
      // give a deadline 60,000 ms after the clock's present value. The comparison before the
      // subtraction keeps the unsigned difference from wrapping when the expiry has passed. Exact
      // equality needs a clock that does not move during the test.
      ASSERT_TRUE(open.room_expiry.contains(id));
      EXPECT_EQ(open.room_expiry.at(id) - clock.monotonic(),
                std::chrono::milliseconds(expires_at > kNow ? expires_at - kNow : 0));
    } else {
      EXPECT_FALSE(open.room_expiry.contains(id));
    }
    for (const auto& [name, deadline] : extra["deadlines"].items()) {
      SCOPED_TRACE(name);
      ++armed;
      ASSERT_TRUE(open.message_deadlines.contains({id, name}));
      EXPECT_EQ(open.message_deadlines.at({id, name}), clock.monotonic());  // already past
    }
  }
  // Guards the loop above against passing without checking anything: the scenario must hold at
  // least one message deadline.
  EXPECT_GT(armed, 0u);
  for (const auto& [name, value] : expect["vault"].items()) {
    SCOPED_TRACE(name);
    std::optional<Json> item = vault_item(open, name);
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(json_equal(*item, value)) << item->dump() << "\n" << value.dump();
  }
  std::optional<Json> last_room = vault_item(open, kLastRoomItem);
  ASSERT_TRUE(last_room.has_value());
  // The old installation names its last room by folder, whereas the vault item must hold the id of
  // the room imported from it.
  EXPECT_TRUE(json_equal(*last_room, expect["rooms"][expect["lastRoomFolder"].get<std::string>()]["id"]));
}

TEST(LegacyImport, SecondRunSkipsEverythingAndChangesNothing) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  const Json summary = write_scenario("happy", root);
  const std::string before = tree_digest(root);
  Records records;
  FakeClock clock(kNow);
  ASSERT_TRUE(import_legacy_records(root, password_of(summary), records.shared, clock).has_value());
  const Json rooms_after_first = stored_rooms(records.locked());
  // The values are copied out now, so they still show the state after the first run once the
  // second has finished.
  std::map<std::string, std::optional<Json>> vault_after_first;
  for (const auto& [name, value] : summary["expect"]["vault"].items()) {
    vault_after_first[name] = vault_item(records.locked(), name);
  }

  Result<Json> second = import_legacy_records(root, password_of(summary), records.shared, clock);
  ASSERT_TRUE(second.has_value()) << second.error();
  // Both rooms count as skipped, and each preference count is 0 because the merge adds nothing
  // that is already there.
  expect_report(*second, report_of(Json::array(), 2, zero_counts(), Json::array()));
  EXPECT_TRUE(json_equal(stored_rooms(records.locked()), rooms_after_first));
  for (const auto& [name, value] : vault_after_first) {
    EXPECT_TRUE(json_equal(*vault_item(records.locked(), name), *value)) << name;
  }
  EXPECT_EQ(records.locked().rooms.size(), 2u);
  EXPECT_EQ(tree_digest(root), before);
}

TEST(LegacyImport, FailedRoomsLeaveNoTraceAndOtherFoldersAreIgnored) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  const Json summary = write_scenario("failures", root);
  const Json& expect = summary["expect"];
  const std::string before = tree_digest(root);
  Records records;
  FakeClock clock(kNow);

  Result<Json> report = import_legacy_records(root, std::nullopt, records.shared, clock);
  ASSERT_TRUE(report.has_value()) << report.error();

  Json imported = Json::array();
  Json errors = Json::array();
  // A folder falls into one of three groups: expected to import, expected to fail with a given
  // text, or neither. One of the last kind adds nothing here, so the report would differ if the
  // import mentioned it.
  for (const std::string& name : listing(root / "Rooms")) {
    if (expect["rooms"].contains(name)) {
      Json entry = Json::object();
      entry["id"] = expect["rooms"][name]["id"];
      entry["messages"] = expect["rooms"][name]["messages"].size();
      imported.push_back(entry);
    } else if (expect["errors"].contains(name)) {
      Json entry = Json::object();
      entry["folder"] = name;
      entry["error"] = expect["errors"][name];
      errors.push_back(entry);
    }
  }
  // These two counts keep the test from weakening unnoticed if the scenario loses cases: one good
  // room and ten kinds of failure.
  ASSERT_EQ(imported.size(), 1u);
  ASSERT_EQ(errors.size(), 10u);
  expect_report(*report, report_of(imported, expect["skipped"].get<std::uint64_t>(), zero_counts(), errors));
  EXPECT_EQ(tree_digest(root), before);

  LocalRecords& open = records.locked();
  const Json stored = stored_rooms(open);
  ASSERT_EQ(stored.size(), 1u);
  // Exactly one room is stored and one expected, so the first element on each side is that room.
  EXPECT_TRUE(json_equal(stored.begin().value(), expect["rooms"].begin().value()["meta"]));
  EXPECT_EQ(open.rooms.size(), 1u);
  for (const Json& room : summary["rooms"]) {
    const std::string id = room_id_of(room["code"].get<std::string>());
    // The one imported room is left out; every other room of the scenario must have neither
    // messages in the database nor a place in memory.
    if (json_equal(imported[0]["id"], Json(id))) continue;
    SCOPED_TRACE(room["folder"].get<std::string>());
    // A count that fails turns into 99 and so fails the check, where a fallback of 0 would hide
    // the error.
    EXPECT_EQ(count_messages(open.store, id).value_or(99), 0u);
    EXPECT_FALSE(open.rooms.contains(id));
  }
}

TEST(LegacyImport, RootMustBeARealFolder) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  const Json summary = write_scenario("failures", root);
  Records records;

  const fs::path link = old.path() / "link";
  // The link leads to a complete installation, so the refusal can only come from the link itself.
  // Both entry points, the import and the question for the protection mode, must refuse alike.
  fs::create_directory_symlink(root, link);
  EXPECT_EQ(error_of(import_legacy_records(link, std::nullopt, records.shared)), kLegacyRootNotFolder);
  EXPECT_EQ(error_of(legacy_protection_mode(link)), kLegacyRootNotFolder);

  const fs::path file = old.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(error_of(import_legacy_records(file, std::nullopt, records.shared)), kLegacyRootNotFolder);
  // A path with nothing at it has an error of its own, apart from the one for something that is
  // not a folder.
  EXPECT_EQ(error_of(import_legacy_records(old.path() / "missing", std::nullopt, records.shared)),
            kLegacyRootMissing);

  // The root is real again, but its `Rooms` is now a link to the renamed folder; the rule for the
  // root holds for this folder too.
  fs::rename(root / "Rooms", root / "Rooms.real");
  fs::create_directory_symlink(root / "Rooms.real", root / "Rooms");
  EXPECT_EQ(error_of(import_legacy_records(root, std::nullopt, records.shared)), kLegacyRootNotFolder);
  // None of the refused attempts may have stored a room.
  EXPECT_TRUE(stored_rooms(records.locked()).empty());
}

TEST(LegacyImport, NamedPipesAreRefusedWithoutBlocking) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  write_scenario("failures", root);
  Records records;

  // A pipe in place of a room record fails that room only.
  const std::string folder = std::string(64, 'c');
  fs::create_directory(root / "Rooms" / folder);
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a reader
  // that simply opened it would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "Rooms" / folder / "room.bin").c_str(), 0600), 0);
  Result<Json> report = import_legacy_records(root, std::nullopt, records.shared);
  ASSERT_TRUE(report.has_value()) << report.error();
  bool listed = false;
  // The scenario brings failing rooms of its own, so the new folder's error is searched for and
  // not expected at a fixed place.
  for (const Json& error : (*report)["errors"]) {
    if (get_string(error, "folder") == std::optional<std::string_view>(folder)) {
      EXPECT_EQ(error["error"], kLegacyNotRegularOrTooLarge);
      listed = true;
    }
  }
  EXPECT_TRUE(listed);

  // A pipe in place of the settings ends the import.
  fs::remove(root / "local-protection.json");
  // The settings are needed before any room can be read, so the same error that cost one room
  // above now ends the whole call.
  ASSERT_EQ(::mkfifo((root / "local-protection.json").c_str(), 0600), 0);
  EXPECT_EQ(error_of(import_legacy_records(root, std::nullopt, records.shared)), kLegacyNotRegularOrTooLarge);
  EXPECT_EQ(error_of(legacy_protection_mode(root)), kLegacyNotRegularOrTooLarge);
}

TEST(LegacyImport, SettingsThatAreALinkCountAsPresentButDoNotOpen) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  write_scenario("failures", root);
  Records records;
  // The settings move out of the root unchanged and a link takes their place, so only the link can
  // be the reason for the failure.
  fs::rename(root / "local-protection.json", old.path() / "settings.json");
  fs::create_symlink(old.path() / "settings.json", root / "local-protection.json");
  // A link must not be treated as missing settings: then the answer would be kLegacyNeedsPassword,
  // as in the test that removes the file.
  EXPECT_EQ(error_of(import_legacy_records(root, std::nullopt, records.shared)), kLegacyOpenFailed);
  EXPECT_EQ(error_of(legacy_protection_mode(root)), kLegacyOpenFailed);
}

TEST(LegacyImport, WithoutSettingsThePasswordAloneOpensAndLocalKeysAreMissing) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  write_scenario("failures", root);
  fs::remove(root / "local-protection.json");
  // The fallback false makes an error fail the check. True goes with the next expectation: without
  // settings the import asks for a password.
  EXPECT_EQ(legacy_protection_mode(root).value_or(false), true);
  Records records;
  EXPECT_EQ(error_of(import_legacy_records(root, std::nullopt, records.shared)), kLegacyNeedsPassword);

  // With a password the run itself succeeds although no room can be imported; the failures are
  // reported room by room.
  Result<Json> report = import_legacy_records(root, secret_bytes(as_bytes("password")), records.shared);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_TRUE((*report)["imported"].empty());
  // The rooms fail for different reasons and in no fixed order, so the texts are gathered in a set
  // and only the one for the missing local key is required.
  std::set<std::string> texts;
  for (const Json& error : (*report)["errors"]) texts.insert(error["error"].get<std::string>());
  EXPECT_TRUE(texts.contains(std::string(kLegacyLocalKeyMissing)));
}

TEST(LegacyImport, BrokenRecordsLockAnswersBusy) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  write_scenario("failures", root);
  Records records;
  {
    // The inner block releases the guard before the import starts. The mark left by poison() stays
    // on the lock, while a guard still held would leave the import facing a taken lock instead of
    // a broken one.
    auto guard = records.shared->lock(kRecordsBusy);
    ASSERT_TRUE(guard.has_value());
    guard->poison();
  }
  EXPECT_EQ(error_of(import_legacy_records(root, std::nullopt, records.shared)), kRecordsBusy);
}

// Rooms already present never count toward the limit of a run; reaching it keeps what was stored, reports
// the limit and still imports the preferences.
TEST(LegacyImport, RoomLimitCountsOnlyRoomsTakenInThisRun) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  const Json summary = write_scenario("many", root);
  // One room more than a run may take, so the limit is reached with exactly one folder left.
  ASSERT_EQ(summary["rooms"].size(), 201u);
  // The text is filled in below from the constant. An error of a whole collection carries
  // `collection` where a room's error carries `folder`.
  const Json limit = Json::parse(R"([{"collection":"rooms","error":""}])");
  Json limit_errors = limit;
  limit_errors[0]["error"] = kLegacyRoomLimit;

  Records first;
  Result<Json> report = import_legacy_records(root, std::nullopt, first.shared);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ((*report)["imported"].size(), 200u);
  EXPECT_TRUE(json_equal((*report)["errors"], limit_errors)) << (*report)["errors"].dump();
  // Zero counts and not null: the preferences step still ran after the room limit was reached.
  EXPECT_TRUE(json_equal((*report)["preferences"], zero_counts()));
  EXPECT_EQ(stored_rooms(first.locked()).size(), 200u);

  Result<Json> second = import_legacy_records(root, std::nullopt, first.shared);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The second run passes over the 200 known rooms and takes the one left. As they do not count
  // toward the limit, no limit error appears.
  EXPECT_EQ((*second)["imported"].size(), 1u);
  EXPECT_EQ((*second)["skipped"], 200);
  EXPECT_TRUE((*second)["errors"].empty());
  EXPECT_EQ(stored_rooms(first.locked()).size(), 201u);

  // Five rooms joined before the first import: all 201 folders are handled in one run.
  Records joined;
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(
        add_room(joined.locked(), summary["rooms"][i]["code"].get<std::string>(), "Ana", "").has_value());
  }
  Result<Json> third = import_legacy_records(root, std::nullopt, joined.shared);
  ASSERT_TRUE(third.has_value()) << third.error();
  // 5 of the 201 rooms are known already, so 196 are taken, which is below the limit of 200, and
  // no second run is needed.
  EXPECT_EQ((*third)["imported"].size(), 196u);
  EXPECT_EQ((*third)["skipped"], 5);
  EXPECT_TRUE((*third)["errors"].empty());
}

TEST(LegacyImport, PreferencesAreAllOrNothing) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  const Json summary = write_scenario("stickers-overflow", root);
  Records records;
  Json library = Json::array();
  // 190 current entries leave room for 10 below the cap of 200, and the scenario brings more than
  // that. An id is enough here, because reading the library does not check its entries.
  for (int i = 0; i < 190; ++i) {
    Json entry = Json::object();
    entry["id"] = sha256_hex(as_bytes(std::to_string(i)));
    library.push_back(entry);
  }
  ASSERT_TRUE(vault_put(records.locked().store, kStickerLibraryItem, library).has_value());

  Result<Json> report = import_legacy_records(root, std::nullopt, records.shared);
  ASSERT_TRUE(report.has_value()) << report.error();
  Json errors = Json::array();
  errors.push_back(Json::object());
  errors[0]["collection"] = "preferences";
  errors[0]["error"] = summary["expect"]["preferencesError"];
  // A failed preferences step gives null for `preferences`, which sets it apart from a step that
  // found nothing.
  expect_report(*report, report_of(Json::array(), 0, nullptr, errors));
  EXPECT_EQ(errors[0]["error"], kLegacyStickersOverLimit);

  LocalRecords& open = records.locked();
  EXPECT_TRUE(json_equal(*vault_item(open, kStickerLibraryItem), library));
  // The other lists and single values must be absent too: a step that wrote them before reaching
  // the stickers would leave half an import behind.
  for (std::string_view item : {kEmojiFavoritesItem, kVerifiedDevicesItem, kSoundItem, kOnboardingItem}) {
    EXPECT_FALSE(vault_item(open, item).has_value()) << item;
  }
}

// Old messages with images, as the oracle writes them: a valid PNG attachment and sticker import into rows of
// their own; data that is not base64, or a sticker of another version, fails the room and leaves no trace.
TEST(LegacyImport, ImagesAndStickersOfOldMessages) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  const Json summary = write_scenario("images", root);
  const Json& expect = summary["expect"];
  Records records;
  FakeClock clock(kNow);
  Result<Json> report = import_legacy_records(root, password_of(summary), records.shared, clock);
  ASSERT_TRUE(report.has_value()) << report.error();
  Json errors = Json::object();
  // Turned into an object by folder name, so the comparison does not depend on the walking order.
  for (const Json& error : (*report)["errors"]) errors[error["folder"].get<std::string>()] = error["error"];
  EXPECT_TRUE(json_equal(errors, expect["errors"])) << errors.dump();
  ASSERT_EQ((*report)["imported"].size(), 1u);

  LocalRecords& open = records.locked();
  const Json stored = stored_rooms(open);
  EXPECT_EQ(stored.size(), 1u);
  for (const auto& [folder, room] : expect["rooms"].items()) {
    const std::string id = room["id"].get<std::string>();
    ASSERT_TRUE(stored.contains(id));
    EXPECT_TRUE(json_equal(stored[id], room["meta"])) << stored[id].dump() << "\n" << room["meta"].dump();
    for (const auto& [key, message] : room["messages"].items()) {
      SCOPED_TRACE(key);
      Result<std::optional<Json>> read = read_message(open.store, id, key);
      ASSERT_TRUE(read.has_value()) << read.error();
      ASSERT_TRUE(read->has_value());
      EXPECT_TRUE(json_equal(**read, message)) << (*read)->dump() << "\n" << message.dump();
    }
    // The loop below would pass without checking anything if the scenario named no images.
    ASSERT_FALSE(expect["media"].empty());
    for (const auto& [key, images] : expect["media"].items()) {
      SCOPED_TRACE(key);
      // Images are stored apart from the message text under the message's key: the first
      // attachment in slot 0, the sticker in kStickerSlot. Both must come back equal to what the
      // old message held.
      Result<std::optional<Json>> attachment = read_media_slot(open.store, id, key, 0);
      ASSERT_TRUE(attachment.has_value()) << attachment.error();
      ASSERT_TRUE(attachment->has_value());
      EXPECT_TRUE(json_equal(**attachment, images["attachments"][0]));
      Result<std::optional<Json>> sticker = read_media_slot(open.store, id, key, kStickerSlot);
      ASSERT_TRUE(sticker.has_value()) << sticker.error();
      ASSERT_TRUE(sticker->has_value());
      EXPECT_TRUE(json_equal(**sticker, images["sticker"]));
    }
  }
}

// Each merged list at its cap: the current list is filled to 10 below it, so 10 old items fit exactly and 11
// fail the whole preferences step with the list's own text.
TEST(LegacyImport, PreferenceListsAtTheirCaps) {
  struct Case {
    const char* name;
    std::string_view item;
    std::size_t cap;
    const char* count_key;
    std::string_view over_limit;
  };
  const Case cases[] = {
      {"stickers", kStickerLibraryItem, kMaxStickerEntries, "stickers", kLegacyStickersOverLimit},
      {"favourite memes", kEmojiFavoritesItem, kMaxEmojiFavorites, "emoji", kLegacyEmojiOverLimit},
      {"verified devices", kVerifiedDevicesItem, kMaxVerifiedDevices, "verifiedDevices",
       kLegacyVerifiedOverLimit},
  };
  for (std::size_t old_items : {std::size_t{10}, std::size_t{11}}) {
    TempDir old;
    const fs::path root = old.path() / "Tovrakeli";
    // Written once for the three cases, as an import leaves the old folder unchanged. Each case
    // gets fresh records and fills only its own list, so the other two lists stay far below their
    // caps.
    const Json summary = write_scenario("limits-" + std::to_string(old_items), root);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " + " + std::to_string(old_items));
      Records records;
      Json current = Json::array();
      // Written as a sum so that nothing is subtracted from the unsigned cap. For the stickers i
      // runs from 0 to 189, which makes 190 entries.
      for (std::size_t i = 0; i + 10 < c.cap; ++i) {
        const std::string id = sha256_hex(as_bytes("current-" + std::to_string(i)));
        // Verified devices are stored as plain texts, the other two lists as objects with an `id`.
        // The ids are hashes of numbered texts, so no two entries of the list are alike.
        current.push_back(c.item == kVerifiedDevicesItem ? Json(id) : Json::object({{"id", id}}));
      }
      ASSERT_TRUE(vault_put(records.locked().store, c.item, current).has_value());

      Result<Json> report = import_legacy_records(root, password_of(summary), records.shared);
      ASSERT_TRUE(report.has_value()) << report.error();
      std::optional<Json> stored = vault_item(records.locked(), c.item);
      ASSERT_TRUE(stored.has_value());
      if (old_items == 10) {
        ASSERT_TRUE((*report)["errors"].empty()) << (*report)["errors"].dump();
        EXPECT_EQ((*report)["preferences"][c.count_key], 10);
        // 190 + 10 = 200: reaching the cap exactly is allowed.
        EXPECT_EQ(stored->size(), c.cap);
      } else {
        ASSERT_EQ((*report)["errors"].size(), 1u);
        EXPECT_EQ((*report)["errors"][0]["collection"], "preferences");
        EXPECT_EQ((*report)["errors"][0]["error"], c.over_limit);
        EXPECT_TRUE((*report)["preferences"].is_null());
        // With 11 old items nothing is cut to fit; the current list stays as it was, without even
        // the 10 that had room.
        EXPECT_TRUE(json_equal(*stored, current));
      }
    }
  }
}

// The import's edges at its moment: a room whose code expires exactly then is left out, one a millisecond
// later imports; a message whose deadline is exactly then is left out; a room of exactly 4,096 message files
// imports.
TEST(LegacyImport, BoundariesOfTheMomentAndTheMessageCount) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  const Json summary = write_scenario("boundaries", root);
  const Json& expect = summary["expect"];
  Records records;
  FakeClock clock(kNow);
  Result<Json> report = import_legacy_records(root, password_of(summary), records.shared, clock);
  ASSERT_TRUE(report.has_value()) << report.error();
  // The number of rooms left out at this moment is part of the oracle's outcome, and leaving them
  // out is no error.
  EXPECT_EQ((*report)["skipped"], expect["skipped"]);
  EXPECT_TRUE((*report)["errors"].empty()) << (*report)["errors"].dump();
  ASSERT_EQ((*report)["imported"].size(), expect["rooms"].size());

  LocalRecords& open = records.locked();
  const Json stored = stored_rooms(open);
  for (const auto& [folder, room] : expect["rooms"].items()) {
    SCOPED_TRACE(folder);
    const std::string id = room["id"].get<std::string>();
    ASSERT_TRUE(stored.contains(id));
    EXPECT_TRUE(json_equal(stored[id], room["meta"])) << stored[id].dump() << "\n" << room["meta"].dump();
    Result<std::uint64_t> count = count_messages(open.store, id);
    ASSERT_TRUE(count.has_value()) << count.error();
    // The exact count shows both edges: no message is missing from the fullest room, and none
    // beyond the expected ones was stored.
    EXPECT_EQ(*count, room["messages"].size());
    for (const auto& [key, message] : room["messages"].items()) {
      Result<std::optional<Json>> read = read_message(open.store, id, key);
      ASSERT_TRUE(read.has_value()) << read.error();
      ASSERT_TRUE(read->has_value()) << key;
      EXPECT_TRUE(json_equal(**read, message));
    }
  }
}

// The next start reads what the import stored like any other room: both rooms open, brought up to the current
// form, and no room is put aside.
TEST(LegacyImport, ImportedRoomsOpenAtTheNextStart) {
  TempDir data;
  const fs::path dir = data.path() / kBundleIdentifier;
  fs::create_directories(dir);
  fakes::write_file(dir / kProtectionSettingsFileName,
                    R"({"v":1,"mode":"basic","key":")" + encode_base64url(Bytes(32, 0x5a)) + R"("})");
  MemoryCredentialStore credentials;
  FakeClock clock(kNow);
  std::vector<std::string> not_opened;
  // Builds the opening for a given slot. The credentials, the directory and the clock are captured
  // by reference and so shared, which makes a second call with a new slot act as the next start of
  // the same installation.
  auto opening = [&](RecordsSlot& slot) {
    return RecordsOpening{
        .records = slot,
        .credentials = credentials,
        .data_directory = [&]() -> Result<fs::path> { return dir; },
        .clock = clock,
        .room_not_opened = [&](std::string_view room, std::string_view) { not_opened.emplace_back(room); },
    };
  };
  RecordsSlot first;
  ASSERT_TRUE(open_local_records(opening(first)).has_value());
  // Despite its name the call answers the open records of the slot; the import needs them in this
  // shared form.
  Result<SharedRecords> shared = records_unavailable_error(first);
  ASSERT_TRUE(shared.has_value());

  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  const Json summary = write_scenario("happy", root);
  Result<Json> report = import_legacy_records(root, password_of(summary), *shared, clock);
  ASSERT_TRUE(report.has_value()) << report.error();
  ASSERT_EQ((*report)["imported"].size(), 2u);

  // A new slot holds nothing from the first opening, so what it shows must have been read back
  // from the data directory.
  RecordsSlot next;
  Result<void> reopened = open_local_records(opening(next));
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  // The callback records each room that could not be opened; an imported record in a form the
  // opening does not accept would show up here.
  EXPECT_TRUE(not_opened.empty());
  Result<SharedRecords> records = records_unavailable_error(next);
  ASSERT_TRUE(records.has_value());
  auto guard = (*records)->lock(kRecordsBusy);
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE((*guard)->unopened_rooms.empty());
  for (const auto& [folder, room] : summary["expect"]["rooms"].items()) {
    const std::string id = room["id"].get<std::string>();
    ASSERT_TRUE((*guard)->rooms.contains(id)) << folder;
    const Json& extra = (*guard)->rooms.at(id).meta.extra;
    EXPECT_EQ(extra["nativeSchema"], 1);
    // Bringing a room to the current form must keep the imported authors as they were.
    EXPECT_TRUE(json_equal(extra["authors"], room["meta"]["extra"]["authors"]));
  }
}

TEST(LegacyImport, EmptyOldRootWritesNothing) {
  TempDir old;
  const fs::path root = old.path() / "Tovrakeli";
  // The folder and valid settings exist but there is nothing to import, so the report is the plain
  // one with zero counts and neither errors nor null.
  fs::create_directories(root / "Rooms");
  std::ofstream(root / "local-protection.json")
      << R"({"v":1,"mode":"basic","key":")" << encode_base64(Bytes(32, 1)) << "\"}";
  Records records;
  Result<Json> report = import_legacy_records(root, std::nullopt, records.shared);
  ASSERT_TRUE(report.has_value()) << report.error();
  expect_report(*report, report_of(Json::array(), 0, zero_counts(), Json::array()));
}

// ---- the single preferences ----

class LegacyPreferences : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root()); }
  fs::path root() const { return old_.path() / "Tovrakeli"; }
  // Opening the stream truncates the file, so writing the same name again replaces its content.
  // The temporary stream closes at the end of the statement, before the import reads the file.
  void write(const std::string& name, const std::string& text) { std::ofstream(root() / name) << text; }
  // Runs the preferences step alone and with empty keys, so only files that are not encrypted can
  // be read this way.
  Result<Json> run() { return import_legacy_preferences(records_.locked(), root(), LegacyKeys{}); }

  TempDir old_;
  Records records_;
};

TEST_F(LegacyPreferences, SingleValuesOnlyFillEmptyItems) {
  // The number 1 is not accepted for true; the value must be a real boolean.
  write("notification-sound.json", R"({"enabled":1})");
  EXPECT_EQ(error_of(run()), kLegacyPreferenceInvalid);
  Json sound = Json::object();
  sound["enabled"] = true;
  // The invalid sound file is still in place for the next run. It no longer fails because the item
  // now has a value, and the old file may only fill an empty one.
  ASSERT_TRUE(vault_put(records_.locked().store, kSoundItem, sound).has_value());
  write("welcome-completed.json", R"({"completed":false})");
  Result<Json> counts = run();
  ASSERT_TRUE(counts.has_value()) << counts.error();
  // Only the welcome mark is counted. Its value false is a value like any other and is taken over,
  // and the sound that was kept does not count.
  EXPECT_EQ((*counts)["preferences"], 1);
  EXPECT_TRUE(json_equal(*vault_item(records_.locked(), kSoundItem), sound));
  EXPECT_TRUE(
      json_equal(*vault_item(records_.locked(), kOnboardingItem), Json::parse(R"({"completed":false})")));
}

TEST_F(LegacyPreferences, LastRoomMustNameAnOpenRoomExactly) {
  // Here the id has the right length and the version is wrong; below the version is right and the
  // id is one character short. Both are errors of form.
  write("last-room.json", R"({"v":2,"id":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(error_of(run()), kLegacyLastRoomInvalid);
  write("last-room.json", R"({"v":1,"id":")" + std::string(63, 'a') + "\"}");
  EXPECT_EQ(error_of(run()), kLegacyLastRoomInvalid);
  // An upper-case id of full length passes the check of form but names no open room, so the run
  // succeeds and simply stores nothing.
  write("last-room.json", R"({"v":1,"id":")" + std::string(64, 'A') + "\"}");
  ASSERT_TRUE(run().has_value());
  EXPECT_FALSE(vault_item(records_.locked(), kLastRoomItem).has_value());
}

TEST_F(LegacyPreferences, FingerprintsMustBeEightUpperCaseGroups) {
  // The file is wrapped locally (header, nonce, AES-256-GCM under the protection key) with a known key.
  const std::string good = "0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD";
  // Each bad entry breaks one rule: lower-case letters, two spaces between groups, seven groups
  // instead of eight, and a space at the end.
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {"0123abcd 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD", false},
      {"0123ABCD  0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD", false},
      {"0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD 0123ABCD", false},
      {good + " ", false},
  };
  const SecretBytes key(32, 0x33);
  LegacyKeys keys;
  // The key is handed over directly, so this test needs no protection settings in the old folder.
  keys.protection_key = key;
  fs::create_directories(root() / "Identity");
  for (const auto& [fingerprint, ok] : cases) {
    SCOPED_TRACE(fingerprint);
    Json plain = Json::object();
    plain["version"] = 1;
    plain["fingerprints"] = Json::array({fingerprint});
    const std::string text = compact(plain);
    const Bytes nonce(12, 0x01);
    std::optional<RecordCipher> cipher = record_cipher(view(key));
    ASSERT_TRUE(cipher.has_value());
    const GcmSealed sealed = cipher->seal(nonce, as_bytes(kLegacyLocalHeader), as_bytes(text));
    // The parts must follow in this order: header, 12-byte nonce, ciphertext, tag. The header also
    // went into the sealing, so it has to be the same text in both places.
    Bytes file = to_bytes(kLegacyLocalHeader);
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    file.insert(file.end(), sealed.tag.begin(), sealed.tag.end());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the import opens it.
    std::ofstream(root() / "Identity" / "verified-devices.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    Result<Json> counts = import_legacy_preferences(records_.locked(), root(), keys);
    if (ok) {
      ASSERT_TRUE(counts.has_value()) << counts.error();
      // The valid case stands first, while the list of devices is still empty; a fingerprint that
      // is already stored would not be counted again.
      EXPECT_EQ((*counts)["verifiedDevices"], 1);
    } else {
      EXPECT_EQ(error_of(counts), kLegacyFingerprintInvalid);
    }
  }
}

// ---- the readers ----

TEST(LegacyReaders, FilesAreBoundedRegularAndNotFollowed) {
  TempDir dir;
  const fs::path file = dir.path() / "f.json";
  std::ofstream(file) << R"({"a":1})";
  // The text is exactly 7 bytes long, so a limit of 7 admits it and 6 does not: the bound is
  // inclusive.
  EXPECT_TRUE(read_legacy_json(file, 7).has_value());
  EXPECT_EQ(error_of(read_legacy_json(file, 6)), kLegacyNotRegularOrTooLarge);
  EXPECT_EQ(error_of(read_legacy_file(dir.path() / "missing", 10)), kLegacyOpenFailed);
  // A folder can be opened but is not a regular file, hence another error than for the missing
  // path above and the link below.
  EXPECT_EQ(error_of(read_legacy_file(dir.path(), 10)), kLegacyNotRegularOrTooLarge);
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(error_of(read_legacy_file(dir.path() / "link", 10)), kLegacyOpenFailed);
  // A repeated member is refused outright, so there is no question of which value counts.
  std::ofstream(dir.path() / "dup.json") << R"({"a":1,"a":2})";
  EXPECT_EQ(error_of(read_legacy_json(dir.path() / "dup.json", 100)), kLegacyJsonUnreadable);
  // 129 nested arrays take 258 bytes, well under the limit of 1000, so the depth is what fails and
  // not the size.
  std::ofstream(dir.path() / "deep.json") << std::string(129, '[') << std::string(129, ']');
  EXPECT_EQ(error_of(read_legacy_json(dir.path() / "deep.json", 1000)), kLegacyJsonUnreadable);
}

// A reader of folder entries whose second read fails (as a damaged file system answers EIO), and one that
// always fails after the first entry.
int entry_reads = 0;
// Fails as readdir does: null with errno set means an error, null with errno untouched means the
// end. The failing call does not reach the real readdir, so no entry is consumed and the third
// call delivers what the second would have. The shared counter must be set to 0 before each
// listing.
dirent* second_read_fails(DIR* dir) {
  if (++entry_reads == 2) {
    errno = EIO;
    return nullptr;
  }
  return ::readdir(dir);
}
// Never recovers after the first call and never reports an end, so a listing that simply tried
// again would loop for ever.
dirent* every_read_after_the_first_fails(DIR* dir) {
  if (++entry_reads >= 2) {
    errno = EIO;
    return nullptr;
  }
  return ::readdir(dir);
}

// One entry that cannot be read costs a room's message listing nothing but that entry; the list of old rooms
// still fails as a whole.
TEST(LegacyReaders, UnreadableEntryIsPassedOverWhereTheListingAllowsIt) {
  TempDir dir;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) fakes::write_file(dir.path() / name, "x");
  std::vector<std::string> all = {"a.bin", "b.bin", "c.bin"};

  entry_reads = 0;
  std::optional<std::vector<std::string>> passed =
      list_legacy_folder(dir.path(), UnreadableEntry::passed_over, second_read_fails);
  ASSERT_TRUE(passed.has_value());
  std::sort(passed->begin(), passed->end());
  // All three names are expected despite the failed read, because that read consumed no entry.
  EXPECT_EQ(*passed, all);

  entry_reads = 0;
  EXPECT_FALSE(list_legacy_folder(dir.path(), UnreadableEntry::fails_listing, second_read_fails).has_value());

  // A folder that keeps failing ends the listing after a bounded number of attempts.
  entry_reads = 0;
  std::optional<std::vector<std::string>> failing =
      list_legacy_folder(dir.path(), UnreadableEntry::passed_over, every_read_after_the_first_fails);
  ASSERT_TRUE(failing.has_value());
  // The single successful read may deliver "." or ".." instead of a file, so the list holds one
  // name or none.
  EXPECT_LE(failing->size(), 1u);
  // Only asks for some bound, so the number of attempts may change without breaking the test.
  EXPECT_LT(entry_reads, 100);

  std::optional<std::vector<std::string>> plain =
      list_legacy_folder(dir.path(), UnreadableEntry::fails_listing);
  ASSERT_TRUE(plain.has_value());
  std::sort(plain->begin(), plain->end());
  EXPECT_EQ(*plain, all);
}

TEST(LegacyReaders, ProtocolIdListsBecomeObjectsInOrder) {
  Result<Json> mapped = map_legacy_protocol_ids(Json::parse(R"([["zzzzzzzz",1],["aaaaaaaa",{"x":2}]])"));
  ASSERT_TRUE(mapped.has_value());
  // The first id sorts after the second, so a result that was sorted instead of kept in order
  // would fail here.
  EXPECT_EQ(json_object_keys(*mapped), (std::vector<std::string>{"zzzzzzzz", "aaaaaaaa"}));
  EXPECT_TRUE(json_equal(*mapped, Json::parse(R"({"zzzzzzzz":1,"aaaaaaaa":{"x":2}})")));

  struct Case {
    const char* name;
    Json list;
    std::string_view error;
  };
  Json too_many = Json::array();
  // 16,385 pairs are one too many. The ids run from "id-100000" and are all different and at least
  // 8 characters long, so only the number of pairs can be at fault.
  for (int i = 0; i < 16'385; ++i) too_many.push_back(Json::array({"id-" + std::to_string(100000 + i), i}));
  // An id must be a text of 8 to 128 characters, which the cases with 7 and 129 approach from
  // outside; an id that appears twice fails the whole list.
  const std::vector<Case> cases = {
      {"null", nullptr, kLegacyProtocolFormat},
      {"object", Json::object(), kLegacyProtocolFormat},
      {"16385 pairs", too_many, kLegacyProtocolTooMany},
      {"not a pair", Json::parse(R"(["aaaaaaaa"])"), kLegacyProtocolPair},
      {"triple", Json::parse(R"([["aaaaaaaa",1,2]])"), kLegacyProtocolPair},
      {"7 characters", Json::parse(R"([["abcdefg",1]])"), kLegacyProtocolId},
      {"129 characters", Json::array({Json::array({std::string(129, 'a'), 1})}), kLegacyProtocolId},
      {"dot", Json::parse(R"([["aaaa.aaaa",1]])"), kLegacyProtocolId},
      {"number", Json::parse(R"([[12345678,1]])"), kLegacyProtocolId},
      {"twice", Json::parse(R"([["aaaaaaaa",1],["aaaaaaaa",2]])"), kLegacyProtocolDuplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(map_legacy_protocol_ids(c.list)), c.error);
  }
  // Without its last pair the list has 16,384, the largest number allowed. With the id of 128
  // characters below, this shows the limits are inclusive.
  too_many.erase(too_many.end() - 1);
  EXPECT_TRUE(map_legacy_protocol_ids(too_many).has_value());
  EXPECT_TRUE(map_legacy_protocol_ids(Json::array({Json::array({std::string(128, 'a'), 1})})).has_value());
}

TEST(LegacyReaders, KeychainPasswordReplyIsStandardBase64Text) {
  Result<SecretBytes> password = legacy_password_from_reply(Json("cGFzcw=="));
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(as_text(view(*password)), "pass");
  // "cGFzcw" is the accepted text without its padding: the reply must be complete base64, not
  // merely decodable.
  for (const Json& reply : {Json(nullptr), Json(5), Json("cGFzcw"), Json::object()}) {
    EXPECT_EQ(error_of(legacy_password_from_reply(reply)), kLegacyPasswordReplyInvalid) << reply.dump();
  }
}

}  // namespace
}  // namespace morvel
