/*
 * Exercises the sticker library, a JSON list stored as one vault item, through reading, fetching,
 * updating, searching, saving and deleting, and checks the text normalisation on its own. The
 * fixture opens a fresh store file for a test and deletes it afterwards. A test plants a library,
 * calls an operation and usually reads the library back, so that both the answer and what was
 * stored are checked. Values that must be out of shape are planted with vault_put. The
 * failed-write tests turn refuse_vault_writes on around the call and off again before they read
 * back.
 */
#include "records/stickers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvel/clock.h"
#include "morvel/content.h"
#include "morvel/crypto.h"
#include "sticker_pictures.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// The path is the same for all tests of one process, so they rely on running one after another,
// each with its own fixture object.
class StickerLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart. The removal below clears a
    // file left behind by an earlier process with the same id.
    path_ = fs::temp_directory_path() / ("morvel-stickers-" + std::to_string(::getpid()) + ".sqlite");
    fs::remove(path_);
    Result<RecordStore> opened = open_record_store(path_.string(), Bytes(32, 9));
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests
    // dereference store_ without checking it.
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The store goes first so that the database is closed before its files are deleted. The empty
    // suffix is the database itself; the other two are SQLite's write-ahead files, and removing
    // one that does not exist is no error.
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix);
  }
  // Entries with nothing but an id: entries(2) is [{"id":"0"},{"id":"1"}]. They serve to fill the
  // library up to a size, and their short ids cannot equal the SHA-256 id of a saved sticker.
  Json entries(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(Json::object({{"id", std::to_string(i)}}));
    return list;
  }

  fs::path path_;
  std::optional<RecordStore> store_;
};

// 200 is the largest length expected to read back. The entries have no sticker at all, so their
// return shows that reading does not check them one by one.
TEST_F(StickerLibrary, AbsentIsEmptyAndStoredEntriesComeBackUnchecked) {
  Result<Json> empty = read_sticker_library(*store_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(json_equal(*empty, Json::array()));
  ASSERT_TRUE(vault_put(*store_, kStickerLibraryItem, entries(200)).has_value());
  Result<Json> full = read_sticker_library(*store_);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(json_equal(*full, entries(200)));
}

// 201 is one entry above the largest readable list; the object and the string stand for values
// that are no list.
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

// A full entry. Passing Json() gives it a null sticker, and the expected texts of the update test
// list the keys in the order used here.
Json entry(std::string id, Json sticker) {
  return Json{{"id", std::move(id)}, {"sticker", std::move(sticker)},
              {"tags", "t"},         {"favorite", false},
              {"createdAt", 5},      {"lastUsed", 0}};
}

// A sticker record as an older version stored it: extra keys and its keys in another order.
Json loose_sticker() {
  // The white space round the name tells a stored name from a cleaned one: get_sticker must answer
  // 笑脸 while the library keeps the padding.
  return Json{{"data", kPngBase64}, {"name", "  笑脸\n "}, {"v", 1},       {"mime", "image/png"},
              {"width", 1},         {"height", 1},         {"extra", true}};
}

// The search for "a" has to step over the plain string and stop at the first match. Had it taken
// the second "a", whose sticker is null, the answer would be kStickerVersion, as it is for "c".
TEST_F(StickerLibrary, GetStickerChecksTheFirstMatchingEntryAgain) {
  Json broken = loose_sticker();
  // Everything else in this record is good, so the width alone must cause the kStickerSize
  // expected for "b".
  broken["width"] = 600;
  ASSERT_TRUE(write_sticker_library(
                  *store_, Json::array({Json("not an entry"), entry("a", loose_sticker()), entry("a", Json()),
                                        entry("b", broken), entry("c", Json())}))
                  .has_value());
  Result<Json> got = get_sticker(*store_, "a");
  ASSERT_TRUE(got.has_value()) << got.error();
  // Compared as exact text, because the key order, the dropped "extra" and the trimmed name all
  // matter here.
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

// The cases run in order on one library and build on each other: the tags set by the third case
// and the lastUsed set by the fourth are still there in the fifth.
TEST_F(StickerLibrary, UpdateStickerAppliesWhatHasTheRightType) {
  // The fixed time is what lastUsed must show once "used" is true; "used" as false or as a number
  // must leave lastUsed alone.
  const FakeClock clock(1'760'000'000'000);
  ASSERT_TRUE(write_sticker_library(*store_, Json::array({entry("a", loose_sticker()), entry("a", Json())}))
                  .has_value());
  struct Case {
    std::string name;
    Json change;
    std::string expected;  // the compact entry, without its sticker
  };
  // In the tags case the tab vanishes without a space in its place, the text is cut at 120
  // characters while the leading space still counts, and that space is then trimmed: 120 - 1 - 2
  // leaves 117 x.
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
    // Index 0 is the first of the two entries named "a", so this checks that the answer is what
    // was stored and that the first match was the one updated.
    EXPECT_TRUE(json_equal(read_sticker_library(*store_).value()[0], *updated));
  }
  // Names have a shorter limit than tags: 70 characters come back as 60.
  Result<Json> renamed = update_sticker(*store_, "a", Json{{"name", std::string(70, 'n')}}, clock);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ((*renamed)["sticker"]["name"], std::string(60, 'n'));
  EXPECT_EQ(error_of(update_sticker(*store_, "missing", Json{{"used", true}}, clock)), kStickerRemoved);
}

TEST_F(StickerLibrary, AFailedWriteLeavesTheLibrary) {
  ASSERT_TRUE(write_sticker_library(*store_, Json::array({entry("a", loose_sticker())})).has_value());
  const Json before = read_sticker_library(*store_).value();
  ASSERT_TRUE(refuse_vault_writes(store_->database(), true));
  // The result is kept and judged after writes are allowed again, so the refusal covers nothing
  // but this call.
  Result<Json> updated = update_sticker(*store_, "a", Json{{"favorite", true}});
  ASSERT_TRUE(refuse_vault_writes(store_->database(), false));
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(json_equal(read_sticker_library(*store_).value(), before));
}

// An entry of the search tables: only what the search reads.
Json search_entry(std::string id, Json name, Json tags, Json created, Json used, Json favorite) {
  // The parameters are Json rather than strings and numbers so that the table can hold values of
  // the wrong type, such as a number for the tags or a text for the creation time.
  return Json{{"id", std::move(id)},
              {"sticker", Json{{"name", std::move(name)}}},
              {"tags", std::move(tags)},
              {"favorite", std::move(favorite)},
              {"createdAt", std::move(created)},
              {"lastUsed", std::move(used)}};
}

// Keeps the order of the entries, so comparing the result checks the sorting as well as the
// selection. Every entry must have a text id.
std::vector<std::string> ids_of(const Json& entries) {
  std::vector<std::string> ids;
  for (const Json& entry : entries) ids.push_back(entry["id"].get<std::string>());
  return ids;
}

TEST_F(StickerLibrary, SearchFindsByTextSynonymsAndTabInKeyOrder) {
  // Odd values are placed on purpose. The creation times "5" and null must rank below 1 and tie,
  // leaving "greek" before "favtext" as in the library. The lastUsed of 2.5 must not count as
  // recent, nor the text "true" as a favourite.
  const Json library = Json::array({
      search_entry("ack", "猫", "收到", 10, 0, false),
      search_entry("okbang", "ok!", "", 20, 5, true),
      search_entry("okplain", "ok", "", 30, 0, false),
      search_entry("idot", "点", "i\u0307", 40, 0, false),
      search_entry("iplain", "点", "i", 40, 0, false),
      search_entry("greek", "οδος", 7, "5", 0, false),
      search_entry("used", "猫", Json(), 1, 100, true),
      search_entry("favtext", 3, "", Json(), 2.5, "true"),
  });
  ASSERT_TRUE(write_sticker_library(*store_, library).has_value());
  struct Case {
    const char* name;
    std::string query;
    std::string tab;
    std::vector<std::string> ids;
  };
  // The query "OK" becomes "ok", which is in the names "ok" and "ok!", and its synonym 收到 finds
  // "ack" by its tags; creation times 30, 20 and 10 give the order. Synonyms need the whole query
  // to be a group word, so "ok!" finds one entry and "收到了" none. The recent tab sorts by lastUsed
  // instead, 100 before 5.
  const std::vector<Case> cases{
      {"capital OK finds the acknowledgement group", "OK", "all", {"okplain", "okbang", "ack"}},
      {"a group word with more gets no synonyms", "ok!", "all", {"okbang"}},
      {"full-width letters equal half-width", "\uff2f\uff2b", "all", {"okplain", "okbang", "ack"}},
      {"dotted capital I lower-cases with its dot", "\u0130", "all", {"idot"}},
      {"final capital sigma", "\u039f\u0394\u039f\u03a3", "all", {"greek"}},
      {"a group word followed by more", "收到了", "all", {}},
      {"tags that are not text count empty", "7", "all", {}},
      {"recent: used only, latest first", "", "recent", {"used", "okbang"}},
      {"favorites: true only, newest first", "", "favorites", {"okbang", "used"}},
      {"query and tab together", "猫", "recent", {"used"}},
      {"an unknown tab lists all, equal keys in library order",
       "",
       "whatever",
       {"idot", "iplain", "okplain", "okbang", "ack", "used", "greek", "favtext"}},
      {"white space only is the empty query",
       " \t",
       "",
       {"idot", "iplain", "okplain", "okbang", "ack", "used", "greek", "favtext"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> listed = list_stickers(*store_, c.query, c.tab);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(ids_of(*listed), c.ids);
  }
  // Entries come back as stored, the library untouched.
  EXPECT_TRUE(json_equal(list_stickers(*store_, "ΟΔΟΣ", "all").value()[0], library[5]));
  EXPECT_TRUE(json_equal(read_sticker_library(*store_).value(), library));
}

TEST(StickerText, NormalisesLikeTheSearch) {
  struct Case {
    const char* name;
    std::string text;
    bool clean;
    std::string expected;
  };
  // In the sigma case the second letter ends a word and takes the final form, while the third
  // stands alone with no letter before it and stays ordinary. In the cut case the tab goes first,
  // the space still counts towards the 120 characters and is then trimmed, which leaves 119
  // letters.
  const std::vector<Case> cases{
      {"NFKC and lower case", "\uff2f\uff2b\u2460", true, "ok1"},
      {"dotted capital I", "\u0130", true, "i\u0307"},
      {"final and inner sigma", "\u03a3\u03a3 \u03a3", false, "\u03c3\u03c2 \u03c3"},
      {"the query is cleaned and cut at 120", "\t " + std::string(130, 'A'), true, std::string(119, 'a')},
      {"the haystack is not cleaned", " A\n", false, " a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_sticker_text(c.text, c.clean), c.expected);
  }
  // Group words must already be in normalised form: a word that normalisation changes could not
  // equal a normalised query.
  for (const auto& group : kStickerSynonymGroups) {
    for (std::string_view word : group) EXPECT_EQ(normalize_sticker_text(word, true), word);
  }
  EXPECT_EQ(kStickerSynonymGroups[0][3], "ok");
  EXPECT_EQ(kStickerSynonymGroups[8][2], "拥抱");
}

TEST_F(StickerLibrary, SavingTheSameTextKeepsOneEntryAndOnlyAddsTheFavouriteMark) {
  const Json record = fakes::sticker_record(1, " 猫\n");
  Result<Json> first = save_sticker(*store_, record, false, 1000);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The id is the hash of the base64 text, not of the decoded picture, and the name has no part in
  // it.
  const std::string id = sha256_hex(as_bytes(record["data"].get<std::string>()));
  EXPECT_EQ(compact(*first), R"({"id":")" + id +
                                 R"(","sticker":{"v":1,"name":"猫","mime":"image/png","width":4,)" +
                                 R"("height":3,"data":")" + record["data"].get<std::string>() +
                                 R"("},"tags":"","favorite":false,"createdAt":1000,"lastUsed":0})");
  ASSERT_TRUE(update_sticker(*store_, id, Json{{"tags", "猫猫"}}).has_value());
  // The same seed gives the same data and therefore the same id. The new name and time must be
  // ignored in favour of the first entry's, with the favourite mark as the one change.
  Result<Json> second = save_sticker(*store_, fakes::sticker_record(1, "别的名字"), true, 2000);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["favorite"], true);
  EXPECT_EQ((*second)["createdAt"], 1000);
  EXPECT_EQ((*second)["tags"], "猫猫");
  EXPECT_EQ((*second)["sticker"]["name"], "猫");
  // A false flag never clears the mark.
  EXPECT_EQ(save_sticker(*store_, record, false, 3000).value()["favorite"], true);
  const Json library = read_sticker_library(*store_).value();
  ASSERT_EQ(library.size(), 1u);
  EXPECT_TRUE(json_equal(library[0], *second));
  // The data is already in the library, yet the bad width must still be refused instead of being
  // answered with the known entry.
  Json broken = record;
  broken["width"] = 600;
  EXPECT_EQ(error_of(save_sticker(*store_, broken, true, 1)), kStickerSize);
}

TEST_F(StickerLibrary, AFullLibraryRefusesOnlyNewStickers) {
  // 199 entries leave room for exactly one, which the first save takes.
  Json library = entries(199);
  ASSERT_TRUE(write_sticker_library(*store_, library).has_value());
  Result<Json> known = save_sticker(*store_, fakes::sticker_record(1), false, 5);
  ASSERT_TRUE(known.has_value()) << known.error();
  const Json full = read_sticker_library(*store_).value();
  ASSERT_EQ(full.size(), 200u);
  // With every vault write refused, the answer is still the full library's: nothing was written.
  ASSERT_TRUE(refuse_vault_writes(store_->database(), true));
  EXPECT_EQ(error_of(save_sticker(*store_, fakes::sticker_record(2), true, 6)), kStickerLibraryFull);
  ASSERT_TRUE(refuse_vault_writes(store_->database(), false));
  EXPECT_TRUE(json_equal(read_sticker_library(*store_).value(), full));
  // The same data as the 200th entry, so no new place is needed. createdAt stays 5 although this
  // save passes 7.
  Result<Json> again = save_sticker(*store_, fakes::sticker_record(1), true, 7);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["favorite"], true);
  EXPECT_EQ((*again)["createdAt"], 5);
}

TEST_F(StickerLibrary, DeleteRemovesEveryCopyAndAnswersTrueForUnknownIds) {
  ASSERT_TRUE(write_sticker_library(*store_,
                                    Json::array({entry("a", Json()), entry("b", Json()), entry("a", Json())}))
                  .has_value());
  // An unknown id is no error; the length of 3 afterwards shows that nothing was removed.
  EXPECT_EQ(delete_sticker(*store_, "missing").value(), true);
  EXPECT_EQ(read_sticker_library(*store_).value().size(), 3u);
  EXPECT_EQ(delete_sticker(*store_, "a").value(), true);
  EXPECT_EQ(ids_of(read_sticker_library(*store_).value()), std::vector<std::string>{"b"});
}

TEST_F(StickerLibrary, AnUnreadableLibraryIsLeftAsItIs) {
  for (const Json& stored : {entries(201), Json::object()}) {
    SCOPED_TRACE(stored.dump().substr(0, 30));
    ASSERT_TRUE(vault_put(*store_, kStickerLibraryItem, stored).has_value());
    EXPECT_EQ(error_of(save_sticker(*store_, fakes::sticker_record(1), true, 1)), kStickerLibraryUnreadable);
    // "1" is an id in the list of 201, so the error there cannot come from a missing entry.
    EXPECT_EQ(error_of(update_sticker(*store_, "1", Json{{"used", true}})), kStickerLibraryUnreadable);
    EXPECT_EQ(error_of(delete_sticker(*store_, "1")), kStickerLibraryUnreadable);
    EXPECT_EQ(error_of(list_stickers(*store_, "", "all")), kStickerLibraryUnreadable);
    // Read straight from the vault, since read_sticker_library would answer with an error here. It
    // shows that no operation replaced the unreadable value with a new list.
    EXPECT_TRUE(json_equal(found(vault_get(*store_, kStickerLibraryItem)), stored));
  }
}

TEST_F(StickerLibrary, FailedWritesOfSaveAndDeleteLeaveTheLibrary) {
  ASSERT_TRUE(write_sticker_library(*store_, Json::array({entry("a", loose_sticker())})).has_value());
  const Json before = read_sticker_library(*store_).value();
  ASSERT_TRUE(refuse_vault_writes(store_->database(), true));
  // Both calls have something to store: this sticker is not in the library yet, and "a" is there
  // to be deleted.
  EXPECT_FALSE(save_sticker(*store_, fakes::sticker_record(1), true, 1).has_value());
  EXPECT_FALSE(delete_sticker(*store_, "a").has_value());
  ASSERT_TRUE(refuse_vault_writes(store_->database(), false));
  EXPECT_TRUE(json_equal(read_sticker_library(*store_).value(), before));
}

}  // namespace
}  // namespace morvel
