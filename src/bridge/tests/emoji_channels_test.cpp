/*
 * Drives the emoji channels through the router's dispatch, with a session in the argument. The
 * favourites test writes through one channel and reads the result back both through another
 * channel and from the vault. The fetching test stays with requests that are refused before
 * anything is fetched, and then checks that no fetch permit was kept.
 */
#include "bridge/emoji_channels.h"

#include <gtest/gtest.h>

#include "bridge/tests/router_fixture.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "records/importer.h"
#include "records/model.h"

namespace morvel {
namespace {

class EmojiChannels : public fakes::RouterFixture {
 protected:
  // The id is the hex SHA-256 of a fixed word and the url is built from that same id, so both
  // fields agree.
  static Json meme() {
    const std::string id = sha256_hex(as_bytes("meme"));
    return Json::object({{"id", id},
                         {"url", emoji_service_base() + "/images/" + id + ".png"},
                         {"thumbnail_url", nullptr},
                         {"keywords", Json::array({"猫"})},
                         {"descriptions", Json::array()}});
  }
  Result<Json> call(std::string channel, Json argument) {
    return dispatch(legacy_channels(), std::move(channel), Json::array({std::move(argument)}));
  }
};

TEST_F(EmojiChannels, FavouritesRunOnTheRecordPathOfTheCurrentSession) {
  EXPECT_EQ(call("emoji-favorites", with_session()).value(), Json::array());
  EXPECT_EQ(
      call("emoji-favorite", with_session(Json::object({{"item", meme()}, {"favorite", true}}))).value(),
      true);
  EXPECT_EQ(call("emoji-favorites", with_session()).value(), Json::array({meme()}));
  {
    // The block gives the records lock back before the next channel call, which works on the same
    // records.
    auto records = records_->lock(kRecordsBusy);
    EXPECT_EQ(vault_get((*records)->store, kEmojiFavoritesItem).value(), Json::array({meme()}));
  }
  EXPECT_EQ(error_of(call("emoji-favorites", with_session(Json::object(), "stale"))), kSessionEndedReenter);
  EXPECT_EQ(error_of(call("emoji-favorite", with_session(Json::object({{"item", 5}})))), kMemeIdInvalid);
}

TEST_F(EmojiChannels, FetchingChannelsAreGuardedByTheSessionAndAnswerTheirOwnRefusals) {
  struct Case {
    const char* name;
    std::string channel;
    Json argument;
    std::string_view error;
  };
  // Page 1.0 is refused although its value is whole: the number's type counts. The last case has a
  // bad id too, yet the missing session is answered first.
  const Case cases[] = {
      {"search, stale session", "emoji-search",
       with_session(Json::object({{"query", "猫"}, {"page", 1}}), "old"), kSessionEnded},
      {"search, float page", "emoji-search", with_session(Json::object({{"query", "猫"}, {"page", 1.0}})),
       kEmojiPageInvalid},
      {"preview, bad id", "emoji-preview", with_session(Json::object({{"id", "x"}})), kMemeIdInvalid},
      {"image, no session", "emoji-image", Json::object({{"id", "x"}}), kSessionEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call(c.channel, c.argument)), c.error);
  }
  EXPECT_EQ(emoji_fetch_permits_.available(), kEmojiFetchPermits);
}

}  // namespace
}  // namespace morvel
