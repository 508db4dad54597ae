// What the bridge's view tests share: a real record store in a temporary directory of the test's own, JSON
// fixtures written as text, and the oracle's vectors of the views. Test code only.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "morvel/record_store.h"
#include "temporary_directory.h"

namespace morvel::fakes {

// Opens (or creates) chat.sqlite in `directory` with a record key of 32 bytes of `key_fill`. A store that
// does not open fails the test.
inline RecordStore open_scratch_store(const TemporaryDirectory& directory, std::uint8_t key_fill = 7) {
  Result<RecordStore> store =
      open_record_store((directory.path() / "chat.sqlite").string(), Bytes(32, key_fill));
  if (!store) ADD_FAILURE() << "the scratch store does not open: " << store.error();
  return std::move(store.value());
}

// The JSON value of a fixture text; a text that does not parse fails the test and answers null.
inline Json parsed(std::string_view text) {
  std::optional<Json> value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// tests/vectors/views.json as the oracle wrote it.
inline const Json& oracle_view_vectors() {
  static const Json vectors =
      parsed(read_file(std::filesystem::path(MORVEL_SOURCE_DIR) / "tests" / "vectors" / "views.json"));
  return vectors;
}

}  // namespace morvel::fakes
