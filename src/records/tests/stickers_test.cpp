#include "records/stickers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvel/clock.h"
#include "morvel/content.h"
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

// A 1 x 1 RGBA PNG.
constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

Json entry(std::string id, Json sticker) {
  return Json{{"id", std::move(id)}, {"sticker", std::move(sticker)},
              {"tags", "t"},         {"favorite", false},
              {"createdAt", 5},      {"lastUsed", 0}};
}

// A sticker record as an older version stored it: extra keys and its keys in another order.
Json loose_sticker() {
  return Json{{"data", kPngBase64}, {"name", "  笑脸\n "}, {"v", 1},       {"mime", "image/png"},
              {"width", 1},         {"height", 1},         {"extra", true}};
}

TEST_F(StickerLibrary, GetStickerChecksTheFirstMatchingEntryAgain) {
  Json broken = loose_sticker();
  broken["width"] = 600;
  ASSERT_TRUE(write_sticker_library(
                  *store_, Json::array({Json("not an entry"), entry("a", loose_sticker()), entry("a", Json()),
                                        entry("b", broken), entry("c", Json())}))
                  .has_value());
  Result<Json> got = get_sticker(*store_, "a");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(compact((*got)["sticker"]),
            R"({"v":1,"name":"笑脸","mime":"image/png","width":1,"height":1,"data":")" +
                std::string(kPngBase64) + R"("})");
  EXPECT_EQ((*got)["tags"], "t");
  EXPECT_EQ(error_of(get_sticker(*store_, "b")), kStickerSize);
  EXPECT_EQ(error_of(get_sticker(*store_, "c")), kStickerVersion);  // a missing sticker
  EXPECT_EQ(error_of(get_sticker(*store_, "missing")), kStickerRemoved);
  // Nothing was written back.
  EXPECT_EQ(read_sticker_library(*store_).value()[1]["sticker"]["name"], "  笑脸\n ");
}

TEST_F(StickerLibrary, UpdateStickerAppliesWhatHasTheRightType) {
  const FakeClock clock(1'760'000'000'000);
  ASSERT_TRUE(write_sticker_library(*store_, Json::array({entry("a", loose_sticker()), entry("a", Json())}))
                  .has_value());
  struct Case {
    std::string name;
    Json change;
    std::string expected;  // the compact entry, without its sticker
  };
  const std::vector<Case> cases{
      {"nothing", Json::object(), R"({"id":"a","tags":"t","favorite":false,"createdAt":5,"lastUsed":0})"},
      {"wrong types", Json{{"tags", 1}, {"favorite", "yes"}, {"used", 1}, {"name", false}},
       R"({"id":"a","tags":"t","favorite":false,"createdAt":5,"lastUsed":0})"},
      {"tags cleaned", Json{{"tags", " 开心\t" + std::string(130, 'x')}},
       R"({"id":"a","tags":"开心)" + std::string(117, 'x') +
           R"(","favorite":false,"createdAt":5,"lastUsed":0})"},
      {"favourite and used", Json{{"favorite", true}, {"used", true}},
       R"({"id":"a","tags":"开心)" + std::string(117, 'x') +
           R"(","favorite":true,"createdAt":5,"lastUsed":1760000000000})"},
      {"used false", Json{{"used", false}, {"favorite", false}},
       R"({"id":"a","tags":"开心)" + std::string(117, 'x') +
           R"(","favorite":false,"createdAt":5,"lastUsed":1760000000000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> updated = update_sticker(*store_, "a", c.change, clock);
    ASSERT_TRUE(updated.has_value()) << updated.error();
    Json without = *updated;
    without.erase("sticker");
    EXPECT_EQ(compact(without), c.expected);
    EXPECT_TRUE(json_equal(read_sticker_library(*store_).value()[0], *updated));
  }
  Result<Json> renamed = update_sticker(*store_, "a", Json{{"name", std::string(70, 'n')}}, clock);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ((*renamed)["sticker"]["name"], std::string(60, 'n'));
  EXPECT_EQ(error_of(update_sticker(*store_, "missing", Json{{"used", true}}, clock)), kStickerRemoved);
}

TEST_F(StickerLibrary, AFailedWriteLeavesTheLibrary) {
  ASSERT_TRUE(write_sticker_library(*store_, Json::array({entry("a", loose_sticker())})).has_value());
  const Json before = read_sticker_library(*store_).value();
  ASSERT_TRUE(refuse_vault_writes(store_->database(), true));
  Result<Json> updated = update_sticker(*store_, "a", Json{{"favorite", true}});
  ASSERT_TRUE(refuse_vault_writes(store_->database(), false));
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(json_equal(read_sticker_library(*store_).value(), before));
}

}  // namespace
}  // namespace morvel
