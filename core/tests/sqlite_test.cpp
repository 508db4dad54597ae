#include "morvel/sqlite.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "temporary_directory.h"

namespace morvel::sqlite {
namespace {

Database memory_database() {
  std::optional<Database> database = Database::open(":memory:");
  if (!database) throw std::runtime_error("open failed");
  return std::move(*database);
}

TEST(SqliteStatement, AReleasedStatementComesBackResetAndUnbound) {
  Database database = memory_database();
  ASSERT_TRUE(database.execute("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3);"));
  constexpr std::string_view kSelect = "SELECT v FROM t WHERE v>=?1 ORDER BY v";
  {
    std::optional<Statement> first = database.prepare(kSelect);
    ASSERT_TRUE(first && first->bind_int(1, 2));
    ASSERT_EQ(first->step(), Step::row);
    EXPECT_EQ(first->column_int(0), 2);
  }  // released mid-way
  {
    std::optional<Statement> unbound = database.prepare(kSelect);
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->step(), Step::done);  // ?1 is NULL again: nothing compares >= NULL
  }
  std::optional<Statement> again = database.prepare(kSelect);
  ASSERT_TRUE(again && again->bind_int(1, 3));
  ASSERT_EQ(again->step(), Step::row);
  EXPECT_EQ(again->column_int(0), 3);
}

TEST(SqliteStatement, TheSameTextTwiceAtOnceGivesTwoStatements) {
  Database database = memory_database();
  ASSERT_TRUE(database.execute("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2);"));
  constexpr std::string_view kSelect = "SELECT v FROM t ORDER BY v";
  std::optional<Statement> outer = database.prepare(kSelect);
  ASSERT_TRUE(outer);
  ASSERT_EQ(outer->step(), Step::row);
  {
    std::optional<Statement> inner = database.prepare(kSelect);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->run());
  }
  ASSERT_EQ(outer->step(), Step::row);
  EXPECT_EQ(outer->column_int(0), 2);
}

TEST(SqliteStatement, ColumnsAnswerOnlyTheirOwnType) {
  Database database = memory_database();
  std::optional<Statement> row = database.prepare("SELECT ?1, ?2, ?3, NULL");
  ASSERT_TRUE(row && row->bind_text(1, "text") && row->bind_blob(2, ByteView{}) && row->bind_int(3, -7));
  ASSERT_EQ(row->step(), Step::row);
  EXPECT_EQ(row->column_text(0), "text");
  EXPECT_FALSE(row->column_blob(0));
  ASSERT_TRUE(row->column_blob(1));  // an empty blob is a blob, not NULL
  EXPECT_TRUE(row->column_blob(1)->empty());
  EXPECT_FALSE(row->column_text(1));
  EXPECT_EQ(row->column_int(2), -7);
  EXPECT_FALSE(row->column_text(2));
  EXPECT_FALSE(row->column_int(3));
  EXPECT_FALSE(row->column_blob(3));
}

TEST(SqliteDatabase, MovingKeepsOpenStatementsValid) {
  Database database = memory_database();
  std::optional<Statement> statement = database.prepare("SELECT 5");
  ASSERT_TRUE(statement);
  Database moved = std::move(database);
  ASSERT_EQ(statement->step(), Step::row);
  EXPECT_EQ(statement->column_int(0), 5);
  statement.reset();
  EXPECT_TRUE(moved.prepare("SELECT 5"));
}

TEST(SqliteDatabase, RefusalsAndTransactions) {
  EXPECT_FALSE(Database::open(std::string("a\0b", 3)));
  Database database = memory_database();
  EXPECT_FALSE(database.prepare("SELECT FROM"));
  EXPECT_FALSE(database.execute("CREATE TABLE"));
  EXPECT_FALSE(database.in_transaction());
  ASSERT_TRUE(database.execute("BEGIN"));
  EXPECT_TRUE(database.in_transaction());
  ASSERT_TRUE(database.execute("ROLLBACK"));
  EXPECT_FALSE(database.in_transaction());
}

// ---- gathered writes ----

// The log's and the database's writes are held in memory and handed over in pieces; these prove a second
// connection (another process's view) always reads what was committed, also once checkpoints have copied
// it into the database, under every sync setting a connection may choose.

// `size` bytes that differ for every `seed`.
std::vector<std::uint8_t> pattern(std::size_t size, int seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 4093) & 0xff);
  return bytes;
}

Database file_database(const std::string& path, std::string_view sync) {
  std::optional<Database> database = Database::open(path);
  if (!database) throw std::runtime_error("open failed");
  const std::string settings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=" + std::string(sync) + ";";
  if (!database->execute(settings)) throw std::runtime_error("settings failed");
  return std::move(*database);
}

std::optional<std::vector<std::uint8_t>> stored(Database& database, std::int64_t key) {
  std::optional<Statement> select = database.prepare("SELECT v FROM t WHERE k=?1");
  if (!select || !select->bind_int(1, key) || select->step() != Step::row) return std::nullopt;
  std::optional<ByteView> blob = select->column_blob(0);
  if (!blob) return std::nullopt;
  return std::vector<std::uint8_t>(blob->begin(), blob->end());
}

bool put(Database& database, std::int64_t key, const std::vector<std::uint8_t>& value) {
  std::optional<Statement> upsert = database.prepare("INSERT OR REPLACE INTO t VALUES(?1, ?2)");
  return upsert && upsert->bind_int(1, key) && upsert->bind_blob(2, value) && upsert->run();
}

class GatheredWrites : public testing::TestWithParam<const char*> {
 protected:
  fakes::TemporaryDirectory directory;
  std::string path = (directory.path() / "store.sqlite").string();
};

TEST_P(GatheredWrites, AnotherConnectionReadsEveryCommitAndNothingRolledBack) {
  Database writer = file_database(path, GetParam());
  ASSERT_TRUE(writer.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
  Database reader = file_database(path, GetParam());
  // Rows from one page to more than the held limit, rewritten again and again: the log restarts after its
  // checkpoints and frames of a page written twice in one transaction are rewritten in place.
  const std::vector<std::size_t> sizes = {100, 5000, 480'000, 1'500'000, 480'000, 70'000};
  for (int round = 0; round < 24; ++round) {
    const std::size_t size = sizes[static_cast<std::size_t>(round) % sizes.size()];
    ASSERT_TRUE(writer.execute("BEGIN"));
    ASSERT_TRUE(put(writer, 1, pattern(size, round)));
    ASSERT_TRUE(put(writer, 2, pattern(size / 3 + 1, round + 100)));
    ASSERT_TRUE(put(writer, 1, pattern(size, round + 1)));
    ASSERT_TRUE(writer.execute("COMMIT")) << writer.last_error();
    EXPECT_EQ(stored(reader, 1), pattern(size, round + 1)) << "round " << round;
    EXPECT_EQ(stored(reader, 2), pattern(size / 3 + 1, round + 100)) << "round " << round;
  }

  // A transaction larger than the page cache spills frames to the log before it ends; rolled back, none of
  // it is read, and the next commit writes over those frames.
  ASSERT_TRUE(writer.execute("PRAGMA cache_size=16; BEGIN"));
  for (int key = 10; key < 40; ++key) ASSERT_TRUE(put(writer, key, pattern(60'000, key)));
  EXPECT_FALSE(stored(reader, 10));
  ASSERT_TRUE(writer.execute("ROLLBACK"));
  EXPECT_FALSE(stored(writer, 10));
  EXPECT_FALSE(stored(reader, 10));
  ASSERT_TRUE(put(writer, 3, pattern(200'000, 3)));
  EXPECT_EQ(stored(reader, 3), pattern(200'000, 3));
  ASSERT_TRUE(writer.execute("BEGIN"));
  for (int key = 10; key < 40; ++key) ASSERT_TRUE(put(writer, key, pattern(60'000, key)));
  ASSERT_TRUE(writer.execute("COMMIT")) << writer.last_error();
  for (int key = 10; key < 40; ++key) EXPECT_EQ(stored(reader, key), pattern(60'000, key)) << key;
  EXPECT_TRUE(reader.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_EQ(stored(writer, 1), pattern(sizes[23 % sizes.size()], 24));
}

TEST_P(GatheredWrites, ACommitOutlivesTheProcessThatMadeIt) {
  {
    Database setup = file_database(path, GetParam());
    ASSERT_TRUE(setup.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
  }
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Commits, then ends at once: nothing is closed or handed over on the way out.
    Database writer = file_database(path, GetParam());
    const bool committed = put(writer, 1, pattern(480'000, 1)) && put(writer, 2, pattern(300, 2));
    std::_Exit(committed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Database reader = file_database(path, GetParam());
  EXPECT_EQ(stored(reader, 1), pattern(480'000, 1));
  EXPECT_EQ(stored(reader, 2), pattern(300, 2));
}

// Writes that fail (here the files may not grow past 3 MiB) fail the call that reports them, also when SQLite
// ignores the result of the call that first tried (a checkpoint's "done"): a checkpoint that could not copy
// its pages must not count them as copied, or the log would be reused and committed rows lost.
TEST_P(GatheredWrites, WritesThatFailLoseNothingCommitted) {
  {
    Database setup = file_database(path, GetParam());
    ASSERT_TRUE(setup.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
  }
  constexpr int kMostRows = 250;
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    Database writer = file_database(path, GetParam());
    // Small, frequent checkpoints, so the database reaches the limit while the log still has room, and a
    // checkpoint's pages are still held when it ends.
    if (!writer.execute("PRAGMA wal_autocheckpoint=20")) std::_Exit(255);
    const rlimit limit{3 << 20, 3 << 20};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(255);
    int committed = 0;
    while (committed < kMostRows && put(writer, committed + 1, pattern(60'000, committed + 1))) ++committed;
    std::_Exit(committed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int committed = WEXITSTATUS(status);
  ASSERT_GT(committed, 0);
  ASSERT_LT(committed, kMostRows);  // the limit was reached
  Database reader = file_database(path, GetParam());
  std::optional<Statement> check = reader.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step() == Step::row);
  EXPECT_EQ(check->column_text(0), "ok");
  for (int key = 1; key <= committed; ++key) EXPECT_EQ(stored(reader, key), pattern(60'000, key)) << key;
}

INSTANTIATE_TEST_SUITE_P(EverySync, GatheredWrites, testing::Values("FULL", "NORMAL", "OFF"));

}  // namespace
}  // namespace morvel::sqlite
