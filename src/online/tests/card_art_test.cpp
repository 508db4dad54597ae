/*
 * Tests the card catalogue's rules and the art cache on disk without touching a network. A
 * scripted host stands in for the fetch, a fake clock for time and a temporary directory for the
 * data folder, and each coroutine is run to its end on an io_context of its own. The rule tests
 * are tables of named cases, mostly differing from a good value in one respect. In the fixture
 * tests the state, host, clock and folder are shared by the calls of one test, so the order of the
 * steps matters: what one call caches, the next one finds.
 */
#include "online/card_art.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using fakes::read_file;
using fakes::TemporaryDirectory;
using fakes::write_file;

// The fixture passes this address as `asset_base`, so the scripted answers do not depend on the
// address set by the build configuration.
constexpr std::string_view kBase = "https://cards.test/room-cards";

// `context.run()` returns once the task has finished, so `get()` has its value ready and does not
// block. An exception thrown in the task comes out of `get()` and fails the test.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context context;
  std::future<T> result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return result.get();
}

void run(asio::awaitable<void> task) {
  asio::io_context context;
  std::future<void> result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  // There is no value to fetch, but without this call an exception thrown by the task would go
  // unnoticed.
  result.get();
}

// Big-endian, as PNG stores its numbers: 960 is 0x3C0 and becomes the bytes 00 00 03 C0. The shift
// binds tighter than the `&`, so each round masks one already shifted byte.
std::string word(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift & 0xFF));
  return out;
}

// Bytes that pass for card art: the signature, an IHDR head with the picture's size, and `tail` to tell
// pictures apart.
std::string art_bytes(std::uint32_t width, std::uint32_t height, std::string_view tail = "art") {
  // The signature takes 8 bytes, the length 4, "IHDR" 4 and the two sizes 4 each, so the width
  // starts at byte 16, the height at byte 20, and `tail` at byte 24. With the default tail the art
  // is 27 bytes long. The rest of a real PNG is absent.
  return std::string("\x89PNG\r\n\x1a\n", 8) + word(13) + "IHDR" + word(width) + word(height) +
         std::string(tail);
}

// Digest and size are taken from the given bytes, so card and art agree on both by construction. A
// test that wants a mismatch must change one side afterwards or pass other bytes.
Card card_for(std::string style, const std::string& art, std::uint32_t version = 3) {
  return Card{.style_id = std::move(style),
              .name = "测试",
              .version = version,
              .sha256 = sha256_hex(as_bytes(art)),
              .bytes = art.size()};
}

// Catalogues are compared through this text, which makes a difference in any written field show up
// in the failure message.
std::string text_of(const Catalog& catalog) { return compact(write_catalog_json(catalog)); }

std::vector<std::string> ids_of(const Json& offered) {
  std::vector<std::string> ids;
  for (const Json& card : offered["cards"]) ids.push_back(card["styleId"].get<std::string>());
  return ids;
}

// ---- The catalogue's rules

TEST(CardCatalogTest, TheBuiltinCatalogueNamesTheShippedFiles) {
  const Catalog& builtin = builtin_card_catalog();
  EXPECT_EQ(builtin.schema, 1u);
  EXPECT_EQ(builtin.revision, 3u);
  const std::vector<std::pair<std::string, std::string>> styles{
      {"figma-01", "赤日山海"}, {"figma-02", "蓝海浪涌"}, {"figma-03", "金叶流光"}, {"figma-04", "墨金游龙"},
      {"figma-05", "云山初日"}, {"figma-06", "碧海鎏金"}, {"figma-07", "竹影清风"}, {"figma-08", "爱琴暮色"},
      {"figma-09", "石巷暖光"}, {"figma-10", "古城晨光"}, {"figma-11", "云顶山寺"}, {"figma-12", "朱檐花影"}};
  // An assertion that stops the test, because the loop below indexes `builtin.cards` by the
  // positions of `styles`.
  ASSERT_EQ(builtin.cards.size(), styles.size());
  const std::filesystem::path source(MORVEL_SOURCE_DIR);
  for (std::size_t i = 0; i < styles.size(); ++i) {
    const Card& card = builtin.cards[i];
    SCOPED_TRACE(card.style_id);
    EXPECT_EQ(card.style_id, styles[i].first);
    EXPECT_EQ(card.name, styles[i].second);
    EXPECT_EQ(card.version, 3u);
    // The first style ships with the web front end; the other eleven lie in the folder of hosted
    // cards.
    const std::filesystem::path file = i == 0 ? source / "web/assets/room-cards/figma-01.png"
                                              : source / "config/room-cards" / (card.style_id + ".png");
    const std::string art = read_file(file);
    EXPECT_TRUE(card_art_matches(art, card)) << file;
    // 200 KiB is 204,800 bytes, far below the 4,194,304 that the catalogue rules accept, so this
    // holds the shipped pictures to a tighter bound.
    EXPECT_LE(art.size(), 200u * 1024);
  }
}

TEST(CardCatalogTest, TheAssetHostIsBuildConfiguration) {
  // The placeholder of config/deployment.json (these tests run without a services override).
  EXPECT_EQ(room_card_asset_base(), "https://cards.example.invalid/room-cards");
}

TEST(CardCatalogTest, TextsThatAreOrAreNotACatalogue) {
  const std::string builtin(builtin_card_catalog_text());
  // The helpers below change copies of this one valid catalogue, so a refused case is refused for
  // its one change.
  const Json base = write_catalog_json(builtin_card_catalog());
  // A copy of the built-in catalogue with one change to its first hosted card.
  const auto with_card = [&](const std::string& key, Json value) {
    Json changed = base;
    changed["cards"][1][key] = std::move(value);
    return compact(changed);
  };
  const auto with_top = [&](const std::string& key, Json value) {
    Json changed = base;
    changed[key] = std::move(value);
    return compact(changed);
  };
  // Gives each copied card a style of its own, since a repeated `styleId` is refused as well; only
  // the count is left to decide. A count of 0 gives an empty array, not a missing key.
  const auto with_cards = [&](std::size_t count) {
    Json changed = base;
    Json cards = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      Json card = base["cards"][1];
      card["styleId"] = "style-" + std::to_string(i);
      cards.push_back(card);
    }
    changed["cards"] = cards;
    return compact(changed);
  };
  Json missing_name = base;
  missing_name["cards"][1].erase("name");
  Json repeated_style = base;
  // Index 2 is figma-03, which now carries the id of the card before it.
  repeated_style["cards"][2]["styleId"] = "figma-02";
  // Repeated keys have to be spliced into the text, because a `Json` object would hold the key
  // once. Position 1 is just behind the opening brace.
  std::string repeated_top = builtin;
  repeated_top.insert(1, "\"revision\":3,");
  std::string repeated_in_card = builtin;
  // The position found is the brace of the figma-02 card, and one further is inside it. This needs
  // the built-in text to stay compact, with `styleId` as the first key of a card.
  repeated_in_card.insert(repeated_in_card.find("{\"styleId\":\"figma-02\"") + 1, "\"version\":3,");

  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Limits are tested from both sides: 256 cards pass and 257 fail, a 48-byte style passes and 49
  // fails, `bytes` passes from 24 to 4,194,304. Version and revision have to fit 32 unsigned bits
  // and be above zero, so 4294967295 passes as a revision and 4294967296 does not. Version 1.0 is
  // refused although its value is whole, because it is written as a fraction.
  const std::vector<Case> cases{
      {"the built-in text", builtin, true},
      {"a repeated key at the top", repeated_top, false},
      {"a repeated key inside a card", repeated_in_card, false},
      {"no card", with_cards(0), false},
      {"256 cards", with_cards(256), true},
      {"257 cards", with_cards(257), false},
      {"styleId with a capital", with_card("styleId", "Figma-02"), false},
      {"styleId of 48 bytes", with_card("styleId", std::string(48, 'a')), true},
      {"styleId of 49 bytes", with_card("styleId", std::string(49, 'a')), false},
      {"styleId repeated", compact(repeated_style), false},
      {"name empty", with_card("name", ""), false},
      {"name of 60 characters",
       with_card("name",
                 [] {
                   // Each of these characters takes three bytes in UTF-8, so the name is 180 bytes
                   // long and passes only if the limit of 60 counts characters.
                   std::string name;
                   for (int i = 0; i < 60; ++i) name += "浪";
                   return name;
                 }()),
       true},
      {"name of 61 characters", with_card("name", std::string(61, 'n')), false},
      {"name holding U+0085", with_card("name", "浪\xC2\x85涌"), false},
      {"name holding U+001F", with_card("name", "浪\x1F"), false},
      {"version 0", with_card("version", 0), false},
      {"version -1", with_card("version", -1), false},
      {"version 1.0", with_card("version", 1.0), false},
      {"version 4294967296", with_card("version", 4294967296ULL), false},
      {"revision 4294967296", with_top("revision", 4294967296ULL), false},
      {"revision 4294967295", with_top("revision", 4294967295ULL), true},
      {"revision 0", with_top("revision", 0), false},
      {"bytes 23", with_card("bytes", 23), false},
      {"bytes 24", with_card("bytes", 24), true},
      {"bytes 4,194,304", with_card("bytes", 4194304), true},
      {"bytes 4,194,305", with_card("bytes", 4194305), false},
      {"an upper-case digest", with_card("sha256", std::string(64, 'A')), false},
      {"a digest of 63 characters", with_card("sha256", std::string(63, 'a')), false},
      {"schema 2", with_top("schema", 2), false},
      {"schema as text", with_top("schema", "1"), false},
      {"a missing name", compact(missing_name), false},
      {"an unknown key ignored", with_card("colour", "blue"), true},
      {"an unknown key at the top ignored", with_top("note", Json::array()), true},
      {"not an object", "[1]", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Catalog> parsed = parse_card_catalog(c.text);
    // Parsing and validation are judged together: a text that does not parse never reaches
    // `validate_card_catalog`, and a case does not say which of the two refused it.
    EXPECT_EQ(parsed && validate_card_catalog(*parsed), c.valid);
  }
}

TEST(CardCatalogTest, UpgradesThatMayOrMayNotReplaceTheCatalogue) {
  const std::vector<Card>& current = builtin_card_catalog().cards;
  // Builds the next catalogue by changing one style; a `nullopt` leaves that field as it is in the
  // built-in cards.
  const auto changed = [&](const std::string& style, std::optional<std::uint32_t> version,
                           std::optional<std::string> digest) {
    std::vector<Card> next = current;
    for (Card& card : next) {
      if (card.style_id != style) continue;
      if (version) card.version = *version;
      if (digest) card.sha256 = *digest;
    }
    return next;
  };
  std::vector<Card> added = current;
  added.push_back(card_for("figma-13", art_bytes(960, 1440)));
  std::vector<Card> dropped(current.begin(), current.end() - 1);
  struct Case {
    const char* name;
    std::vector<Card> next;
    bool allowed;
  };
  // A style present on both sides may not go down in version, and a new digest needs a higher
  // version: figma-03 with a new digest is refused at 3 and accepted at 4. A raised version may
  // keep its digest, and styles may come and go.
  const std::vector<Case> cases{
      {"the same cards", current, true},
      {"figma-02 lowered to version 2", changed("figma-02", 2, std::nullopt), false},
      {"figma-03 at version 3 with a new digest", changed("figma-03", std::nullopt, std::string(64, 'e')),
       false},
      {"a new style", added, true},
      {"a dropped style", dropped, true},
      {"a raised version with a new digest", changed("figma-03", 4, std::string(64, 'e')), true},
      {"a raised version with the same digest", changed("figma-05", 9, std::nullopt), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the arguments matters: the proposed cards come first, the ones in use second.
    EXPECT_EQ(catalog_upgrade_allowed(c.next, current), c.allowed);
  }
}

TEST(CardCatalogTest, ArtThatMatchesItsCardOrNot) {
  const std::string portrait = art_bytes(960, 1440);
  const std::string tall = art_bytes(960, 3180);
  const std::string high = art_bytes(960, 1441);
  // `card_for` hashes these bytes after the change, so digest and size agree and the signature
  // alone is wrong.
  std::string unsigned_art = portrait;
  unsigned_art[1] = 'p';
  // One byte short of the 24 that hold signature, head and size, so the height is cut off in its
  // last byte.
  const std::string shorter = portrait.substr(0, 23);
  struct Case {
    const char* name;
    std::string art;
    Card card;
    bool matches;
  };
  Card other_digest = card_for("figma-02", portrait);
  // `tall` has the same length as `portrait`, so the size still agrees and only the digest
  // differs.
  other_digest.sha256 = sha256_hex(as_bytes(tall));
  const std::vector<Case> cases{
      {"960 x 1440", portrait, card_for("figma-02", portrait), true},
      {"960 x 3180", tall, card_for("figma-02", tall), true},
      {"960 x 1441", high, card_for("figma-02", high), false},
      {"a bad signature", unsigned_art, card_for("figma-02", unsigned_art), false},
      {"one byte more", portrait + "x", card_for("figma-02", portrait), false},
      {"another digest", portrait, other_digest, false},
      {"23 bytes", shorter, card_for("figma-02", shorter), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_art_matches(c.art, c.card), c.matches);
  }
}

// ---- The cache on disk, rules with a scripted host

// The host as a test scripts it: answers per address (the last one repeats), and every address asked.
struct ScriptedHost {
  // Keyed by full address, `kBase` included. An address without an entry counts as a host that
  // cannot be reached.
  std::map<std::string, std::deque<Result<HttpAnswer>>> answers;
  std::vector<std::string> asked;

  void answer(std::string_view path, Result<HttpAnswer> outcome) {
    answers[std::string(kBase) + std::string(path)].push_back(std::move(outcome));
  }
  CardFetch fetch() {
    // The two numbers passed with the address are ignored, so no test here sees them enforced. The
    // coroutine reaches `this` through the lambda object, so the `CardFetch` and this host must
    // both outlive the awaited call.
    return [this](std::string url, std::uint64_t, std::uint64_t) -> asio::awaitable<Result<HttpAnswer>> {
      asked.push_back(url);
      auto found = answers.find(url);
      if (found == answers.end() || found->second.empty()) co_return err_text(kHttpNotCompleted);
      Result<HttpAnswer> outcome = found->second.front();
      // The last answer stays in the queue, which is how one `answer()` serves the two catalogue
      // requests of the memo test.
      if (found->second.size() > 1) found->second.pop_front();
      co_return outcome;
    };
  }
};

class CardArtTest : public ::testing::Test {
 protected:
  // Each call builds a new app over the same `state_`, host, folder and clock, so a second `app()`
  // in a test carries on where the first left off. The art is read from `builtin_art_` when asked
  // for, so a later `reset()` takes effect.
  CardArtApp app() {
    return CardArtApp{.state = state_,
                      .data_directory = [this]() -> Result<std::filesystem::path> { return data_.path(); },
                      .fetch = host_.fetch(),
                      .builtin_art = [this] { return builtin_art_; },
                      .clock = clock_,
                      .asset_base = std::string(kBase)};
  }
  std::filesystem::path folder() const { return data_.path() / kCardArtFolder; }
  // Has to equal the temporary name that `write_card_cache_file` uses, which contains the process
  // id. If the two drift apart, `part_left()` finds nothing and its checks prove nothing.
  std::string part_name() const { return std::to_string(::getpid()) + ".part"; }
  bool part_left() const { return std::filesystem::exists(folder() / part_name()); }

  TemporaryDirectory data_;
  CardArtState state_;
  ScriptedHost host_;
  FakeClock clock_;
  std::optional<std::string> builtin_art_ =
      read_file(std::filesystem::path(MORVEL_SOURCE_DIR) / "web/assets/room-cards/figma-01.png");
};

TEST_F(CardArtTest, ASymlinkedFolderIsRefusedAndTheBuiltinCatalogueAnsweredWithoutARequest) {
  std::filesystem::create_directories(data_.path() / "elsewhere");
  // The link has to be made before the first call, while the folder does not exist yet. Its target
  // is a usable directory, so only its being a link can get it refused.
  std::filesystem::create_directory_symlink(data_.path() / "elsewhere", folder());
  EXPECT_EQ(card_art_cache_dir(app()).error(), kCardCachePathInvalid);
  const Catalog catalog = run(load_card_catalog(app()));
  EXPECT_EQ(text_of(catalog), text_of(builtin_card_catalog()));
  // With no usable cache folder the host is not even asked, although an unscripted request would
  // also have ended in the built-in catalogue; only this list tells the two apart.
  EXPECT_TRUE(host_.asked.empty());
  // The front end is offered the built-in style alone.
  EXPECT_EQ(ids_of(run(room_card_catalog(app()))), std::vector<std::string>{"figma-01"});
}

TEST_F(CardArtTest, AnUnusableDataDirectoryIsUnavailable) {
  CardArtApp broken = app();
  broken.data_directory = []() -> Result<std::filesystem::path> { return err_text("no home"); };
  EXPECT_EQ(card_art_cache_dir(broken).error(), kCardCacheUnavailable);
  write_file(data_.path() / "file", "x");
  // The second way to fail: the data directory is a plain file, so no folder can be made beneath
  // it. Both ways give the same error, and the text "no home" does not reach the caller.
  broken.data_directory = [this]() -> Result<std::filesystem::path> { return data_.path() / "file"; };
  EXPECT_EQ(card_art_cache_dir(broken).error(), kCardCacheUnavailable);
}

TEST_F(CardArtTest, FilesThatAreNotReadAsArt) {
  // This call also creates the folder, which the files made below need.
  ASSERT_TRUE(card_art_cache_dir(app()).has_value());
  const std::string art = art_bytes(960, 1440);
  // A named pipe: opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo((folder() / "figma-02.png").c_str(), 0600), 0);
  EXPECT_FALSE(read_cached_card_art(folder(), card_for("figma-02", art)).has_value());
  EXPECT_FALSE(read_file_limited(folder() / "figma-02.png", kCardArtLimit).has_value());
  // One byte over the limit is never read.
  const std::string large = art_bytes(960, 1440, std::string(kCardArtLimit + 1 - art.size() + 3, 'x'));
  // Checks the sum above: the head is 24 bytes and the tail is limit + 1 - 27 + 3, that is limit -
  // 23, which together make limit + 1.
  ASSERT_EQ(large.size(), kCardArtLimit + 1);
  write_file(folder() / "figma-03.png", large);
  EXPECT_FALSE(read_file_limited(folder() / "figma-03.png", kCardArtLimit).has_value());
  // The card is made from the large file itself, so digest and size agree and the length alone is
  // the reason for refusal.
  Card large_card = card_for("figma-03", large);
  EXPECT_FALSE(read_cached_card_art(folder(), large_card).has_value());
  // The counter-check: with the limit raised by one, the same file is read whole.
  EXPECT_EQ(read_file_limited(folder() / "figma-03.png", kCardArtLimit + 1), large);
  // A link to good art is not followed.
  write_file(data_.path() / "real.png", art);
  std::filesystem::create_symlink(data_.path() / "real.png", folder() / "figma-04.png");
  EXPECT_FALSE(read_cached_card_art(folder(), card_for("figma-04", art)).has_value());
  // The same bytes as a plain file are accepted, which shows that the link above was refused for
  // being a link.
  write_file(folder() / "figma-05.png", art);
  EXPECT_EQ(read_cached_card_art(folder(), card_for("figma-05", art)), art);
}

TEST_F(CardArtTest, CacheWritesOutliveALeftoverAndEachOther) {
  ASSERT_TRUE(card_art_cache_dir(app()).has_value());
  // A leftover of an ended process that had this id.
  write_file(folder() / part_name(), "half a picture");
  // The leftover bears the very name this write wants for its temporary file, and it must be
  // replaced, not taken for another writer's work.
  ASSERT_TRUE(write_card_cache_file(folder() / "figma-02.png", "first").has_value());
  EXPECT_EQ(read_file(folder() / "figma-02.png"), "first");
  EXPECT_FALSE(part_left());

  // Two writes at once both complete.
  const std::string big_a(1 << 20, 'a');
  const std::string big_b(1 << 20, 'b');
  Result<void> a, b;
  // Both threads belong to one process and so share one temporary name; the writes have to be kept
  // apart inside the function. Each thread fills its own result, which is read only after the
  // joins.
  std::thread one([&] { a = write_card_cache_file(folder() / "figma-03.png", big_a); });
  std::thread two([&] { b = write_card_cache_file(folder() / "catalog.json", big_b); });
  one.join();
  two.join();
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
  // Each file must hold its own letter throughout; a mix or a short file would mean that the
  // writers met in the temporary file.
  EXPECT_EQ(read_file(folder() / "figma-03.png"), big_a);
  EXPECT_EQ(read_file(folder() / "catalog.json"), big_b);
  EXPECT_FALSE(part_left());

  // A directory of that name cannot be taken away: the write fails as not writable and leaves it.
  std::filesystem::create_directory(folder() / part_name());
  EXPECT_EQ(write_card_cache_file(folder() / "figma-04.png", "x").error(), kCardCacheNotWritable);
  EXPECT_TRUE(std::filesystem::is_directory(folder() / part_name()));
  EXPECT_FALSE(std::filesystem::exists(folder() / "figma-04.png"));
}

TEST_F(CardArtTest, ARenameThatFailsIsIncompleteAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(card_art_cache_dir(app()).has_value());
  // A file cannot be renamed onto a directory, so everything succeeds up to the last step. That
  // gives `kCardCacheIncomplete`, unlike the failure to create the temporary file.
  std::filesystem::create_directories(folder() / "figma-02.png" / "inside");
  EXPECT_EQ(write_card_cache_file(folder() / "figma-02.png", "x").error(), kCardCacheIncomplete);
  EXPECT_FALSE(part_left());
}

TEST_F(CardArtTest, TheMemoAnswersFor300Seconds) {
  Catalog next = builtin_card_catalog();
  next.revision = 4;
  host_.answer("/catalog.json", HttpAnswer{200, text_of(next)});
  EXPECT_EQ(run(load_card_catalog(app())).revision, 4u);
  // One millisecond before the end of the 300,000: the memo still answers and the host has been
  // asked once.
  clock_.advance(std::chrono::milliseconds(299'999));
  EXPECT_EQ(run(load_card_catalog(app())).revision, 4u);
  EXPECT_EQ(host_.asked.size(), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  // At exactly 300,000 ms the memo has expired. The revision is 4 either way, so only the number
  // of requests shows that the host was asked again.
  EXPECT_EQ(run(load_card_catalog(app())).revision, 4u);
  EXPECT_EQ(host_.asked.size(), 2u);
  EXPECT_EQ(host_.asked.back(), std::string(kBase) + "/catalog.json");
}

TEST_F(CardArtTest, ChoosingTheCatalogue) {
  const std::string builtin = text_of(builtin_card_catalog());
  Catalog older = builtin_card_catalog();
  older.revision = 2;
  Catalog newer = builtin_card_catalog();
  newer.revision = 4;
  newer.cards.push_back(card_for("figma-13", art_bytes(960, 1440)));
  // Copied from `newer`, so its revision 4 is no obstacle; it is refused because figma-02 goes
  // from version 3 down to 2.
  Catalog lowering = newer;
  lowering.cards[1].version = 2;
  // The host's text as sent: spacing and an unknown key that a rewrite would lose.
  const std::string newer_text = " " + text_of(newer).insert(1, "\"note\":\"kept\",") + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> cached;  // catalog.json before the call
    // Without a value nothing is scripted, and the request fails as if offline.
    std::optional<Result<HttpAnswer>> host;
    std::string expected;             // the catalogue answered
    std::optional<std::string> file;  // catalog.json after the call
    bool from_network;
  };
  // In the first case the cached revision 2 loses to the built-in 3 and the file stays as it was.
  // Only an adopted host catalogue changes the file, and only then is `from_network` true; a
  // status of 503 is not adopted even with a good catalogue as its body.
  const std::vector<Case> cases{
      {"a cached revision 2 yields to the built-in revision 3", text_of(older), std::nullopt, builtin,
       text_of(older), false},
      {"an accepted host catalogue is written byte for byte", std::nullopt, HttpAnswer{200, newer_text},
       text_of(newer), newer_text, true},
      {"a refused host catalogue leaves the file and the catalogue", text_of(newer),
       HttpAnswer{200, text_of(lowering)}, text_of(newer), text_of(newer), false},
      {"a lower revision is refused", text_of(newer), HttpAnswer{200, builtin}, text_of(newer),
       text_of(newer), false},
      {"a host catalogue with a repeated key is refused", std::nullopt,
       HttpAnswer{200, std::string(builtin).insert(1, "\"schema\":1,")}, builtin, std::nullopt, false},
      {"another status is not adopted", std::nullopt, HttpAnswer{503, text_of(newer)}, builtin, std::nullopt,
       false},
      {"a failing request reports nothing", text_of(newer), err_text(kHttpNotCompleted), text_of(newer),
       text_of(newer), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, state and host are new for each case, as a catalogue remembered from the case before
    // would answer in place of the rules under test.
    TemporaryDirectory data;
    CardArtState state;
    ScriptedHost host;
    CardArtApp each = app();
    each.data_directory = [&]() -> Result<std::filesystem::path> { return data.path(); };
    // A second app is built because the state is held by reference and cannot be pointed elsewhere
    // in `each`.
    CardArtApp scripted{.state = state,
                        .data_directory = each.data_directory,
                        .fetch = host.fetch(),
                        .builtin_art = each.builtin_art,
                        .clock = clock_,
                        .asset_base = std::string(kBase)};
    const std::filesystem::path file = data.path() / kCardArtFolder / kCardCatalogFile;
    std::filesystem::create_directories(file.parent_path());
    if (c.cached) write_file(file, *c.cached);
    if (c.host) host.answer("/catalog.json", *c.host);
    EXPECT_EQ(text_of(run(load_card_catalog(scripted))), c.expected);
    // Stops the test if nothing was remembered, since the next line reads the entry.
    ASSERT_TRUE(state.catalog_entry.has_value());
    EXPECT_EQ(state.catalog_entry->from_network, c.from_network);
    EXPECT_EQ(std::filesystem::exists(file), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(read_file(file), *c.file);
    }
  }
}

TEST_F(CardArtTest, OfflineArtAndTheStylesOffered) {
  const std::string builtin_art = *builtin_art_;
  struct Case {
    const char* name;
    std::optional<std::string> style;
    std::string served;  // the card served; empty: the error below
    std::string_view error;
  };
  // No answer is scripted, so each download fails. A listed style then gets the built-in art, and
  // the card returned names the style really served: asking for figma-07 gives figma-01. An
  // unlisted style is an error instead.
  const std::vector<Case> cases{
      {"the built-in style", "figma-01", "figma-01", {}},
      {"a hosted style stands in with the built-in art", "figma-07", "figma-01", {}},
      {"a style nobody lists", "figma-99", "", kCardStyleUnsupported},
      {"no style", std::nullopt, "", kCardStyleUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CardArt> art = run(get_card_art(app(), c.style));
    if (c.served.empty()) {
      ASSERT_FALSE(art.has_value());
      EXPECT_EQ(art.error(), c.error);
      continue;
    }
    ASSERT_TRUE(art.has_value()) << art.error();
    EXPECT_EQ(art->card.style_id, c.served);
    EXPECT_EQ(art->bytes, builtin_art);
  }
  const Json offered = run(room_card_catalog(app()));
  // The revision is that of the whole catalogue, although just one of its twelve styles can be
  // offered.
  EXPECT_EQ(offered["revision"], 3);
  EXPECT_EQ(ids_of(offered), std::vector<std::string>{"figma-01"});

  // Without the built-in art the last resort is gone too, so the hosted style fails with the same
  // error as the built-in one.
  builtin_art_.reset();
  EXPECT_EQ(run(get_card_art(app(), "figma-01")).error(), kBuiltinCardUnreadable);
  EXPECT_EQ(run(get_card_art(app(), "figma-07")).error(), kBuiltinCardUnreadable);
}

TEST_F(CardArtTest, DownloadedArtIsCheckedCachedAndServedFromTheCache) {
  // The host's catalogue lists figma-02 with art of its own.
  const std::string art = art_bytes(960, 1440, "blue");
  const std::string misshapen = art_bytes(960, 1441, "blue");
  Catalog hosted = builtin_card_catalog();
  hosted.revision = 4;
  // Version 4 is needed here: with a new digest at version 3 the host's catalogue would be refused
  // as an upgrade.
  hosted.cards[1] = card_for("figma-02", art, 4);
  // Digest and size are those of the misshapen picture, so only its height of 1441 can keep it out
  // of the cache.
  hosted.cards[2] = card_for("figma-03", misshapen, 4);
  host_.answer("/catalog.json", HttpAnswer{200, text_of(hosted)});
  host_.answer("/figma-02.png", HttpAnswer{200, art});
  host_.answer("/figma-03.png", HttpAnswer{200, misshapen});

  Result<CardArt> first = run(get_card_art(app(), "figma-02"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->bytes, art);
  EXPECT_EQ(read_file(folder() / "figma-02.png"), art);
  // Once cached, no request.
  const std::size_t asked = host_.asked.size();
  Result<CardArt> again = run(get_card_art(app(), "figma-02"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, art);
  // No request at all, not even for the catalogue: the clock has not moved, so the memo still
  // holds.
  EXPECT_EQ(host_.asked.size(), asked);

  // Art that does not match is not cached; the first cached verified card stands in.
  Result<CardArt> refused = run(get_card_art(app(), "figma-03"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->card.style_id, "figma-02");
  EXPECT_EQ(refused->bytes, art);
  EXPECT_FALSE(std::filesystem::exists(folder() / "figma-03.png"));
  // Shows that figma-03 was really asked for and turned down after the download, not passed over
  // beforehand.
  EXPECT_EQ(host_.asked.back(), std::string(kBase) + "/figma-03.png");
  EXPECT_FALSE(part_left());
}

TEST_F(CardArtTest, TheOfflineFilterTrustsUnchangedVerifiedArt) {
  const std::string art = art_bytes(960, 1440, "blue");
  Catalog cached = builtin_card_catalog();
  cached.revision = 4;
  cached.cards[1] = card_for("figma-02", art, 4);
  ASSERT_TRUE(card_art_cache_dir(app()).has_value());
  // Catalogue and art are put in place by hand and the host stays silent, so the styles offered
  // depend on what is verified on disk.
  write_file(folder() / kCardCatalogFile, text_of(cached));
  const std::filesystem::path file = folder() / "figma-02.png";
  write_file(file, art);
  // This call does more than check the list: it verifies figma-02 and has its identity remembered,
  // which the steps below rely on.
  EXPECT_EQ(ids_of(run(room_card_catalog(app()))), (std::vector<std::string>{"figma-01", "figma-02"}));

  // Other bytes of the same size with the old modification time: the identity is unchanged, so no hash.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The last letter of "blue" changes, so the size stays and the digest does not.
  std::string other = art;
  other.back() = 'X';
  {
    // Opened for update, so the bytes are overwritten in place and the file stays the same one on
    // disk; a new file renamed over it would have another inode.
    std::FILE* out = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(out, nullptr);
    std::fwrite(other.data(), 1, other.size(), out);
    std::fclose(out);
  }
  const struct timespec old_times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  // True although the bytes no longer fit the digest, which proves that no hash was made. Setting
  // the times also moves the file's change time, so that cannot be part of the identity.
  EXPECT_TRUE(cached_card_art_verified(folder(), cached.cards[1]));
  // A new modification time: verified again, and dropped.
  struct timespec new_times[2] = {before.st_atim, before.st_mtim};
  // Whole seconds, so the difference survives on file systems that keep coarse times.
  new_times[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), new_times, 0), 0);
  EXPECT_FALSE(cached_card_art_verified(folder(), cached.cards[1]));
  // Art answered for a card is always read whole.
  EXPECT_FALSE(read_cached_card_art(folder(), cached.cards[1]).has_value());
}

TEST_F(CardArtTest, PrefetchFillsTheCacheInCatalogueOrderOneAtATime) {
  const std::filesystem::path hosted(std::filesystem::path(MORVEL_SOURCE_DIR) / "config/room-cards");
  // The real pictures are served, because the digests of the built-in catalogue fit no others.
  for (const Card& card : builtin_card_catalog().cards) {
    if (card.style_id != "figma-01") {
      host_.answer("/" + card.style_id + ".png",
                   HttpAnswer{200, read_file(hosted / (card.style_id + ".png"))});
    }
  }
  host_.answer("/catalog.json", HttpAnswer{200, std::string(builtin_card_catalog_text())});
  run(prefetch_card_art(app()));
  std::vector<std::string> expected{std::string(kBase) + "/catalog.json"};
  for (const Card& card : builtin_card_catalog().cards) {
    if (card.style_id == "figma-01") continue;
    expected.push_back(std::string(kBase) + "/" + card.style_id + ".png");
    EXPECT_TRUE(read_cached_card_art(folder(), card).has_value()) << card.style_id;
  }
  // Comparing the whole list fixes number and order: the catalogue first, then figma-02 to
  // figma-12, twelve requests in all. A request for figma-01 or a repeated one would fail here.
  EXPECT_EQ(host_.asked, expected);
  EXPECT_FALSE(std::filesystem::exists(folder() / "figma-01.png"));
}

TEST(CardOfferTest, WhatTheFrontEndIsOffered) {
  const Catalog& builtin = builtin_card_catalog();
  Catalog hosted = builtin;
  hosted.revision = 5;
  // Rejects each card, so a style offered alongside it got there by another rule.
  const auto none = [](const Card&) { return false; };
  const auto odd = [](const Card& card) {
    return card.style_id == "figma-03" || card.style_id == "figma-05";
  };
  // Removes figma-01, the one style that can be offered offline without verified art.
  Catalog without_builtin = builtin;
  without_builtin.cards.erase(without_builtin.cards.begin());
  struct Case {
    const char* name;
    Catalog catalog;
    bool from_network;
    std::function<bool(const Card&)> verified;
    std::vector<std::string> offered;
  };
  // An empty `verified` function stands for having no cache folder and must not be called. In the
  // last case the catalogue comes from the network, so all twelve styles are offered although
  // `none` rejects them.
  const std::vector<Case> cases{
      {"offline: the built-in style only", builtin, false, none, {"figma-01"}},
      {"offline: and the verified styles", builtin, false, odd, {"figma-01", "figma-03", "figma-05"}},
      {"offline without a cache folder", builtin, false, nullptr, {"figma-01"}},
      {"nothing left: the first built-in card alone", without_builtin, false, none, {"figma-01"}},
      {"confirmed: every style",
       hosted,
       true,
       none,
       {"figma-01", "figma-02", "figma-03", "figma-04", "figma-05", "figma-06", "figma-07", "figma-08",
        "figma-09", "figma-10", "figma-11", "figma-12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json offered = offer_card_catalog(c.catalog, c.from_network, c.verified);
    // The revision is the given catalogue's own, even where the single card offered had to come
    // from the built-in one.
    EXPECT_EQ(offered["revision"], c.catalog.revision);
    EXPECT_EQ(ids_of(offered), c.offered);
    EXPECT_EQ(json_object_keys(offered), (std::vector<std::string>{"revision", "cards"}));
  }
}

}  // namespace
}  // namespace morvel
