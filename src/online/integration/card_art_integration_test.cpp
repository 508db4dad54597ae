// Room-card styles against the publisher double's asset host over HTTPS: the catalogue offered offline and
// after a confirmed refresh, art downloaded once and checked, fallbacks, the prefetch and the offline
// filter's memo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "control/integration/publisher_sim_process.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "online/card_art.h"
#include "system/https.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using fakes::fetch_all;
using fakes::read_file;
using fakes::sim;
using fakes::TemporaryDirectory;

// Registered while static objects are built, because googletest must know its environments before
// the test run starts; it takes ownership of the pointer, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::SharedSim(true));

const std::filesystem::path kSource(MORVEL_SOURCE_DIR);

// Drives one coroutine to its end on the calling thread and returns its value; an exception from
// the task is rethrown by get(). run() returns when no work is left on the context.
template <class T>
T run(asio::io_context& context, asio::awaitable<T> task) {
  std::future<T> result = asio::co_spawn(context, std::move(task), asio::use_future);
  // A context that has run out of work stays stopped, so without restart() the second call in a
  // test would return from run() at once and get() would wait forever.
  context.restart();
  context.run();
  return result.get();
}

std::vector<std::string> ids_of(const Json& offered) {
  std::vector<std::string> ids;
  for (const Json& card : offered["cards"]) ids.push_back(card["styleId"].get<std::string>());
  return ids;
}

std::vector<std::string> all_styles() {
  std::vector<std::string> ids;
  for (const Card& card : builtin_card_catalog().cards) ids.push_back(card.style_id);
  return ids;
}

// Each test has its own folder, state and clock, but the publisher double is shared by all of
// them, so its knobs and request log are put back before each test.
class CardArtHost : public ::testing::Test {
 protected:
  void SetUp() override {
    sim->set_knobs(Json::object({{"cards", Json::object()}}));
    sim->clear_content_requests();
  }
  // Replaces the card knobs as a whole: a test repeats any knob it still needs, and an empty
  // object brings back the normal answers.
  void cards_knobs(Json knobs) { sim->set_knobs(Json::object({{"cards", std::move(knobs)}})); }

  // Every call builds a new app from the same fixture members, so files cached by one call are
  // there for the next. The data_directory lambda holds `this` and must not outlive the fixture.
  CardArtApp app() {
    return CardArtApp{
        .state = state_,
        .data_directory = [this]() -> Result<std::filesystem::path> { return data_.path(); },
        .fetch = [](std::string url, std::uint64_t limit,
                    std::uint64_t timeout) -> asio::awaitable<Result<HttpAnswer>> {
          // The lambda captures nothing and takes its arguments by value, so the coroutine frame
          // owns what it needs after suspending.
          co_return co_await http_get_json(std::move(url), "GET", std::nullopt, limit, timeout);
        },
        .builtin_art =
            [] {
              return std::optional<std::string>(read_file(kSource / "web/assets/room-cards/figma-01.png"));
            },
        .clock = clock_,
        .asset_base = room_card_asset_base()};
  }
  std::filesystem::path folder() const { return data_.path() / kCardArtFolder; }
  // The paths the asset host was asked for, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> paths;
    // The log needs a name: looping over a member of a temporary would leave the range reference
    // dangling.
    const Json log = sim->content_requests();
    for (const Json& entry : log["requests"]) {
      if (entry["service"] == "cards") paths.push_back(entry["path"].get<std::string>());
    }
    return paths;
  }
  // What the host serves for each style after the knobs.
  Json served_files() {
    const auto answers =
        fetch_all({sim->content_origin() + "/admin/" + sim->admin_token() + "/cards/files"}, sim->ca_file());
    return parse_json(answers.at(0).body).value_or(Json());
  }

  asio::io_context context_;
  TemporaryDirectory data_;
  CardArtState state_;
  FakeClock clock_;
};

TEST_F(CardArtHost, TheAssetHostIsTheDoublesContentPort) {
  EXPECT_EQ(room_card_asset_base(), sim->content_origin() + "/room-cards");
  // By default it serves the built-in catalogue, made from the same files.
  const auto answers = fetch_all({room_card_asset_base() + "/catalog.json"}, sim->ca_file());
  // Compared as text, so a difference in spacing or key order would fail too.
  EXPECT_EQ(answers.at(0).body, std::string(builtin_card_catalog_text()));
}

TEST_F(CardArtHost, OfflineWithAnEmptyCacheOnlyTheBuiltinStyleIsOffered) {
  // The host does not answer: neither the catalogue nor the art.
  cards_knobs(Json::object({{"catalogStatus", 503}, {"art", Json::object({{"figma-07", 503}})}}));
  const Json offered = run(context_, room_card_catalog(app()));
  EXPECT_EQ(offered["revision"], 3);
  EXPECT_EQ(ids_of(offered), std::vector<std::string>{"figma-01"});

  // figma-07 is in the catalogue but cannot be fetched, and nothing is cached, so the built-in
  // figma-01 stands in. An id outside the catalogue, such as figma-99 below, is an error instead.
  Result<CardArt> art = run(context_, get_card_art(app(), "figma-07"));
  ASSERT_TRUE(art.has_value()) << art.error();
  EXPECT_EQ(art->card.style_id, "figma-01");
  EXPECT_EQ(art->bytes, read_file(kSource / "web/assets/room-cards/figma-01.png"));
  EXPECT_EQ(run(context_, get_card_art(app(), "figma-99")).error(), kCardStyleUnsupported);

  // Once the host answers again (after the memo's 300 s), every style is offered.
  cards_knobs(Json::object());
  // The clock moves by exactly 300 s, so the memo must already count as expired at that age, not
  // just beyond it.
  clock_.advance(std::chrono::seconds(300));
  EXPECT_EQ(ids_of(run(context_, room_card_catalog(app()))), all_styles());
}

// Both coroutines are queued before the context runs, and the 300 ms delay keeps the first
// download in flight while the second request arrives; the second must join it, not start another.
TEST_F(CardArtHost, TwoRequestsForOneUncachedStyleDownloadItOnce) {
  cards_knobs(Json::object({{"artDelayMs", 300}}));
  std::future<Result<CardArt>> one =
      asio::co_spawn(context_, get_card_art(app(), "figma-04"), asio::use_future);
  std::future<Result<CardArt>> two =
      asio::co_spawn(context_, get_card_art(app(), "figma-04"), asio::use_future);
  context_.run();
  const std::string expected = read_file(kSource / "config/room-cards/figma-04.png");
  for (std::future<Result<CardArt>>* answer : {&one, &two}) {
    Result<CardArt> art = answer->get();
    ASSERT_TRUE(art.has_value()) << art.error();
    EXPECT_EQ(art->card.style_id, "figma-04");
    EXPECT_EQ(art->bytes, expected);
  }
  EXPECT_EQ(std::ranges::count(asked(), "/room-cards/figma-04.png"), 1);
  EXPECT_EQ(read_file(folder() / "figma-04.png"), expected);
}

TEST_F(CardArtHost, MisshapenArtIsNotCachedAndTheFirstCachedCardStandsIn) {
  ASSERT_TRUE(run(context_, get_card_art(app(), "figma-02")).has_value());
  ASSERT_TRUE(std::filesystem::exists(folder() / "figma-02.png"));
  // A published catalogue that matches the misshapen file.
  cards_knobs(Json::object({{"art", Json::object({{"figma-06", "height1441"}})}}));
  const Json files = served_files();
  Json catalog = write_catalog_json(builtin_card_catalog());
  catalog["revision"] = 4;
  // Index 5 is figma-06, counting from zero. Its size and digest are taken from the file the host
  // really serves, so those two checks pass and the refusal must come from the image's shape.
  catalog["cards"][5]["version"] = 4;
  catalog["cards"][5]["bytes"] = files["figma-06"]["bytes"];
  catalog["cards"][5]["sha256"] = files["figma-06"]["sha256"];
  cards_knobs(Json::object({{"art", Json::object({{"figma-06", "height1441"}})}, {"catalog", catalog}}));
  // The first request already loaded a catalogue; moving past the memo lets revision 4 be picked
  // up.
  clock_.advance(std::chrono::seconds(300));

  Result<CardArt> art = run(context_, get_card_art(app(), "figma-06"));
  ASSERT_TRUE(art.has_value()) << art.error();
  EXPECT_EQ(art->card.style_id, "figma-02");
  EXPECT_EQ(art->bytes, read_file(kSource / "config/room-cards/figma-02.png"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "figma-06.png"));
  // Shows the file was really requested and then refused, not skipped.
  EXPECT_EQ(asked().back(), "/room-cards/figma-06.png");

  // Another digest and a cut transfer fare the same; a failing status too.
  for (const Json& change : {Json("wrongDigest"), Json("truncated"), Json(503)}) {
    SCOPED_TRACE(compact(change));
    cards_knobs(Json::object({{"art", Json::object({{"figma-08", change}})}}));
    Result<CardArt> other = run(context_, get_card_art(app(), "figma-08"));
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ(other->card.style_id, "figma-02");
    EXPECT_FALSE(std::filesystem::exists(folder() / "figma-08.png"));
  }
}

TEST_F(CardArtHost, ANewHostedStyleIsOfferedAndFetchedOnce) {
  const std::string alias_art = read_file(kSource / "config/room-cards/figma-03.png");
  Json catalog = write_catalog_json(builtin_card_catalog());
  catalog["revision"] = 4;
  // The host serves figma-03's bytes under the new id, so the entry takes its size and digest from
  // that file to pass the download checks.
  Card added{.style_id = "figma-13",
             .name = "新样式",
             .version = 1,
             .sha256 = sha256_hex(as_bytes(alias_art)),
             .bytes = alias_art.size()};
  catalog["cards"].push_back(write_card_json(added));
  cards_knobs(Json::object({{"catalog", catalog}, {"alias", Json::object({{"figma-13", "figma-03"}})}}));

  std::vector<std::string> expected = all_styles();
  expected.push_back("figma-13");
  EXPECT_EQ(ids_of(run(context_, room_card_catalog(app()))), expected);
  EXPECT_EQ(read_file(folder() / kCardCatalogFile), compact(catalog));
  // The first round downloads the art and the second must be answered from the cache, which the
  // single request counted below confirms.
  for (int round = 0; round < 2; ++round) {
    Result<CardArt> art = run(context_, get_card_art(app(), "figma-13"));
    ASSERT_TRUE(art.has_value()) << art.error();
    EXPECT_EQ(art->card.style_id, "figma-13");
    EXPECT_EQ(art->bytes, alias_art);
  }
  EXPECT_EQ(std::ranges::count(asked(), "/room-cards/figma-13.png"), 1);
}

TEST_F(CardArtHost, PrefetchFillsAnEmptyCacheInCatalogueOrderOneAtATime) {
  // The delay holds each answer open long enough for parallel downloads to overlap and raise
  // maxInFlight above 1.
  cards_knobs(Json::object({{"artDelayMs", 20}}));
  run(context_, prefetch_card_art(app()));
  std::vector<std::string> expected{"/room-cards/catalog.json"};
  for (const Card& card : builtin_card_catalog().cards) {
    // The built-in style comes with the application, so the prefetch neither requests it nor
    // writes a file for it.
    if (card.style_id == "figma-01") continue;
    expected.push_back("/room-cards/" + card.style_id + ".png");
    EXPECT_EQ(read_file(folder() / (card.style_id + ".png")),
              read_file(kSource / "config/room-cards" / (card.style_id + ".png")));
  }
  EXPECT_EQ(asked(), expected);
  EXPECT_EQ(sim->content_requests()["maxInFlight"]["cards"], 1);
  EXPECT_FALSE(std::filesystem::exists(folder() / "figma-01.png"));
}

TEST_F(CardArtHost, TheOfflineFilterDoesNotHashUnchangedArtAgain) {
  // With the catalogue failing, the offer depends on what is cached; figma-02 fails as well, so a
  // changed file cannot be replaced by a fresh download.
  cards_knobs(Json::object({{"catalogStatus", 503}, {"art", Json::object({{"figma-02", 503}})}}));
  std::filesystem::create_directories(folder());
  const std::filesystem::path file = folder() / "figma-02.png";
  const std::string art = read_file(kSource / "config/room-cards/figma-02.png");
  {
    std::ofstream out(file, std::ios::binary);
    out << art;
  }
  EXPECT_EQ(ids_of(run(context_, room_card_catalog(app()))),
            (std::vector<std::string>{"figma-01", "figma-02"}));

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string other = art;
  // XOR with 0x55 always changes the byte, for example 0x0F becomes 0x5A, while the file's size
  // stays the same.
  other[art.size() / 2] = static_cast<char>(other[art.size() / 2] ^ 0x55);
  {
    // Opening for both reading and writing avoids truncation, so the same file is overwritten in
    // place.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(other.data(), static_cast<std::streamsize>(other.size()));
  }
  // Index 0 is the access time and index 1 the modification time. With the old times back, size
  // and modification time match the first look, so the altered file is still offered: its digest
  // was not computed again.
  const struct timespec old_times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  EXPECT_EQ(ids_of(run(context_, room_card_catalog(app()))),
            (std::vector<std::string>{"figma-01", "figma-02"}));

  struct timespec new_times[2] = {before.st_atim, before.st_mtim};
  // A modification time 7 s later makes the remembered result stale; the file is hashed again, no
  // longer matches and drops out of the offer.
  new_times[1].tv_sec += 7;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), new_times, 0), 0);
  EXPECT_EQ(ids_of(run(context_, room_card_catalog(app()))), std::vector<std::string>{"figma-01"});
  // The art answered for a card is read whole: the changed file is not served.
  Result<CardArt> served = run(context_, get_card_art(app(), "figma-02"));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->card.style_id, "figma-01");
}

}  // namespace
}  // namespace morvel
