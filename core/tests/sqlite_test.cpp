#include "morvel/sqlite.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvel::sqlite
