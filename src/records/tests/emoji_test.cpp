/*
 * Checks how one meme item is validated: which faults refuse the whole item, which only cost it
 * its thumbnail, and how its text lists are cleaned and capped. Cases start from the valid item of
 * meme(), and with() replaces one member, so a failure points to that member. The valid addresses
 * are built on emoji_service_base() and so follow the configured service.
 */
#include "records/emoji.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvel/deployment.h"
#include "test_support.h"

namespace morvel {
namespace {

const std::string kId = std::string(32, 'a') + std::string(32, '7');

std::string base() { return emoji_service_base(); }

// The members stand in another order than the parser's answer, and "source" is one it must drop,
// so the tests can see that the item is rebuilt and not passed through.
Json meme() {
  Json item = Json::object();
  item["source"] = "dropped";
  item["descriptions"] = Json::array({"一", std::string(170, 'd')});
  item["keywords"] = Json::array({" 猫 ", 3, "\u0001狗"});
  item["thumbnail_url"] = base() + "/thumbnails/0123456789abcdef/" + kId + ".webp";
  item["url"] = base() + "/images/" + kId + ".jfif";
  item["id"] = kId;
  return item;
}

// Takes the object by value, so the caller's item stays unchanged.
Json with(Json object, const char* key, Json value) {
  object[key] = std::move(value);
  return object;
}

TEST(MemeItem, RebuiltFromItsValidatedFieldsInOrder) {
  Result<Json> item = parse_meme_item(meme());
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(json_object_keys(*item),
            (std::vector<std::string>{"id", "url", "thumbnail_url", "keywords", "descriptions"}));
  EXPECT_EQ((*item)["thumbnail_url"], meme()["thumbnail_url"]);
  // The number 3 is dropped, the spaces around the first word are trimmed and the control
  // character before the second is removed.
  EXPECT_TRUE(json_equal((*item)["keywords"], Json::array({"猫", "狗"})));
  // The second description shrinks from 170 characters to 160.
  EXPECT_TRUE(json_equal((*item)["descriptions"], Json::array({"一", std::string(160, 'd')})));
}

TEST(MemeItem, IdAndAddressFailTheMeme) {
  struct Case {
    const char* name;
    Json item;
    std::string_view error;
  };
  // A value that is not an object fails with the id's error, not with one of its own.
  const std::vector<Case> cases = {
      {"no id", with(meme(), "id", nullptr), kMemeIdInvalid},
      {"upper-case id", with(meme(), "id", std::string(64, 'A')), kMemeIdInvalid},
      {"63 digits", with(meme(), "id", std::string(63, 'a')), kMemeIdInvalid},
      {"not an object", Json::array(), kMemeIdInvalid},
      {"no url", with(meme(), "url", nullptr), kMemeUrlInvalid},
      {"other extension", with(meme(), "url", base() + "/images/" + kId + ".bmp"), kMemeUrlInvalid},
      {"text after the extension", with(meme(), "url", base() + "/images/" + kId + ".png?x"),
       kMemeUrlInvalid},
      {"other id", with(meme(), "url", base() + "/images/" + std::string(64, 'b') + ".png"), kMemeUrlInvalid},
      {"other host", with(meme(), "url", "https://elsewhere.invalid/images/" + kId + ".png"),
       kMemeUrlInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_meme_item(c.item)), c.error);
  }
}

TEST(MemeItem, BadThumbnailBecomesNull) {
  const std::string prefix = base() + "/thumbnails/";
  // The bad addresses differ from the good form in one part each: upper-case digits, 15 digits
  // instead of 16, another id, another host. None of them may fail the item.
  for (const Json& thumbnail :
       {Json(nullptr), Json(5), Json(prefix + "0123456789ABCDEF/" + kId + ".webp"),
        Json(prefix + "0123456789abcde/" + kId + ".webp"),
        Json(prefix + "0123456789abcdef/" + std::string(64, 'b') + ".webp"),
        Json("https://elsewhere.invalid/thumbnails/0123456789abcdef/" + kId + ".webp")}) {
    Result<Json> item = parse_meme_item(with(meme(), "thumbnail_url", thumbnail));
    ASSERT_TRUE(item.has_value()) << thumbnail.dump();
    EXPECT_TRUE((*item)["thumbnail_url"].is_null()) << thumbnail.dump();
  }
}

TEST(MemeItem, TextListsAreCappedAndCleaned) {
  Json keywords = Json::array();
  for (int i = 0; i < 25; ++i) keywords.push_back(std::string(90, 'k'));
  const std::vector<std::string> read =
      read_text_list(with(meme(), "keywords", keywords), "keywords", 20, 80);
  // Of 25 keywords 20 remain, each cut from 90 characters to 80.
  ASSERT_EQ(read.size(), 20u);
  EXPECT_EQ(read[0], std::string(80, 'k'));
  EXPECT_TRUE(read_text_list(with(meme(), "keywords", "text"), "keywords", 20, 80).empty());
  // A text that is empty after cleaning stays in the list as an empty text; only elements that are
  // not texts are dropped.
  EXPECT_EQ(read_text_list(with(meme(), "keywords", Json::array({"\u0002"})), "keywords", 20, 80),
            std::vector<std::string>{""});
}

}  // namespace
}  // namespace morvel
