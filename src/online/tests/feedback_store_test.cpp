/*
 * Checks how feedback letters are validated, shown to the front end, turned into stored JSON and
 * kept in the vault. The view, the stored form and the placing of a letter in the list are tested
 * on plain values first; the fixture then runs the same rules through a record store in a
 * temporary database. The letters lie there as one item, so saving one letter means reading the
 * list, placing the letter and writing the list back. Refused writes are checked by comparing the
 * item's raw bytes before and after. Reading is strict: one bad ticket makes the whole list
 * unreadable, and then writes are refused too.
 */
#include "online/feedback_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvel/random.h"
#include "morvel/record_store.h"
#include "morvel/sqlite.h"
#include "morvel/text.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(FeedbackText, TheRuleForEveryTextOfALetter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    bool required;
    std::optional<std::string> accepted;  // nullopt: refused
  };
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // The limit counts UTF-16 units after trimming: two spaces, 200 x and a line feed are 203
  // characters, yet fit a limit of 200. Trimming also takes U+3000, so a text of such blanks is
  // empty and passes only where it is not required. The literals with \x7F and \x85 are split
  // before the b, because b is a hex digit and would be read as part of the escape. The text with
  // a zero byte needs its length, 3, or it would end after the a.
  const std::vector<Case> cases = {
      {"400 astral characters fill 800 units", repeat(astral, 400), 800, true, repeat(astral, 400)},
      {"401 astral characters are 802 units", repeat(astral, 401), 800, true, std::nullopt},
      {"800 BMP characters", repeat("字", 800), 800, true, repeat("字", 800)},
      {"801 BMP characters", repeat("字", 801), 800, true, std::nullopt},
      {"tab and line feed pass", "a\tb\nc\rd", 800, true, "a\tb\nc\rd"},
      {"U+0007 fails", "ring\x07", 800, true, std::nullopt},
      {"U+0000 fails", std::string("a\0b", 3), 800, true, std::nullopt},
      {"U+007F passes",
       "a\x7F"
       "b",
       800, true,
       "a\x7F"
       "b"},
      {"U+0085 inside passes",
       "a\xC2\x85"
       "b",
       800, true,
       "a\xC2\x85"
       "b"},
      {"U+3000 trimmed at both ends", "\xE3\x80\x80hello\xE3\x80\x80", 800, true, "hello"},
      {"trimmed before it is counted", "  " + repeat("x", 200) + "\n", 200, false, repeat("x", 200)},
      {"a contact of spaces is empty", "   \t ", 200, false, ""},
      {"a required text of spaces fails", " \xE3\x80\x80 ", 800, true, std::nullopt},
      {"the empty contact", "", 200, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> checked = check_feedback_text(c.text, c.limit, c.required);
    if (c.accepted) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, *c.accepted);
    } else {
      // The refusal names the limit and not the ground, so a control character and an overlong
      // text give the same message.
      EXPECT_EQ(error_of(checked),
                c.limit == 800 ? "请填写有效内容，最多 800 字" : "请填写有效内容，最多 200 字");
    }
  }
}

Json thread(Json messages, Json updated = 1'700'000'500'000, std::string status = "open") {
  return Json::object({{"id", "letter-id-0000000000000"},
                       {"status", status},
                       {"updatedAt", updated},
                       {"messages", messages}});
}

Json message(std::string id, std::string author, std::string content, Json created = 1'700'000'100'000) {
  return Json::object({{"id", id}, {"author", author}, {"content", content}, {"createdAt", created}});
}

// Draws a new random secret on each call, so two letters built with the same id still differ.
// Lists are therefore compared by their ids and not as whole tickets.
FeedbackTicket letter(std::string id, std::uint64_t created = 1'700'000'000'000) {
  FeedbackTicket ticket;
  ticket.id = std::move(id);
  ticket.secret = SecretString(random_token(32));
  ticket.kind = "bug";
  ticket.text = "The window flickers";
  ticket.contact = "";
  ticket.version = "0.3.69";
  ticket.created = created;
  return ticket;
}

// A letter the service has accepted, with the thread last received for it. These two fields turn
// the view from the letter alone to the thread's messages.
FeedbackTicket sent_letter(std::string id, Json cached, std::uint64_t created = 1'700'000'000'000) {
  FeedbackTicket ticket = letter(std::move(id), created);
  ticket.sent = true;
  ticket.cached = std::move(cached);
  return ticket;
}

TEST(FeedbackView, WhatTheFrontEndSeesOfALetter) {
  // Never accepted: pending, the letter alone.
  FeedbackTicket unsent = letter("u");
  // The view makes up a one-message thread from the letter, reusing the letter's id for the
  // message. That message has pending false while the letter as a whole has pending true, and
  // updatedAt takes the value of created.
  Json view = feedback_ticket_view(unsent);
  EXPECT_EQ(
      compact(view),
      R"({"id":"u","kind":"bug","text":"The window flickers","contact":"","createdAt":1700000000000,)"
      R"("updatedAt":1700000000000,"status":"pending","messages":[{"id":"u","author":"user",)"
      R"("text":"The window flickers","createdAt":1700000000000,"pending":false}],"pending":true,"error":"",)"
      R"("unreadCount":0,"unreadMessageIds":[],"notificationMessageIds":[],"latestUnreadMessageId":null,)"
      R"("latestNotificationMessageId":null})");
  // The secret is a field of the ticket but must not reach the front end, under any key of the
  // view.
  EXPECT_EQ(view.dump().find(std::string(unsent.secret.view())), std::string::npos);

  // Sent, a follow-up the thread already holds is still waiting: shown once, from the thread; still pending.
  FeedbackTicket taken =
      sent_letter("s", thread(Json::array({message("s", "user", "first"), message("f1", "user", "again")})));
  taken.outbox = {{"f1", "again", 5}, {"f2", "third", 6}};
  view = feedback_ticket_view(taken);
  // The thread itself says "open"; the waiting outbox overrides that with "pending".
  EXPECT_EQ(view["status"], "pending");
  EXPECT_EQ(view["pending"], true);
  ASSERT_EQ(view["messages"].size(), 3u);
  // f1 is in both the thread and the outbox and is matched by id. The thread's copy wins, so
  // createdAt is 1700000100000 and not the outbox's 5. f2 is in the outbox alone, so it follows
  // with its own time, 6, and pending true.
  EXPECT_EQ(compact(view["messages"][1]),
            R"({"id":"f1","author":"user","text":"again","createdAt":1700000100000,"pending":false})");
  EXPECT_EQ(compact(view["messages"][2]),
            R"({"id":"f2","author":"user","text":"third","createdAt":6,"pending":true})");

  // No reply of the team; the service's status and time shown.
  FeedbackTicket quiet =
      sent_letter("q", thread(Json::array({message("q", "user", "hi")}), 1'800'000'000'000, "replied"));
  view = feedback_ticket_view(quiet);
  EXPECT_EQ(view["status"], "replied");
  EXPECT_EQ(view["updatedAt"], 1'800'000'000'000);
  // Unread replies are counted from messages whose author is the team, so the status "replied"
  // does not raise the count by itself.
  EXPECT_EQ(view["unreadCount"], 0);
  EXPECT_EQ(view["unreadMessageIds"], Json::array());
  EXPECT_EQ(view["notificationMessageIds"], Json::array());
  EXPECT_TRUE(view["latestUnreadMessageId"].is_null());
  EXPECT_TRUE(view["latestNotificationMessageId"].is_null());

  // A time that is not a non-negative integer falls back to `created`; a thread entry missing keys shows
  // nulls.
  for (Json updated : {Json(-1), Json(1.5), Json("5"), Json(nullptr)}) {
    SCOPED_TRACE(updated.dump());
    // The entry brings a pending key of its own. The view does not pass it on but sets false, as
    // for other messages that come from the thread.
    Json answer = thread(Json::array({Json::object({{"id", "x"}, {"pending", "yes"}})}), updated);
    view = feedback_ticket_view(sent_letter("t", answer, 42));
    EXPECT_EQ(view["updatedAt"], 42);
    EXPECT_EQ(compact(view["messages"]),
              R"([{"id":"x","author":null,"text":null,"createdAt":null,"pending":false}])");
  }

  // Replies: read ones leave the unread list; told-about ones leave the notification list.
  FeedbackTicket replied = sent_letter(
      "r",
      thread(Json::array({message("r", "user", "q"), message("t1", "team", "a1"), message("t2", "team", "a2"),
                          Json::object({{"id", 7}, {"author", "team"}}), message("t3", "team", "a3")})));
  // Of the replies t1, t2 and t3, t1 is read, which leaves t2 and t3 unread. The user has been
  // told about t1 and t3, which leaves t2 to notify. The latest id in each group is its last in
  // thread order: t3 for unread, t2 for notification.
  replied.read_team_ids = {"t1"};
  replied.notified_team_ids = {"t1", "t3"};
  // The team's entry with the number 7 as its id is left out, since read and notified replies are
  // tracked by text ids.
  EXPECT_EQ(team_reply_ids(replied), (std::vector<std::string>{"t1", "t2", "t3"}));
  view = feedback_ticket_view(replied);
  EXPECT_EQ(view["unreadCount"], 2);
  EXPECT_EQ(view["unreadMessageIds"], Json::array({"t2", "t3"}));
  EXPECT_EQ(view["notificationMessageIds"], Json::array({"t2"}));
  EXPECT_EQ(view["latestUnreadMessageId"], "t3");
  EXPECT_EQ(view["latestNotificationMessageId"], "t2");
}

TEST(FeedbackView, StoredFormIsReadStrictly) {
  const Json stored = feedback_ticket_json(letter("a"));
  // Pins the names and the order of the stored keys. A renamed key would make lists saved earlier
  // lose that field or become unreadable.
  EXPECT_EQ(json_object_keys(stored),
            (std::vector<std::string>{"id", "secret", "kind", "text", "contact", "version", "created", "sent",
                                      "cached", "outbox", "error", "read_team_ids", "notified_team_ids"}));
  // Leaves out sent, cached, outbox, error and both id lists, which then take empty defaults, and
  // adds an unknown key, which is ignored. Absent is not the same as null: a missing sent reads as
  // false, but "sent": null is refused in the table below.
  const Json minimal = Json::object({{"id", "a"},
                                     {"secret", "s"},
                                     {"kind", "idea"},
                                     {"text", "t"},
                                     {"contact", ""},
                                     {"version", "v"},
                                     {"created", 3},
                                     {"other", true}});
  Result<FeedbackTicket> read = read_feedback_ticket(minimal);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->sent);
  EXPECT_TRUE(read->cached.is_null());
  EXPECT_TRUE(read->outbox.empty());
  EXPECT_EQ(read->secret.view(), "s");

  struct Case {
    const char* name;
    Json value;
  };
  const Json outbox_entry = Json::object({{"id", "m"}, {"text", "x"}, {"at", 1}});
  // Each case breaks one thing in a form that is otherwise good. 1.0 is refused although its value
  // is whole, because created must be stored as a non-negative integer.
  const std::vector<Case> cases = {
      {"created as text", with(stored, "created", "1")},
      {"created negative", with(stored, "created", -1)},
      {"created a float", with(stored, "created", 1.0)},
      {"no secret", without(stored, "secret")},
      {"no version", without(stored, "version")},
      {"sent as text", with(stored, "sent", "yes")},
      {"sent null", with(stored, "sent", nullptr)},
      {"an outbox entry without at", with(stored, "outbox", Json::array({without(outbox_entry, "at")}))},
      {"an outbox entry not an object", with(stored, "outbox", Json::array({"m"}))},
      {"error not text", with(stored, "error", 0)},
      {"a read id not text", with(stored, "read_team_ids", Json::array({1}))},
      {"notified ids not a list", with(stored, "notified_team_ids", "t")},
      {"not an object", Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read_feedback_ticket(c.value)), kFeedbackUnreadable);
    // The good ticket in front does not rescue the list: the bad one is reported instead of being
    // skipped.
    EXPECT_EQ(error_of(read_feedback_ticket_list(Json::array({stored, c.value}))), kFeedbackUnreadable);
  }
  EXPECT_EQ(error_of(read_feedback_ticket_list(Json::object())), kFeedbackUnreadable);
}

// Ids a000 .. a099 made at 1000 + i.
std::vector<FeedbackTicket> hundred(bool settled) {
  std::vector<FeedbackTicket> list;
  for (int i = 0; i < 100; ++i) {
    // Pads to a fixed width, so 7 gives a007 and 42 gives a042.
    std::string id = "a0" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    list.push_back(settled ? sent_letter(id, thread(Json::array())) : letter(id));
    // Times rise with the index, from 1000 to 1099, so the position in the list is also the order
    // of age until a test changes created.
    list.back().created = 1000 + static_cast<std::uint64_t>(i);
  }
  return list;
}

std::vector<std::string> ids_of(const std::vector<FeedbackTicket>& list) {
  std::vector<std::string> ids;
  for (const FeedbackTicket& ticket : list) ids.push_back(ticket.id);
  return ids;
}

bool has_id(const std::vector<FeedbackTicket>& list, std::string_view id) {
  for (const FeedbackTicket& ticket : list) {
    if (ticket.id == id) return true;
  }
  return false;
}

TEST(FeedbackSave, TheHundredthLetterNeverDeadEnds) {
  // All pending: a new letter is refused and nothing changes; a stored one still saves.
  std::vector<FeedbackTicket> list = hundred(false);
  EXPECT_EQ(error_of(place_feedback_ticket(list, letter("new"))), kFeedbackListFull);
  EXPECT_EQ(ids_of(list), ids_of(hundred(false)));
  // Has the id of the letter at index 50. Placing matches by id and replaces that entry where it
  // stands, so a full list is no obstacle.
  FeedbackTicket changed = letter("a050");
  changed.error = "来信较多，请稍后再试";
  ASSERT_TRUE(place_feedback_ticket(list, changed));
  EXPECT_EQ(list[50].error, "来信较多，请稍后再试");
  EXPECT_EQ(list.size(), 100u);

  // Settled letters (sent, empty outbox, no unread reply): the oldest of them leaves, by `created`.
  list = hundred(false);
  // Three letters become sent ones. The next lines give 7 a waiting follow-up and 30 an unread
  // reply, so neither may leave, and the 97 others were never sent. That leaves a080 as the one to
  // go when "new" needs room.
  for (int i : {30, 7, 80}) {
    list[i].sent = true;
    list[i].cached = thread(Json::array());
  }
  list[7].outbox = {{"m", "waiting", 1}};                                         // not settled
  list[30].cached = thread(Json::array({message("t", "team", "unread reply")}));  // not settled
  list[80].created = 999;                                                         // the oldest settled
  ASSERT_TRUE(place_feedback_ticket(list, letter("new")));
  EXPECT_EQ(list.size(), 100u);
  EXPECT_EQ(list.back().id, "new");
  EXPECT_FALSE(has_id(list, "a080"));
  // Read replies settle a letter again.
  for (FeedbackTicket& ticket : list) {
    if (ticket.id == "a030") ticket.read_team_ids = {"t"};
  }
  // The list is again at 100 letters. a030 is now the only settled one: a007 still has its
  // follow-up waiting and "new" has not been sent.
  ASSERT_TRUE(place_feedback_ticket(list, letter("newer")));
  EXPECT_EQ(list.back().id, "newer");
  EXPECT_FALSE(has_id(list, "a030"));
}

// Opens a record store in a temporary directory and puts it into the slot, as if the records had
// finished opening. records_ refers to the same store, so tests can write and read the item past
// the ticket functions.
class FeedbackStoreTest : public ::testing::Test {
 protected:
  FeedbackStoreTest() {
    SharedRecords records = share_local_records(LocalRecords(
        open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32)));
    **slot_.lock(kRecordsBusy) = records;
    records_ = records;
  }
  // Writes the item without the ticket checks, so a test can store a value that the strict reader
  // refuses. The guard is released on return, before the test calls the functions under test.
  void put(const Json& value) {
    auto guard = records_->lock(kRecordsBusy);
    ASSERT_TRUE(vault_put((*guard)->store, kFeedbackTicketsItem, value));
  }
  // The sealed bytes of the item as they lie in the database.
  std::string raw() {
    auto guard = records_->lock(kRecordsBusy);
    std::optional<sqlite::Statement> statement =
        (*guard)->store.database().prepare("SELECT hex(payload) FROM vault WHERE id=?1");
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->bind_text(1, kFeedbackTicketsItem));
    // An item that was not stored gives "", and so does a row without a payload.
    if (statement->step() != sqlite::Step::row) return "";
    return std::string(statement->column_text(0).value_or(""));
  }

  // Declared first and so destroyed last: the slot and records_ let go of the store before the
  // directory with the database is removed.
  fakes::TemporaryDirectory directory_;
  RecordsSlot slot_;
  SharedRecords records_;
  SessionLock lock_;
};

TEST_F(FeedbackStoreTest, ListAndSaveThroughTheVault) {
  // Nothing has been stored yet. A missing item counts as an empty list, not as an error.
  Result<Json> empty = feedback_list(slot_, lock_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, Json::array());

  ASSERT_TRUE(write_feedback_tickets(slot_, letter("old", 10)));
  ASSERT_TRUE(write_feedback_tickets(slot_, letter("same-a", 20)));
  ASSERT_TRUE(write_feedback_tickets(slot_, letter("same-b", 20)));
  // Same id as the first letter, so this save replaces it at index 0 and does not append a fourth.
  FeedbackTicket changed = letter("old", 10);
  changed.text = "changed";
  ASSERT_TRUE(write_feedback_tickets(slot_, changed));
  Result<std::vector<FeedbackTicket>> stored = read_feedback_tickets(slot_);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(ids_of(*stored),
            (std::vector<std::string>{"old", "same-a", "same-b"}));  // a change keeps its place
  EXPECT_EQ((*stored)[0].text, "changed");

  Result<Json> list = feedback_list(slot_, lock_);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> order;
  for (const Json& view : *list) order.push_back(view["id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"same-a", "same-b", "old"}));  // newest first, ties as stored

  (*lock_.state.lock(kLockStateBusy))->locked = true;
  // The letters are still in the vault, but a locked session gets the refusal instead of the list.
  EXPECT_EQ(error_of(feedback_list(slot_, lock_)), kFeedbackLocked);
}

TEST_F(FeedbackStoreTest, AnUnreadableListIsNeverWrittenOver) {
  const Json good = feedback_ticket_json(letter("a"));
  for (const Json& bad : {with(good, "created", "1"),
                          with(good, "outbox", Json::array({Json::object({{"id", "m"}, {"text", "t"}})})),
                          with(good, "sent", "yes"), Json::object({{"not", "a list"}})}) {
    SCOPED_TRACE(bad.dump());
    // The object that is no ticket takes the place of the whole list. The other three bad values
    // are stored behind a good ticket.
    put(bad.is_object() && bad.contains("not") ? bad : Json::array({good, bad}));
    const std::string before = raw();
    EXPECT_EQ(error_of(feedback_list(slot_, lock_)), kFeedbackUnreadable);
    // Tries a new id and then the id of the readable ticket. Both must be refused, because writing
    // the list back without the unreadable entry would lose it.
    EXPECT_EQ(error_of(write_feedback_tickets(slot_, letter("b"))), kFeedbackUnreadable);
    EXPECT_EQ(error_of(write_feedback_tickets(slot_, letter("a"))), kFeedbackUnreadable);
    EXPECT_EQ(raw(), before);
  }
}

TEST_F(FeedbackStoreTest, RefusalsLeaveTheStoredListAsItWas) {
  std::vector<FeedbackTicket> full = hundred(false);
  put(feedback_ticket_list_json(full));
  const std::string before = raw();
  EXPECT_EQ(error_of(write_feedback_tickets(slot_, letter("new"))), kFeedbackListFull);
  EXPECT_EQ(raw(), before);
  // Changing a stored letter still works in a full list, and leaves a valid ticket for the next
  // step to spoil.
  FeedbackTicket stored = full[99];
  stored.error = "x";
  ASSERT_TRUE(write_feedback_tickets(slot_, stored));

  // A thread nested so deep that the list could not be read back is not stored.
  Json deep = Json::array();
  // The first array and 127 wraps make 128 levels. The ticket object and the list around it add
  // two more, so the stored value would be 130 deep.
  for (int i = 0; i < 127; ++i) deep = Json::array({deep});
  stored.cached = deep;
  // Taken anew, because the save above has changed the item since `before`.
  const std::string kept = raw();
  EXPECT_EQ(error_of(write_feedback_tickets(slot_, stored)), kFeedbackNotSaved);
  EXPECT_EQ(raw(), kept);
}

// The slot is left empty. Reading and writing both report that the records are still opening, so
// the user is not shown an empty list in place of stored letters.
TEST(FeedbackStoreOpening, RecordsStillOpeningPassThrough) {
  RecordsSlot slot;
  SessionLock lock;
  EXPECT_EQ(error_of(feedback_list(slot, lock)), kRecordsOpening);
  EXPECT_EQ(error_of(write_feedback_tickets(slot, letter("a"))), kRecordsOpening);
}

}  // namespace
}  // namespace morvel
