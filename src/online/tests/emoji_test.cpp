/*
 * Drives the emoji search, preview, image and favourites code against a scripted service held in
 * memory, so no test touches a network. The EmojiRules tests put answers in a map by path, run a
 * request coroutine on the fixture's io_context, then check the result, the log of requested paths
 * and the caches in the shared state. Meme records and their bytes come from a corpus on disk,
 * loaded once and shared by the tests. Search tests move a fake clock to age cache entries, and
 * the concurrency test holds downloads at a signal. The EmojiFavorites tests instead use a real
 * record store in a temporary directory.
 */
#include "online/emoji.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <iterator>
#include <map>

#include "common/signals.h"
#include "control/policy.h"
#include "morvel/content.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/importer.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

const std::filesystem::path kCorpus = std::filesystem::path(MORVEL_SOURCE_DIR) / "tools/publisher-sim/emoji";

// Binary mode keeps image bytes unchanged on every platform. A file that can't be opened gives an
// empty string, not an error, so a missing corpus file shows up later as a parse or image failure.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A meme of the double's drawn corpus: its raw record as the service sends it (addresses on the program's
// base), its image and thumbnail bytes.
struct CorpusMeme {
  Json record;
  std::string image_path;
  std::string image;
  // Both thumbnail fields stay empty for a meme without one, and its record then has a null
  // thumbnail_url.
  std::string thumbnail_path;
  std::string thumbnail;
};

// The function-local static is built on the first call and never changed afterwards, so references
// into it, such as those held by the test tables, stay valid until the program exits.
const std::vector<CorpusMeme>& corpus() {
  static const std::vector<CorpusMeme> memes = [] {
    std::vector<CorpusMeme> out;
    const Json list = parse_json(read_file(kCorpus / "memes.json")).value();
    const std::string base = emoji_service_base();
    for (const Json& entry : list) {
      CorpusMeme meme;
      const std::string id = entry["id"];
      // The path is built from the id, while the bytes come from whichever file the entry names.
      // The two can therefore disagree, which the digest mismatch row of PreviewsAndImagesTable
      // needs.
      meme.image_path = "/images/" + id + "." + entry["ext"].get<std::string>();
      meme.image = read_file(kCorpus / entry["image"].get<std::string>());
      meme.record = Json::object({{"id", id}, {"url", base + meme.image_path}, {"thumbnail_url", nullptr}});
      if (entry["thumbnail"].is_string()) {
        meme.thumbnail_path =
            "/thumbnails/" + entry["thumbnailToken"].get<std::string>() + "/" + id + ".webp";
        meme.thumbnail = read_file(kCorpus / entry["thumbnail"].get<std::string>());
        // An entry may name its own thumbnail host. The record's address then lies outside the
        // service base, and a preview of that meme is expected to fail as if it had no thumbnail.
        meme.record["thumbnail_url"] = entry.value("thumbnailHost", base) + meme.thumbnail_path;
      }
      meme.record["keywords"] = entry["keywords"];
      meme.record["descriptions"] = entry["descriptions"];
      // Planted so that a search test can tell a rebuilt item from a raw record passed through:
      // the key must be gone from the answer.
      meme.record["extra"] = "dropped";
      out.push_back(std::move(meme));
    }
    return out;
  }();
  return memes;
}

// The first corpus meme whose first keyword (or first description, for one without keywords) is `word`.
const CorpusMeme& meme_named(std::string_view word) {
  for (const CorpusMeme& meme : corpus()) {
    const Json& keywords = meme.record["keywords"];
    const Json& first = keywords.empty() ? meme.record["descriptions"][0] : keywords[0];
    if (first.is_string() && first.get<std::string>() == word) return meme;
  }
  // Throwing makes a renamed or removed corpus entry fail the test that asks for it, and lets
  // callers use the returned reference without a check.
  throw std::runtime_error("no corpus meme " + std::string(word));
}

const CorpusMeme& meme_with_ext(std::string_view ext) {
  for (const CorpusMeme& meme : corpus()) {
    if (meme.image_path.ends_with("." + std::string(ext))) return meme;
  }
  throw std::runtime_error("no corpus meme of ." + std::string(ext));
}

// One scripted answer, filled by position: {500, "busy"} is a completed transfer with a bad
// status, {0, "", true} one that never completed. When fails is set, status and body are ignored.
struct Scripted {
  std::uint16_t status = 200;
  std::string body;
  bool fails = false;  // the transfer did not complete
};

// Holds the state, permits and clock that successive requests in one test share. GoogleTest builds
// a new fixture for each test, so caches filled by one test are not seen by the next.
class EmojiRules : public ::testing::Test {
 protected:
  // Built afresh for each request, yet the callbacks go through `this`, so a change to usable_ or
  // script_ made while a request is under way is seen by its next call.
  EmojiContext context() {
    return EmojiContext{
        .state = state_,
        .permits = permits_,
        .clock = clock_,
        .usable = [this]() -> Result<void> {
          if (!usable_) return err_text(kSoftwareUnusable);
          return {};
        },
        .fetch = [this](std::string url, std::uint64_t limit,
                        std::uint64_t seconds) { return fetch(std::move(url), limit, seconds); }};
  }

  // Stands in for the HTTP transfer. The strings are taken by value because the coroutine can
  // suspend at the gate, after the caller's own copies may be gone.
  awaitable<Result<HttpAnswer>> fetch(std::string url, std::uint64_t limit, std::uint64_t seconds) {
    EXPECT_EQ(seconds, kEmojiRequestSeconds);
    // The base is cut off by length alone, without comparing it, so script_ keys and logged paths
    // start at the slash after the host.
    const std::string path = url.substr(emoji_service_base().size());
    requested_.push_back(path);
    limits_[path] = limit;
    // Only file downloads are held; search and detail requests pass straight through. Plain ints
    // are enough for the counters because the test thread alone runs io_.
    if (gated_ && (path.starts_with("/images/") || path.starts_with("/thumbnails/"))) {
      ++in_flight_;
      most_in_flight_ = std::max(most_in_flight_, in_flight_);
      co_await gate_.wait();
      --in_flight_;
    }
    // Changes usable_ after the request was sent but before its answer is returned, so only a
    // check made after the transfer can notice it.
    if (usable_after_fetch_) usable_ = *usable_after_fetch_;
    const auto found = script_.find(path);
    // A path nobody scripted answers 404, so a forgotten script entry appears as a service failure
    // and not as a hang.
    if (found == script_.end()) co_return HttpAnswer{404, "Not found"};
    if (found->second.fails) co_return err_text("请求未完成");
    co_return HttpAnswer{found->second.status, found->second.body};
  }

  // Answers the image and the thumbnail of `meme` as the service would.
  void serve_files(const CorpusMeme& meme) {
    script_[meme.image_path] = {200, meme.image};
    if (!meme.thumbnail_path.empty()) script_[meme.thumbnail_path] = {200, meme.thumbnail};
  }
  void serve_detail(const CorpusMeme& meme) {
    script_["/api/memes/" + meme.record["id"].get<std::string>()] = {200, compact(meme.record)};
  }
  // Keys in `extra` replace the default ones of the same name or are appended after them, so a
  // test can override total or has_more.
  void serve_search(const std::string& path, const Json& items, Json extra = Json::object()) {
    Json answer = Json::object({{"items", items}, {"total", items.size()}, {"has_more", false}});
    for (const auto& [key, value] : extra.items()) answer[key] = value;
    script_[path] = {200, compact(answer)};
  }

  // Runs one coroutine to its end and returns its result; get() rethrows anything it threw. A task
  // that stops at gate_ can't finish here because nothing notifies the signal meanwhile, so the
  // gated test spawns its tasks itself and uses poll().
  template <class T>
  T run(awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this. It is needed from the second request of a test on.
    io_.restart();
    io_.run();
    return future.get();
  }
  Result<Json> request(std::string_view channel, Json argument) {
    return run(run_emoji_request(context(), std::string(channel), std::move(argument)));
  }
  Result<Json> search(std::string query, int page = 1) {
    return request(kEmojiSearchChannel, Json::object({{"query", query}, {"page", page}}));
  }
  static Json by_id(const CorpusMeme& meme) { return Json::object({{"id", meme.record["id"]}}); }
  // Runs whatever is ready and returns without blocking, leaving coroutines suspended at the gate
  // or on a permit so that the test can look at the counters in between.
  void poll() {
    io_.restart();
    io_.poll();
  }
  std::size_t requests_to(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(requested_, [&](const std::string& path) { return path.starts_with(prefix); }));
  }

  asio::io_context io_;
  FakeClock clock_;
  Emoji state_;
  AsyncSemaphore permits_{kEmojiFetchPermits};
  bool usable_ = true;
  // When empty, a fetch leaves usable_ as it is.
  std::optional<bool> usable_after_fetch_;
  std::map<std::string, Scripted> script_;
  std::vector<std::string> requested_;
  // The byte limit passed with the latest request for each path.
  std::map<std::string, std::uint64_t> limits_;
  // Image and thumbnail downloads wait for the gate while `gated_`.
  bool gated_ = false;
  WakeSignal gate_;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
};

const std::string kTableSearch = "/api/search?q=%E8%A1%A8%E6%83%85&limit=20&page=1";

TEST(EmojiSearchPath, ChecksThePageBeforeTheQueryAndEncodesTheForm) {
  struct Case {
    const char* name;
    Json query;
    Json page;
    std::string expected;  // the path, or the error text
  };
  // These two queries pin down the unit of the length limit. 80 CJK characters are 240 UTF-8 bytes
  // and pass, so bytes are not counted; 41 astral characters are 82 UTF-16 units and are refused,
  // so code points are not counted either.
  const std::string cjk80 = [] {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "中";
    return text;
  }();
  std::string cjk80_encoded;
  for (int i = 0; i < 80; ++i) cjk80_encoded += "%E4%B8%AD";
  const std::string astral41 = [] {
    std::string text;
    for (int i = 0; i < 41; ++i) text += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units each
    return text;
  }();
  // Rows with both a bad page and a blank query expect the page error, which fixes the order of
  // the checks. 1.0 is refused although it equals 1, and 100 is the last page accepted. The
  // encoding is that of HTML forms: a space becomes +, * is kept and ~ becomes %7E.
  const Case cases[] = {
      {"float page", "猫", 1.0, std::string(kEmojiPageInvalid)},
      {"page 0", "猫", 0, std::string(kEmojiPageInvalid)},
      {"page 101", "猫", 101, std::string(kEmojiPageInvalid)},
      {"page as text", "猫", "1", std::string(kEmojiPageInvalid)},
      {"page missing", "猫", Json(), std::string(kEmojiPageInvalid)},
      {"negative page", "猫", -1, std::string(kEmojiPageInvalid)},
      {"float page, blank query", "  ", 1.0, std::string(kEmojiPageInvalid)},
      {"page missing, blank query", "  ", Json(), std::string(kEmojiPageInvalid)},
      {"blank query", "  ", 1, std::string(kEmojiQueryLength)},
      {"query not a text", 5, 1, std::string(kEmojiQueryLength)},
      {"80 CJK characters", cjk80, 100, "/api/search?q=" + cjk80_encoded + "&limit=20&page=100"},
      {"41 astral characters", astral41, 1, std::string(kEmojiQueryLength)},
      {"reserved bytes", "a b&c/中*~", 7, "/api/search?q=a+b%26c%2F%E4%B8%AD*%7E&limit=20&page=7"},
      {"trimmed, kept bytes", " \tA-z._9 ", 1, "/api/search?q=A-z._9&limit=20&page=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> path = emoji_search_path(c.query, c.page);
    // No error text starts with /api/, so the prefix alone tells rows that expect a path from rows
    // that expect a refusal.
    if (c.expected.starts_with("/api/")) {
      ASSERT_TRUE(path.has_value()) << path.error();
      EXPECT_EQ(*path, c.expected);
    } else {
      EXPECT_EQ(error_of(path), c.expected);
    }
  }
}

TEST_F(EmojiRules, SearchCacheAnswersForFiveMinutesThenFallsBackWhenTheServiceFails) {
  serve_search(kTableSearch, Json::array({corpus()[0].record, corpus()[1].record}),
               Json::object({{"page", 1}}));
  // The padded query is trimmed before it is used, so it reaches the scripted path and the
  // unpadded searches below find the same cache entry.
  Result<Json> first = search("  表情 ");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["items"].size(), 2u);
  EXPECT_FALSE((*first)["items"][0].contains("extra"));  // rebuilt, not passed through
  EXPECT_EQ(requested_.size(), 1u);

  clock_.advance(std::chrono::milliseconds(299'999));
  EXPECT_EQ(search("表情").value(), *first);
  EXPECT_EQ(requested_.size(), 1u);  // 299 whole seconds: still fresh
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(search("表情").value(), *first);
  EXPECT_EQ(requested_.size(), 2u);  // 300: asked again

  // Ages the entry renewed by the previous search past its five minutes. Otherwise it would answer
  // as fresh and the failing transfer would never be tried.
  clock_.advance(std::chrono::seconds(300));
  script_[kTableSearch] = {0, "", true};
  Result<Json> stale = search("表情");
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ((*stale)["cached"], true);
  // The mark is the last key, and erasing it gives back the original answer exactly.
  EXPECT_EQ(std::prev(stale->end()).key(), "cached");
  Json without = *stale;
  without.erase("cached");
  EXPECT_EQ(without, *first);

  // The clock has not moved since the last fallback, yet the answer is marked again. Falling back
  // therefore doesn't renew the entry: a renewed one would have answered without the mark.
  script_[kTableSearch] = {500, "busy"};
  EXPECT_EQ(search("表情").value()["cached"], true);  // any failure of the request, entry of any age
  script_[kTableSearch] = {200, "<html>"};
  EXPECT_EQ(error_of(search("表情")), kEmojiSearchAnswerInvalid);  // not JSON: the entry is not used

  // Without an entry the failure itself is the answer.
  script_["/api/search?q=%E7%8C%AB&limit=20&page=1"] = {0, "", true};
  EXPECT_EQ(error_of(search("猫")), kEmojiServiceUnreachable);
}

TEST_F(EmojiRules, SearchAnswersThatAreRefusedChangeNoCache) {
  serve_search(kTableSearch, Json::array({corpus()[0].record}));
  ASSERT_TRUE(search("表情").has_value());
  const Json cached_answer = state_.search_cache.front().answer;
  // 400 seconds is past the five minutes, so each case below really reaches the service instead of
  // being answered from the cache.
  clock_.advance(std::chrono::seconds(400));

  // The first item is valid and only the second is bad. Were items remembered while the list is
  // still being parsed, corpus()[2] would end up in the registry and its size check would fail.
  Json bad_second = Json::array({corpus()[2].record, corpus()[3].record});
  bad_second[1]["id"] = "NOT-AN-ID";
  std::vector<Json> too_many(101, corpus()[4].record);
  struct Case {
    const char* name;
    std::string body;
    std::string_view error;
  };
  // Any shape without a usable items array shares one error with an overlong list. A repeated key
  // is treated like text that isn't JSON, not resolved to one of the two values.
  const Case cases[] = {
      {"items an object", R"({"items":{"a":1}})", kEmojiSearchTooMany},
      {"101 items", compact(Json::object({{"items", too_many}})), kEmojiSearchTooMany},
      {"items missing", R"({"total":0})", kEmojiSearchTooMany},
      {"answer not an object", "[]", kEmojiSearchTooMany},
      {"bad id in the second item", compact(Json::object({{"items", bad_second}})), kMemeIdInvalid},
      {"duplicate key", R"({"items":[],"items":[]})", kEmojiSearchAnswerInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_[kTableSearch] = {200, c.body};
    EXPECT_EQ(error_of(search("表情")), c.error);
    ASSERT_EQ(state_.search_cache.size(), 1u);
    EXPECT_EQ(state_.search_cache.front().answer, cached_answer);
    ASSERT_EQ(state_.registry.size(), 1u);
    EXPECT_EQ(state_.registry.front().first, corpus()[0].record["id"]);
  }
}

TEST_F(EmojiRules, SearchKeepsTheServicesOtherKeysInTheirOrderAndRemembersItsMemes) {
  // items stands between two unrelated keys, so replacing the list with validated items must keep
  // its position; removing and appending it would change the compact text.
  script_[kTableSearch] = {200, R"({"z":1,"items":[],"a":{"b":2},"has_more":false})"};
  Result<Json> empty = search("表情");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(compact(*empty), R"({"z":1,"items":[],"a":{"b":2},"has_more":false})");

  // A second page of the same query is its own entry; a repeated meme keeps one registry pair, newest.
  serve_search("/api/search?q=%E8%A1%A8%E6%83%85&limit=20&page=2",
               Json::array({corpus()[1].record, corpus()[0].record, corpus()[1].record}));
  ASSERT_TRUE(search("表情", 2).has_value());
  EXPECT_EQ(state_.search_cache.size(), 2u);
  // Remembering 1, 0, 1 leaves the pairs 0, 1: the repeat moves its pair to the back.
  ASSERT_EQ(state_.registry.size(), 2u);
  EXPECT_EQ(state_.registry.back().first, corpus()[1].record["id"]);
}

TEST_F(EmojiRules, SearchCacheKeepsThirtyKeysAndRegistryAThousandMemes) {
  for (int page = 1; page <= 31; ++page) {
    const std::string path = "/api/search?q=a&limit=20&page=" + std::to_string(page);
    script_[path] = {200, R"({"items":[]})"};
    ASSERT_TRUE(search("a", page).has_value());
  }
  ASSERT_EQ(state_.search_cache.size(), kEmojiSearchCacheLimit);
  // A key is the query, a bar and the page. Storing the 31st entry dropped the oldest, a|1.
  EXPECT_EQ(state_.search_cache.front().key, "a|2");
  EXPECT_EQ(state_.search_cache.back().key, "a|31");

  std::deque<std::pair<std::string, Json>> registry;
  Json item = parse_meme_item(corpus()[0].record).value();
  for (int i = 0; i < 1001; ++i) {
    // Hashing the counter gives 1,001 distinct ids of the proper form. The pair for 0 is pushed
    // out by the last one, which leaves 1 at the front.
    item["id"] = sha256_hex(as_bytes(std::to_string(i)));
    remember_meme_item(registry, item);
  }
  ASSERT_EQ(registry.size(), kMemeRegistryLimit);
  EXPECT_EQ(registry.front().first, sha256_hex(as_bytes("1")));
}

TEST_F(EmojiRules, PreviewsAndImagesTable) {
  // The expected text is taken from check_image itself, with the same arguments as a preview, so
  // the row still holds if the wording changes.
  const std::string type_mismatch = check_image(as_bytes(meme_named("假缩略图").thumbnail), kMimeWebp,
                                                FrameLimit::on, kAttachmentPixelBudget)
                                        .error();
  struct Case {
    const char* name;
    const CorpusMeme& meme;
    std::string_view channel;
    std::string expected;  // an error text, or for images the expected name
  };
  const Case cases[] = {
      {"preview without thumbnail", meme_named("无图"), kEmojiPreviewChannel, std::string(kMemeNoThumbnail)},
      {"preview of a thumbnail elsewhere", meme_named("远方"), kEmojiPreviewChannel,
       std::string(kMemeNoThumbnail)},
      {"PNG bytes as thumbnail", meme_named("假缩略图"), kEmojiPreviewChannel, type_mismatch},
      {"image not hashing to its id", meme_named("校验"), kEmojiImageChannel,
       std::string(kMemeImageDigestMismatch)},
      {"jfif image", meme_named("老格式"), kEmojiImageChannel, "老格式.jfif"},
      {"no keywords", meme_named("没有关键词的小脸"), kEmojiImageChannel, "表情.png"},
      {"first keyword cleaned to 80", meme_named("多词"), kEmojiImageChannel, "多词.png"},
      {"3-frame gif", meme_named("动图"), kEmojiImageChannel, "动图.gif"},
      {"webp image", meme_with_ext("webp"), kEmojiImageChannel, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_detail(c.meme);
    serve_files(c.meme);
    Result<Json> answer = request(c.channel, by_id(c.meme));
    // An image row succeeds when its expected text is empty, meaning the name isn't checked, or
    // holds a dot, as a file name does. An error text with an ASCII full stop would be mistaken
    // for a name here.
    const bool image_answer =
        c.channel == kEmojiImageChannel && (c.expected.empty() || c.expected.find('.') != std::string::npos);
    if (!image_answer) {
      EXPECT_EQ(error_of(answer), c.expected);
      EXPECT_TRUE(state_.images.empty());
      EXPECT_TRUE(state_.previews.empty());
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    if (!c.expected.empty()) {
      EXPECT_EQ((*answer)["name"], c.expected);
    }
    const std::string ext = c.meme.image_path.substr(c.meme.image_path.rfind('.') + 1);
    EXPECT_EQ((*answer)["type"], ext == "png"    ? "image/png"
                                 : ext == "gif"  ? "image/gif"
                                 : ext == "webp" ? "image/webp"
                                                 : "image/jpeg");
    EXPECT_EQ((*answer)["data"], encode_base64(as_bytes(c.meme.image)));
    EXPECT_EQ((*answer)["item"], parse_meme_item(c.meme.record).value());
    // Nine characters cover the opening brace, the key and the start of its value, which proves
    // that name is the first key.
    EXPECT_EQ(compact(*answer).substr(0, 9), R"({"name":")");
    // Keeps the checks for empty caches valid if a refusal row follows a successful one.
    state_.images.clear();
  }
  EXPECT_EQ(limits_[meme_named("假缩略图").thumbnail_path], kMemeThumbnailLimit);
  EXPECT_EQ(limits_[meme_named("老格式").image_path], kMemeImageLimit);
  EXPECT_EQ(limits_["/api/memes/" + meme_named("老格式").record["id"].get<std::string>()], kMemeDetailLimit);
}

TEST_F(EmojiRules, PreviewOfASearchedMemeNeedsNoDetailAndIsCached) {
  const CorpusMeme& meme = corpus()[0];
  serve_search(kTableSearch, Json::array({meme.record}));
  serve_files(meme);
  ASSERT_TRUE(search("表情").has_value());
  Result<Json> preview = request(kEmojiPreviewChannel, by_id(meme));
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(*preview, std::string(kMemePreviewPrefix) + encode_base64(as_bytes(meme.thumbnail)));
  EXPECT_EQ(requests_to("/api/memes/"), 0u);
  EXPECT_EQ(request(kEmojiPreviewChannel, by_id(meme)).value(), *preview);
  EXPECT_EQ(requests_to("/thumbnails/"), 1u);
  ASSERT_EQ(state_.previews.size(), 1u);
  // The cost is the length of the whole data text, prefix and base64 included, not the size of the
  // thumbnail's bytes.
  EXPECT_EQ(state_.previews.front().cost, preview->get<std::string>().size());

  // A detail that names another meme, or is not JSON, is refused and remembered nowhere.
  const CorpusMeme& other = corpus()[1];
  script_["/api/memes/" + other.record["id"].get<std::string>()] = {200, compact(corpus()[2].record)};
  EXPECT_EQ(error_of(request(kEmojiImageChannel, by_id(other))), kMemeDetailIdMismatch);
  script_["/api/memes/" + other.record["id"].get<std::string>()] = {200, "{"};
  EXPECT_EQ(error_of(request(kEmojiImageChannel, by_id(other))), kMemeDetailInvalid);
  // Just the meme from the search is known; neither refused detail added a pair.
  EXPECT_EQ(state_.registry.size(), 1u);
  EXPECT_EQ(error_of(request(kEmojiImageChannel, Json::object({{"id", "ABC"}}))), kMemeIdInvalid);
  EXPECT_EQ(error_of(request(kEmojiPreviewChannel, Json())), kMemeIdInvalid);
}

TEST(EmojiEviction, CostCapsDropTheOldestButKeepOneOversizedEntry) {
  std::deque<EmojiImageEntry> images;
  const std::uint64_t mib = 1 << 20;
  // Room is made before each insertion. With 32 entries of 1 MiB held, the 33rd would exceed the
  // cap, so entry 0 goes and 1 becomes the oldest.
  for (int i = 0; i < 33; ++i) {
    evict_to_fit(images, mib, kEmojiImageCacheCost);
    images.push_back({std::to_string(i), Json(), mib});
  }
  ASSERT_EQ(images.size(), 32u);
  EXPECT_EQ(images.front().id, "1");

  // A cost above the whole cap can't be made to fit, so eviction stops once the cache is empty and
  // the caller may still insert the entry.
  evict_to_fit(images, kEmojiImageCacheCost + 1, kEmojiImageCacheCost);
  EXPECT_TRUE(images.empty());
  images.push_back({"big", Json(), kEmojiImageCacheCost + 1});
  evict_to_fit(images, 1, kEmojiImageCacheCost);
  EXPECT_TRUE(images.empty());  // the next insertion pushes the oversized one out
}

TEST_F(EmojiRules, ServiceGetRefusesBadPathsAndMapsFailures) {
  struct Case {
    const char* name;
    std::string path;
    Scripted answer;
    std::optional<bool> usable_after;
    std::string_view error;
  };
  const Case cases[] = {
      {"empty path", "", {}, {}, kEmojiPathInvalid},
      {"no leading slash", "api", {}, {}, kEmojiPathInvalid},
      {"double slash", "//evil.example/x", {}, {}, kEmojiPathInvalid},
      {"2,049 bytes", "/" + std::string(2048, 'a'), {}, {}, kEmojiPathInvalid},
      {"status 500", "/x", {500, "no"}, {}, kEmojiServiceUnavailable},
      {"transfer failed", "/x", {0, "", true}, {}, kEmojiServiceUnreachable},
      {"gate closed after the answer", "/x", {200, "ok"}, false, kSoftwareUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row leaves usable_ false through usable_after_fetch_, so it is set again for every
    // row.
    usable_ = true;
    usable_after_fetch_ = c.usable_after;
    script_[c.path] = c.answer;
    requested_.clear();
    EXPECT_EQ(error_of(run(emoji_service_get(context(), c.path, 10))), c.error);
    // A bad path is refused before anything is sent; the other failures each cost one request.
    EXPECT_EQ(requested_.size(), c.error == kEmojiPathInvalid ? 0u : 1u);
  }
  usable_after_fetch_.reset();
  usable_ = true;
  script_["/"] = {200, "root"};
  EXPECT_EQ(run(emoji_service_get(context(), "/", 10)).value(), "root");
  // 2,048 bytes in all, one fewer than the refused row. It passes the path check and meets the 404
  // for unscripted paths, hence the different error.
  EXPECT_EQ(error_of(run(emoji_service_get(context(), "/" + std::string(2047, 'a'), 10))),
            kEmojiServiceUnavailable);
  usable_ = false;
  requested_.clear();
  EXPECT_EQ(error_of(search("表情")), kSoftwareUnusable);
  EXPECT_TRUE(requested_.empty());
}

TEST_F(EmojiRules, FourDownloadsAtOnceAndSearchesNeverWait) {
  // Six memes known from a search, so every preview or image makes exactly one gated download.
  Json items = Json::array();
  for (int i = 0; i < 6; ++i) {
    items.push_back(corpus()[static_cast<std::size_t>(i)].record);
    serve_files(corpus()[static_cast<std::size_t>(i)]);
  }
  serve_search(kTableSearch, items);
  ASSERT_TRUE(search("表情").has_value());
  gated_ = true;

  // An empty optional means still running, which keeps an unfinished request apart from one that
  // finished with an error.
  std::vector<std::optional<Result<Json>>> results(6);
  for (std::size_t i = 0; i < 6; ++i) {
    asio::co_spawn(
        io_,
        run_emoji_request(context(), std::string(i % 2 == 0 ? kEmojiPreviewChannel : kEmojiImageChannel),
                          by_id(corpus()[i])),
        [&results, i](std::exception_ptr, Result<Json> result) { results[i] = std::move(result); });
  }
  poll();
  // Four tasks hold permits and wait at the gate; the other two are queued on the semaphore and
  // have not called fetch yet.
  EXPECT_EQ(in_flight_, 4);
  EXPECT_EQ(permits_.waiting(), 2u);

  // A search while every permit is taken still answers at once.
  serve_search("/api/search?q=b&limit=20&page=1", Json::array());
  std::optional<Result<Json>> searched;
  asio::co_spawn(io_,
                 run_emoji_request(context(), std::string(kEmojiSearchChannel),
                                   Json::object({{"query", "b"}, {"page", 1}})),
                 [&](std::exception_ptr, Result<Json> result) { searched = std::move(result); });
  poll();
  ASSERT_TRUE(searched.has_value());
  EXPECT_TRUE(searched->has_value());

  gate_.notify();  // the first download ends...
  poll();
  EXPECT_TRUE(results[0].has_value());
  EXPECT_EQ(in_flight_, 4);  // ...and the fifth starts
  EXPECT_EQ(permits_.waiting(), 1u);
  // One signal for each of the five downloads left. Polling in between lets the freed permit start
  // a waiting download before the next signal is sent.
  for (int i = 0; i < 5; ++i) {
    gate_.notify();
    poll();
  }
  EXPECT_EQ(most_in_flight_, 4);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    EXPECT_TRUE(results[i]->has_value()) << results[i]->error();
  }
  EXPECT_EQ(permits_.available(), kEmojiFetchPermits);
}

class EmojiFavorites : public ::testing::Test {
 protected:
  EmojiFavorites()
      : store_(open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32)))
                   .value()) {}

  // The same n gives the same id, so a test can build a meme again instead of keeping it. The
  // address is rebuilt to match the new id, and the thumbnail is dropped because it would still
  // belong to the corpus meme.
  static Json meme(int n) {
    Json record = corpus()[0].record;
    record["id"] = sha256_hex(as_bytes(std::to_string(n)));
    record["url"] = emoji_service_base() + "/images/" + record["id"].get<std::string>() + ".png";
    record["thumbnail_url"] = nullptr;
    return record;
  }
  // `favorite` is Json and not bool so that a test can pass a value that isn't a boolean.
  Result<Json> mark(const Json& item, Json favorite = true) {
    return emoji_favorite(store_, Json::object({{"sessionId", "s"}, {"item", item}, {"favorite", favorite}}));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const Json list = emoji_favorites(store_).value();
    for (const Json& item : list) out.push_back(item["id"]);
    return out;
  }

  // Must stay declared before store_: members are initialised in this order and the store's path
  // needs the directory. Destruction runs in reverse, so the store goes first.
  fakes::TemporaryDirectory directory_;
  RecordStore store_;
};

TEST_F(EmojiFavorites, MarkMovesToTheEndAndTheListStopsAtTwoHundred) {
  EXPECT_EQ(emoji_favorites(store_).value(), Json::array());
  ASSERT_EQ(mark(meme(1)).value(), true);
  ASSERT_EQ(mark(meme(2)).value(), true);
  ASSERT_TRUE(mark(meme(1)).has_value());
  EXPECT_EQ(ids(),
            (std::vector<std::string>{meme(2)["id"].get<std::string>(), meme(1)["id"].get<std::string>()}));
  EXPECT_EQ(emoji_favorites(store_).value()[0], parse_meme_item(meme(2)).value());  // stored validated

  for (int n = 3; n <= 200; ++n) ASSERT_TRUE(mark(meme(n)).has_value());
  ASSERT_EQ(ids().size(), 200u);
  // meme(2) is at the front of a full list. Marking it succeeds because its old place doesn't
  // count against the limit, while the new meme(201) below is refused.
  ASSERT_TRUE(mark(meme(2)).has_value());  // marking again at 200 moves it
  EXPECT_EQ(ids().back(), meme(2)["id"].get<std::string>());
  const Json before = emoji_favorites(store_).value();
  EXPECT_EQ(error_of(mark(meme(201))), kEmojiFavoritesFull);
  EXPECT_EQ(emoji_favorites(store_).value(), before);

  ASSERT_TRUE(mark(meme(5), false).has_value());
  EXPECT_EQ(ids().size(), 199u);
  // The list has room again at 199, so the unchanged count comes from the value "yes" and not from
  // the limit.
  ASSERT_TRUE(mark(meme(201), "yes").has_value());  // not JSON true: only removes
  EXPECT_EQ(ids().size(), 199u);
}

TEST_F(EmojiFavorites, RefusalsTable) {
  ASSERT_TRUE(mark(meme(1), false).has_value());  // an absent item, unmarked: the list is written
  EXPECT_EQ(vault_get(store_, kEmojiFavoritesItem).value(), Json::array());

  Json bad = meme(2);
  bad["url"] = "https://elsewhere.example.invalid/images/x.png";
  EXPECT_EQ(error_of(mark(bad)), kMemeUrlInvalid);
  EXPECT_EQ(error_of(emoji_favorite(store_, Json::object())), kMemeIdInvalid);

  // A stored value that isn't a list blocks marking, so it isn't overwritten, while reading still
  // hands it back unchanged.
  ASSERT_TRUE(vault_put(store_, kEmojiFavoritesItem, Json::object({{"a", 1}})).has_value());
  EXPECT_EQ(error_of(mark(meme(3))), "表情收藏无法读取");
  EXPECT_EQ(emoji_favorites(store_).value(), Json::object({{"a", 1}}));  // answered as stored

  // Elements that are not memes are kept as they are, only those of the item's id go.
  ASSERT_TRUE(vault_put(store_, kEmojiFavoritesItem, Json::array({7, meme(4), "x"})).has_value());
  ASSERT_TRUE(mark(meme(4), false).has_value());
  EXPECT_EQ(emoji_favorites(store_).value(), Json::array({7, "x"}));
}

}  // namespace
}  // namespace morvel
