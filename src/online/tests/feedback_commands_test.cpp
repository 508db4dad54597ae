/*
 * Checks two decisions behind polling for feedback replies: whether another poll may start now,
 * given a window of earlier start times, and whether a polled thread may replace the stored one.
 * Both tests walk a table of named cases, and SCOPED_TRACE puts the case name into a failure
 * message. The window is edited by the call, so the first test looks at its contents as well as at
 * the returned slot. Times are offsets from a fixed instant, so no real clock takes part.
 */
#include "online/feedback_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FeedbackPollSlot, EightyStartsWithinSixtySeconds) {
  const MonoInstant t0{seconds(1000)};
  struct Case {
    const char* name;
    std::vector<milliseconds> window;  // offsets from t0
    milliseconds now;
    bool taken;
    milliseconds until;  // when not taken
    std::size_t left;    // the window's size afterwards
  };
  // Eighty starts 100 ms apart, from 0 to 7,900 ms. The oldest sits at offset 0, so a full window
  // opens again at exactly 60,000 ms.
  std::vector<milliseconds> full;
  for (int i = 0; i < 80; ++i) full.push_back(milliseconds(i * 100));
  const std::vector<Case> cases = {
      {"empty", {}, milliseconds(0), true, {}, 1},
      {"79 recent",
       std::vector<milliseconds>(full.begin(), full.end() - 1),
       milliseconds(59'000),
       true,
       {},
       80},
      {"80 recent: wait until the oldest is 60 s old", full, milliseconds(30'000), false,
       milliseconds(60'000), 80},
      {"one ms before the oldest is 60 s old", full, milliseconds(59'999), false, milliseconds(60'000), 80},
      {"the oldest exactly 60 s old leaves", full, milliseconds(60'000), true, {}, 80},
      {"all old leave", full, milliseconds(200'000), true, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<MonoInstant> window;
    for (milliseconds at : c.window) window.push_back(t0 + at);
    const PollSlot slot = poll_slot(window, t0 + c.now);
    EXPECT_EQ(slot.taken, c.taken);
    if (c.taken) {
      // A granted slot adds its own start at the back: 79 entries become 80, and at 60,000 ms one
      // leaves and one joins. A refused call adds nothing and names the time to try again.
      EXPECT_EQ(window.back(), t0 + c.now);
    } else {
      EXPECT_EQ(slot.until, t0 + c.until);
    }
    EXPECT_EQ(window.size(), c.left);
  }
}

Json entry(std::string id, std::string author = "user", std::string content = "hi") {
  return Json::object({{"id", id}, {"author", author}, {"content", content}, {"createdAt", 1}});
}

// `updated` is Json, so a case can pass text as the time.
Json thread(Json messages, Json updated) {
  return Json::object({{"id", "L"}, {"status", "open"}, {"updatedAt", updated}, {"messages", messages}});
}

TEST(FeedbackPollAnswer, AThreadNeverShrinksRewritesOrGoesBack) {
  const Json two = Json::array({entry("a"), entry("b", "team", "reply")});
  const Json three = Json::array({entry("a"), entry("b", "team", "reply"), entry("c")});
  struct Case {
    const char* name;
    Json stored;
    Json answer;
    bool taken;
  };
  // With a longer thread the time does not count (1 against a stored 5 is taken); with as many
  // messages the answer must not be older. The stored messages must reappear as the answer's first
  // ones, compared by id, author and content.
  const std::vector<Case> cases = {
      {"nothing stored", nullptr, thread(two, 5), true},
      {"stored without messages", Json::object({{"id", "L"}}), thread(two, 5), true},
      {"stored messages not a list", Json::object({{"messages", "x"}}), thread(Json::array(), 5), true},
      {"fewer", thread(three, 5), thread(two, 9), false},
      {"an old content changed", thread(two, 5),
       thread(Json::array({entry("a"), entry("b", "team", "edited"), entry("c")}), 9), false},
      {"an old author changed", thread(two, 5),
       thread(Json::array({entry("a", "team"), entry("b", "team", "reply")}), 9), false},
      {"an old id changed", thread(two, 5), thread(Json::array({entry("z"), entry("b", "team", "reply")}), 9),
       false},
      {"more with the prefix, even older", thread(two, 5), thread(three, 1), true},
      {"as many, older", thread(two, 5), thread(two, 4), false},
      {"as many, equal", thread(two, 5), thread(two, 5), true},
      {"as many, newer", thread(two, 5), thread(two, 6), true},
      {"as many, the answer's time not an integer (counts as 0)", thread(two, 5), thread(two, "9"), false},
      {"as many, the stored time not an integer", thread(two, "5"), thread(two, 0), true},
      {"as many, the stored time negative", thread(two, -1), thread(two, 0), true},
      {"as many, other keys differ but not id, author, content", thread(two, 5),
       thread(Json::array({with(entry("a"), "createdAt", 7), entry("b", "team", "reply")}), 5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(poll_answer_taken(c.stored, c.answer), c.taken);
  }
}

}  // namespace
}  // namespace morvel
