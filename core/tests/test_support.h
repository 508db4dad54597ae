// Small helpers shared by the test programs of core and the application: running one request through an
// independent oracle script, editing JSON fixtures, and making a database refuse room writes. Test code only.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/json.h"
#include "morvel/sqlite.h"

namespace morvel {

// Runs tools/oracle/<script> <command> with the compact request on standard input and answers the JSON it
// prints (its {"ok"} or {"error"} object). Output that does not parse is a test failure and answers {}.
inline Json run_oracle_script(std::string_view script, std::string_view command, const Json& request) {
  char path[] = "/tmp/morvel-oracle-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << compact(request);
  const std::string line = std::string(MORVEL_PYTHON) + " " + MORVEL_SOURCE_DIR + "/tools/oracle/" +
                           std::string(script) + " " + std::string(command) + " < " + path;
  std::string output;
  if (FILE* pipe = popen(line.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  std::remove(path);
  std::optional<Json> answer = parse_json(output);
  if (!answer) ADD_FAILURE() << "oracle answered: " << output;
  return answer.value_or(Json::object());
}

// The error of a result that is expected to have failed. A result that succeeded fails the test and answers a
// default error, instead of reading an error that is not there (which would crash the test program).
template <class T, class E>
E error_of(const std::expected<T, E>& result) {
  if (result.has_value()) {
    ADD_FAILURE() << "expected a failure, but the operation succeeded";
    return E{};
  }
  return result.error();
}

// The value of a result that is expected to have succeeded. A failure fails the test and answers a default
// value, instead of reading a value that is not there.
template <class T, class E>
T value_of(const std::expected<T, E>& result) {
  if (!result.has_value()) {
    ADD_FAILURE() << "expected a value, but the operation failed";
    return T{};
  }
  return *result;
}

// The value a lookup is expected to have found. A failed or empty lookup fails the test and answers a default
// value, instead of dereferencing nothing.
template <class T, class E>
T found(const std::expected<std::optional<T>, E>& result) {
  if (!result.has_value()) {
    ADD_FAILURE() << "expected a value, but the operation failed";
    return T{};
  }
  if (!result->has_value()) {
    ADD_FAILURE() << "expected a value, but nothing was found";
    return T{};
  }
  return **result;
}

// A copy of a JSON object with one member set.
inline Json with(Json object, std::string_view key, Json value) {
  object[std::string(key)] = std::move(value);
  return object;
}

// A copy of a JSON object without one member.
inline Json without(Json object, std::string_view key) {
  object.erase(std::string(key));
  return object;
}

// Makes `database` refuse every write to the table `table` (one of the store's own table names; `tag` names
// its triggers) with true, as a failing disk would, or take them again with false, through temporary
// triggers that leave the file as it is; false when they could not be made or dropped. An upsert is refused
// too: its insert is tried first.
inline bool refuse_table_writes(sqlite::Database& database, std::string_view table, std::string_view tag,
                                bool refuse) {
  const std::string insert = "refuse_" + std::string(tag) + "_insert";
  const std::string update = "refuse_" + std::string(tag) + "_update";
  const std::string on = " ON main." + std::string(table) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  return database.execute(refuse ? "CREATE TEMP TRIGGER " + insert + " BEFORE INSERT" + on +
                                       " CREATE TEMP TRIGGER " + update + " BEFORE UPDATE" + on
                                 : "DROP TRIGGER temp." + insert + "; DROP TRIGGER temp." + update + ";");
}

// Every write of a room record.
inline bool refuse_room_writes(sqlite::Database& database, bool refuse) {
  return refuse_table_writes(database, "rooms", "room", refuse);
}

// Every write of a vault item.
inline bool refuse_vault_writes(sqlite::Database& database, bool refuse) {
  return refuse_table_writes(database, "vault", "vault", refuse);
}

}  // namespace morvel
