// The sealed store as rooms grow, each figure beside its anchor measured in the same run:
// - save_message into a room that already holds 1,000 / 10,000 / 100,000 messages, beside plain SQLite
// inserts
//   of the same rows (the C interface directly, same pragmas and tables: plain_sqlite.h) into a table of the
//   same size, on /dev/shm (the CPU alone) and on disk (durable: each commit waits for the disk). The two
//   take turns in slices of a few saves; each round gives a ratio in wall-clock and in processor time, and
//   the counters give the smallest and the median over the rounds;
// - a page of 50 from 10,000 (pages scrolling back through the history) beside plain SQLite with the same
// JSON
//   parse, and beside SQLCipher with 4 KiB pages and the same parse when libsqlcipher is installed (loaded at
//   run time; the line is skipped otherwise);
// - a save through a freshly opened store (open, one save, close, as a program that opens the store for each
//   command does) into a room of 0 / 1,000 / 4,000 messages, beside the same into an empty room.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvel/record_store.h"
#include "plain_sqlite.h"
#include "scratch_dir.h"

namespace morvel {
namespace {

using morvel::bench::PlainDb;
using morvel::bench::ScratchDir;
using morvel::bench::thread_cpu_seconds;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Bytes kKey(32, 0x42);
constexpr std::string_view kRoom = "Rm7c2QvKx0aZ9pLm3NtY8wEb";
constexpr int kBatch = 100;
// Saves of one side before the other takes its turn.
constexpr int kTurn = 5;

constexpr const char* kPragmas = bench::kPlainPragmas;
constexpr const char* kTables = bench::kPlainTables;
constexpr const char* kRoomUpsert = bench::kPlainRoomUpsert;
constexpr const char* kMessageUpsert = bench::kPlainMessageUpsert;
constexpr const char* kPage =
    "SELECT arrival,id,payload FROM messages WHERE room=?1 AND arrival>?2 AND arrival<?3 ORDER BY arrival "
    "DESC LIMIT ?4";

// /dev/shm for the CPU figure; the disk for the durable one (TMPDIR when set, else /var/tmp).
std::string storage_base(bool disk) {
  if (!disk) return "/dev/shm";
  const char* base = getenv("TMPDIR");
  return base != nullptr ? base : "/var/tmp";
}

Json room_record() {
  return Json{{"name", "bench room"},
              {"members", Json::array({"member-0000000001", "member-0000000002"})},
              {"outbox", Json::object()}};
}

// About 1 KiB of compact JSON, as a text message of the room domain.
Json message_record(std::int64_t n) {
  std::string id = std::to_string(n);
  id.insert(0, 1, 'm');
  return Json{{"id", id},
              {"author", "member-0000000001"},
              {"text", std::string(940, 't')},
              {"createdAt", 1'700'000'000'000 + n}};
}

std::string message_id(std::int64_t n) { return "member-0000000001:" + std::to_string(n); }

// Fills the sealed store's room with `rows` messages sealed as save_message seals them, written straight
// into the tables (one transaction), so a large room is ready in seconds whatever the store's save costs.
void fill_sealed(RecordStore& store, std::int64_t rows) {
  sqlite::Database& database = store.database();
  if (!database.execute("BEGIN")) throw std::runtime_error("fill begin");
  Bytes room = *seal_record(store.cipher(), room_label(kRoom), room_record());
  std::optional<sqlite::Statement> statement = database.prepare(kRoomUpsert);
  if (!statement || !statement->bind_text(1, kRoom) || !statement->bind_blob(2, room) || !statement->run())
    throw std::runtime_error("fill room");
  for (std::int64_t n = 0; n < rows; ++n) {
    std::string id = message_id(n);
    Bytes payload = *seal_record(store.cipher(), message_label(kRoom, id), message_record(n));
    statement.reset();  // back to the cache, so the next row reuses it
    statement = database.prepare(kMessageUpsert);
    if (!statement || !statement->bind_text(1, kRoom) || !statement->bind_text(2, id) ||
        !statement->bind_blob(3, payload) || !statement->run()) {
      throw std::runtime_error("fill message");
    }
  }
  statement.reset();
  if (!database.execute("COMMIT")) throw std::runtime_error("fill commit");
}

void fill_plain(PlainDb& plain, std::int64_t rows) {
  plain.exec("BEGIN");
  plain.write_room(kRoom, compact(room_record()));
  for (std::int64_t n = 0; n < rows; ++n)
    plain.write_message(kRoom, message_id(n), compact(message_record(n)));
  plain.exec("COMMIT");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The smallest and the middle of a round's figures.
struct Spread {
  double min = 0;
  double median = 0;
};
Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return Spread{values.front(), median};
}

// Wall-clock and processor time of one side of a round.
struct Times {
  double wall = 0;
  double cpu = 0;
};

// Adds the wall-clock and processor time of `work` to `into`.
template <class Work>
void timed(Times& into, Work&& work) {
  const double cpu_start = thread_cpu_seconds();
  const Clock::time_point start = Clock::now();
  work();
  into.wall += seconds(Clock::now() - start);
  into.cpu += thread_cpu_seconds() - cpu_start;
}

// ---- save_message into a filled room ----

// Each iteration is one round: kBatch saves of the store and kBatch of the anchor, in slices of kTurn that
// alternate, the side going first changing every slice, so a change in the machine's load weighs on both
// alike. Each round gives its own ratio, in wall-clock time and in this thread's processor time (which does
// not count the time spent waiting for a processor); the counters give the smallest and the median of them.
void BM_SaveIntoFilledRoom(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const bool disk = state.range(1) != 0;
  ScratchDir dir(storage_base(disk));
  Result<RecordStore> opened = open_record_store(dir.file("chat.sqlite"), kKey);
  if (!opened) throw std::runtime_error(opened.error());
  RecordStore& store = *opened;
  fill_sealed(store, rows);
  PlainDb plain(dir.file("plain.sqlite"));
  fill_plain(plain, rows);

  const Json room = room_record();
  const std::string plain_room = compact(room);
  std::int64_t next = rows;
  // The first save of a process reads the room's total once; it is not part of the steady state.
  if (!save_message(store, kRoom, room, MessageToSave{message_id(next), message_record(next)}))
    throw std::runtime_error("first save");
  plain.save(kRoom, message_id(next), plain_room, compact(message_record(next)));
  ++next;

  std::vector<double> wall_ratios;
  std::vector<double> cpu_ratios;
  std::vector<double> sealed_rates;
  std::vector<double> plain_rates;
  std::int64_t saves = 0;
  std::vector<Json> messages;
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  for (auto _ : state) {
    messages.clear();
    ids.clear();
    texts.clear();
    for (int i = 0; i < kBatch; ++i) {
      messages.push_back(message_record(next + i));
      ids.push_back(message_id(next + i));
      texts.push_back(compact(messages.back()));
    }
    Times sealed;
    Times anchor;
    for (int group = 0; group < kBatch; group += kTurn) {
      auto store_slice = [&] {
        for (int i = group; i < group + kTurn; ++i) {
          Result<void> saved = save_message(store, kRoom, room, MessageToSave{ids[i], messages[i]});
          if (!saved) state.SkipWithError(saved.error().c_str());
        }
      };
      auto anchor_slice = [&] {
        for (int i = group; i < group + kTurn; ++i) plain.save(kRoom, ids[i], plain_room, texts[i]);
      };
      if ((group / kTurn) % 2 == 0) {
        timed(sealed, store_slice);
        timed(anchor, anchor_slice);
      } else {
        timed(anchor, anchor_slice);
        timed(sealed, store_slice);
      }
    }
    state.SetIterationTime(sealed.wall);
    // Saves per second of the store over those of plain SQLite: the same count, so the inverse time ratio.
    wall_ratios.push_back(anchor.wall / sealed.wall);
    cpu_ratios.push_back(anchor.cpu / sealed.cpu);
    sealed_rates.push_back(kBatch / sealed.wall);
    plain_rates.push_back(kBatch / anchor.wall);
    next += kBatch;
    saves += kBatch;
  }
  const Spread wall = spread(wall_ratios);
  const Spread cpu = spread(cpu_ratios);
  state.counters["saves/s"] = spread(sealed_rates).median;
  state.counters["plain/s"] = spread(plain_rates).median;
  state.counters["ratio_med"] = wall.median;
  state.counters["ratio_min"] = wall.min;
  state.counters["cpu_ratio_med"] = cpu.median;
  state.counters["cpu_ratio_min"] = cpu.min;
}
// Arguments: messages already in the room, storage (0: /dev/shm, 1: disk).
BENCHMARK(BM_SaveIntoFilledRoom)
    ->ArgsProduct({{1'000, 10'000, 100'000}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);
BENCHMARK(BM_SaveIntoFilledRoom)
    ->Args({1'000, 1})
    ->Args({100'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(10);

// ---- a save through a freshly opened store ----

// A program that opens the store for each command (`morvel-core --batch`) pays the open and the first save of
// the room every time. Each iteration opens the store of a room holding `rows` messages, saves one message
// and closes it, kFreshTurns times, taking turns with the same through the store of a room that held none
// when the run began (the anchor): the ratio is saves per second of the filled room over those of the empty
// one, so opening should cost what the room's index costs, not what its payloads do.
constexpr int kFreshTurns = 10;

void BM_SaveThroughFreshStore(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const bool disk = state.range(1) != 0;
  ScratchDir dir(storage_base(disk));
  const std::string filled_path = dir.file("filled.sqlite");
  const std::string empty_path = dir.file("empty.sqlite");
  for (const auto& [path, count] : {std::pair{filled_path, rows}, std::pair{empty_path, std::int64_t{0}}}) {
    Result<RecordStore> opened = open_record_store(path, kKey);
    if (!opened) throw std::runtime_error(opened.error());
    fill_sealed(*opened, count);
  }
  const Json room = room_record();
  std::int64_t next = rows;
  auto save_fresh = [&](const std::string& path) {
    Result<RecordStore> opened = open_record_store(path, kKey);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    const std::string id = message_id(next);
    Result<void> saved = save_message(*opened, kRoom, room, MessageToSave{id, message_record(next)});
    if (!saved) state.SkipWithError(saved.error().c_str());
    ++next;
  };
  // Once each, untimed: the first open of a process loads the library's own state.
  save_fresh(filled_path);
  save_fresh(empty_path);

  std::vector<double> wall_ratios;
  std::vector<double> cpu_ratios;
  std::vector<double> filled_rates;
  std::vector<double> empty_rates;
  for (auto _ : state) {
    Times filled;
    Times empty;
    for (int turn = 0; turn < kFreshTurns; ++turn) {
      if (turn % 2 == 0) {
        timed(filled, [&] { save_fresh(filled_path); });
        timed(empty, [&] { save_fresh(empty_path); });
      } else {
        timed(empty, [&] { save_fresh(empty_path); });
        timed(filled, [&] { save_fresh(filled_path); });
      }
    }
    state.SetIterationTime(filled.wall / kFreshTurns);
    wall_ratios.push_back(empty.wall / filled.wall);
    cpu_ratios.push_back(empty.cpu / filled.cpu);
    filled_rates.push_back(kFreshTurns / filled.wall);
    empty_rates.push_back(kFreshTurns / empty.wall);
  }
  const Spread wall = spread(wall_ratios);
  const Spread cpu = spread(cpu_ratios);
  state.counters["saves/s"] = spread(filled_rates).median;
  state.counters["empty/s"] = spread(empty_rates).median;
  state.counters["ratio_med"] = wall.median;
  state.counters["ratio_min"] = wall.min;
  state.counters["cpu_ratio_med"] = cpu.median;
  state.counters["cpu_ratio_min"] = cpu.min;
  state.SetLabel(std::string("database in ") + storage_base(disk));
}
// Arguments: messages in the room before the run, storage (0: /dev/shm, 1: disk).
BENCHMARK(BM_SaveThroughFreshStore)
    ->ArgsProduct({{0, 1'000, 4'000}, {0}})
    ->Args({4'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(15);

// ---- a page of 50 from 10,000 ----

constexpr std::int64_t kPageRoomSize = 10'000;
// The pages scroll back through the history as a reader does, 50 rows at a time, so each request reads rows
// (and database pages) the previous one did not; the first arrival of the room is 1.
std::int64_t page_before(int round) { return kPageRoomSize + 1 - 50 * (round % (kPageRoomSize / 50)); }
constexpr int kPageRounds = 20;

// A page the way the store answers it, from an unsealed table: 50 rows, each payload parsed by the strict
// reader, oldest first.
template <class Step, class Text, class Blob, class Int>
std::vector<StoredMessage> read_plain_page(Step step, Text text, Blob blob, Int integer) {
  std::vector<StoredMessage> page;
  while (step()) {
    std::string_view payload = blob(2);
    std::optional<Json> record = parse_json(payload);
    if (!record) throw std::runtime_error("plain page parse");
    page.push_back(StoredMessage{std::string(text(1)), integer(0), std::move(*record)});
  }
  std::reverse(page.begin(), page.end());
  return page;
}

std::vector<StoredMessage> plain_page(PlainDb& plain, sqlite3_stmt* rows, std::int64_t before) {
  sqlite3_bind_text(rows, 1, kRoom.data(), static_cast<int>(kRoom.size()), SQLITE_STATIC);
  sqlite3_bind_int64(rows, 2, 0);
  sqlite3_bind_int64(rows, 3, before);
  sqlite3_bind_int64(rows, 4, 50);
  std::vector<StoredMessage> page =
      read_plain_page([&] { return sqlite3_step(rows) == SQLITE_ROW; },
                      [&](int c) {
                        return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(rows, c)),
                                                static_cast<std::size_t>(sqlite3_column_bytes(rows, c)));
                      },
                      [&](int c) {
                        return std::string_view(static_cast<const char*>(sqlite3_column_blob(rows, c)),
                                                static_cast<std::size_t>(sqlite3_column_bytes(rows, c)));
                      },
                      [&](int c) { return static_cast<std::int64_t>(sqlite3_column_int64(rows, c)); });
  sqlite3_reset(rows);
  (void)plain;
  return page;
}

// SQLCipher, loaded at run time with its own symbols (its names are SQLite's), so both live in one process.
struct SqlCipher {
  void* library = nullptr;
  decltype(&sqlite3_open_v2) open_v2 = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&sqlite3_bind_text) bind_text = nullptr;
  decltype(&sqlite3_bind_blob) bind_blob = nullptr;
  decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;
  decltype(&sqlite3_column_text) column_text = nullptr;
  decltype(&sqlite3_column_blob) column_blob = nullptr;
  decltype(&sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&sqlite3_column_int64) column_int64 = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_close_v2) close_v2 = nullptr;
  decltype(&sqlite3_errmsg) errmsg = nullptr;

  static const SqlCipher* load() {
    static const SqlCipher* loaded = []() -> const SqlCipher* {
      static SqlCipher c;
      c.library = dlopen("libsqlcipher.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
      if (c.library == nullptr) return nullptr;
      bool ok = true;
      auto bind = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(c.library, name));
        ok = ok && function != nullptr;
      };
      bind(c.open_v2, "sqlite3_open_v2");
      bind(c.exec, "sqlite3_exec");
      bind(c.prepare_v2, "sqlite3_prepare_v2");
      bind(c.bind_text, "sqlite3_bind_text");
      bind(c.bind_blob, "sqlite3_bind_blob");
      bind(c.bind_int64, "sqlite3_bind_int64");
      bind(c.step, "sqlite3_step");
      bind(c.reset, "sqlite3_reset");
      bind(c.column_text, "sqlite3_column_text");
      bind(c.column_blob, "sqlite3_column_blob");
      bind(c.column_bytes, "sqlite3_column_bytes");
      bind(c.column_int64, "sqlite3_column_int64");
      bind(c.finalize, "sqlite3_finalize");
      bind(c.close_v2, "sqlite3_close_v2");
      bind(c.errmsg, "sqlite3_errmsg");
      return ok ? &c : nullptr;
    }();
    return loaded;
  }
};

class CipherDb {
 public:
  CipherDb(const SqlCipher& api, const std::string& path) : api_(api) {
    if (api_.open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("sqlcipher open");
    // A raw 256-bit key (no passphrase derivation) and 4 KiB pages, then the same pragmas and tables.
    exec(
        "PRAGMA key=\"x'4242424242424242424242424242424242424242424242424242424242424242'\"; "
        "PRAGMA cipher_page_size=4096;");
    exec(kPragmas);
    exec(kTables);
  }
  ~CipherDb() { api_.close_v2(db_); }
  CipherDb(const CipherDb&) = delete;
  CipherDb& operator=(const CipherDb&) = delete;
  void exec(const char* sql) {
    if (api_.exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("sqlcipher exec");
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (api_.prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlcipher prepare: ") + api_.errmsg(db_));
    return statement;
  }
  void fill(std::int64_t rows) {
    exec("BEGIN");
    // Debian's SQLCipher carries an SQLite older than upserts; the rows are new, so plain inserts do the
    // same.
    sqlite3_stmt* room = prepare("INSERT INTO rooms(id,payload) VALUES(?1,?2)");
    std::string room_text = compact(room_record());
    api_.bind_text(room, 1, kRoom.data(), static_cast<int>(kRoom.size()), SQLITE_STATIC);
    api_.bind_blob(room, 2, room_text.data(), static_cast<int>(room_text.size()), SQLITE_STATIC);
    if (api_.step(room) != SQLITE_DONE) throw std::runtime_error("sqlcipher room");
    api_.finalize(room);
    sqlite3_stmt* message = prepare("INSERT INTO messages(room,id,payload) VALUES(?1,?2,?3)");
    for (std::int64_t n = 0; n < rows; ++n) {
      std::string id = message_id(n);
      std::string text = compact(message_record(n));
      api_.bind_text(message, 1, kRoom.data(), static_cast<int>(kRoom.size()), SQLITE_STATIC);
      api_.bind_text(message, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      api_.bind_blob(message, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      if (api_.step(message) != SQLITE_DONE) throw std::runtime_error("sqlcipher message");
      api_.reset(message);
    }
    api_.finalize(message);
    exec("COMMIT");
  }
  std::vector<StoredMessage> page(sqlite3_stmt* rows, std::int64_t before) {
    api_.bind_text(rows, 1, kRoom.data(), static_cast<int>(kRoom.size()), SQLITE_STATIC);
    api_.bind_int64(rows, 2, 0);
    api_.bind_int64(rows, 3, before);
    api_.bind_int64(rows, 4, 50);
    std::vector<StoredMessage> page =
        read_plain_page([&] { return api_.step(rows) == SQLITE_ROW; },
                        [&](int c) {
                          return std::string_view(reinterpret_cast<const char*>(api_.column_text(rows, c)),
                                                  static_cast<std::size_t>(api_.column_bytes(rows, c)));
                        },
                        [&](int c) {
                          return std::string_view(static_cast<const char*>(api_.column_blob(rows, c)),
                                                  static_cast<std::size_t>(api_.column_bytes(rows, c)));
                        },
                        [&](int c) { return static_cast<std::int64_t>(api_.column_int64(rows, c)); });
    api_.reset(rows);
    return page;
  }
  const SqlCipher& api() const { return api_; }

 private:
  const SqlCipher& api_;
  sqlite3* db_ = nullptr;
};

// Argument: 0 beside plain SQLite with the same parse, 1 beside SQLCipher with the same parse.
void BM_LoadPage50Of10000(benchmark::State& state) {
  const bool beside_cipher = state.range(0) != 0;
  const SqlCipher* cipher_api = beside_cipher ? SqlCipher::load() : nullptr;
  if (beside_cipher && cipher_api == nullptr) {
    state.SkipWithError("libsqlcipher.so.0 not installed: line skipped");
    for (auto _ : state) {
    }
    return;
  }
  ScratchDir dir(storage_base(false));
  Result<RecordStore> opened = open_record_store(dir.file("chat.sqlite"), kKey);
  if (!opened) throw std::runtime_error(opened.error());
  fill_sealed(*opened, kPageRoomSize);
  std::optional<PlainDb> plain;
  std::optional<CipherDb> cipher;
  sqlite3_stmt* rows = nullptr;
  if (beside_cipher) {
    cipher.emplace(*cipher_api, dir.file("cipher.sqlite"));
    cipher->fill(kPageRoomSize);
    rows = cipher->prepare(kPage);
    // Proof that the library in use encrypts: a plain database file starts with its format name.
    std::ifstream file(dir.file("cipher.sqlite"), std::ios::binary);
    std::string header(16, '\0');
    file.read(header.data(), 16);
    if (header.starts_with("SQLite format 3"))
      throw std::runtime_error("the SQLCipher file is not encrypted");
  } else {
    plain.emplace(dir.file("plain.sqlite"));
    fill_plain(*plain, kPageRoomSize);
    rows = plain->prepare(kPage);
  }
  auto anchor_page = [&](std::int64_t before) {
    return beside_cipher ? cipher->page(rows, before) : plain_page(*plain, rows, before);
  };
  int round = 0;

  // Each iteration reads kPageRounds pages on each side, in turns of the same size; which side goes first
  // alternates, so a change in the machine's load falls on both.
  auto sealed_turn = [&] {
    for (int i = 0; i < kPageRounds; ++i) {
      Result<std::vector<StoredMessage>> page =
          load_message_page(*opened, kRoom, 0, page_before(round + i), 50);
      if (!page || page->size() != 50) state.SkipWithError("short page");
      for (StoredMessage& message : *page) wipe_json(message.record);
      benchmark::DoNotOptimize(page);
    }
  };
  auto anchor_turn = [&] {
    for (int i = 0; i < kPageRounds; ++i) {
      std::vector<StoredMessage> page = anchor_page(page_before(round + i));
      if (page.size() != 50) state.SkipWithError("short anchor page");
      benchmark::DoNotOptimize(page);
    }
  };
  // One untimed turn each first: the first pages of a process fill the caches and the allocator.
  sealed_turn();
  anchor_turn();
  round += kPageRounds;

  std::vector<double> wall_ratios;
  std::vector<double> cpu_ratios;
  double sealed_time = 0;
  double anchor_time = 0;
  std::int64_t pages = 0;
  bool sealed_first = true;
  for (auto _ : state) {
    Times sealed;
    Times anchor;
    if (sealed_first) {
      timed(sealed, sealed_turn);
      timed(anchor, anchor_turn);
    } else {
      timed(anchor, anchor_turn);
      timed(sealed, sealed_turn);
    }
    sealed_first = !sealed_first;
    state.SetIterationTime(sealed.wall / kPageRounds);
    wall_ratios.push_back(anchor.wall / sealed.wall);
    cpu_ratios.push_back(anchor.cpu / sealed.cpu);
    sealed_time += sealed.wall;
    anchor_time += anchor.wall;
    pages += kPageRounds;
    round += kPageRounds;
  }
  if (beside_cipher) {
    cipher->api().finalize(rows);
  } else {
    sqlite3_finalize(rows);
  }
  state.counters["page_us"] = sealed_time / static_cast<double>(pages) * 1e6;
  state.counters["anchor_us"] = anchor_time / static_cast<double>(pages) * 1e6;
  // Pages per second of the store over those of the anchor (above 1 the store is faster), over the wall
  // clock and over the thread's processor time, median and lowest iteration.
  const Spread wall = spread(wall_ratios);
  const Spread cpu = spread(cpu_ratios);
  state.counters["ratio_med"] = wall.median;
  state.counters["ratio_min"] = wall.min;
  state.counters["cpu_ratio_med"] = cpu.median;
  state.counters["cpu_ratio_min"] = cpu.min;
}
BENCHMARK(BM_LoadPage50Of10000)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

}  // namespace
}  // namespace morvel
