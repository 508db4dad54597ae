#include "records/stickers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

class StickerLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("morvel-stickers-" + std::to_string(::getpid()) + ".sqlite");
    fs::remove(path_);
    Result<RecordStore> opened = open_record_store(path_.string(), Bytes(32, 9));
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix);
  }
  Json entries(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(Json::object({{"id", std::to_string(i)}}));
    return list;
  }

  fs::path path_;
  std::optional<RecordStore> store_;
};

TEST_F(StickerLibrary, AbsentIsEmptyAndStoredEntriesComeBackUnchecked) {
  Result<Json> empty = read_sticker_library(*store_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(json_equal(*empty, Json::array()));
  ASSERT_TRUE(vault_put(*store_, kStickerLibraryItem, entries(200)).has_value());
  Result<Json> full = read_sticker_library(*store_);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(json_equal(*full, entries(200)));
}

TEST_F(StickerLibrary, OverfullOrNotAListIsUnreadable) {
  for (const Json& stored : {entries(201), Json::object(), Json("x")}) {
    ASSERT_TRUE(vault_put(*store_, kStickerLibraryItem, stored).has_value());
    EXPECT_EQ(error_of(read_sticker_library(*store_)), kStickerLibraryUnreadable)
        << stored.dump().substr(0, 40);
  }
}

}  // namespace
}  // namespace morvel
