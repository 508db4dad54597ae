/*
 * Exercises the in-memory room records together with their stored form: reading, writing and
 * wiping room metadata, joining rooms, saving rooms with messages, reopening rooms that were held
 * back, and listing or forgetting them. The RoomsTest fixture opens a database in a directory of
 * its own and wraps it in LocalRecords; its tests mostly act through add_room, persist_room or
 * reopen_pending_room and then compare the entry in memory with the row read back from the
 * database. Rooms are named by the fill byte given to room_code, so repeating a fill means the
 * same room again. A restart is played by reopen, which drops the memory state and keeps the
 * database file.
 */
#include "records/model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/signals.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "test_support.h"

namespace morvel {
namespace {

// Order and repeats are kept, so comparing the result also shows whether duplicate listings of one
// room are still there.
std::vector<std::string> unopened_ids(const LocalRecords& records) {
  std::vector<std::string> ids;
  for (const UnopenedRoom& unopened : records.unopened_rooms) ids.push_back(unopened.room);
  return ids;
}

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A room code that decodes at any time; `fill` picks the room secret, so each fill is another room.
std::string room_code(std::uint8_t fill) {
  Json rules = Json::object();
  rules["v"] = 4;
  rules["mode"] = "auto";
  rules["retention"] = "room";
  rules["expiresAt"] = 0;
  rules["relayUrl"] = "wss://relay.example.invalid";
  // The secret is 32 copies of `fill`, so room_code(1) gives the same text on every call. Tests
  // can therefore work out a room's id again instead of carrying it along.
  rules["secret"] = encode_base64url(Bytes(32, fill));
  return "HM4-" + encode_base64url(as_bytes(compact(rules)));
}

// Decodes without a clock time. A code that does not decode is recorded as a test failure and
// gives an empty id, so the calling test runs on instead of reading a failed result.
std::string room_id_of(const std::string& code) {
  Result<RoomInvite> invite = decode_room_code(code, std::nullopt);
  EXPECT_TRUE(invite.has_value());
  return invite ? invite->discovery_tag : std::string();
}

// Holds four texts and leaves out room_name, members, outbox, unread and extra, so the reader has
// to supply those. Tests derive broken or extended records from it through `with` and `without`.
Json meta_json() {
  Json value = Json::object();
  value["code"] = room_code(1);
  value["peer"] = "peer-0123456789abcdef";
  value["alias"] = "Ana";
  value["name"] = "Garden";
  return value;
}

// Counts pieces, not bytes: 80 times "好" is 80 characters but 240 bytes of UTF-8. The length tests
// depend on that difference.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- Meta ----

TEST(RoomMeta, MissingOptionalKeysReadAsDefaults) {
  Result<Meta> meta = read_room_meta(meta_json());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->alias, "Ana");
  EXPECT_FALSE(meta->room_name.has_value());
  EXPECT_TRUE(meta->members.empty());
  EXPECT_TRUE(meta->outbox.empty());
  EXPECT_EQ(meta->unread, 0u);
  // A missing `extra` stays JSON null and is not turned into an empty object.
  EXPECT_TRUE(meta->extra.is_null());

  // An explicit null must read like a missing key here, because the writer puts null for a room
  // without a room name. The outbox is stricter: null is refused there.
  Result<Meta> null_name = read_room_meta(with(meta_json(), "room_name", nullptr));
  ASSERT_TRUE(null_name.has_value());
  EXPECT_FALSE(null_name->room_name.has_value());
}

// The reader gives one and the same error whatever part is wrong, so the case name in the trace is
// what tells a failing row apart. The rows show that members must be an object and unread a whole
// number of at least 0.
TEST(RoomMeta, ReaderRefusals) {
  struct Case {
    const char* name;
    Json value;
  };
  const std::vector<Case> cases = {
      {"missing alias", without(meta_json(), "alias")},
      {"missing code", without(meta_json(), "code")},
      {"peer not a text", with(meta_json(), "peer", 5)},
      {"unread negative", with(meta_json(), "unread", -1)},
      {"unread a fraction", with(meta_json(), "unread", 1.5)},
      {"unread a text", with(meta_json(), "unread", "3")},
      {"members an array", with(meta_json(), "members", Json::array())},
      {"outbox null", with(meta_json(), "outbox", nullptr)},
      {"not an object", Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Meta> meta = read_room_meta(c.value);
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(error_of(meta), kRoomMetaInvalid);
  }
}

TEST(RoomMeta, WritesExactlyNineKeysInOrderAndDropsUnknownOnes) {
  Json stored = meta_json();
  stored["unknown"] = "dropped";
  stored["unread"] = 4;
  stored["members"] = Json::parse(R"({"m2":{"alias":"B"},"m1":{"alias":"A"}})");
  stored["extra"] = Json::parse(R"({"z":1,"a":2})");
  Result<Meta> meta = read_room_meta(stored);
  ASSERT_TRUE(meta.has_value());

  Result<Json> written = write_room_meta(*meta);
  ASSERT_TRUE(written.has_value());
  // The key order belongs to the stored form, since other tests compare it as text. An absent room
  // name is still written, as null, which keeps the list at nine keys.
  const std::vector<std::string> expected = {"code",    "peer",   "alias",  "name", "room_name",
                                             "members", "outbox", "unread", "extra"};
  EXPECT_EQ(json_object_keys(*written), expected);
  EXPECT_TRUE((*written)["room_name"].is_null());
  EXPECT_EQ((*written)["unread"], 4);
  // The members went in as m2, m1 and come out in key order, so this comparison has to disregard
  // the order of keys.
  EXPECT_TRUE(json_equal((*written)["members"], stored["members"]));
  // `extra` keeps its insertion order.
  EXPECT_EQ(json_object_keys((*written)["extra"]), (std::vector<std::string>{"z", "a"}));

  // A room name is carried as the whole JSON object, so its inner keys come back unchanged when
  // written.
  Meta named = *meta;
  named.room_name = Json::parse(R"({"name":"N","counter":1,"author":"x"})");
  EXPECT_EQ((*write_room_meta(named))["room_name"]["name"], "N");
}

// A text's buffer, remembered so that the test can look at it after the wipe.
struct Buffer {
  // Points into the string and copies nothing, so the string must be neither reallocated nor
  // destroyed before zeroed() is called. The size is the capacity, not the length, so that bytes
  // beyond the current end of the text are checked too.
  const char* data;
  std::size_t size;
  explicit Buffer(const std::string& text) : data(text.data()), size(text.capacity()) {}
  bool zeroed() const {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != 0) return false;
    }
    return true;
  }
};

TEST(RoomMeta, WipeZeroesTextsAndNestedRecordTexts) {
  Meta meta;
  meta.code = room_code(2);  // long enough for the heap
  meta.alias = "Ana";        // short enough to live inside the string
  meta.name = repeat("名", 30);
  meta.extra = Json::parse(R"({"offlineKeys":{"signing":"secret-signing-key-text-long"},"list":["abc"]})");
  meta.members["m1"] = Json::parse(R"({"identity":{"fingerprint":"finger-print-text-0123456789"}})");
  meta.outbox["o1"] = Json::parse(R"({"text":"hello there, a long outbox text"})");

  // Taken after the whole Meta is filled in, because a later assignment could move a text and
  // leave a stale pointer. get_ref gives the string held inside the JSON value; a copy would have
  // a buffer of its own that the wipe does not reach.
  std::vector<Buffer> buffers = {
      Buffer(meta.code),
      Buffer(meta.alias),
      Buffer(meta.name),
      Buffer(meta.extra["offlineKeys"]["signing"].get_ref<const std::string&>()),
      Buffer(meta.extra["list"][0].get_ref<const std::string&>()),
      Buffer(meta.members["m1"]["identity"]["fingerprint"].get_ref<const std::string&>()),
      Buffer(meta.outbox["o1"]["text"].get_ref<const std::string&>()),
  };
  wipe_meta(meta);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(buffers[i].zeroed());
  }
  EXPECT_TRUE(meta.code.empty());
  // The wipe empties the texts but keeps the structure. Had the key been removed, this lookup
  // would give null and the comparison would fail.
  EXPECT_EQ(meta.extra["offlineKeys"]["signing"], "");
}

// ---- room persistence ----

class RoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side in separate directories.
    // What an earlier process with the same id left behind is removed before the directory is
    // made.
    dir_ = fs::temp_directory_path() / ("morvel-model-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The second argument is the device secret. IdentitySeed expects these same 32 bytes as the
    // fallback seed, so this value, the one in reopen and the one in that test have to change
    // together.
    records_.emplace(open_store(key_), SecretBytes(32, 0x5d));
  }
  void TearDown() override {
    // The records own the store, so they go first and the database is closed before its directory
    // is deleted.
    records_.reset();
    fs::remove_all(dir_);
  }

  // The quota can be lowered so that a single message reaches it; RefusedSaveLeavesMemoryUnchanged
  // does that with 4096.
  RecordStore open_store(const Bytes& key, std::uint64_t quota = kRoomQuotaBytes) {
    Result<RecordStore> store = open_record_store((dir_ / "chat.sqlite").string(), key, quota);
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  }

  // Replaces the records with ones over the same database, as after a restart.
  void reopen(const Bytes& key, std::uint64_t quota = kRoomQuotaBytes) {
    // Drops the old store before the same file is opened again, so that two stores do not hold it
    // at once. Tests then assign unopened_rooms themselves to say which rooms are held back.
    records_.reset();
    records_.emplace(open_store(key, quota), SecretBytes(32, 0x5d));
  }

  LocalRecords& records() { return *records_; }

  // Adds the room of `fill` and gives back its id. After a failure, which is recorded with the
  // error text, the id is empty and the test runs on.
  std::string join(std::uint8_t fill, std::string_view alias = "Ana", std::string_view name = "Garden") {
    Result<std::string> room = add_room(records(), room_code(fill), alias, name);
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    return room.value_or("");
  }

  // Gives a copy by value. Tests change the copy and hand it to persist_room, so the open entry
  // stays as it was until the save has gone through.
  Meta copy_of(const std::string& room) { return records().rooms.at(room).meta; }

  // Reads the row from the database through load_rooms and not from memory, so a test sees what
  // was really saved. A room that is not among the opened ones gives nullopt.
  std::optional<Json> stored_room(const std::string& room) {
    Result<LoadedRooms> loaded = load_rooms(records().store);
    EXPECT_TRUE(loaded.has_value());
    for (auto& [id, record] : loaded->opened) {
      if (id == room) return record;
    }
    return std::nullopt;
  }

  // The key the database is opened with. Rows saved under it do not open after reopen(Bytes(32,
  // 0x22)), which is how a wrong key is played.
  Bytes key_ = Bytes(32, 0x11);
  fs::path dir_;
  std::optional<LocalRecords> records_;
};

Json message(std::string_view id, std::string_view text) {
  Json record = Json::object();
  record["id"] = id;
  record["author"] = "author-0123456789";
  record["text"] = text;
  return record;
}

// The database row is named by author and message together: row_id("m-1") is
// "author-0123456789:m-1". The pending list uses the bare "m-1", so the two must not be mixed up.
std::string row_id(std::string_view id) { return "author-0123456789:" + std::string(id); }

TEST_F(RoomsTest, AddRoomCreatesAndStoresTheRecord) {
  const std::string code = room_code(1);
  const std::string room = join(1, "  Ana  ", " Garden ");
  // The id is the discovery tag of the code, so it follows from the code alone. The spaces around
  // the nickname and the name are trimmed, as the checks below show.
  EXPECT_EQ(room, room_id_of(code));

  const RoomEntry& entry = records().rooms.at(room);
  EXPECT_EQ(entry.status, "connecting");
  EXPECT_EQ(entry.online, 0u);
  EXPECT_EQ(entry.meta.code, code);
  EXPECT_EQ(entry.meta.peer.size(), 22u);
  EXPECT_EQ(entry.meta.alias, "Ana");
  EXPECT_EQ(entry.meta.name, "Garden");
  ASSERT_TRUE(entry.meta.room_name.has_value());
  EXPECT_EQ(json_object_keys(*entry.meta.room_name), (std::vector<std::string>{"name", "counter", "author"}));
  EXPECT_EQ((*entry.meta.room_name)["counter"], 1);
  // The joining peer counts as the author of the first room name, whose counter starts at 1.
  EXPECT_EQ((*entry.meta.room_name)["author"], entry.meta.peer);
  EXPECT_EQ(json_object_keys(entry.meta.extra),
            (std::vector<std::string>{"offlineKeys", "avatarIndex", "avatarImage", "readSent", "left", "mode",
                                      "retention", "expiresAt"}));
  EXPECT_EQ(entry.meta.extra["mode"], "auto");
  EXPECT_EQ(entry.meta.extra["retention"], "room");
  EXPECT_EQ(entry.meta.extra["expiresAt"], 0);
  EXPECT_TRUE(entry.meta.extra["offlineKeys"].is_object());

  std::optional<Json> stored = stored_room(room);
  ASSERT_TRUE(stored.has_value());
  // The row must equal the written form of the entry, so memory and database agree right after the
  // join.
  EXPECT_TRUE(json_equal(*stored, *write_room_meta(entry.meta)));
  // Joining saves a room but no message, so nothing is waiting for the front end.
  EXPECT_TRUE(records().pending_messages.empty());
}

TEST_F(RoomsTest, RepeatedJoinKeepsTheFirstNickname) {
  const std::string room = join(1, "Ana", "Garden");
  // Joining a known room again is not an error. It gives the existing id and ignores the new
  // texts, in memory and in the stored row alike.
  Result<std::string> again = add_room(records(), room_code(1), "Bo", "Other");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, room);
  EXPECT_EQ(records().rooms.at(room).meta.alias, "Ana");
  EXPECT_EQ(records().rooms.at(room).meta.name, "Garden");
  EXPECT_EQ((*stored_room(room))["alias"], "Ana");
}

TEST_F(RoomsTest, NicknameRule) {
  struct Case {
    const char* name;
    std::string alias;
    std::optional<std::string> stored;  // nullopt: refused
  };
  // Trimming comes before the length check, so 80 letters pass with a U+3000 space and a tab
  // around them, while control characters inside are refused. The limit counts characters: 240
  // bytes of "好" pass and one character more does not. The U+007F text is split into two literals
  // because "\x7fB" would be read as a single hexadecimal escape.
  const std::vector<Case> cases = {
      {"80 characters", repeat("好", 80), repeat("好", 80)},
      {"80 characters inside spaces", " \u3000" + repeat("a", 80) + "\t ", repeat("a", 80)},
      {"81 characters", repeat("好", 81), std::nullopt},
      {"a tab inside", "A\tB", std::nullopt},
      {"U+0085 inside", "A\u0085B", std::nullopt},
      {"U+007F inside",
       "A\x7f"
       "B",
       std::nullopt},
      {"empty", "", ""},
  };
  std::uint8_t fill = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case joins a room of its own. With a repeated fill, add_room would find the room
    // already there and keep its first nickname.
    Result<std::string> room = add_room(records(), room_code(fill++), c.alias, "Garden");
    // The empty nickname does not come this way: its `stored` is set and holds an empty text,
    // which means accepted.
    if (!c.stored) {
      ASSERT_FALSE(room.has_value());
      EXPECT_EQ(error_of(room), kAliasInvalid);
      continue;
    }
    ASSERT_TRUE(room.has_value()) << room.error();
    EXPECT_EQ(records().rooms.at(*room).meta.alias, *c.stored);
  }
  // Seven cases less four refusals, the 81 characters and the three control characters, leave
  // three rooms.
  EXPECT_EQ(records().rooms.size(), 3u);  // refusals leave nothing behind
}

TEST_F(RoomsTest, RoomNameIsCutOrDefaulted) {
  // A name that is too long is cut to 40 characters, where a nickname that is too long is refused.
  // Both places that hold the name get the cut text.
  const std::string long_room = join(1, "Ana", repeat("长", 50));
  EXPECT_EQ(records().rooms.at(long_room).meta.name, repeat("长", 40));
  EXPECT_EQ((*records().rooms.at(long_room).meta.room_name)["name"], repeat("长", 40));

  // A blank name falls back to the default for display, but no room_name object is made. The row
  // then holds null, which tells a default apart from a name somebody gave.
  const std::string blank_room = join(2, "Ana", " \t ");
  EXPECT_EQ(records().rooms.at(blank_room).meta.name, kDefaultRoomName);
  EXPECT_FALSE(records().rooms.at(blank_room).meta.room_name.has_value());
  EXPECT_TRUE((*stored_room(blank_room))["room_name"].is_null());
}

TEST_F(RoomsTest, AddRoomRefusals) {
  Result<std::string> bad = add_room(records(), "HM4-$$$$", "Ana", "");
  // add_room passes the decoder's error on unchanged, so the expected error is taken from the
  // decoder itself.
  Result<RoomInvite> decoded = decode_room_code("HM4-$$$$", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(error_of(bad), error_of(decoded));

  // The code is valid, but its room is listed as unopened. The join is refused and adds no entry,
  // so the held-back room does not get a second record.
  records().unopened_rooms.push_back({room_id_of(room_code(3)), "记录无法解锁"});
  Result<std::string> locked = add_room(records(), room_code(3), "Ana", "");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(error_of(locked), kRoomAwaitsUnlockJoin);
  EXPECT_TRUE(records().rooms.empty());
}

// Saving checks the same list as joining but has its own error. The refusal comes before both the
// database and memory are touched, so neither holds the room afterwards.
TEST_F(RoomsTest, PersistRefusesARoomAwaitingUnlock) {
  const std::string room = room_id_of(room_code(4));
  records().unopened_rooms.push_back({room, "记录无法解锁"});
  Result<Meta> meta = read_room_meta(meta_json());
  ASSERT_TRUE(meta.has_value());
  Result<void> persisted = persist_room(records(), room, std::move(*meta));
  ASSERT_FALSE(persisted.has_value());
  EXPECT_EQ(error_of(persisted), kRoomAwaitsUnlockWrite);
  EXPECT_FALSE(stored_room(room).has_value());
  EXPECT_TRUE(records().rooms.empty());
}

TEST_F(RoomsTest, MessageTravelsWithItsRowIdAndIsPendingUnderItsOwnId) {
  const std::string room = join(1);
  const Json first = message("m-1", "hello");
  // The room and the message go in with one call, the message under its row id.
  ASSERT_TRUE(persist_room(records(), room, copy_of(room), MessageToSave{row_id("m-1"), first}).has_value());
  // True marks a message that is new to the front end, false a change to one it already knows.
  EXPECT_EQ(records().pending_messages.at(room).at("m-1"), true);

  Result<std::optional<Json>> stored = read_message(records().store, room, row_id("m-1"));
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((**stored)["text"], "hello");

  // Persisted again before the front end took it: the first flag stays.
  ASSERT_TRUE(persist_room(records(), room, copy_of(room), MessageToSave{row_id("m-1"), message("m-1", "hi")})
                  .has_value());
  EXPECT_EQ(records().pending_messages.at(room).at("m-1"), true);

  // After the front end took it, an edit of the stored message is not new.
  records().pending_messages.clear();
  // The row already exists and no flag is left, so this save is marked false. In the step before,
  // the row existed as well, but the waiting true was kept.
  ASSERT_TRUE(
      persist_room(records(), room, copy_of(room), MessageToSave{row_id("m-1"), message("m-1", "edit")})
          .has_value());
  EXPECT_EQ(records().pending_messages.at(room).at("m-1"), false);
}

TEST_F(RoomsTest, MessageWithoutTextIdIsRefused) {
  const std::string room = join(1);
  Json record = message("m-1", "hello");
  // The row id is still valid; it is the record's own id that has to be a text, since the pending
  // list is keyed by it.
  record["id"] = 7;
  Result<void> persisted = persist_room(records(), room, copy_of(room), MessageToSave{row_id("m-1"), record});
  ASSERT_FALSE(persisted.has_value());
  EXPECT_EQ(error_of(persisted), kMessageIdInvalid);
  EXPECT_FALSE(records().pending_messages.contains(room));
}

TEST_F(RoomsTest, WireOrderSignalFiresOnlyWhenTheOrderChanges) {
  const std::string room = join(1);
  std::shared_ptr<WakeSignal> wire_order = records().rooms.at(room).wire_order;
  // Joining does not set the signal. take() reports whether it was set and clears it, so each
  // check below starts from a clear signal.
  EXPECT_FALSE(wire_order->take());

  Meta changed = copy_of(room);
  changed.extra["lastWireOrder"] = 1;
  ASSERT_TRUE(persist_room(records(), room, std::move(changed)).has_value());
  EXPECT_TRUE(wire_order->take());

  Meta same = copy_of(room);
  // Saves the room with the same lastWireOrder and another unread count, so the save has an effect
  // but no wake follows.
  same.unread = 3;
  ASSERT_TRUE(persist_room(records(), room, std::move(same)).has_value());
  EXPECT_FALSE(wire_order->take());
  EXPECT_EQ(records().rooms.at(room).meta.unread, 3u);
  // Compares the pointers: a task that holds the signal from before the save would miss later
  // wakes if the entry were given a new one.
  EXPECT_EQ(records().rooms.at(room).wire_order, wire_order);  // the entry keeps its signals

  Meta as_float = copy_of(room);
  // The comparison has to look at the kind of number as well as its size, or this change would
  // pass unnoticed.
  as_float.extra["lastWireOrder"] = 1.0;  // not the same JSON value as 1
  ASSERT_TRUE(persist_room(records(), room, std::move(as_float)).has_value());
  EXPECT_TRUE(wire_order->take());
}

TEST_F(RoomsTest, WireOrderSignalWakesAWaitingTask) {
  asio::io_context context;
  const std::string room = join(1);
  std::shared_ptr<WakeSignal> wire_order = records().rooms.at(room).wire_order;
  bool woke = false;
  asio::co_spawn(
      context,
      [wire_order, &woke]() -> asio::awaitable<void> {
        co_await wire_order->wait();
        woke = true;
      },
      [](std::exception_ptr e) {
        // Carries an exception from the task out through poll(), so that it fails the test instead
        // of being lost.
        if (e) std::rethrow_exception(e);
      });
  // Runs the task as far as its wait and returns without blocking.
  context.poll();
  EXPECT_FALSE(woke);

  Meta changed = copy_of(room);
  changed.extra["lastWireOrder"] = 1;
  ASSERT_TRUE(persist_room(records(), room, std::move(changed)).has_value());
  EXPECT_FALSE(woke);  // never resumed inside persist_room, which runs under the records lock
  // A context that has run out of work counts as stopped, and poll() would then return without
  // running anything. restart() clears that state.
  context.restart();
  context.poll();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(wire_order->take());  // the wake went to the task

  // Several changes while the task is busy elsewhere leave one wake for its next wait.
  for (int order : {2, 3}) {
    Meta next = copy_of(room);
    next.extra["lastWireOrder"] = order;
    ASSERT_TRUE(persist_room(records(), room, std::move(next)).has_value());
  }
  // Orders 2 and 3 were two changes, yet the first take() uses up the wake and the second finds
  // nothing.
  EXPECT_TRUE(wire_order->take());
  EXPECT_FALSE(wire_order->take());
}

// A stored room is written in the one stored form (members and outbox in key order) and the open entry then
// holds every part of what was given, its large parts included.
TEST_F(RoomsTest, PersistWritesTheStoredFormAndKeepsTheWholeRoom) {
  const std::string room = join(1);
  Meta changed = copy_of(room);
  // Inserted as c, a, b so that the sorted keys checked below cannot come from the order of
  // insertion.
  for (const char* id : {"member-c", "member-a", "member-b"}) {
    changed.members.insert_or_assign(id, Json{{"peer", id}, {"alias", std::string("alias of ") + id}});
  }
  for (const char* id : {"message-2", "message-1"}) {
    changed.outbox.insert_or_assign(id, Json{{"id", id}, {"recipients", Json::array({"member-a"})}});
  }
  Json ids = Json::array();
  for (int i = 0; i < 50; ++i) ids.push_back("message-" + std::to_string(i));
  changed.extra["messageIds"] = std::move(ids);
  changed.unread = 3;
  // Copied after the last edit and before the move below, which gives `changed` away.
  const Meta expected = changed;

  ASSERT_TRUE(persist_room(records(), room, std::move(changed)));
  std::optional<Json> stored = stored_room(room);
  ASSERT_TRUE(stored.has_value());
  // Comparing the compact texts also compares the order of keys, which json_equal does not look
  // at.
  EXPECT_EQ(compact(*stored), compact(*write_room_meta(expected))) << "the same bytes as the stored form";
  EXPECT_EQ(json_object_keys((*stored)["members"]),
            (std::vector<std::string>{"member-a", "member-b", "member-c"}));

  const Meta& kept = records().rooms.at(room).meta;
  EXPECT_EQ(compact(*write_room_meta(kept)), compact(*write_room_meta(expected)));
  ASSERT_EQ(kept.members.size(), expected.members.size());
  // Checks the records one by one so that a failure names the id concerned.
  for (const auto& [id, record] : expected.members)
    EXPECT_TRUE(json_equal(kept.members.at(id), record)) << id;
  ASSERT_EQ(kept.outbox.size(), expected.outbox.size());
  for (const auto& [id, entry] : expected.outbox) EXPECT_TRUE(json_equal(kept.outbox.at(id), entry)) << id;
  EXPECT_TRUE(json_equal(kept.extra, expected.extra));
}

TEST_F(RoomsTest, RefusedSaveLeavesMemoryUnchanged) {
  // 4096 bytes are enough for the room itself, but not for the 8000-character message saved below.
  reopen(key_, 4096);
  const std::string room = join(1);
  std::shared_ptr<WakeSignal> wire_order = records().rooms.at(room).wire_order;

  Meta changed = copy_of(room);
  changed.alias = "Changed";
  changed.extra["lastWireOrder"] = 5;
  Result<void> persisted = persist_room(records(), room, std::move(changed),
                                        MessageToSave{row_id("big"), message("big", std::string(8000, 'x'))});
  ASSERT_FALSE(persisted.has_value());
  EXPECT_EQ(error_of(persisted), kRoomQuotaReached);
  // The nickname, the wire order, the signal, the pending flag and the row are all as before. This
  // holds because memory is changed after the database has accepted the save; swapping the two
  // would leave memory ahead of the row.
  EXPECT_EQ(records().rooms.at(room).meta.alias, "Ana");
  EXPECT_EQ(get_member(records().rooms.at(room).meta.extra, "lastWireOrder"), nullptr);
  EXPECT_FALSE(wire_order->take());
  EXPECT_FALSE(records().pending_messages.contains(room));
  EXPECT_EQ((*stored_room(room))["alias"], "Ana");
}

TEST_F(RoomsTest, ReplacedEntryClosesItsMailboxWatch) {
  asio::io_context context;
  const std::string room = join(1);
  WatchReceiver<MailboxWatchState> receiver = records().rooms.at(room).mailbox_watch->subscribe();
  // An unset value means the task is still waiting, which a plain bool could not tell from a
  // result of false.
  std::optional<bool> changed;
  asio::co_spawn(context, receiver.changed(), [&changed](std::exception_ptr e, bool value) {
    if (e) std::rethrow_exception(e);
    changed = value;
  });
  context.poll();
  EXPECT_FALSE(changed.has_value());

  // Persisting keeps the entry and its channel.
  ASSERT_TRUE(persist_room(records(), room, copy_of(room)).has_value());
  context.restart();
  context.poll();
  EXPECT_FALSE(changed.has_value());

  // Replacing the entry destroys the old one together with its mailbox_watch. The receiver, which
  // outlives them, then gets false: the channel is closed and no new state came.
  records().rooms.insert_or_assign(room, RoomEntry(copy_of(room)));
  context.restart();
  context.poll();
  EXPECT_EQ(changed, false);
}

TEST_F(RoomsTest, ReopenPendingRoom) {
  const std::string room = join(1);
  Json stored = message("m-1", "x");
  // The author text is the same in `author`, `from` and the row id. It is also what the rebuilt
  // `authors` registry must hold for m-1.
  stored["from"] = "author-0123456789";
  Meta last_run = copy_of(room);
  last_run.extra["relayConnected"] = true;  // what a room stored while connected says
  last_run.extra["onlinePeers"] = Json::array({"peer-0123456789ab"});
  // Taken out so that the check at the end shows reopening makes new offline keys when the stored
  // room has none.
  last_run.extra.erase("offlineKeys");
  ASSERT_TRUE(
      persist_room(records(), room, std::move(last_run), MessageToSave{row_id("m-1"), stored}).has_value());

  // Not on the list: nothing to do.
  EXPECT_TRUE(reopen_pending_room(records(), "not-listed").has_value());

  // Under another key the record does not open; it stays listed and stored.
  reopen(Bytes(32, 0x22));
  // Lists the room twice: a failed attempt must keep both listings, not just one.
  records().unopened_rooms = {{room, "a"}, {room, "b"}};
  Result<void> wrong_key = reopen_pending_room(records(), room);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(error_of(wrong_key), kRoomKeyStillWrong);
  EXPECT_EQ(records().unopened_rooms.size(), 2u);
  EXPECT_TRUE(records().rooms.empty());

  // Under its own key it opens, and every listing of it goes.
  reopen(key_);
  // The two listings stand around another room, so removing the first match alone, or clearing the
  // list, would fail the check below.
  records().unopened_rooms = {{room, "a"}, {"other", "b"}, {room, "c"}};
  ASSERT_TRUE(reopen_pending_room(records(), room).has_value());
  EXPECT_EQ(unopened_ids(records()), std::vector<std::string>{"other"});
  EXPECT_EQ(records().rooms.at(room).status, "connecting");
  EXPECT_EQ(records().rooms.at(room).meta.alias, "Ana");
  // Held back before it was brought up to the current form, it gets its message-id registry now.
  Json& extra = records().rooms.at(room).meta.extra;
  // The registry is rebuilt from the message rows stored for this room, here the single m-1.
  EXPECT_EQ(safe_integer(extra["nativeSchema"]), 1);
  EXPECT_EQ(get_string(extra["authors"], "m-1"), "author-0123456789");
  EXPECT_TRUE(json_equal(extra["messageIds"], Json::array({"m-1"})));
  // ... and the run-time state of a fresh start.
  EXPECT_EQ(get_bool(extra, "relayConnected"), false);
  EXPECT_TRUE(json_equal(extra["onlinePeers"], Json::array()));
  EXPECT_EQ(get_string(extra, "mailboxStatus"), "waiting");
  EXPECT_TRUE(extra["offlineKeys"].is_object());
}

// A room retried after unlocking comes back only while its code still holds at the clock's time (a burn room
// whose code expired stays closed), and with its deadlines armed at once.
TEST_F(RoomsTest, ReopenedRoomComesBackWhileItsCodeHoldsWithItsDeadlines) {
  FakeClock clock;
  const std::string code = fakes::burn_room_code(8, clock.wall_ms() + 60'000);
  const std::string room = fakes::room_id_of(code);
  Result<Meta> meta = read_room_meta(with(meta_json(), "code", code));
  ASSERT_TRUE(meta.has_value());
  meta->extra = Json::object();
  // The deadline is kept inside the stored room as wall-clock milliseconds, which still mean
  // something after a restart.
  meta->extra["deadlines"] = Json::object({{"m-1", Json::object({{"expiresAt", clock.wall_ms() + 5'000}})}});
  ASSERT_TRUE(persist_room(records(), room, std::move(*meta)).has_value());
  // Makes the room stored but not open. The deadlines are cleared as well, so those found later
  // must have been set by reopening.
  auto hold_back = [&] {
    records().rooms.erase(room);
    records().room_expiry.clear();
    records().message_deadlines.clear();
    records().unopened_rooms = {{room, "记录无法解锁"}};
  };

  hold_back();
  Result<void> reopened = reopen_pending_room(records(), room, clock);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  ASSERT_TRUE(records().rooms.contains(room));
  ASSERT_TRUE(records().room_expiry.contains(room));
  // The wall-clock expiry becomes a monotonic instant: 60,000 ms were left by the wall clock, so
  // it lies 60,000 ms after the present monotonic time. The clock has not been advanced in
  // between, so the difference is exact.
  EXPECT_EQ(records().room_expiry.at(room) - clock.monotonic(), std::chrono::milliseconds(60'000));
  ASSERT_TRUE(records().message_deadlines.contains({room, "m-1"}));
  EXPECT_EQ(records().message_deadlines.at({room, "m-1"}) - clock.monotonic(),
            std::chrono::milliseconds(5'000));

  hold_back();
  // Lands exactly on the expiry, so this also shows that the code no longer holds at that very
  // moment.
  clock.advance(std::chrono::milliseconds(60'000));
  Result<void> expired = reopen_pending_room(records(), room, clock);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(error_of(expired), error_of(decode_room_code(code, clock.wall_ms())));
  EXPECT_FALSE(records().rooms.contains(room));
  // The expired room stays listed, with no entry and no deadline armed for it.
  EXPECT_EQ(unopened_ids(records()), std::vector<std::string>{room});
  EXPECT_TRUE(records().room_expiry.empty());
}

TEST_F(RoomsTest, ReopenPendingRoomRefusals) {
  const std::string missing = room_id_of(room_code(5));
  records().unopened_rooms = {{missing, "x"}};
  // A room without a row gives the same error as one whose row does not open under the key.
  Result<void> no_row = reopen_pending_room(records(), missing);
  ASSERT_FALSE(no_row.has_value());
  EXPECT_EQ(error_of(no_row), kRoomKeyStillWrong);

  const std::string unreadable = room_id_of(room_code(6));
  // Saved straight to the store, past the checks of persist_room. The row opens, but it lacks the
  // peer and the nickname, so it fails as an unreadable record.
  ASSERT_TRUE(save_room(records().store, unreadable, Json::parse(R"({"code":"x"})")).has_value());
  records().unopened_rooms = {{unreadable, "x"}};
  Result<void> bad_record = reopen_pending_room(records(), unreadable);
  ASSERT_FALSE(bad_record.has_value());
  EXPECT_EQ(error_of(bad_record), kRoomRecordUnreadable);

  const std::string bad_code = room_id_of(room_code(7));
  // This record can be read and its code cannot be decoded, so the decoder's own error comes
  // through.
  ASSERT_TRUE(save_room(records().store, bad_code, with(meta_json(), "code", "HM4-$$$$")).has_value());
  records().unopened_rooms = {{bad_code, "x"}};
  Result<void> undecodable = reopen_pending_room(records(), bad_code);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(error_of(undecodable), error_of(decode_room_code("HM4-$$$$", std::nullopt)));
  EXPECT_EQ(unopened_ids(records()), std::vector<std::string>{bad_code});
  EXPECT_TRUE(records().rooms.empty());
}

TEST_F(RoomsTest, IdentitySeed) {
  const std::string room = join(1);
  const SecretBytes device(32, 0x5d);
  struct Case {
    const char* name;
    std::optional<Json> identity_seed;  // nullopt: key absent
    std::optional<SecretBytes> seed;    // nullopt: refused
  };
  // A missing seed, or one that is not a text, falls back to the device secret. A text must decode
  // to exactly 32 bytes without padding; otherwise the seed counts as damaged, and there is no
  // silent fallback to another identity.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, device},
      {"a number", Json(5), device},
      {"32 bytes", Json(encode_base64url(Bytes(32, 0x33))), SecretBytes(32, 0x33)},
      {"31 bytes", Json(encode_base64url(Bytes(31, 0x33))), std::nullopt},
      {"33 bytes", Json(encode_base64url(Bytes(33, 0x33))), std::nullopt},
      {"padded", Json(encode_base64url(Bytes(32, 0x33)) + "="), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta& meta = records().rooms.at(room).meta;
    // Clears the value of the case before, so that a case without a seed really has none.
    meta.extra.erase("identitySeed");
    if (c.identity_seed) meta.extra["identitySeed"] = *c.identity_seed;
    Result<SecretBytes> seed = room_identity_seed(records(), room);
    if (!c.seed) {
      ASSERT_FALSE(seed.has_value());
      EXPECT_EQ(error_of(seed), kDeviceIdentityDamaged);
    } else {
      ASSERT_TRUE(seed.has_value());
      EXPECT_EQ(*seed, *c.seed);
    }
  }
  // A room that is not in memory is no error either and gets the device secret.
  EXPECT_EQ(value_of(room_identity_seed(records(), "unknown-room")), device);
}

TEST_F(RoomsTest, RoomListInByteOrder) {
  for (const char* id : {"b-room", "B-room", "a-room"}) {
    // Read anew for each room because the Meta is moved into its entry.
    Result<Meta> meta = read_room_meta(meta_json());
    ASSERT_TRUE(meta.has_value());
    records().rooms.emplace(id, RoomEntry(std::move(*meta)));
  }
  records().rooms.at("a-room").online = 2;
  records().rooms.at("a-room").meta.members["m1"] = Json::parse(R"({"alias":"M"})");

  std::vector<Json> list = sorted_room_list(records());
  ASSERT_EQ(list.size(), 3u);
  // 'B' is byte 0x42 and 'a' is 0x61, so the capital comes first. A sort that ignores case would
  // put a-room ahead of it.
  EXPECT_EQ(list[0]["id"], "B-room");
  EXPECT_EQ(list[1]["id"], "a-room");
  EXPECT_EQ(list[2]["id"], "b-room");
  // The list joins the metadata with the entry's status and online count. The room code, outbox
  // and extra are not among its keys.
  EXPECT_EQ(json_object_keys(list[1]), (std::vector<std::string>{"id", "name", "alias", "peer", "members",
                                                                 "unread", "status", "online"}));
  EXPECT_EQ(list[1]["online"], 2);
  EXPECT_EQ(list[1]["status"], "connecting");
  EXPECT_EQ(list[1]["members"]["m1"]["alias"], "M");
  EXPECT_TRUE(list[0]["members"].is_object());
}

TEST_F(RoomsTest, ForgetRoomPendingLeavesOtherRooms) {
  LocalRecords& r = records();
  // Two of these collections are keyed by the room alone and three by a pair that starts with the
  // room. In the latter, a room's items have to be found by the first half of the key.
  for (const std::string room : {"r1", "r2"}) {
    r.pending_messages[room]["m"] = true;
    r.room_expiry[room] = MonoInstant{};
    r.message_deadlines[{room, "m"}] = MonoInstant{};
    r.inbound_images[{room, "m"}] = InboundImage{};
    r.pending_peers.insert({room, "peer"});
  }
  forget_room_pending(r, "r1");
  EXPECT_FALSE(r.pending_messages.contains("r1"));
  EXPECT_TRUE(r.pending_messages.contains("r2"));
  EXPECT_EQ(r.room_expiry.size(), 1u);
  EXPECT_TRUE(r.room_expiry.contains("r2"));
  EXPECT_EQ(r.message_deadlines.size(), 1u);
  // The size alone would not show which room was dropped, so the one left over is checked by name.
  EXPECT_EQ(r.message_deadlines.begin()->first.first, "r2");
  EXPECT_EQ(r.inbound_images.size(), 1u);
  EXPECT_EQ(r.pending_peers.size(), 1u);
  EXPECT_EQ(r.pending_peers.begin()->first, "r2");
}

TEST(SharedRecords, LockedHandleReachesTheRecords) {
  const fs::path dir = fs::temp_directory_path() / ("morvel-model-shared-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Result<RecordStore> store = open_record_store((dir / "chat.sqlite").string(), Bytes(32, 1));
  ASSERT_TRUE(store.has_value());
  SharedRecords shared = share_local_records(LocalRecords(std::move(*store), SecretBytes(32, 2)));
  {
    // The guard lives in its own block, so the lock is released before the records are locked
    // again below.
    auto guard = shared->lock(kRecordsBusy);
    ASSERT_TRUE(guard.has_value());
    (*guard)->current_room = "room";
  }
  EXPECT_EQ((*shared->lock(kRecordsBusy))->current_room, "room");
  // Lets go of the last handle, and with it the open database, before the directory is removed.
  shared.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvel
