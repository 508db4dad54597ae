// Emoji and meme search against the publisher double's emoji service, over HTTPS on loopback: the program's
// requests (http_get_json, the policy's usage gate) with the double's drawn corpus.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "control/integration/publisher_sim_process.h"
#include "control/policy.h"
#include "control/tests/control_fixtures.h"
#include "morvel/encoding.h"
#include "online/emoji.h"
#include "test_support.h"

namespace morvel {
namespace {

using fakes::sim;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::SharedSim(true));

// Reads a corpus file as raw bytes from the source tree. A file that cannot be opened gives an
// empty string and no error, so callers must check for that before comparing.
std::string corpus_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(MORVEL_SOURCE_DIR) / "tools/publisher-sim/emoji" / name,
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test has its own emoji state, permits, policy and io_context, the last run by one thread.
// The double is shared by the whole program, so the constructor resets its emoji knobs and its
// request log.
class EmojiService : public ::testing::Test {
 protected:
  // Without the work guard, run() would return as soon as it found nothing queued, and requests
  // started later would never be carried out.
  EmojiService() : work_(boost::asio::make_work_guard(io_)) {
    // The installed policy is process-wide state. The previous pointer is kept so that the
    // destructor can put it back before policy_ is destroyed.
    previous_policy_ = install_policy_state(&policy_.state);
    EXPECT_TRUE(apply_control_document(policy_.state, policy_.signer.text(fakes::control_payload()), true));
    sim->set_knobs(Json::object({{"emoji", Json::object()}}));
    sim->clear_content_requests();
    // Started last, once the policy, the knobs and the log are ready.
    runner_ = std::thread([this] { io_.run(); });
  }
  ~EmojiService() override {
    // Dropping the guard lets run() return once the outstanding work is done. The join must come
    // before the policy is put back and before the members go, since a running request uses both.
    work_.reset();
    runner_.join();
    install_policy_state(previous_policy_);
  }

  // Starts a request and returns without waiting, so a test can have several under way. Each gets
  // its own strand on the one io_context, while state_ and permits_ are common to all of them.
  std::future<Result<Json>> start(std::string_view channel, Json argument) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_),
                                 run_emoji_request(program_emoji_context(state_, permits_, system_clock()),
                                                   std::string(channel), std::move(argument)),
                                 boost::asio::use_future);
  }
  static Result<Json> wait(std::future<Result<Json>>& answer) {
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the request did not end in time";
      std::abort();  // a running request would outlive what it refers to
    }
    return answer.get();
  }
  Result<Json> request(std::string_view channel, Json argument) {
    auto answer = start(channel, std::move(argument));
    return wait(answer);
  }
  Result<Json> search(std::string query, int page = 1) {
    return request(kEmojiSearchChannel, Json::object({{"query", std::move(query)}, {"page", page}}));
  }
  // The one meme a search for `word` finds.
  Json only_meme(std::string word) {
    Result<Json> found = search(std::move(word));
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error());
    EXPECT_EQ(found.value_or(Json::object())["items"].size(), 1u);
    // The fallback holds one empty object, so after a failed search the index is still valid and
    // the caller gets {} on top of the failure already recorded.
    return found.value_or(Json::object({{"items", Json::array({Json::object()})}}))["items"][0];
  }
  // Counts the requests since the log was last cleared whose path starts with `prefix`. A count
  // that does not grow shows that an answer came from local state.
  std::size_t logged(std::string_view prefix) {
    std::size_t count = 0;
    const Json log = sim->content_requests();
    for (const Json& entry : log["requests"]) {
      if (entry["path"].get<std::string>().starts_with(prefix)) ++count;
    }
    return count;
  }

  fakes::PolicyFixture policy_;
  PolicyState* previous_policy_ = nullptr;
  Emoji state_;
  AsyncSemaphore permits_{kEmojiFetchPermits};
  boost::asio::io_context io_;
  // Declared after io_, so it is built after the context it guards and destroyed before it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
};

// The corpus has 26 matches and a page holds 20, so page 1 is full with more to come and page 2
// has the remaining 6.
TEST_F(EmojiService, TwoPagesOfACommonKeywordAndOneRequestForTwoIdenticalSearches) {
  Result<Json> first = search("表情");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["items"].size(), 20u);
  EXPECT_EQ((*first)["total"], 26);
  EXPECT_EQ((*first)["has_more"], true);
  // The spaces around the query matter: the same page is asked for below without them and must hit
  // the cache, so both spellings have to end up as one cache key.
  Result<Json> second = search(" 表情 ", 2);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["items"].size(), 6u);
  EXPECT_EQ((*second)["has_more"], false);
  EXPECT_FALSE((*second)["items"][0].contains("width"));  // rebuilt from the validated fields

  EXPECT_EQ(search("表情", 2).value(), *second);
  EXPECT_EQ(logged("/api/search"), 2u);  // the repeated page 2 came from the cache
}

TEST_F(EmojiService, PreviewIsTheThumbnailFileAndImagesAreChecked) {
  const Json meme = only_meme("开心");
  Result<Json> preview = request(kEmojiPreviewChannel, Json::object({{"id", meme["id"]}}));
  ASSERT_TRUE(preview.has_value()) << preview.error();
  // The expected preview is built from the file on disk, so the comparison covers the bytes of the
  // thumbnail as well as the prefix and the encoding.
  const std::string thumbnail = corpus_file("thumbnails/" + meme["id"].get<std::string>() + ".webp");
  ASSERT_FALSE(thumbnail.empty());
  EXPECT_EQ(*preview, std::string(kMemePreviewPrefix) + encode_base64(as_bytes(thumbnail)));
  EXPECT_EQ(logged("/api/memes/"), 0u);  // known from the search

  Result<Json> image = request(kEmojiImageChannel, Json::object({{"id", meme["id"]}}));
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ((*image)["name"], "开心.png");
  EXPECT_EQ((*image)["item"], meme);

  // The search lists this meme normally; its image is refused only when the downloaded bytes are
  // checked against the digest.
  const Json mismatch = only_meme("校验");
  EXPECT_EQ(error_of(request(kEmojiImageChannel, Json::object({{"id", mismatch["id"]}}))),
            kMemeImageDigestMismatch);
  const Json elsewhere = only_meme("远方");
  EXPECT_TRUE(elsewhere["thumbnail_url"].is_null());
  EXPECT_EQ(error_of(request(kEmojiPreviewChannel, Json::object({{"id", elsewhere["id"]}}))),
            kMemeNoThumbnail);
  // One image and one preview, both of the first meme: the digest mismatch and the missing
  // thumbnail must leave nothing in the caches.
  EXPECT_TRUE(state_.images.size() == 1u && state_.previews.size() == 1u);

  // A meme no search listed is asked for in detail first.
  Emoji fresh;
  // Swapping in an empty registry makes the meme unknown again. The image cache has to be emptied
  // too, or the image could be answered from there without the detail request counted below.
  std::swap(fresh.registry, state_.registry);
  state_.images.clear();
  ASSERT_TRUE(request(kEmojiImageChannel, Json::object({{"id", meme["id"]}})).has_value());
  EXPECT_EQ(logged("/api/memes/"), 1u);
}

TEST_F(EmojiService, ServiceFailuresAnswerTheirTexts) {
  // Searched before any failure is set, so the preview case already knows this meme and its only
  // request is for the thumbnail, the path its knob is limited to.
  const Json meme = only_meme("难过");
  struct Case {
    const char* name;
    Json knobs;
    std::string_view channel;
    std::string_view error;
  };
  const Case cases[] = {
      {"status 500", Json::object({{"status", 500}}), kEmojiSearchChannel, kEmojiServiceUnavailable},
      {"not JSON", Json::object({{"notJson", true}}), kEmojiSearchChannel, kEmojiSearchAnswerInvalid},
      {"items an object", Json::object({{"items", "object"}}), kEmojiSearchChannel, kEmojiSearchTooMany},
      {"101 items", Json::object({{"items", 101}}), kEmojiSearchChannel, kEmojiSearchTooMany},
      {"bad second id", Json::object({{"items", "badSecond"}}), kEmojiSearchChannel, kMemeIdInvalid},
      {"search one byte too large", Json::object({{"oversize", true}}), kEmojiSearchChannel,
       kEmojiServiceUnreachable},
      {"thumbnail one byte too large",
       Json::object({{"oversize", true}, {"paths", Json::array({"/thumbnails/"})}}), kEmojiPreviewChannel,
       kEmojiServiceUnreachable},
      {"held past the time limit", Json::object({{"delayMs", 8000}}), kEmojiSearchChannel,
       kEmojiServiceUnreachable},
  };
  // Numbered queries, 表情0, 表情1 and so on, also keep a case from depending on the one before it.
  int query = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim->set_knobs(Json::object({{"emoji", c.knobs}}));
    // A query of its own for each case, so no cache entry answers instead.
    const Json argument = c.channel == kEmojiSearchChannel
                              ? Json::object({{"query", "表情" + std::to_string(query++)}, {"page", 1}})
                              : Json::object({{"id", meme["id"]}});
    // The cases that alter the items all send the plain keyword. It can be repeated because a
    // refused answer is not cached, as the cache size of 1 after the loop confirms.
    if (c.knobs.contains("items")) {
      EXPECT_EQ(error_of(search("表情")), c.error);
    } else {
      EXPECT_EQ(error_of(request(c.channel, argument)), c.error);
    }
  }
  EXPECT_TRUE(state_.previews.empty());
  EXPECT_EQ(state_.search_cache.size(), 1u);  // only the first search's
}

// Eight downloads of 1.5 s each compete for the permits, so with four at a time they go through in
// two rounds.
TEST_F(EmojiService, AtMostFourImagesAreDownloadedAtOnce) {
  Result<Json> listed = search("表情");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The listing comes first and the delay covers only image paths. Clearing the log afterwards
  // leaves exactly the eight image requests to count.
  sim->set_knobs(
      Json::object({{"emoji", Json::object({{"delayMs", 1500}, {"paths", Json::array({"/images/"})}})}}));
  sim->clear_content_requests();
  std::vector<std::future<Result<Json>>> answers;
  // All eight are started before the first wait; waiting inside this loop would run them one by
  // one and the peak would be 1.
  for (std::size_t i = 0; i < 8; ++i)
    answers.push_back(start(kEmojiImageChannel, Json::object({{"id", (*listed)["items"][i]["id"]}})));
  for (auto& answer : answers) {
    Result<Json> image = wait(answer);
    EXPECT_TRUE(image.has_value()) << image.error();
  }
  const Json log = sim->content_requests();
  EXPECT_EQ(log["requests"].size(), 8u);
  // An exact value: a higher peak would mean the permits do not limit the downloads, a lower one
  // that they are not used in full.
  EXPECT_EQ(log["maxInFlight"]["emoji-images"], 4);
}

}  // namespace
}  // namespace morvel
