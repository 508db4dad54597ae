/*
 * Tests the sealed record store from the inside out: labels and single sealed payloads, then
 * opening, vault items and imports, then message and image rows, quotas, running totals and page
 * reads, and last the files on disk as an independent program reads them. The fixture gives a test
 * its own directory with one database path, so opening twice in a test means either a reopen or a
 * second connection to the same file. Saves go through the store's functions, while many checks
 * read the rows with plain SQL on the store's own connection. Failures are mostly provoked with
 * temporary triggers and views, which belong to one connection and vanish with it.
 */
#include "morvel/record_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>

#include "morvel/encoding.h"
#include "morvel/secret.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Both keys have the 32 bytes the cipher takes; the tests of unusable keys use 31 and 33. This one
// is the fixture's default, so a payload sealed by hand under it opens in a store from open().
const Bytes kKey(32, 0x11);
const Bytes kOtherKey(32, 0x22);

// A fresh directory under the test temporary directory, removed afterwards.
class ScratchDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and the path is
  // taken from what it returns.
  ScratchDir() {
    std::string pattern = (fs::path(::testing::TempDir()) / "record_store_XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  // The overload with an error code does not throw for a file system error, which a destructor
  // must not let out.
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// GoogleTest builds a new fixture object for each test, so rows never carry over from one test to
// another. Stores that are local to a test are closed before the fixture's directory is removed.
class RecordStoreTest : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir_.path() / "chat.sqlite").string(); }

  // Throws instead of asserting because a fatal ASSERT works only in functions that return void.
  // Calling it again in one test opens the same file, so a test that means to reopen must first
  // let the earlier store go out of scope.
  RecordStore open(ByteView key = kKey, std::uint64_t quota = kRoomQuotaBytes) {
    Result<RecordStore> store = open_record_store(db_path(), key, quota);
    if (!store) throw std::runtime_error("open failed: " + store.error());
    return std::move(*store);
  }

  // Reads the first column of the first row. `text` is bound to ?1 only when it is not empty, so a
  // query with a parameter needs a non-empty text. A column without an integer value comes back as
  // -1, which no count or size can equal.
  static std::int64_t query_int(RecordStore& store, std::string_view sql, std::string_view text = {}) {
    std::optional<sqlite::Statement> statement = store.database().prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!text.empty()) {
      EXPECT_TRUE(statement->bind_text(1, text));
    }
    EXPECT_EQ(statement->step(), sqlite::Step::row) << sql;
    return statement->column_int(0).value_or(-1);
  }

  // A column without a text value comes back as "?", so a comparison fails visibly instead of
  // matching an empty string.
  static std::string query_text(RecordStore& store, std::string_view sql) {
    std::optional<sqlite::Statement> statement = store.database().prepare(sql);
    EXPECT_TRUE(statement) << sql;
    EXPECT_EQ(statement->step(), sqlite::Step::row) << sql;
    return std::string(statement->column_text(0).value_or("?"));
  }

  // The bytes are copied while the statement still stands on its row, since SQLite's pointer to a
  // column is good only until the statement moves or ends.
  static Bytes query_blob(RecordStore& store, std::string_view sql) {
    std::optional<sqlite::Statement> statement = store.database().prepare(sql);
    EXPECT_TRUE(statement) << sql;
    EXPECT_EQ(statement->step(), sqlite::Step::row) << sql;
    ByteView blob = statement->column_blob(0).value_or(ByteView{});
    return Bytes(blob.begin(), blob.end());
  }

  // Sealed bytes the room occupies, measured independently of the quota check.
  static std::int64_t room_usage(RecordStore& store, std::string_view room) {
    // SUM over no rows is NULL in SQL, so COALESCE makes an absent room count as 0. The three
    // parts share ?1, which is bound once.
    return query_int(store,
                     "SELECT (SELECT COALESCE(SUM(length(payload)),0) FROM messages WHERE room=?1)+"
                     "(SELECT COALESCE(SUM(length(payload)),0) FROM media WHERE room=?1)+"
                     "(SELECT COALESCE(SUM(length(payload)),0) FROM rooms WHERE id=?1)",
                     room);
  }

  // Sealing adds a fixed 28 bytes to the compact text, 12 for the nonce and 16 for the tag. The
  // record {"n":1} has 7 characters and so takes 35 bytes.
  static std::size_t sealed_size(const Json& value) { return kMinSealedSize + compact(value).size(); }

  // A failed ASSERT here leaves only this helper, and the calling test goes on. A test that must
  // stop then has to ask HasFatalFailure(), as the long random test does.
  static void save(RecordStore& store, std::string_view room, const Json& room_record, std::string_view id,
                   const Json& message) {
    Result<void> saved = save_message(store, room, room_record, MessageToSave{id, message});
    ASSERT_TRUE(saved) << saved.error();
  }

  ScratchDir dir_;
};

// Keys keep the order in which they are written here, so the stored text is
// {"kind":"text","text":...}. The independent reader's expected output relies on that order.
Json text_message(std::string_view text) { return Json{{"kind", "text"}, {"text", text}}; }

// An object with `data` is what the store moves into a media row of its own when it stands as an
// attachment or a sticker.
Json image(std::string_view name, std::string_view data) { return Json{{"name", name}, {"data", data}}; }

// ---- sealing ----

TEST(RecordLabels, NameKindAndIdentifiers) {
  // The strings are pinned letter by letter because the label is authenticated together with the
  // ciphertext: a changed label would leave every record already on disk unable to open.
  EXPECT_EQ(room_label("r1"), "Morvel-cache|1|room|r1");
  EXPECT_EQ(message_label("r1", "alice:m1"), "Morvel-cache|1|message|r1|alice:m1");
  EXPECT_EQ(media_label("r1", "m1", 0), "Morvel-media|1|r1|m1|0");
  EXPECT_EQ(media_label("r1", "m1", 12), "Morvel-media|1|r1|m1|12");
  // The sticker's slot is written as -1, which no attachment index can equal, so an attachment and
  // a sticker of one message have different labels.
  EXPECT_EQ(media_label("r1", "m1", kStickerSlot), "Morvel-media|1|r1|m1|-1");
  EXPECT_EQ(vault_label("policy-checkpoint"), "Morvel-vault|1|policy-checkpoint");
}

// A payload moved to another row must not open there. The cases cover a changed room, message,
// slot, kind of record or vault name, and one case keeps the label and changes the key.
TEST(SealedRecord, OpensOnlyUnderItsOwnKeyAndLabel) {
  struct Case {
    const char* name;
    std::string sealed_under;
    std::string opened_under;
    const Bytes* open_key;
  };
  const Case cases[] = {
      {"another room", room_label("r1"), room_label("r2"), &kKey},
      {"another message", message_label("r1", "m1"), message_label("r1", "m2"), &kKey},
      {"message to another room", message_label("r1", "m1"), message_label("r2", "m1"), &kKey},
      {"another slot", media_label("r1", "m1", 0), media_label("r1", "m1", 1), &kKey},
      {"attachment as sticker", media_label("r1", "m1", 0), media_label("r1", "m1", kStickerSlot), &kKey},
      {"image of another message", media_label("r1", "m1", 0), media_label("r1", "m2", 0), &kKey},
      {"room record as vault item", room_label("x"), vault_label("x"), &kKey},
      {"another vault item", vault_label("a"), vault_label("b"), &kKey},
      {"another key", room_label("r1"), room_label("r1"), &kOtherKey},
  };
  Json value = {{"name", "室"}, {"n", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> sealed = seal_record(kKey, c.sealed_under, value);
    ASSERT_TRUE(sealed);
    // Opening under the right key and label first shows that the payload is sound, so the refusal
    // below can come only from what the case changed.
    Result<Json> home = open_record(kKey, c.sealed_under, *sealed);
    ASSERT_TRUE(home);
    EXPECT_TRUE(json_equal(*home, value));
    // A wrong label and a wrong key answer alike, because both fail at the tag, which does not
    // tell them apart.
    EXPECT_EQ(error_of(open_record(*c.open_key, c.opened_under, *sealed)), kRecordLocked);
  }
}

// Sealing the same value twice under the same key and label must give two different nonces, since
// a repeated nonce under one key breaks GCM. The size check shows that nothing is stored beside
// nonce, text and tag.
TEST(SealedRecord, LayoutIsNonceCiphertextTag) {
  Json value = {{"b", 2}, {"a", "é"}};
  Result<Bytes> first = seal_record(kKey, room_label("r"), value);
  Result<Bytes> second = seal_record(kKey, room_label("r"), value);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), kMinSealedSize + compact(value).size());
  EXPECT_NE(Bytes(first->begin(), first->begin() + 12), Bytes(second->begin(), second->begin() + 12));
  // Key order is kept through sealing.
  EXPECT_EQ(compact(*open_record(kKey, room_label("r"), *first)), R"({"b":2,"a":"é"})");
}

// Payloads are put together by hand with the cipher, because seal_record refuses or never writes
// some of the texts that open_record must cope with. The label is "L" throughout, so a refusal
// here is never due to a wrong label.
TEST(SealedRecord, ShortDamagedAndMalformedPayloads) {
  std::optional<RecordCipher> cipher = record_cipher(kKey);
  ASSERT_TRUE(cipher);
  Bytes nonce(12, 7);
  // Lays out the nonce, the ciphertext and then the tag. For "{}" that gives 12 + 2 + 16 = 30
  // bytes.
  auto seal_text = [&](std::string_view text) {
    GcmSealed sealed = cipher->seal(nonce, as_bytes("L"), as_bytes(text));
    Bytes payload = nonce;
    payload.insert(payload.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    payload.insert(payload.end(), sealed.tag.begin(), sealed.tag.end());
    return payload;
  };
  Bytes empty_text = seal_text("");
  // The shortest payload that can be valid: no text at all, just nonce and tag.
  ASSERT_EQ(empty_text.size(), 28u);
  Bytes altered = seal_text("{}");
  // Byte 13 is the second ciphertext byte, as the nonce takes bytes 0 to 11. The length stays
  // right, so only the tag can show the change.
  altered[13] ^= 1;

  struct Case {
    const char* name;
    Bytes payload;
    std::string_view error;
  };
  // The expected errors follow the order of the checks. A payload under 28 bytes is damaged, one
  // whose tag does not match is locked, and only a text that was properly sealed can be refused
  // for its format.
  const Case cases[] = {
      {"empty", {}, kRecordDamaged},
      {"27 bytes", Bytes(27, 1), kRecordDamaged},
      {"28 bytes that are no seal", Bytes(28, 1), kRecordLocked},
      {"valid seal of the empty text", empty_text, kRecordFormatInvalid},
      {"not JSON", seal_text("{\"a\":"), kRecordFormatInvalid},
      {"duplicate key", seal_text(R"({"a":1,"a":2})"), kRecordFormatInvalid},
      {"altered byte", altered, kRecordLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(open_record(kKey, "L", c.payload)), c.error);
  }
  // White space around the value is accepted, so the text inside a seal need not be in compact
  // form to open.
  EXPECT_TRUE(json_equal(*open_record(kKey, "L", seal_text(" [1] ")), Json::array({1})));
}

// Records are opened through one buffer per thread: each must read back exactly, whatever size came
// before it, a refused one included.
TEST(SealedRecord, RecordsOfEverySizeOpenOneAfterAnother) {
  std::optional<RecordCipher> cipher = record_cipher(kKey);
  ASSERT_TRUE(cipher);
  const std::string label = message_label("r", "m");
  auto value_of_size = [](std::size_t size) { return Json{{"text", std::string(size, 'x')}}; };
  // Large and small sizes alternate so that a short record follows a long one: text left over from
  // the 2 MiB record would show when the 3-character one is read.
  const std::size_t sizes[] = {2 * 1024 * 1024, 3, 300 * 1024, 0, 1024 * 1024 + 1, 17};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Json value = value_of_size(size);
    // One cipher object serves all the sizes, so this also covers repeated sealing and opening
    // without setting up the key again.
    Result<Bytes> sealed = seal_record(*cipher, label, value);
    ASSERT_TRUE(sealed);
    Result<Json> opened = open_record(*cipher, label, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(json_equal(*opened, value));
    Bytes damaged = *sealed;
    // The middle byte lies in the ciphertext even for the empty text: {"text":""} has 11
    // characters, the payload 39 bytes, and byte 19 falls within 12 to 22. The refused open comes
    // just before the next size, so it must leave nothing behind in the buffer.
    damaged[damaged.size() / 2] ^= 1;
    EXPECT_EQ(error_of(open_record(*cipher, label, damaged)), kRecordLocked);
  }
}

// A record is written straight into its payload, reserved from an estimate of its text that escapes
// exceed: however far the text outgrows it, the payload is the nonce, the whole text sealed, and the tag.
TEST(SealedRecord, TextLongerThanItsEstimateIsSealedWhole) {
  std::optional<RecordCipher> cipher = record_cipher(kKey);
  ASSERT_TRUE(cipher);
  const std::string label = message_label("r", "m");
  const Json values[] = {
      Json{{"text", std::string(200 * 1024, '\x01')}},  // six bytes of text for each character
      Json::array({std::string(5000, '"'), std::string(3, '\\'), 1.5, nullptr, Json::object()}),
      Json{{"k\n", Json::array({"\t", Json{{"\x1f", std::string(70 * 1024, '\n')}}})}},
  };
  for (const Json& value : values) {
    const std::string text = compact(value);
    // Only the first 40 characters go into the trace, as a failure would otherwise print more than
    // a megabyte.
    SCOPED_TRACE(text.substr(0, 40));
    Result<Bytes> sealed = seal_record(*cipher, label, value);
    ASSERT_TRUE(sealed);
    // An exact size is asked for, so a text cut off at the estimate and spare bytes left after the
    // tag both fail.
    EXPECT_EQ(sealed->size(), kSealNonceSize + text.size() + kSealTagSize);
    Result<Json> opened = open_record(*cipher, label, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(compact(*opened), text);
  }
  // A text that fails after a large part was written is refused as a whole.
  EXPECT_EQ(error_of(seal_record(*cipher, label, Json::array({std::string(300 * 1024, '\x02'), "\xff"}))),
            kRecordFormatInvalid);
}

TEST(SealedRecord, SealRefusesWhatCannotBeWritten) {
  // The bytes FF FE are not UTF-8, so the value has no JSON text and is refused before anything is
  // sealed.
  EXPECT_EQ(error_of(seal_record(kKey, "L", Json(std::string("\xff\xfe")))), kRecordFormatInvalid);
  // The key length decides here: 31 bytes fail on sealing, and 33 bytes make opening answer as if
  // the record were locked.
  EXPECT_EQ(error_of(seal_record(Bytes(31, 1), "L", Json(1))), kRecordSealFailed);
  EXPECT_EQ(error_of(open_record(Bytes(33, 1), "L", Bytes(40, 0))), kRecordLocked);
  // With an unusable key, the checks that come before the cipher still answer first.
  EXPECT_EQ(error_of(seal_record(Bytes(31, 1), "L", Json(std::string("\xff\xfe")))), kRecordFormatInvalid);
  // 27 bytes are too few for a nonce and a tag, so the length check answers before the key is
  // looked at. The 40 bytes used above pass that check and reach the key.
  EXPECT_EQ(error_of(open_record(Bytes(33, 1), "L", Bytes(27, 0))), kRecordDamaged);
}

// A record nested deeper than every reader accepts would be sealed and never open again; the limit is the
// reader's own, 128 arrays or objects.
TEST(SealedRecord, NestingBeyondTheReadersLimitIsRefused) {
  // Builds exactly `depth` arrays, one inside the other: 1 gives [], 3 gives [[[]]]. The loop
  // starts at 1 because the innermost array already counts.
  auto nested = [](std::size_t depth) {
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i) value = Json::array({std::move(value)});
    return value;
  };
  // The surrounding object is a level of its own, so 127 arrays inside it make 128, the deepest
  // nesting that must still seal and open.
  Result<Bytes> deepest = seal_record(kKey, "L", Json::object({{"k", nested(kMaxJsonDepth - 1)}}));
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  Result<Json> opened = open_record(kKey, "L", *deepest);
  ASSERT_TRUE(opened.has_value()) << opened.error();

  // Both values are 129 levels deep, one as arrays alone and one as an object around 128 arrays,
  // so the limit has to count both kinds of container.
  for (const Json& too_deep : {nested(kMaxJsonDepth + 1), Json::object({{"k", nested(kMaxJsonDepth)}})}) {
    Result<Bytes> refused = seal_record(kKey, "L", too_deep);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error_of(refused), kRecordFormatInvalid);
    // With an unusable key as well, the format error still wins: depth is checked before the
    // cipher is needed.
    Result<Bytes> unusable_key = seal_record(Bytes(31, 1), "L", too_deep);
    ASSERT_FALSE(unusable_key.has_value());
    EXPECT_EQ(error_of(unusable_key), kRecordFormatInvalid);
  }
}

// ---- opening ----

TEST_F(RecordStoreTest, PragmasReadBack) {
  // Several of these settings belong to a connection and not to the file, among them synchronous,
  // foreign_keys and busy_timeout, so they are read through the store's own connection.
  RecordStore store = open();
  EXPECT_EQ(query_text(store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(store, "PRAGMA secure_delete"), 1);
  EXPECT_EQ(query_int(store, "PRAGMA synchronous"), 2);  // FULL
  // Statement journals and sorts in memory: as temporary files they would put the rows' plain columns (room
  // and message ids) outside the store's owner-only folder, and a room save wrote its old pages twice.
  EXPECT_EQ(query_int(store, "PRAGMA temp_store"), 2);  // MEMORY
  // SQLite ignores foreign keys unless a connection turns them on, and image rows going with their
  // message depends on them.
  EXPECT_EQ(query_int(store, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(store, "PRAGMA busy_timeout"), 1000);
  // Five names are four tables and the index on messages, so one that was not created lowers the
  // count.
  EXPECT_EQ(query_int(store,
                      "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                      "('rooms','messages','media','vault','messages_room_arrival')"),
            5);
}

// The inner block closes the first store, so the second open finds a finished file. It must
// neither change the schema nor lose a record.
TEST_F(RecordStoreTest, ReopeningIsHarmless) {
  std::string schema;
  {
    RecordStore store = open();
    save(store, "r1", {{"name", "one"}}, "m1", text_message("hello"));
    ASSERT_TRUE(vault_put(store, "setting", Json::array({1, 2})));
    // Joins the SQL of the whole schema into one text. Sorting by name fixes the order, so the
    // texts differ only if an object was added, dropped or defined in another way.
    schema =
        query_text(store, "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
  }
  RecordStore store = open();
  EXPECT_EQ(
      query_text(store, "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)"),
      schema);
  Result<std::optional<Json>> message = read_message(store, "r1", "m1");
  // Two questions in one: whether the read worked, and whether there was such a row. Dereferencing
  // twice needs both answers to be yes.
  ASSERT_TRUE(message && *message);
  EXPECT_TRUE(json_equal(**message, text_message("hello")));
  EXPECT_TRUE(json_equal(found(vault_get(store, "setting")), Json::array({1, 2})));
  Result<LoadedRooms> rooms = load_rooms(store);
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->opened.size(), 1u);
  EXPECT_EQ(rooms->opened[0].first, "r1");
}

TEST_F(RecordStoreTest, OpenFailures) {
  // The length 12 is given so that the zero byte stays inside the name. Read as a C string the
  // name would end at "chat", and another file would be opened.
  EXPECT_EQ(error_of(open_record_store(std::string("chat\0.sqlite", 12), kKey)), kStoreOpenFailed);
  // A folder that does not exist is not created on the way; the open fails.
  EXPECT_EQ(error_of(open_record_store((dir_.path() / "missing" / "chat.sqlite").string(), kKey)),
            kStoreOpenFailed);
  // A key of the wrong length is refused when the store is opened, not at the first record.
  EXPECT_EQ(error_of(open_record_store(db_path(), Bytes(31, 1))), kStoreOpenFailed);
  // A name SQLite would read as a URI (its parameters could open another file, or one in memory) is refused
  // before anything is created.
  for (const std::string& uri :
       {"file:" + db_path(), "file:" + db_path() + "?mode=memory", std::string("file:x")}) {
    SCOPED_TRACE(uri);
    Result<RecordStore> opened = open_record_store(uri, kKey);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(error_of(opened), kStoreOpenFailed);
  }
  // Neither the short key nor a URI may leave a file behind, so this check has to come before the
  // junk file is written below.
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  {
    std::ofstream junk(db_path(), std::ios::binary);
    junk << std::string(4096, 'x');
  }
  // SQLite reads the header at the first real access and not when it opens the file. 4096 bytes of
  // 'x' therefore get past the open and fail while the store is being set up, which has an error
  // of its own.
  EXPECT_EQ(error_of(open_record_store(db_path(), kKey)), kStoreInitFailed);
}

// ---- vault and import ----

TEST_F(RecordStoreTest, VaultItems) {
  RecordStore store = open();
  // An item that was never stored is a success with an empty optional, not an error.
  Result<std::optional<Json>> missing = vault_get(store, "never");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(vault_put(store, "permit", Json{{"until", 5}}));
  // A second put under the same name replaces the first, which is why the count below is 2 and not
  // 3.
  ASSERT_TRUE(vault_put(store, "permit", Json{{"until", 6}}));
  // JSON null is a value like any other: it comes back as an optional that holds null, distinct
  // from the empty optional of an absent item.
  ASSERT_TRUE(vault_put(store, "empty", nullptr));
  EXPECT_TRUE(json_equal(found(vault_get(store, "permit")), Json{{"until", 6}}));
  Result<std::optional<Json>> null_value = vault_get(store, "empty");
  ASSERT_TRUE(null_value && *null_value);
  EXPECT_TRUE((*null_value)->is_null());
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM vault"), 2);

  // An item copied under another name does not open.
  ASSERT_TRUE(
      store.database().execute("INSERT INTO vault(id,payload) SELECT 'copy',payload FROM vault WHERE "
                               "id='permit'"));
  // The copied bytes were sealed under the label of 'permit', while vault_get opens them under
  // that of 'copy'.
  EXPECT_EQ(error_of(vault_get(store, "copy")), kRecordLocked);
}

TEST_F(RecordStoreTest, ImportTransaction) {
  RecordStore store = open();
  save(store, "keep", {{"n", 0}}, "m0", text_message("kept"));

  ASSERT_TRUE(begin_import(store));
  // Imports do not nest. The second begin is refused and the first import stays open, as the save
  // after it shows.
  EXPECT_EQ(error_of(begin_import(store)), kRecordOperationBusy);
  save(store, "r1", {{"n", 1}}, "m1", text_message("imported"));
  // Removing a room while an import is open is refused, even for a room the import has not
  // touched.
  EXPECT_EQ(error_of(remove_room_records(store, "keep")), kRecordsBusy);
  // `false` rolls the import back, and with it the save that had already answered success.
  ASSERT_TRUE(finish_import(store, false));
  EXPECT_FALSE(value_of(read_message(store, "r1", "m1")));   // rolled back with the import
  EXPECT_TRUE(value_of(read_message(store, "keep", "m0")));  // the refused removal removed nothing

  ASSERT_TRUE(begin_import(store));
  save(store, "r1", {{"n", 1}}, "m1", text_message("imported"));
  ASSERT_TRUE(finish_import(store, true));
  EXPECT_TRUE(value_of(read_message(store, "r1", "m1")));
  // Finishing needs an open import. After the commit above there is none, so this fails.
  EXPECT_EQ(error_of(finish_import(store, true)), kImportFinishFailed);  // nothing open
}

// A COMMIT that fails leaves SQLite's transaction open; every later save would join it and be lost with it.
TEST_F(RecordStoreTest, FailedImportCommitRollsBack) {
  RecordStore store = open();
  ASSERT_TRUE(begin_import(store));
  save(store, "r1", {{"n", 1}}, "m1", text_message("imported"));
  // A message of a room that does not exist, its foreign key checked only at COMMIT.
  ASSERT_TRUE(store.database().execute("PRAGMA defer_foreign_keys=ON"));
  // The room 'ghost' has no row. Nothing tries to open the payload x'00', which only satisfies the
  // NOT NULL rule.
  ASSERT_TRUE(store.database().execute("INSERT INTO messages(room,id,payload) VALUES('ghost','m',x'00')"));
  Result<void> finished = finish_import(store, true);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(error_of(finished), kImportFinishFailed);
  EXPECT_FALSE(store.database().in_transaction());

  // The next save stands on its own and reaches the file.
  save(store, "r2", {{"n", 2}}, "m2", text_message("later"));
  // Another connection sees only what was committed. Reading through the first store would not
  // tell a committed row from one waiting in an open transaction.
  RecordStore reader = open();
  Result<std::optional<Json>> later = read_message(reader, "r2", "m2");
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_TRUE(later->has_value());
  Result<std::optional<Json>> imported = read_message(reader, "r1", "m1");
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // The import's own row must be gone, although its save succeeded: the failed commit takes the
  // whole import back.
  EXPECT_FALSE(imported->has_value());
}

// The store's refusals when SQLite itself fails: a temporary trigger refuses a write, a temporary view that
// shadows a table fails every read of it (abs() of the smallest integer overflows).
TEST_F(RecordStoreTest, StatementFailuresAnswerTheirTexts) {
  // An unqualified name finds the temporary view before the real table, so the store's own queries
  // hit the view. The view reads from main. to reach the table and not itself, and the listed
  // columns let those queries be prepared and fail only on payload.
  auto failing_view = [](std::string_view table, std::string_view columns) {
    return "CREATE TEMP VIEW " + std::string(table) + " AS SELECT " + std::string(columns) +
           ", abs(-9223372036854775808) AS payload FROM main." + std::string(table);
  };
  // RAISE(ABORT) undoes the statement that fired the trigger and leaves any transaction around it
  // open, so rolling that back is left to the store.
  auto refusing_trigger = [](std::string_view when, std::string_view table) {
    return "CREATE TEMP TRIGGER refuse BEFORE " + std::string(when) + " ON " + std::string(table) +
           " BEGIN SELECT RAISE(ABORT,'refused'); END";
  };
  const Json lazy_withdrawn = {{"withdrawn", true}};
  // `sql` sets up the obstacle, `run` is the store call that meets it, and `error` is the text the
  // call must answer.
  struct Case {
    const char* name;
    std::string sql;
    std::function<Result<void>(RecordStore&)> run;
    std::string_view error;
  };
  // Drops the value of a read and keeps its error, so reads and writes fit the one function type
  // of a case.
  auto as_void = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // Some cases make the same call and differ only in the statement that is refused.
  // remove_room_records answers one error when its DELETE on messages fails and another when its
  // DELETE on rooms does. The last case saves a withdrawn message because that makes the store
  // delete image rows.
  const std::vector<Case> cases = {
      {"message read", failing_view("messages", "arrival, room, id"),
       [&](RecordStore& s) { return as_void(read_message(s, "r1", "m1")); }, kMessageReadFailed},
      {"image read", failing_view("media", "room, message, slot"),
       [&](RecordStore& s) { return as_void(read_media_slot(s, "r1", "m1", 0)); }, kMediaReadFailed},
      {"room usage", failing_view("rooms", "id"),
       [&](RecordStore& s) {
         return save_message(s, "r1", {{"n", 3}}, MessageToSave{"m2", text_message("x")});
       },
       kRoomUsageFailed},
      {"room save", refusing_trigger("UPDATE", "rooms"),
       [&](RecordStore& s) {
         return save_room(s, "r1", {{"n", 3}});
       },
       kRoomSaveFailed},
      {"setting save", refusing_trigger("INSERT", "vault"),
       [&](RecordStore& s) { return vault_put(s, "item", Json(1)); }, kVaultWriteFailed},
      {"message removal", refusing_trigger("DELETE", "messages"),
       [&](RecordStore& s) { return remove_room_records(s, "r1"); }, kRecordsRemoveFailed},
      {"room removal", refusing_trigger("DELETE", "rooms"),
       [&](RecordStore& s) { return remove_room_records(s, "r1"); }, kRoomRemoveFailed},
      {"image removal", refusing_trigger("DELETE", "media"),
       [&](RecordStore& s) {
         return save_message(s, "r1", {{"n", 3}}, MessageToSave{"m1", lazy_withdrawn});
       },
       kMediaRemoveFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a database of its own, so an earlier trigger or view cannot interfere. The
    // directory is declared before the store and is therefore removed after the store has closed.
    ScratchDir scratch;
    Result<RecordStore> opened = open_record_store((scratch.path() / "chat.sqlite").string(), kKey);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    RecordStore& store = *opened;
    // One room, one message and one image give every obstacle a row to act on. SQLite triggers
    // fire per row, so a DELETE that finds nothing would pass unhindered.
    save(store, "r1", {{"n", 1}}, "m1", {{"attachments", Json::array({image("a", "AAAA")})}});
    ASSERT_TRUE(store.database().execute(c.sql)) << c.sql;
    Result<void> outcome = c.run(store);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(error_of(outcome), c.error);
    // A refused operation must not leave its transaction open, or later saves would join it.
    EXPECT_FALSE(store.database().in_transaction());
  }

  // A row whose payload is not a blob cannot be read as a message record.
  RecordStore store = open();
  save(store, "r1", {{"n", 1}}, "x:m1", text_message("stored"));
  // A BLOB column in SQLite keeps a text value as text, so the row is present but its payload has
  // the wrong type. The error is that of an invalid record and not of a failed read.
  ASSERT_TRUE(store.database().execute("UPDATE messages SET payload='text' WHERE id='x:m1'"));
  Result<std::optional<StoredMessage>> found = find_message_by_logical_id(store, "r1", "m1");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(error_of(found), kRecordInvalid);
}

TEST_F(RecordStoreTest, ImportStartFailsWhileAnotherConnectionWrites) {
  RecordStore store = open();
  RecordStore other = open();
  // The import holds the database's write lock from its start, which is what the other connection
  // runs into below.
  ASSERT_TRUE(begin_import(other));
  EXPECT_EQ(error_of(begin_import(store)), kImportStartFailed);  // after the 1 s busy timeout
  ASSERT_TRUE(finish_import(other, true));
}

// ---- messages and images ----

TEST_F(RecordStoreTest, ImagesAreSplitIntoTheirOwnRows) {
  RecordStore store = open();
  // The attachments cover four forms: with data, with data although `lazy` says false, marked lazy
  // without data, and not an object at all. The first two and the sticker are split off; the last
  // two stay in the message as they are.
  Json message = {{"id", "m1"},
                  {"attachments", Json::array({Json{{"data", "AAAA"}, {"name", "a.png"}, {"size", 3}},
                                               Json{{"name", "b.png"}, {"lazy", false}, {"data", "BBBB"}},
                                               Json{{"name", "c.png"}, {"lazy", true}}, "not an object"})},
                  {"sticker", Json{{"data", "SSSS"}, {"pack", "p"}}},
                  {"text", "hi"}};
  save(store, "r1", {{"n", 1}}, "alice:m1", message);

  Result<std::optional<Json>> stored = read_message(store, "r1", "alice:m1");
  ASSERT_TRUE(stored && *stored);
  // Removing `data` moves the object's last key into its place; `lazy` goes last unless already present.
  EXPECT_EQ(
      compact(**stored),
      R"({"id":"m1","attachments":[{"size":3,"name":"a.png","lazy":true},{"name":"b.png","lazy":true},)"
      R"({"name":"c.png","lazy":true},"not an object"],"sticker":{"pack":"p","lazy":true},"text":"hi"})");

  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM media WHERE room='r1' AND message='alice:m1'"), 3);
  // Row order shows the order of writing, attachments by index and then the sticker. The slot is
  // the position in the attachments array, so entries without data still count: one with data
  // after "c.png" would not become slot 2.
  EXPECT_EQ(query_text(store, "SELECT group_concat(slot) FROM (SELECT slot FROM media ORDER BY rowid)"),
            "0,1,-1");
  struct Slot {
    std::int64_t slot;
    Json expected;
  };
  const Slot slots[] = {
      {0, message["attachments"][0]}, {1, message["attachments"][1]}, {kStickerSlot, message["sticker"]}};
  // Comparing the compact texts and not just the values shows that an image row keeps `data` at
  // its original place among the keys.
  for (const Slot& s : slots) {
    SCOPED_TRACE(s.slot);
    Result<std::optional<Json>> read = read_media_slot(store, "r1", "alice:m1", s.slot);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(compact(**read), compact(s.expected));
  }
  // A slot without an image is an empty answer and not an error, whether the entry has no data,
  // the index lies past the end or the message does not exist.
  EXPECT_FALSE(value_of(read_media_slot(store, "r1", "alice:m1", 2)));  // marked lazy but never split here
  EXPECT_FALSE(value_of(read_media_slot(store, "r1", "alice:m1", 7)));
  EXPECT_FALSE(value_of(read_media_slot(store, "r1", "nobody:m9", 0)));
}

TEST_F(RecordStoreTest, SavingAgainWithLazyImagesKeepsTheirRows) {
  RecordStore store = open();
  Json message = {{"attachments", Json::array({image("a", "AAAA")})}};
  save(store, "r1", {{"n", 1}}, "m1", message);
  // Sealing takes a new nonce each time, so equal bytes later prove that the row was left alone
  // and not written again with the same content.
  Bytes row = query_blob(store, "SELECT payload FROM media WHERE slot=0");
  std::int64_t arrival = query_int(store, "SELECT arrival FROM messages WHERE id='m1'");
  // A second message comes in between, so that m1 would visibly move behind it if saving replaced
  // its row with a new one.
  save(store, "r1", {{"n", 2}}, "m2", text_message("later"));

  // What is read back holds the lazy marker in place of the image. Saving it again must take the
  // marker to mean "keep the row", not "there is no image".
  Json again = **read_message(store, "r1", "m1");
  again["edited"] = true;
  save(store, "r1", {{"n", 3}}, "m1", again);
  EXPECT_EQ(query_blob(store, "SELECT payload FROM media WHERE slot=0"), row);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM media"), 1);
  // A message saved again keeps its place in the room's order.
  EXPECT_EQ(query_int(store, "SELECT arrival FROM messages WHERE id='m1'"), arrival);
  EXPECT_TRUE(json_equal(found(read_media_slot(store, "r1", "m1", 0)), image("a", "AAAA")));
}

TEST_F(RecordStoreTest, MediaRowsGoWithTheirMessage) {
  RecordStore store = open();
  save(store, "r1", {{"n", 1}}, "m1",
       {{"attachments", Json::array({image("a", "AAAA"), image("b", "BBBB")})}});
  save(store, "r1", {{"n", 1}}, "m2", {{"sticker", image("s", "SSSS")}});
  save(store, "r2", {{"n", 2}}, "m1", {{"sticker", image("s", "TTTT")}});
  // Two attachments and a sticker in r1 and one sticker in r2 make four. Both rooms have a message
  // m1, so a delete that forgot the room would show.
  ASSERT_EQ(query_int(store, "SELECT COUNT(*) FROM media"), 4);

  // Deletes with plain SQL, so it is the foreign key and not the store's code that removes the two
  // image rows. The sticker of m2 remains.
  ASSERT_TRUE(store.database().execute("DELETE FROM messages WHERE room='r1' AND id='m1'"));
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM media WHERE room='r1'"), 1);

  ASSERT_TRUE(remove_room_records(store, "r1"));
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM media WHERE room='r1'"), 0);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM messages WHERE room='r1'"), 0);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM rooms WHERE id='r1'"), 0);
  // Removing r1 leaves the image and the message of the same id in r2 untouched.
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM media WHERE room='r2'"), 1);
  EXPECT_EQ(value_of(count_messages(store, "r2")), 1u);
}

TEST_F(RecordStoreTest, WithdrawnMessageLosesItsImages) {
  RecordStore store = open();
  save(store, "r1", {{"n", 1}}, "m1", {{"attachments", Json::array({image("a", "AAAA")})}});
  // The attachment is marked lazy, which for other messages keeps the image row. `withdrawn`
  // overrides that, and the row goes.
  save(store, "r1", {{"n", 1}}, "m1",
       {{"withdrawn", true}, {"attachments", Json::array({{{"lazy", true}}})}});
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM media"), 0);
  EXPECT_FALSE(value_of(read_media_slot(store, "r1", "m1", 0)));
}

TEST_F(RecordStoreTest, ImagesStoredInlineStillRead) {
  RecordStore store = open();
  // The room row has to exist first, because messages refer to it through a foreign key.
  ASSERT_TRUE(save_room(store, "r1", {{"n", 1}}));
  Json old = {{"attachments", Json::array({image("a", "AAAA"), Json{{"name", "b"}}})},
              {"sticker", image("s", "SSSS")}};
  // Sealed and inserted by hand with the images still inside the record. save_message would have
  // split them off, so it cannot produce such a row.
  Bytes sealed = *seal_record(kKey, message_label("r1", "m1"), old);
  std::optional<sqlite::Statement> insert =
      store.database().prepare("INSERT INTO messages(room,id,payload) VALUES('r1','m1',?1)");
  ASSERT_TRUE(insert && insert->bind_blob(1, sealed) && insert->run());
  insert.reset();

  // There is no media row to find, so the image has to come from the message record itself and
  // looks the same to the caller.
  EXPECT_TRUE(json_equal(found(read_media_slot(store, "r1", "m1", 0)), image("a", "AAAA")));
  EXPECT_TRUE(json_equal(found(read_media_slot(store, "r1", "m1", kStickerSlot)), image("s", "SSSS")));
  EXPECT_FALSE(value_of(read_media_slot(store, "r1", "m1", 1)));  // no data
  EXPECT_FALSE(value_of(read_media_slot(store, "r1", "m1", 2)));  // beyond the end
}

TEST_F(RecordStoreTest, FailedWriteLeavesNothingBehind) {
  RecordStore store = open();
  save(store, "r1", {{"n", 1}}, "m0", text_message("before"));
  ASSERT_TRUE(store.database().execute(
      "CREATE TEMP TRIGGER refuse_media BEFORE INSERT ON media BEGIN SELECT RAISE(ABORT,'no'); END"));
  Result<void> saved = save_message(
      store, "r1", {{"n", 2}}, MessageToSave{"m1", {{"attachments", Json::array({image("a", "AAAA")})}}});
  // The error names the step that failed. The checks below show that the room and message rows of
  // the same save are gone too: m1 does not exist, and the room record is {"n":1} again and not
  // {"n":2}.
  EXPECT_EQ(error_of(saved), kMediaSaveFailed);
  EXPECT_FALSE(store.database().in_transaction());
  EXPECT_FALSE(value_of(read_message(store, "r1", "m1")));
  EXPECT_TRUE(json_equal(value_of(load_rooms(store)).opened[0].second, Json{{"n", 1}}));
}

TEST_F(RecordStoreTest, RoomQuota) {
  Json room = {{"n", 1}};
  Json with_image = {{"attachments", Json::array({image("a", std::string(200, 'A'))})}};
  Json stored_marker = {{"attachments", Json::array({Json{{"name", "a"}, {"lazy", true}}})}};
  // The three sealed parts are the room record with 28 + 7 = 35 bytes, the message with its lazy
  // marker with 28 + 42 = 70, and the image with 28 + 222 = 250, so `full` is 355.
  std::uint64_t full =
      sealed_size(room) + sealed_size(stored_marker) + sealed_size(with_image["attachments"][0]);
  {
    // The limit itself is allowed: usage of 355 under a quota of 355 passes.
    RecordStore store = open(kKey, full);  // exactly at the limit after the save
    save(store, "r1", room, "m1", with_image);
    EXPECT_EQ(room_usage(store, "r1"), static_cast<std::int64_t>(full));
  }
  {
    // One byte more is refused, and nothing is written.
    RecordStore store = open(kKey, full);
    Json grown = stored_marker;
    // A name longer by one letter makes the message 71 bytes and the room 356. The second refusal
    // adds a new message of 29 bytes instead of growing an old one.
    grown["attachments"][0]["name"] = "ab";
    EXPECT_EQ(error_of(save_message(store, "r1", room, MessageToSave{"m1", grown})), kRoomQuotaReached);
    EXPECT_EQ(error_of(save_message(store, "r1", room, MessageToSave{"m2", Json(0)})), kRoomQuotaReached);
    EXPECT_EQ(room_usage(store, "r1"), static_cast<std::int64_t>(full));
    EXPECT_EQ(value_of(count_messages(store, "r1")), 1u);
    // A room record alone is not measured.
    ASSERT_TRUE(save_message(store, "r1", {{"n", 1}, {"more", "x"}}, std::nullopt));
    // Puts the shorter record back, so the room holds 355 bytes again for the next part.
    ASSERT_TRUE(save_message(store, "r1", room, std::nullopt));
  }
  {
    // Far over a smaller limit, a save that does not grow the room still passes.
    RecordStore store = open(kKey, full / 2);
    // The quota is 177 while the room holds 355. This save replaces a message by one of the same
    // size, so the total does not grow and the save passes.
    save(store, "r1", room, "m1", stored_marker);
    Json shrunk = stored_marker;
    shrunk["attachments"][0].erase("name");
    save(store, "r1", room, "m1", shrunk);
    // Without the name the marker is 11 characters shorter, which leaves 344 bytes.
    EXPECT_EQ(room_usage(store, "r1"), static_cast<std::int64_t>(full - 11));  // ,"name":"a"
  }
  {
    // Withdrawing the message frees its image, which makes room for another message.
    RecordStore store = open(kKey, full - 11);
    Json other = text_message("x");
    // The quota is now 344 and the room holds 344. The new message needs 28 + 26 = 54 bytes and is
    // refused.
    EXPECT_EQ(error_of(save_message(store, "r1", room, MessageToSave{"m2", other})), kRoomQuotaReached);
    // Larger than the message record it replaces: it fits only because the freed image counts.
    Json withdrawn = {{"withdrawn", true}, {"text", std::string(100, 'w')}};
    ASSERT_GT(sealed_size(withdrawn),
              sealed_size(Json{{"attachments", Json::array({Json{{"lazy", true}}})}}));
    // The withdrawn record takes 156 bytes where the old one took 59. Without the freed image the
    // room would come to 441, over the limit; with its 250 bytes gone it holds 191.
    save(store, "r1", room, "m1", withdrawn);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM media"), 0);
    // The message that was refused above now fits: 191 + 54 = 245 of 344.
    save(store, "r1", room, "m2", other);
    EXPECT_EQ(value_of(count_messages(store, "r1")), 2u);
  }
}

// ---- the running usage totals ----

// Every room's kept total equals a full scan of its rows; `known` lists the rooms whose total must be kept.
void expect_totals_match(RecordStore& store, const std::vector<std::string>& rooms,
                         const std::set<std::string>& known, std::string_view when) {
  for (const std::string& room : rooms) {
    SCOPED_TRACE(std::string(when) + ", room " + room);
    std::optional<std::uint64_t> kept = kept_room_usage(store, room);
    // A listed room has to have a kept total. Another room may have none, but if it does, that
    // total must be right as well.
    if (known.contains(room)) {
      ASSERT_TRUE(kept);
    }
    if (kept) {
      std::optional<sqlite::Statement> scan = store.database().prepare(
          "SELECT (SELECT COALESCE(SUM(length(payload)),0) FROM messages WHERE room=?1)+"
          "(SELECT COALESCE(SUM(length(payload)),0) FROM media WHERE room=?1)+"
          "(SELECT COALESCE(SUM(length(payload)),0) FROM rooms WHERE id=?1)");
      ASSERT_TRUE(scan && scan->bind_text(1, room) && scan->step() == sqlite::Step::row);
      EXPECT_EQ(static_cast<std::int64_t>(*kept), scan->column_int(0).value_or(-1));
    }
    // The usage table, which the database keeps itself, holds every room's total whether the connection
    // keeps one or not (no row: nothing left of the room).
    std::optional<sqlite::Statement> compared = store.database().prepare(
        "SELECT COALESCE((SELECT bytes FROM room_usage WHERE room=?1),0),"
        "(SELECT COALESCE(SUM(length(payload)),0) FROM messages WHERE room=?1)+"
        "(SELECT COALESCE(SUM(length(payload)),0) FROM media WHERE room=?1)+"
        "(SELECT COALESCE(SUM(length(payload)),0) FROM rooms WHERE id=?1)");
    ASSERT_TRUE(compared && compared->bind_text(1, room) && compared->step() == sqlite::Step::row);
    // The two fallbacks differ, -1 and -2, so two columns without a value cannot pass as equal.
    EXPECT_EQ(compared->column_int(0).value_or(-1), compared->column_int(1).value_or(-2)) << "usage table";
  }
}

// A random mix of writes over three rooms, with every total compared to a full scan after each
// step. It reaches orders of operations that the single tests do not spell out.
TEST_F(RecordStoreTest, RunningTotalFollowsEveryKindOfWrite) {
  RecordStore store = open();
  const std::vector<std::string> rooms = {"r0", "r1", "r2"};
  std::set<std::string> known;  // rooms saved with a message since they were last removed
  // The fixed seed repeats the same steps from run to run, so a failure named by its step number
  // can be found again.
  std::mt19937 random(16);
  auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // One to 300 copies of a single letter: sizes vary widely, so a total that missed one write is
  // unlikely to match by chance.
  auto some_text = [&] { return std::string(1 + pick(300), 'a' + static_cast<char>(pick(26))); };
  // A third of the messages bring an attachment with data beside one without, a third bring a
  // sticker, and a third bring no image. Changing between these forms under one id makes image
  // rows appear, change and stay.
  auto some_message = [&]() -> Json {
    Json message = text_message(some_text());
    switch (pick(3)) {
      case 0:
        message["attachments"] = Json::array({image("a", some_text()), Json{{"name", "kept"}}});
        break;
      case 1:
        message["sticker"] = image("s", some_text());
        break;
      default:
        break;
    }
    // A withdrawn message loses its image rows, those it brings included.
    if (pick(4) == 0) message["withdrawn"] = true;
    return message;
  };
  auto some_room_record = [&] { return Json{{"name", some_text()}}; };
  // Messages are saved under a few ids only, so most saves replace an earlier one.
  auto some_id = [&] { return "m" + std::to_string(pick(12)); };

  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string& room = rooms[pick(rooms.size())];
    // Four of the ten values fall to the plain save at the end, so rooms fill up between the rarer
    // operations.
    switch (pick(10)) {
      case 0:
        ASSERT_TRUE(save_room(store, room, some_room_record()));
        break;
      case 1:
        ASSERT_TRUE(save_message(store, room, some_room_record(), std::nullopt));
        break;
      case 2:
        ASSERT_TRUE(remove_room_records(store, room));
        // The room leaves `known` because its total need not be kept once its rows are gone.
        known.erase(room);
        break;
      case 3: {
        // An import that rolls back leaves every total as it was before it.
        ASSERT_TRUE(begin_import(store));
        for (int i = 0; i < 5; ++i) {
          const std::string& into = rooms[pick(rooms.size())];
          save(store, into, some_room_record(), some_id(), some_message());
          if (pick(3) == 0) {
            ASSERT_TRUE(save_room(store, into, some_room_record()));
          }
        }
        // `known` stays as it was, so rooms that had a kept total before the import must still
        // have one after the rollback, and with the old value.
        ASSERT_TRUE(finish_import(store, false));
        break;
      }
      case 4: {
        ASSERT_TRUE(begin_import(store));
        save(store, room, some_room_record(), some_id(), some_message());
        save(store, room, some_room_record(), some_id(), some_message());
        ASSERT_TRUE(finish_import(store, true));
        known.insert(room);
        break;
      }
      case 5: {
        // A save that fails after its room and message rows are written rolls them back, totals and all.
        ASSERT_TRUE(store.database().execute(
            "CREATE TEMP TRIGGER refuse_media BEFORE INSERT ON media BEGIN SELECT RAISE(ABORT,'no'); END"));
        Json message = text_message(some_text());
        // The message always brings an image, so the trigger is sure to fire.
        message["attachments"] = Json::array({image("a", some_text())});
        EXPECT_EQ(error_of(save_message(store, room, some_room_record(), MessageToSave{some_id(), message})),
                  kMediaSaveFailed);
        // Without this, later steps that save images would be refused too.
        ASSERT_TRUE(store.database().execute("DROP TRIGGER refuse_media"));
        break;
      }
      default:
        save(store, room, some_room_record(), some_id(), some_message());
        known.insert(room);
        break;
    }
    expect_totals_match(store, rooms, known, "after the step");
    // A failed ASSERT inside the helper has ended only the helper. Stopping here keeps one wrong
    // total from being reported again at each later step.
    if (HasFatalFailure()) return;
  }
  // Guards the test itself: without any image rows at the end, it would say little about their
  // share of the totals.
  EXPECT_GT(query_int(store, "SELECT COUNT(*) FROM media"), 0);  // the mix reached the image rows
}

// A save whose room record is the stored one leaves the row's bytes as they are (no new nonce, no page
// written for it); any other text, or a stored row that no longer opens to it, is written again.
TEST_F(RecordStoreTest, AnUnchangedRoomRecordIsLeftAsStored) {
  RecordStore store = open();
  const Json record = {{"n", 1}, {"name", "room"}};
  // The same length on purpose: comparing sizes alone would take the two records for equal and
  // skip the write.
  const Json changed = {{"n", 2}, {"name", "room"}};  // the same length, another text
  auto stored = [&] { return query_blob(store, "SELECT payload FROM rooms WHERE id='r1'"); };
  // Opens the raw row with the store's own cipher and the room's label. It falls back to JSON null
  // after reporting a failure, so the comparison that follows fails too.
  auto stored_record = [&]() -> Json {
    Result<Json> opened = open_record(store.cipher(), room_label("r1"), stored());
    EXPECT_TRUE(opened) << opened.error();
    return opened.value_or(Json());
  };
  auto expect_total_exact = [&] {
    EXPECT_EQ(kept_room_usage(store, "r1"), static_cast<std::uint64_t>(room_usage(store, "r1")));
  };

  save(store, "r1", record, "m1", text_message("a"));
  const Bytes first = stored();
  save(store, "r1", record, "m2", text_message("b"));
  // Equal bytes mean the row was not sealed again, since a new seal would have brought a new
  // nonce. The save without a message below must behave the same way.
  EXPECT_EQ(stored(), first);
  ASSERT_TRUE(save_message(store, "r1", record, std::nullopt));
  EXPECT_EQ(stored(), first);
  expect_total_exact();

  save(store, "r1", changed, "m3", text_message("c"));
  EXPECT_NE(stored(), first);
  EXPECT_TRUE(json_equal(stored_record(), changed));
  expect_total_exact();

  // One bit of the stored row changed: it no longer opens, so the same record is written again.
  Bytes damaged = stored();
  // The index is the first byte after the nonce, so the ciphertext changes while the payload keeps
  // its length and the total stays right.
  damaged[kSealNonceSize] ^= 1;
  {
    // The block ends the statement's life before the next save runs.
    std::optional<sqlite::Statement> update =
        store.database().prepare("UPDATE rooms SET payload=?1 WHERE id='r1'");
    ASSERT_TRUE(update && update->bind_blob(1, damaged) && update->run());
  }
  save(store, "r1", changed, "m4", text_message("d"));
  EXPECT_NE(stored(), damaged);
  // The record given is the one the damaged row used to hold. It is written again because the
  // store compares with what the row opens to, and this row no longer opens.
  EXPECT_TRUE(json_equal(stored_record(), changed));
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM messages"), 4);
}

// Outside an import a failed save is rolled back. Here the import goes on, so the rows written
// before the failure remain and the totals have to include them.
TEST_F(RecordStoreTest, RunningTotalAfterAFailedSaveInsideAnImport) {
  RecordStore store = open();
  save(store, "r1", {{"n", 1}}, "m0", text_message("before"));
  ASSERT_TRUE(store.database().execute(
      "CREATE TEMP TRIGGER refuse_media BEFORE INSERT ON media BEGIN SELECT RAISE(ABORT,'no'); END"));
  ASSERT_TRUE(begin_import(store));
  // The message row is written before the image row fails, and stays inside the import.
  Result<void> saved = save_message(
      store, "r1", {{"n", 2}}, MessageToSave{"m1", {{"attachments", Json::array({image("a", "AAAA")})}}});
  EXPECT_EQ(saved.error(), kMediaSaveFailed);
  ASSERT_TRUE(store.database().execute("DROP TRIGGER refuse_media"));
  // This save builds on the total left by the failed one. If that had missed the row of m1, the
  // error would carry on into the sum compared next.
  save(store, "r1", {{"n", 3}}, "m2", text_message("after"));
  // The scan runs on the importing connection, which sees its own uncommitted rows, so the totals
  // can be compared before the commit as well as after it.
  expect_totals_match(store, {"r1"}, {"r1"}, "inside the import");
  ASSERT_TRUE(finish_import(store, true));
  expect_totals_match(store, {"r1"}, {"r1"}, "after the commit");
}

// The tables of a store written before the usage table existed.
constexpr std::string_view kTablesBeforeUsage =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
    "CREATE TABLE rooms (id TEXT PRIMARY KEY, payload BLOB NOT NULL); "
    "CREATE TABLE messages (arrival INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT NULL REFERENCES "
    "rooms(id), id TEXT NOT NULL, payload BLOB NOT NULL, UNIQUE(room,id)); "
    "CREATE INDEX messages_room_arrival ON messages(room,arrival); "
    "CREATE TABLE vault (id TEXT PRIMARY KEY,payload BLOB NOT NULL); "
    "CREATE TABLE media(room TEXT NOT NULL, message TEXT NOT NULL, slot INTEGER NOT NULL, payload BLOB NOT "
    "NULL, PRIMARY KEY(room,message,slot), FOREIGN KEY(room,message) REFERENCES messages(room,id) ON DELETE "
    "CASCADE);";

// Such a store gets the table on its first open, filled from its rows: the totals match a full scan, the
// quota counts the old rows, and a table left incomplete (a trigger missing) is made again.
TEST_F(RecordStoreTest, AStoreWithoutTheUsageTableGetsItOnItsFirstOpen) {
  // r3 gets no rows at all: its total has to read as 0 without a row in the usage table.
  const std::vector<std::string> rooms = {"r1", "r2", "r3"};
  {
    // Opened as a bare database and not as a store, because opening a store would create the usage
    // table at once.
    std::optional<sqlite::Database> old = sqlite::Database::open(db_path());
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->execute(kTablesBeforeUsage));
    // Binds the texts from ?1 on, then the slot if there is one, and last the sealed payload. The
    // SQL given must list its parameters in that order.
    auto insert = [&](std::string_view sql, std::vector<std::string> texts, std::optional<std::int64_t> slot,
                      std::string_view label, const Json& value) {
      Bytes sealed = value_of(seal_record(kKey, label, value));
      std::optional<sqlite::Statement> statement = old->prepare(sql);
      ASSERT_TRUE(statement);
      int index = 1;
      for (const std::string& text : texts) {
        ASSERT_TRUE(statement->bind_text(index++, text));
      }
      if (slot) {
        ASSERT_TRUE(statement->bind_int(index++, *slot));
      }
      ASSERT_TRUE(statement->bind_blob(index, sealed) && statement->run());
    };
    // Rooms go first, as messages refer to them and the foreign keys are switched on.
    for (const std::string room : {"r1", "r2"}) {
      insert("INSERT INTO rooms(id,payload) VALUES(?1,?2)", {room}, std::nullopt, room_label(room),
             Json{{"name", room}});
    }
    // Texts of 100, 200 and 300 characters; the last belongs to m2, which a shorter message
    // replaces further down.
    for (int i = 0; i < 3; ++i) {
      const std::string id = "m" + std::to_string(i);
      insert("INSERT INTO messages(room,id,payload) VALUES(?1,?2,?3)", {"r1", id}, std::nullopt,
             message_label("r1", id), text_message(std::string(100 * (i + 1), 'x')));
    }
    insert("INSERT INTO messages(room,id,payload) VALUES(?1,?2,?3)", {"r2", "m0"}, std::nullopt,
           message_label("r2", "m0"), Json{{"attachments", Json::array({Json{{"lazy", true}}})}});
    insert("INSERT INTO media(room,message,slot,payload) VALUES(?1,?2,?3,?4)", {"r2", "m0"}, 0,
           media_label("r2", "m0", 0), image("a", std::string(300, 'A')));
  }
  std::int64_t r1_usage = 0;
  {
    RecordStore store = open();
    // The count takes in the usage table and the triggers named after it, so one too few and one
    // too many both show.
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'room_usage%'"), 13);
    // No room is listed as known, since this connection has saved nothing yet. The usage table is
    // still compared for all three.
    expect_totals_match(store, rooms, {}, "after the first open");
    r1_usage = room_usage(store, "r1");
    EXPECT_EQ(value_of(read_media_slot(store, "r2", "m0", 0)).value_or(Json()).at("name"), "a");
    // An incomplete table: one trigger gone and a total gone wrong.
    ASSERT_TRUE(store.database().execute(
        "DROP TRIGGER room_usage_media_removed; UPDATE room_usage SET bytes=1 WHERE room='r2'"));
  }
  // The usage r1 had becomes the quota, so r1 stands exactly at its limit from the start.
  RecordStore store = open(kKey, static_cast<std::uint64_t>(r1_usage));
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'room_usage%'"), 13);
  // r2's total had been set to 1, so putting back the dropped trigger alone would not pass: the
  // totals have to be counted again from the rows.
  expect_totals_match(store, rooms, {}, "after the table was made again");
  // The room is at its quota: a save that grows it is refused, one that shrinks it is not.
  EXPECT_EQ(error_of(save_message(store, "r1", {{"name", "r1"}}, MessageToSave{"m3", text_message("more")})),
            kRoomQuotaReached);
  // "less" replaces a text of 300 characters under the id m2, so the room shrinks and the save
  // passes at the limit.
  save(store, "r1", {{"name", "r1"}}, "m2", text_message("less"));
  ASSERT_TRUE(remove_room_records(store, "r2"));
  expect_totals_match(store, rooms, {"r1"}, "after the writes");
  // A removed room leaves no row in the usage table, not even one with 0.
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM room_usage WHERE room='r2'"), 0);
}

// A trigger of the table's earlier form, left beside the current set (an earlier program opened the store
// after this one), would count every change twice: the next open makes the set again without it.
TEST_F(RecordStoreTest, AnEarlierFormOfTheUsageTriggersIsReplaced) {
  {
    RecordStore store = open();
    save(store, "r1", {{"n", 1}}, "m0", text_message("first"));
    // A trigger stored in the file and not a temporary one, so it is still there at the next open.
    // It adds 1000 to a room's total at each update of the room, far too much to be overlooked.
    ASSERT_TRUE(
        store.database().execute("CREATE TRIGGER room_usage_rooms_update AFTER UPDATE ON rooms BEGIN "
                                 "UPDATE room_usage SET bytes=bytes+1000 WHERE room=new.id; END"));
  }
  RecordStore store = open();
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'room_usage%'"), 13);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sqlite_master WHERE name='room_usage_rooms_update'"), 0);
  // Both saves change the room record, so each updates the rooms row and would set off the old
  // trigger. The second also replaces m0, so the current triggers have to count a change and not
  // just an addition.
  save(store, "r1", {{"n", 2}}, "m1", text_message("second"));
  save(store, "r1", {{"n", 3}, {"more", std::string(5000, 'x')}}, "m0", text_message("first, changed"));
  expect_totals_match(store, {"r1"}, {"r1"}, "after the earlier form was replaced");
}

TEST_F(RecordStoreTest, RunningTotalIsDroppedWhenAnotherConnectionWrites) {
  RecordStore store = open();
  save(store, "r1", {{"n", 1}}, "m0", text_message("mine"));
  // The total must be kept at this point, or the rest of the test would not show that it is
  // dropped.
  ASSERT_TRUE(kept_room_usage(store, "r1"));
  {
    RecordStore other = open();
    // More than 500 bytes are added behind the first connection's back. If it went on from its
    // kept total, its next sum would be short by that much.
    save(other, "r1", {{"n", 1}}, "m1", text_message(std::string(500, 'o')));
  }
  // The next save reads the room again and sees the other connection's row.
  save(store, "r1", {{"n", 1}}, "m2", text_message("mine again"));
  expect_totals_match(store, {"r1"}, {"r1"}, "after the other connection's write");
}

// ---- reading ----

class MessagePageTest : public RecordStoreTest {
 protected:
  // All the saves share one import and so one commit. A message of r2 follows every tenth one of
  // r1, so the arrival numbers of r1 have gaps, and a page that counted numbers and not rows would
  // come out wrong.
  void SetUp() override {
    store_.emplace(open());
    ASSERT_TRUE(begin_import(*store_));
    for (int i = 1; i <= 120; ++i) {
      save(*store_, "r1", {{"n", 1}}, "m" + std::to_string(i), text_message(std::to_string(i)));
      if (i % 10 == 0) save(*store_, "r2", {{"n", 2}}, "x" + std::to_string(i), text_message("other room"));
    }
    ASSERT_TRUE(finish_import(*store_, true));
  }

  // Arrivals are looked up and not worked out, because the rows of r2 take numbers from the same
  // sequence.
  std::int64_t arrival_of(std::string_view id) {
    return query_int(*store_, "SELECT arrival FROM messages WHERE room='r1' AND id=?1", id);
  }

  std::vector<std::string> page_ids(std::int64_t after, std::optional<std::int64_t> before,
                                    std::uint64_t limit) {
    Result<std::vector<StoredMessage>> page = load_message_page(*store_, "r1", after, before, limit);
    EXPECT_TRUE(page) << page.error();
    std::vector<std::string> ids;
    if (!page) return ids;
    for (const StoredMessage& row : *page) {
      // Each text is the number in its id, "57" for m57, so a record paired with the wrong id
      // shows.
      EXPECT_TRUE(json_equal(row.record.at("text"), Json(row.id.substr(1))));
      ids.push_back(row.id);
    }
    return ids;
  }

  // A member of the derived fixture, so it is destroyed, and the database closed, before the base
  // fixture removes the directory.
  std::optional<RecordStore> store_;
};

// Gives an empty list when `last` is below `first`; ids_from(1, 0) is how the tests write an empty
// page.
std::vector<std::string> ids_from(int first, int last) {
  std::vector<std::string> ids;
  for (int i = first; i <= last; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

TEST_F(MessagePageTest, NewestBetweenTheBoundsOldestFirst) {
  EXPECT_EQ(page_ids(0, std::nullopt, 3), ids_from(118, 120));
  EXPECT_EQ(page_ids(0, std::nullopt, 0), ids_from(120, 120));
  EXPECT_EQ(page_ids(0, std::nullopt, 500), ids_from(21, 120));
  // The five newest below the bound are chosen and then put oldest first: m5 to m9, not m1 to m5.
  EXPECT_EQ(page_ids(0, arrival_of("m10"), 5), ids_from(5, 9));  // `before` is excluded
  // `after` is excluded too, so between m7 and m10 only two remain, although the limit allows 50.
  EXPECT_EQ(page_ids(arrival_of("m7"), arrival_of("m10"), 50), ids_from(8, 9));
  EXPECT_EQ(page_ids(arrival_of("m120"), std::nullopt, 50), ids_from(1, 0));
  EXPECT_EQ(value_of(count_messages(*store_, "r1")), 120u);
  EXPECT_EQ(value_of(count_messages(*store_, "nowhere")), 0u);
}

TEST_F(MessagePageTest, OnePayloadThatDoesNotOpenFailsThePage) {
  ASSERT_TRUE(store_->database().execute(
      "UPDATE messages SET payload=(SELECT payload FROM messages WHERE id='m1') WHERE id='m119'"));
  // The newest five are m116 to m120 and include m119, which now carries a payload sealed for m1.
  // The whole page fails; the bad row is not left out silently.
  EXPECT_EQ(error_of(load_message_page(*store_, "r1", 0, std::nullopt, 5)), kRecordLocked);
  // A page that ends before the bad row still loads, so the fault stays limited to pages that
  // contain it.
  EXPECT_EQ(page_ids(0, arrival_of("m119"), 2), ids_from(117, 118));
}

TEST_F(MessagePageTest, RowReader) {
  // The reader takes its columns by position: id, arrival, payload. A query that feeds it has to
  // select them in that order.
  std::optional<sqlite::Statement> rows = store_->database().prepare(
      "SELECT id,arrival,payload FROM messages WHERE room=?1 AND arrival<=?2 ORDER BY arrival");
  ASSERT_TRUE(rows && rows->bind_text(1, "r1") && rows->bind_int(2, arrival_of("m2")));
  Result<std::optional<StoredMessage>> first = read_message_record(*store_, "r1", *rows);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->id, "m1");
  EXPECT_EQ((*first)->arrival, arrival_of("m1"));
  EXPECT_TRUE(json_equal((*first)->record, text_message("1")));
  EXPECT_EQ((found(read_message_record(*store_, "r1", *rows))).id, "m2");
  // The query matches two rows, so the third call finds the end. That is a success with an empty
  // optional, which a caller must tell apart from an error.
  Result<std::optional<StoredMessage>> end = read_message_record(*store_, "r1", *rows);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // A text stands where the arrival number belongs. The row is refused as unreadable and not taken
  // with a made-up number.
  std::optional<sqlite::Statement> wrong_columns =
      store_->database().prepare("SELECT id,'late',payload FROM messages WHERE room='r1'");
  ASSERT_TRUE(wrong_columns);
  EXPECT_EQ(error_of(read_message_record(*store_, "r1", *wrong_columns)), kRecordReadFailed);
}

TEST_F(RecordStoreTest, FindMessageByLogicalId) {
  RecordStore store = open();
  save(store, "r1", {{"n", 1}}, "alice:m1", text_message("prefixed"));
  save(store, "r1", {{"n", 1}}, "m2", text_message("bare"));
  save(store, "r1", {{"n", 1}}, "bob:m3:x", text_message("two colons"));
  save(store, "r2", {{"n", 2}}, "carol:m4", text_message("other room"));
  struct Case {
    const char* logical;
    const char* id;  // nullptr: none
  };
  // The logical id is all that follows the first colon, or the whole id when there is none. So
  // "m3:x" finds "bob:m3:x" but "m3" does not, the full id "alice:m1" is no logical id, and m4
  // exists only in the other room.
  const Case cases[] = {{"m1", "alice:m1"},    {"m2", "m2"},    {"m3:x", "bob:m3:x"},
                        {"alice:m1", nullptr}, {"m4", nullptr}, {"m3", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    Result<std::optional<StoredMessage>> found = find_message_by_logical_id(store, "r1", c.logical);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->has_value(), c.id != nullptr);
    if (c.id != nullptr) {
      EXPECT_EQ((*found)->id, c.id);
    }
  }
  EXPECT_TRUE(
      json_equal(found(find_message_by_logical_id(store, "r1", "m1")).record, text_message("prefixed")));

  // Several rows with one logical id (an old bare row and a prefixed one): the earliest stored answers.
  save(store, "r1", {{"n", 1}}, "zed:m5", text_message("first"));
  save(store, "r1", {{"n", 1}}, "m5", text_message("second"));
  save(store, "r1", {{"n", 1}}, "amy:m5", text_message("third"));
  // The earliest arrival wins, not the first in the alphabet (amy) and not the bare id.
  EXPECT_EQ(found(find_message_by_logical_id(store, "r1", "m5")).id, "zed:m5");
}

TEST_F(RecordStoreTest, RoomSealedUnderAnotherKeyIsListedUnopened) {
  {
    // A store opens under any key of the right length, whatever its rows were sealed with; the
    // mismatch shows only when a record is read.
    RecordStore other = open(kOtherKey);
    ASSERT_TRUE(save_room(other, "foreign", {{"n", 0}}));
  }
  RecordStore store = open();
  ASSERT_TRUE(save_room(store, "r1", {{"n", 1}}));
  save(store, "r2", {{"n", 2}}, "m1", text_message("x"));
  Bytes foreign = query_blob(store, "SELECT payload FROM rooms WHERE id='foreign'");

  // One room that does not open must not keep the others from loading, so the call succeeds and
  // names that room in a list of its own.
  Result<LoadedRooms> rooms = load_rooms(store);
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->opened.size(), 2u);
  EXPECT_EQ(rooms->opened[0].first, "r1");
  EXPECT_TRUE(json_equal(rooms->opened[1].second, Json{{"n", 2}}));
  EXPECT_EQ(rooms->unopened, std::vector<std::string>{"foreign"});
  // Loading must leave the foreign row byte for byte as it was, so that it can still be opened
  // under its own key.
  EXPECT_EQ(query_blob(store, "SELECT payload FROM rooms WHERE id='foreign'"), foreign);
}

// ---- nothing in the clear ----

std::string file_contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(RecordStoreTest, NoPlaintextReachesTheFiles) {
  const std::string marker = "PLAINTEXT-MARKER-7f3a";
  // Searches every file in the directory, which takes in SQLite's side files as well as the
  // database.
  auto scan = [&](const char* when) {
    SCOPED_TRACE(when);
    std::size_t files = 0;
    bool saw_room_id = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
      std::string contents = file_contents(entry.path());
      ++files;
      EXPECT_EQ(contents.find(marker), std::string::npos) << entry.path();
      saw_room_id = saw_room_id || contents.find("room-in-the-clear") != std::string::npos;
    }
    EXPECT_GE(files, 1u);
    EXPECT_TRUE(saw_room_id);  // identifiers are stored in the clear, so the scan does see the data
  };
  {
    RecordStore store = open();
    Json room = {{"name", marker}, {"secret", marker + "-room"}};
    ASSERT_TRUE(save_room(store, "room-in-the-clear", room));
    // The marker goes in as text, image name and image data, besides the room record. The import
    // and the vault item below add the other ways a record reaches the file.
    save(store, "room-in-the-clear", room, "m1",
         {{"text", marker}, {"attachments", Json::array({image(marker, marker + "-image")})}});
    ASSERT_TRUE(begin_import(store));
    save(store, "room-in-the-clear", room, "m2", {{"text", marker + "-imported"}});
    ASSERT_TRUE(finish_import(store, true));
    ASSERT_TRUE(vault_put(store, "setting", marker));
    // Overwritten versions of a record must not linger either.
    save(store, "room-in-the-clear", room, "m1", {{"withdrawn", true}, {"text", ""}});
    // Makes sure that the log exists, so the first scan really looks at the newest pages.
    EXPECT_TRUE(fs::exists(dir_.path() / "chat.sqlite-wal"));
    scan("open, with the write-ahead log");
    // Moves the log's pages into the database file and empties the log, so the second scan reads
    // the same data at its final place.
    ASSERT_TRUE(store.database().execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    scan("after a checkpoint");
  }
  scan("after closing");
}

// ---- the independent oracle ----

// Runs tools/oracle/record_store.py with `op`, the request on standard input; answers its JSON output.
Json run_oracle(std::string_view op, const Json& request, const fs::path& scratch) {
  // popen gives a pipe in one direction only, and that one carries the output, so the request goes
  // through a file. The block below closes the file, and so writes it out, before the command
  // starts.
  fs::path input = scratch / "oracle-request.json";
  {
    std::ofstream out(input, std::ios::binary);
    out << compact(request);
  }
  std::string command = std::string(MORVEL_PYTHON) + " " + MORVEL_SOURCE_DIR +
                        "/tools/oracle/record_store.py " + std::string(op) + " < '" + input.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string output;
  char buffer[4096];
  // Reads to the end of the output before pclose, so the program cannot block on a full pipe while
  // it is being waited for.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  int status = pclose(pipe);
  // Removed before the status is checked, so a failed run leaves no request behind in the scratch
  // directory.
  fs::remove(input);
  if (status != 0) throw std::runtime_error("oracle failed: " + output);
  return Json::parse(output);
}

TEST_F(RecordStoreTest, OracleOpensWhatWeSeal) {
  struct Case {
    std::string label;
    Json value;
  };
  // The values cover what two JSON writers may spell differently: letters outside ASCII, a control
  // character, quotes and a slash, a negative number and a fraction, a long text, and null by
  // itself.
  const Case cases[] = {
      {room_label("r1"), {{"name", "房间"}, {"members", Json::array({"a", "b"})}}},
      {message_label("r1", "alice:m1"), {{"text", "hi \x01 \"quoted\" /slash"}, {"n", -3}, {"f", 1.5}}},
      {media_label("r1", "m1", kStickerSlot), {{"data", std::string(3000, 'Q')}}},
      {vault_label("v"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes sealed = *seal_record(kKey, c.label, c.value);
    // Key and payload are raw bytes, which a JSON string cannot carry, so both travel as
    // base64url.
    Json answer = run_oracle(
        "open", {{"key", encode_base64url(kKey)}, {"label", c.label}, {"sealed", encode_base64url(sealed)}},
        dir_.path());
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    // The oracle echoes the exact plaintext text, so key order and escaping are checked too.
    EXPECT_TRUE(json_equal(answer["ok"]["text"], Json(compact(c.value))));
  }
}

TEST_F(RecordStoreTest, OracleReadsTheStoredRowsUnderTheirLabels) {
  {
    // The block closes the store before the other program opens the file.
    RecordStore store = open();
    save(
        store, "r1", {{"n", 1}}, "alice:m1",
        {{"attachments", Json::array({image("a", "AAAA"), Json{{"name", "b"}, {"size", 2}, {"data", "BB"}}})},
         {"sticker", image("s", "SS")}});
    save(store, "r1", {{"n", 2}}, "m2", text_message("second"));
    ASSERT_TRUE(vault_put(store, "setting", {{"on", true}}));
  }
  Json dump = run_oracle("dump", {{"db", db_path()}, {"key", encode_base64url(kKey)}}, dir_.path());
  // The records are compared as texts, so their key order counts as well. The room shows its
  // latest record, {"n":2}, the split images appear in their own rows, and the sticker comes first
  // there because its slot is -1.
  Json expected = Json::parse(R"({
    "pragmas": {"journal_mode": "wal"},
    "rooms": [{"id": "r1", "text": "{\"n\":2}"}],
    "messages": [
      {"room": "r1", "id": "alice:m1", "arrival": 1,
       "text": "{\"attachments\":[{\"name\":\"a\",\"lazy\":true},{\"name\":\"b\",\"size\":2,\"lazy\":true}],\"sticker\":{\"name\":\"s\",\"lazy\":true}}"},
      {"room": "r1", "id": "m2", "arrival": 2, "text": "{\"kind\":\"text\",\"text\":\"second\"}"}],
    "media": [
      {"room": "r1", "message": "alice:m1", "slot": -1, "text": "{\"name\":\"s\",\"data\":\"SS\"}"},
      {"room": "r1", "message": "alice:m1", "slot": 0, "text": "{\"name\":\"a\",\"data\":\"AAAA\"}"},
      {"room": "r1", "message": "alice:m1", "slot": 1, "text": "{\"name\":\"b\",\"size\":2,\"data\":\"BB\"}"}],
    "vault": [{"id": "setting", "text": "{\"on\":true}"}]
  })");
  EXPECT_TRUE(json_equal(dump, expected)) << dump.dump(1);
}

}  // namespace
}  // namespace morvel
