// The sealed record store beside the same work done by plain SQLite without sealing (same file settings, same
// tables), so the cost of sealing, the image split and the quota check shows as a ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "morvel/sqlite.h"

#include "scratch_dir.h"

namespace morvel {
namespace {

using morvel::bench::ScratchDir;

namespace fs = std::filesystem;

// The sealed store and the bare cipher benchmarks below share this one 32-byte key.
const Bytes kKey(32, 0x42);

// A failed open becomes an exception because the helper has no benchmark state on which to report
// an error. The store lives in a file under `dir`, so callers declare the directory first; C++
// destroys locals in reverse order, and the store is then gone before its directory.
RecordStore open_store(const ScratchDir& dir) {
  Result<RecordStore> store = open_record_store(dir.file("chat.sqlite"), kKey);
  if (!store) throw std::runtime_error(store.error());
  return std::move(*store);
}

// The plain baseline: the same settings and tables, compact JSON text stored as it is.
sqlite::Database open_plain(const ScratchDir& dir) {
  std::optional<sqlite::Database> database = sqlite::Database::open(dir.file("plain.sqlite"));
  if (!database || !database->set_busy_timeout(1000) ||
      !database->execute(
          "PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON; PRAGMA synchronous=FULL; PRAGMA "
          "foreign_keys=ON; "
          "CREATE TABLE IF NOT EXISTS rooms (id TEXT PRIMARY KEY, payload BLOB NOT NULL); "
          "CREATE TABLE IF NOT EXISTS messages (arrival INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT "
          "NULL "
          "REFERENCES rooms(id), id TEXT NOT NULL, payload BLOB NOT NULL, UNIQUE(room,id)); "
          "CREATE INDEX IF NOT EXISTS messages_room_arrival ON messages(room,arrival); "
          "CREATE TABLE IF NOT EXISTS media(room TEXT NOT NULL, message TEXT NOT NULL, slot INTEGER NOT "
          "NULL, "
          "payload BLOB NOT NULL, PRIMARY KEY(room,message,slot), FOREIGN KEY(room,message) REFERENCES "
          "messages(room,id) ON DELETE CASCADE);")) {
    throw std::runtime_error("plain open failed");
  }
  return std::move(*database);
}

// Placeholders are filled from left to right and the payload comes last, so `sql` must have
// exactly as many as the arguments given. With neither id nor slot the payload is ?2 (rooms), with
// an id it is ?3 (messages), and with both it is ?4 (media). The statement is prepared anew on
// each call, so that cost is part of every plain write.
void plain_upsert(sqlite::Database& database, std::string_view sql, std::string_view room,
                  std::string_view id, std::optional<std::int64_t> slot, std::string_view text) {
  std::optional<sqlite::Statement> statement = database.prepare(sql);
  int next = 1;
  // Once `ok` is false the later `&&` terms are skipped, which keeps a statement that failed to
  // prepare from being used; one check at the end covers every step.
  bool ok = statement && statement->bind_text(next++, room);
  if (!id.empty()) ok = ok && statement->bind_text(next++, id);
  if (slot) ok = ok && statement->bind_int(next++, *slot);
  ok = ok && statement->bind_blob(next, as_bytes(text)) && statement->run();
  if (!ok) throw std::runtime_error("plain write failed");
}

// Every save after the first meets an existing room row, so the conflict branch is the usual path
// here.
constexpr std::string_view kPlainRoom =
    "INSERT INTO rooms(id,payload) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload";
// On a conflict just the payload changes. The row keeps its arrival number, and with it its place
// in the paging order.
constexpr std::string_view kPlainMessage =
    "INSERT INTO messages(room,id,payload) VALUES(?1,?2,?3) ON CONFLICT(room,id) DO UPDATE SET "
    "payload=excluded.payload";
constexpr std::string_view kPlainMedia =
    "INSERT INTO media(room,message,slot,payload)VALUES(?1,?2,?3,?4)ON CONFLICT(room,message,slot)DO UPDATE "
    "SET "
    "payload=excluded.payload";

Json room_record() {
  return Json{{"name", "bench room"},
              {"members", Json::array({"member-0000000001", "member-0000000002"})},
              {"outbox", Json::object()}};
}

Json text_message(std::size_t text_bytes) {
  return Json{{"id", "m"},
              {"author", "member-0000000001"},
              {"text", std::string(text_bytes, 't')},
              {"createdAt", 1'700'000'000'000}};
}

// The picture is random and base64 makes it a third longer: 512 KiB, or 524,288 bytes, becomes
// about 699,000 characters of `data`. It is built once per call, outside the timed loops.
Json image_message(std::size_t image_bytes) {
  Json image = {
      {"name", "photo.jpg"}, {"mime", "image/jpeg"}, {"data", encode_base64(random_bytes(image_bytes))}};
  return Json{
      {"id", "m"}, {"author", "member-0000000001"}, {"text", ""}, {"attachments", Json::array({image})}};
}

// ---- save_message ----

void save_sealed(benchmark::State& state, const Json& message) {
  ScratchDir dir;
  RecordStore store = open_store(dir);
  Json room = room_record();
  std::int64_t n = 0;
  for (auto _ : state) {
    // The counter gives each iteration a new id, so each save adds a message instead of rewriting
    // one, and the store grows during the run.
    std::string id = "member-0000000001:" + std::to_string(n++);
    Result<void> saved = save_message(store, "room", room, MessageToSave{id, message});
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}

// Writes the same rows (room, message marker, image rows) as compact JSON, unsealed, in one transaction: the
// same JSON work per save (copy, split, write) without sealing, quota queries or wiping.
void save_plain(benchmark::State& state, const Json& message) {
  ScratchDir dir;
  sqlite::Database database = open_plain(dir);
  Json room = room_record();
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string id = "member-0000000001:" + std::to_string(n++);
    // Each iteration needs its own copy because the split below removes `data`. Working on the
    // shared message would leave later iterations with no picture to write.
    Json stored = message;
    std::vector<std::string> images;
    if (stored.contains("attachments")) {
      for (Json& image : stored["attachments"]) {
        // The whole image is serialised before `data` is erased; in the other order the media row
        // would lose the picture. What stays in the message row is the name, the type and the
        // `lazy` mark.
        images.push_back(compact(image));
        image.erase("data");
        image["lazy"] = true;
      }
    }
    // One transaction gives one commit per save. With synchronous=FULL each commit waits for a
    // sync, so separate commits would cost a text save two syncs and an image save three.
    database.execute("BEGIN");
    // Parents go first: messages refer to rooms and media to messages, and these foreign keys are
    // checked as each statement runs.
    plain_upsert(database, kPlainRoom, "room", "", std::nullopt, compact(room));
    plain_upsert(database, kPlainMessage, "room", id, std::nullopt, compact(stored));
    // The slot is the image's position in `attachments`. A text message has none, so this loop
    // writes nothing.
    for (std::size_t slot = 0; slot < images.size(); ++slot) {
      plain_upsert(database, kPlainMedia, "room", id, static_cast<std::int64_t>(slot), images[slot]);
    }
    database.execute("COMMIT");
  }
}

void BM_SaveTextMessage1KiB(benchmark::State& state) { save_sealed(state, text_message(1024)); }
void BM_SaveTextMessage1KiB_PlainSqlite(benchmark::State& state) { save_plain(state, text_message(1024)); }
void BM_SaveImageMessage512KiB(benchmark::State& state) { save_sealed(state, image_message(512 * 1024)); }
void BM_SaveImageMessage512KiB_PlainSqlite(benchmark::State& state) {
  save_plain(state, image_message(512 * 1024));
}
BENCHMARK(BM_SaveTextMessage1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveTextMessage1KiB_PlainSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveImageMessage512KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveImageMessage512KiB_PlainSqlite)->Unit(benchmark::kMicrosecond);

// ---- load_message_page: 50 from a room of 10,000 ----

constexpr int kRoomSize = 10'000;

void BM_LoadPage50Of10000(benchmark::State& state) {
  ScratchDir dir;
  RecordStore store = open_store(dir);
  Json room = room_record();
  Json message = text_message(200);
  // The fill sits between begin_import and finish_import and outside the timed loop. The library
  // may call this function several times while it settles the iteration count, and each call fills
  // a new store.
  if (!begin_import(store)) throw std::runtime_error("begin failed");
  for (int i = 0; i < kRoomSize; ++i) {
    std::string id = "member-0000000001:" + std::to_string(i);
    if (!save_message(store, "room", room, MessageToSave{id, message}))
      throw std::runtime_error("fill failed");
  }
  if (!finish_import(store, true)) throw std::runtime_error("commit failed");
  std::int64_t before = kRoomSize / 2;  // a page from the middle of the history
  for (auto _ : state) {
    Result<std::vector<StoredMessage>> page = load_message_page(store, "room", 0, before, 50);
    if (!page || page->size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}

void BM_LoadPage50Of10000_PlainSqlite(benchmark::State& state) {
  ScratchDir dir;
  sqlite::Database database = open_plain(dir);
  std::string room = compact(room_record());
  std::string text = compact(text_message(200));
  database.execute("BEGIN");
  for (int i = 0; i < kRoomSize; ++i) {
    plain_upsert(database, kPlainRoom, "room", "", std::nullopt, room);
    plain_upsert(database, kPlainMessage, "room", "member-0000000001:" + std::to_string(i), std::nullopt,
                 text);
  }
  database.execute("COMMIT");
  std::int64_t before = kRoomSize / 2;
  for (auto _ : state) {
    // Descending order with a limit picks the newest 50 rows below the bound, not the oldest.
    // Arrivals run from 1 to 10,000 and `before` is 5,000, so the rows are 4,999 down to 4,950.
    // The index on (room, arrival) yields them without a sort. Preparing the statement is timed
    // too.
    std::optional<sqlite::Statement> rows = database.prepare(
        "SELECT arrival,id,payload FROM messages WHERE room=?1 AND arrival>?2 AND arrival<?3 ORDER BY "
        "arrival DESC "
        "LIMIT ?4");
    rows->bind_text(1, "room");
    rows->bind_int(2, 0);
    rows->bind_int(3, before);
    rows->bind_int(4, 50);
    std::vector<StoredMessage> page;
    while (rows->step() == sqlite::Step::row) {
      // Id and payload are turned into owned values before the next step, since SQLite's column
      // memory is valid just until then.
      std::optional<Json> record = parse_json(as_text(*rows->column_blob(2)));
      page.push_back(
          StoredMessage{std::string(*rows->column_text(1)), *rows->column_int(0), std::move(*record)});
    }
    // The rows came newest first; reversing them puts the page in arrival order, 4,950 to 4,999.
    std::reverse(page.begin(), page.end());
    if (page.size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_LoadPage50Of10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadPage50Of10000_PlainSqlite)->Unit(benchmark::kMicrosecond);

// ---- seal / open throughput ----

Json record_of(std::size_t bytes) { return Json{{"text", std::string(bytes, 'x')}}; }

void BM_SealRecord(benchmark::State& state) {
  std::optional<RecordCipher> cipher = record_cipher(kKey);
  Json value = record_of(static_cast<std::size_t>(state.range(0)));
  std::string label = message_label("room", "member-0000000001:1");
  for (auto _ : state) benchmark::DoNotOptimize(seal_record(*cipher, label, value));
  // The rate counts the characters of `text`, not the JSON around them or what sealing adds. The
  // four throughput benchmarks count alike, so their figures compare directly.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenRecord(benchmark::State& state) {
  std::optional<RecordCipher> cipher = record_cipher(kKey);
  std::string label = message_label("room", "member-0000000001:1");
  // Sealing is done once before the loop, with the same cipher and label that opening uses, so the
  // loop times opening alone.
  Bytes sealed = *seal_record(*cipher, label, record_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(open_record(*cipher, label, sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The baselines: writing and reading the compact text without sealing.
void BM_Compact_Plain(benchmark::State& state) {
  Json value = record_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(compact(value));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// This is the counterpart of BM_OpenRecord, as BM_Compact_Plain is of BM_SealRecord. The text is
// written before the loop, so parsing alone is timed.
void BM_Parse_Plain(benchmark::State& state) {
  std::string text = compact(record_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealRecord)->Arg(1024)->Arg(64 * 1024)->Arg(512 * 1024);
BENCHMARK(BM_OpenRecord)->Arg(1024)->Arg(64 * 1024)->Arg(512 * 1024);
BENCHMARK(BM_Compact_Plain)->Arg(1024)->Arg(64 * 1024)->Arg(512 * 1024);
BENCHMARK(BM_Parse_Plain)->Arg(1024)->Arg(64 * 1024)->Arg(512 * 1024);

}  // namespace
}  // namespace morvel
