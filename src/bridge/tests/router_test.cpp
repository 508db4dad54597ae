/*
 * Sends requests through the channel dispatcher and checks which gate answers, whether the
 * operation behind the channel ran, and what follows a success. Stub operations stand behind the
 * channels, so an answer is either the stub's or the text of the gate that refused. The fixture's
 * records, bridge session, policy, event sink and shell are the shared state: a test sets them,
 * dispatches, then reads back what was recorded. Later tests call the view publisher, the pending
 * slots and the session guards directly. Changed rooms, wakes and nudges are reached through free
 * functions instead of the fixture, so tests drain them or compare against an earlier value.
 */
#include "bridge/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channel/transport_registry.h"
#include "common/signals.h"
#include "records/records_open.h"
#include "router_fixture.h"
#include "system/recovery.h"

namespace morvel {
namespace {

using fakes::StubChannels;

class RouterTest : public fakes::RouterFixture {};

// The state of one gate-table row; the defaults are a healthy program with the room's session current.
enum class Records { open, opening, slot_poisoned, poisoned };
// A stale session is produced by the arguments, with kStale sent against a current bridge. In the
// state itself the setup loop tells none apart from the rest, and none leaves the bridge without a
// session id.
enum class Session { current, stale, none };
// Rows use designated initializers on these defaults, so a row names just what is wrong with it. A
// changed default would silently change the rows written as {}.
struct GateState {
  bool privacy_lock = false;
  bool version_allowed = true;
  bool usable = true;
  Records records = Records::open;
  bool bridge_poisoned = false;
  Session session = Session::current;
};

// The name also becomes the file name of the row's record store, so two rows must not share one.
struct GateCase {
  std::string name;
  std::string channel;
  std::string args;  // the `args` array as JSON text
  GateState state;
  std::string answer;  // "ran" or the exact error text
};

// This id has to equal the fixture's kSession, which GateTable writes into the bridge. If the two
// drift apart, the rows that expect "ran" with it turn into ended sessions.
const std::string kCurrent = R"([{"sessionId":"5b0c9e7e-0d5c-4a8e-9a1e-2f61c1b6c0de"}])";
// Has the same shape as a real id, so it is refused for naming another session and not for being
// malformed.
const std::string kStale = R"([{"sessionId":"11111111-2222-4333-8444-555555555555"}])";

// Rows that break more than one condition pin the order of the gates, since the first gate that
// objects supplies the text. An unknown name with no session answers that the session ended; the
// same name with a current session gets as far as the not-connected error. Under a paused service
// it stops earlier still, at kSoftwareUnusable.
std::vector<GateCase> gate_cases() {
  // The record path and the lock-free path use different constants for an ended session:
  // room-state with empty args expects this one, room-notification-status expects kSessionEnded.
  const std::string ended = std::string(kSessionEndedReenter);
  const std::string locked = std::string(kPrivacyLockedUnlock);
  GateState privacy{.privacy_lock = true};
  GateState refused{.version_allowed = false};
  GateState paused{.usable = false};
  GateState broken_bridge{.bridge_poisoned = true};
  // With every condition broken at once, a row that still expects "ran" shows its channel is
  // handled ahead of all the gates. Moving such a channel behind even one of them makes its row
  // fail.
  GateState everything_wrong{.privacy_lock = true,
                             .version_allowed = false,
                             .usable = false,
                             .records = Records::opening,
                             .bridge_poisoned = true,
                             .session = Session::none};
  // The channel name alone does not decide the path. room-set-concealed with the boolean true runs
  // before the gates, while false or the text "true" makes it a session channel that needs a
  // sessionId.
  return {
      {"unknown name with a session",
       "no-such-channel",
       kCurrent,
       {},
       not_connected_error("no-such-channel")},
      {"unknown name without a session", "no-such-channel", kCurrent, {.session = Session::none}, ended},
      {"unknown name with a stale session", "no-such-channel", kStale, {}, ended},
      {"stickers-get is not connected", "stickers-get", kCurrent, {}, not_connected_error("stickers-get")},
      {"session channel with empty args", "room-state", "[]", {}, ended},
      {"lock-free session channel with empty args",
       "room-notification-status",
       "[]",
       {},
       std::string(kSessionEnded)},
      {"session channel runs", "room-state", kCurrent, {}, "ran"},
      {"further elements are ignored",
       "room-state",
       kCurrent.substr(0, kCurrent.size() - 1) + ",1,2]",
       {},
       "ran"},
      {"room-state while locked", "room-state", kCurrent, privacy, locked},
      {"room-stop while locked still resets", "room-stop", kCurrent, privacy, "ran"},
      {"room-unlock before every gate", "room-unlock", R"([{"theme":"dark"}])", everything_wrong, "ran"},
      {"room-set-concealed true before every gate", "room-set-concealed", R"([{"concealed":true}])",
       everything_wrong, "ran"},
      {"room-set-concealed false is a session channel", "room-set-concealed",
       R"([{"concealed":false,"sessionId":"5b0c9e7e-0d5c-4a8e-9a1e-2f61c1b6c0de"}])", privacy, "ran"},
      {"room-set-concealed \"true\" is a session channel",
       "room-set-concealed",
       R"([{"concealed":"true"}])",
       {},
       ended},
      {"saved-rooms is not privacy gated", "saved-rooms", "[]", privacy, "ran"},
      {"unread-state is not privacy gated", "unread-state", "[]", privacy, "ran"},
      {"saved-room-code is privacy gated", "saved-room-code", R"(["room"])", privacy, locked},
      {"room-modes is privacy gated", "room-modes", "[]", privacy, locked},
      {"update-state under the privacy lock", "update-state", "[]", privacy, "ran"},
      {"unread-state under a paused service", "unread-state", "[]", paused, "ran"},
      {"unknown name under a paused service", "no-such-channel", kCurrent, paused,
       std::string(kSoftwareUnusable)},
      {"record channel outside the version rule, paused", "legacy-channel-x", "[]", paused,
       std::string(kSoftwareUnusable)},
      {"text-display-get under a paused service", "text-display-get", kCurrent, paused, "ran"},
      {"onboarding-state under a refused version", "onboarding-state", "[]", refused, "ran"},
      {"room-generate-code under a refused version", "room-generate-code", "[{}]", refused, "ran"},
      {"room-state under a refused version", "room-state", kCurrent, refused,
       std::string(kVersionRestricted)},
      {"saved-rooms under a refused version", "saved-rooms", "[]", refused, std::string(kVersionRestricted)},
      {"stickers-list under a refused version", "stickers-list", kCurrent, refused,
       std::string(kVersionRestricted)},
      {"update-state under a refused version", "update-state", "[]", refused, "ran"},
      {"broken Bridge on the record path", "room-state", kCurrent, broken_bridge,
       std::string(kFrontSessionBusy)},
      {"broken Bridge in check_session_id", "room-notification-status", kCurrent, broken_bridge,
       std::string(kSessionBusy)},
      {"broken Bridge in check_bridge_session", "emoji-search", kCurrent, broken_bridge,
       std::string(kSessionBusy)},
      {"broken Bridge, lock-free channel", "update-state", "[]", broken_bridge, "ran"},
      {"records being opened",
       "room-state",
       kCurrent,
       {.records = Records::opening},
       std::string(kRecordsOpening)},
      {"records being opened, lock-free session",
       "stickers-import",
       kCurrent,
       {.records = Records::opening},
       std::string(kRecordsOpening)},
      {"records slot broken", "saved-rooms", "[]", {.records = Records::slot_poisoned}, "记录忙"},
      {"records broken", "room-state", kCurrent, {.records = Records::poisoned}, "记录忙"},
      {"records broken, lock-free session",
       "emoji-system",
       kCurrent,
       {.records = Records::poisoned},
       "记录忙"},
      {"late room-send of a stopped session", "room-send", kCurrent, {.session = Session::none}, ended},
      {"lock-free session channel runs", "room-notification-status", kCurrent, {}, "ran"},
      {"lock-free session channel, stale", "room-verify-local", kStale, {}, std::string(kSessionEnded)},
      {"lock-free session channel under a refused version", "emoji-system", kCurrent, refused,
       std::string(kVersionRestricted)},
      {"emoji-system under the privacy lock", "emoji-system", kCurrent, privacy,
       std::string(kPrivacyLockedVerify)},
      {"room-verify-local under the privacy lock", "room-verify-local", kCurrent, privacy, locked},
      {"emoji channel runs", "emoji-search", kCurrent, {}, "ran"},
      {"emoji channel with a numeric session",
       "emoji-image",
       R"([{"sessionId":7}])",
       {},
       std::string(kSessionEnded)},
      {"emoji channel with a stale session", "emoji-preview", kStale, {}, std::string(kSessionEnded)},
      {"emoji channel under a refused version", "emoji-search", kCurrent, refused,
       std::string(kVersionRestricted)},
  };
}

// Builds a complete program state for each row, dispatches one request and compares the outcome. A
// refusal must match the exact text, so two gates with different texts cannot be swapped
// unnoticed.
TEST_F(RouterTest, GateTable) {
  for (const GateCase& c : gate_cases()) {
    SCOPED_TRACE(c.name);
    // Each row gets its own locks: a broken lock stays broken.
    Guarded<Bridge> bridge;
    // Separate from the fixture's lock, because the row writes its own privacy flag here and the
    // app built below is given this object.
    SessionLock session_lock;
    // Starts empty. An empty slot is how the rows with Records::opening get their state.
    RecordsSlot slot;
    SharedRecords records = share_local_records(LocalRecords(
        open_record_store((directory_.path() / (c.name + ".sqlite")).string(), view(random_secret(32)))
            .value(),
        random_secret(32)));
    {
      // Copies the fixture room's metadata into the row's store, so both know the same room_. The
      // block ends before the poisoning and the dispatch, which need these locks free.
      auto from = records_->lock(kRecordsBusy);
      auto to = records->lock(kRecordsBusy);
      (*to)->rooms.insert_or_assign(room_, RoomEntry((*from)->rooms.at(room_).meta));
    }
    // The slot is filled before it may be poisoned, because a poisoned lock can no longer be used
    // to reach the value. Leaving it empty leads to the kRecordsOpening answer.
    if (c.state.records != Records::opening) **slot.lock(kRecordsBusy) = records;
    // There are two locks on the way to the records, the slot's and the one around the records
    // themselves. They break separately here, and both are expected to give the same busy text.
    if (c.state.records == Records::slot_poisoned) (*slot.lock(kRecordsBusy)).poison();
    if (c.state.records == Records::poisoned) (*records->lock(kRecordsBusy)).poison();
    // The session is written through the bridge lock, so this has to come before the bridge is
    // poisoned.
    if (c.state.session != Session::none) {
      auto locked = bridge.lock("busy");
      (*locked)->session_id = std::string(kSession);
      (*locked)->room_id = room_;
    }
    // Which text a broken bridge gives depends on the path: room-state answers kFrontSessionBusy,
    // the lock-free session and emoji channels answer kSessionBusy, and update-state runs because
    // it does not need the bridge.
    if (c.state.bridge_poisoned) (*bridge.lock("busy")).poison();
    (*session_lock.state.lock("busy"))->locked = c.state.privacy_lock;
    // The policy belongs to the fixture and outlives the row, so both flags are written every
    // time. Setting them only for the rows that need it would leak a refused version into the next
    // row.
    policy_.state.version_allowed = c.state.version_allowed;
    policy_.state.usable = c.state.usable;

    // A fresh set of stubs per row keeps the list of runs free of earlier rows.
    StubChannels stubs;
    BridgeApp row = app_over(bridge, slot, session_lock);
    // The coroutine runs on the pool and its result comes back through a future, so this thread
    // can put a limit on the wait.
    std::future<Result<Json>> future = boost::asio::co_spawn(
        pool_, dispatch_legacy_channel(row, stubs.table(), c.channel, parse_json(c.args).value()),
        boost::asio::use_future);
    // A gate that waits on a lock forever fails here after a minute, where get() alone would block
    // without end.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Result<Json> answer = future.get();
    // A stub answers with its own channel name under "ran". Comparing the whole list of runs also
    // catches an operation started twice or a second channel started by mistake.
    if (c.answer == "ran") {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ((*answer)["ran"], c.channel);
      EXPECT_EQ(stubs.runs(), std::vector<std::string>{c.channel});
    } else {
      // A refused request must not have started its operation, so the error text alone is not
      // enough.
      ASSERT_FALSE(answer.has_value()) << compact(*answer);
      EXPECT_EQ(answer.error(), c.answer);
      EXPECT_TRUE(stubs.runs().empty());
    }
  }
}

// The group sizes add up to the total: 2 + 3 + 2 + 45 + 3 + 3 + 9 + 29 = 96. Adding a channel or
// moving it to another group means changing these numbers on purpose.
TEST_F(RouterTest, TheProgramsTableHasEveryChannelOnceWithItsGroup) {
  const ChannelTable& table = legacy_channels();
  EXPECT_EQ(table.channels().size(), 96u);
  std::map<ChannelGroup, int> groups;
  std::set<std::string> names;
  for (const Channel& channel : table.channels()) {
    ++groups[channel.group];
    // insert reports false in second for a name already present, so a duplicate is named in the
    // failure message.
    EXPECT_TRUE(names.insert(channel.name).second) << channel.name;
  }
  EXPECT_EQ(groups[ChannelGroup::before_gates], 2);
  EXPECT_EQ(groups[ChannelGroup::emoji], 3);
  EXPECT_EQ(groups[ChannelGroup::sticker_import], 2);
  EXPECT_EQ(groups[ChannelGroup::lock_free], 45);
  EXPECT_EQ(groups[ChannelGroup::lock_free_session], 3);
  EXPECT_EQ(groups[ChannelGroup::record_early], 3);
  EXPECT_EQ(groups[ChannelGroup::record], 9);
  EXPECT_EQ(groups[ChannelGroup::session], 29);
  // Exact matching: a prefix or a longer name is unknown.
  EXPECT_EQ(table.find("room-stat"), nullptr);
  EXPECT_EQ(table.find("room-states"), nullptr);
  // Letter case counts as well.
  EXPECT_EQ(table.find("Room-state"), nullptr);
}

// An unconnected operation keeps its channel's place in the order of checks, so a caller without a
// session learns about the session first.
TEST_F(RouterTest, OperationsNotConnectedAnswerAtTheirOwnPlace) {
  // Every channel of the program is connected by now: one lock-free and one session channel are given back
  // their placeholders' answers in a copy. A lock-free one answers at once; a session one only after the
  // session check.
  ChannelTable table = legacy_channels();
  // A null operation keeps the channel in the table but leaves nothing to run. The false result is
  // asserted on, so a failed replacement stops the test here.
  ASSERT_TRUE(table.set_record("stickers-list", nullptr));
  table.set_lock_free("room-card-catalog", [](const BridgeApp&, Json) -> boost::asio::awaitable<Result<Json>> {
    co_return std::unexpected(not_connected_error("room-card-catalog"));
  });
  // The empty argument array carries no session, which a lock-free channel does not ask for.
  EXPECT_EQ(dispatch(table, "room-card-catalog", Json::array()).error(),
            not_connected_error("room-card-catalog"));
  // The same channel is asked twice. Without a session the check refuses first; with one the
  // request reaches the missing operation.
  EXPECT_EQ(dispatch(table, "stickers-list", Json::array()).error(), kSessionEndedReenter);
  EXPECT_EQ(dispatch(table, "stickers-list", Json::array({with_session()})).error(),
            not_connected_error("stickers-list"));
  // A lock-free session channel refuses a missing session with the other text, kSessionEnded.
  EXPECT_EQ(dispatch(table, "emoji-system", Json::array()).error(), kSessionEnded);
}

// The description is compared as compact JSON text, so the order of its four keys is part of what
// is checked, not just their values.
TEST_F(RouterTest, DescribesEachChannelsPath) {
  const ChannelTable& table = legacy_channels();
  struct Row {
    std::string channel;
    // Needed because room-set-concealed is described by its argument: true gives the before-gates
    // group, false the session group with a version gate and a publish step.
    Json argument;
    std::string expected;
  };
  // An unknown name can still have different service gates: stickers-get is described with
  // "version" and no-such with "usable". The after-step appears on session channels, as wake-mark,
  // wake-publish or publish.
  const std::vector<Row> rows = {
      {"room-unlock", Json(),
       R"({"group":"before-gates","privacy":false,"serviceGate":null,"afterStep":null})"},
      {"room-set-concealed", Json{{"concealed", true}},
       R"({"group":"before-gates","privacy":false,"serviceGate":null,"afterStep":null})"},
      {"room-set-concealed", Json{{"concealed", false}},
       R"({"group":"session","privacy":false,"serviceGate":"version","afterStep":"publish"})"},
      {"emoji-search", Json(), R"({"group":"emoji","privacy":false,"serviceGate":null,"afterStep":null})"},
      {"stickers-import", Json(),
       R"({"group":"sticker-import","privacy":false,"serviceGate":null,"afterStep":null})"},
      {"room-modes", Json(), R"({"group":"lock-free","privacy":true,"serviceGate":null,"afterStep":null})"},
      {"room-verify-local", Json(),
       R"({"group":"lock-free-session","privacy":true,"serviceGate":null,"afterStep":null})"},
      {"room-generate-code", Json(),
       R"({"group":"record-early","privacy":true,"serviceGate":null,"afterStep":null})"},
      {"room-stop", Json(), R"({"group":"record","privacy":false,"serviceGate":"version","afterStep":null})"},
      {"saved-room-code", Json(),
       R"({"group":"record","privacy":true,"serviceGate":"version","afterStep":null})"},
      {"room-send", Json(),
       R"({"group":"session","privacy":true,"serviceGate":"version","afterStep":"wake-mark"})"},
      {"room-mark-read", Json(),
       R"({"group":"session","privacy":true,"serviceGate":"version","afterStep":"wake-publish"})"},
      {"stickers-list", Json(),
       R"({"group":"session","privacy":false,"serviceGate":"version","afterStep":"publish"})"},
      {"stickers-get", Json(),
       R"({"group":"unknown","privacy":false,"serviceGate":"version","afterStep":null})"},
      {"no-such", Json(), R"({"group":"unknown","privacy":false,"serviceGate":"usable","afterStep":null})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compact(describe_legacy_channel(table, row.channel, row.argument)), row.expected)
        << row.channel;
  }
}

// ---- The after-step.

class RouterAfterStepTest : public RouterTest {
 protected:
  // The signal's version grows with each counted nudge and belongs to the process. Tests compare
  // it with an earlier reading, because its absolute value depends on what ran before.
  std::uint64_t nudges() { return service_recovery().nudge_signal().version(); }
};

// The wake-mark step: the transport is woken and the room is entered as changed, and nothing is
// published while the request is being answered.
TEST_F(RouterAfterStepTest, SendingWakesAndMarksWithoutViews) {
  // Registered before the dispatch and kept alive by this variable, so there is a transport for
  // the wake to reach. take() later tells whether one arrived.
  TransportRegistration transport = register_room_transport(room_);
  StubChannels stubs;
  const std::uint64_t before = nudges();
  ASSERT_TRUE(dispatch(stubs.table(), "room-send", Json::array({with_session()})).has_value());
  EXPECT_EQ(nudges(), before + 1);
  EXPECT_TRUE(transport.wake().take());
  // Taking the set also empties it. The entry's value 0 means no extra flag was attached to the
  // mark.
  auto changed = take_changed_rooms();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.at(room_), 0);
  // Neither views nor the clearing of settled messages may happen here, which is what separates
  // sending from the publishing channels.
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(shell_.count("clear_settled"), 0u);
}

// The wake-publish step: like sending it wakes the transport, but the views go out at once and no
// changed-room entry is left behind.
TEST_F(RouterAfterStepTest, WithdrawingWakesAndPublishes) {
  TransportRegistration transport = register_room_transport(room_);
  StubChannels stubs;
  // (The nudge itself is counted once per process: the recovery state spaces nudges 3 s apart.)
  ASSERT_TRUE(dispatch(stubs.table(), "room-withdraw", Json::array({with_session()})).has_value());
  EXPECT_TRUE(transport.wake().take());
  EXPECT_TRUE(take_changed_rooms().empty());
  EXPECT_TRUE(room_event_signal().take());  // the wake without an entry
  // clear_settled has to be the first shell call, ahead of any tray update made by publishing.
  EXPECT_EQ(shell_.calls().front(), "clear_settled " + room_);
  // The order is fixed: two channels that do not depend on the open room, then three for the
  // session's room.
  EXPECT_EQ(sink_.channels(), (std::vector<std::string>{"unread-state", "saved-rooms-changed", "room-state",
                                                        "room-profiles", "room-transparency"}));
}

// The plain publish step. A rename refreshes the views but gives the transport no reason to wake,
// so both the nudge count and the wake stay as they were.
TEST_F(RouterAfterStepTest, OtherSessionChannelsPublishWithoutWakingTheTransport) {
  TransportRegistration transport = register_room_transport(room_);
  StubChannels stubs;
  const std::uint64_t before = nudges();
  ASSERT_TRUE(dispatch(stubs.table(), "room-rename", Json::array({with_session()})).has_value());
  EXPECT_EQ(nudges(), before);
  EXPECT_FALSE(transport.wake().take());
  EXPECT_EQ(shell_.count("clear_settled"), 1u);
  // The same five channels as after a withdrawal.
  EXPECT_EQ(sink_.channels().size(), 5u);
}

// An after-step needs both a successful operation and a session channel. The first two calls lack
// the success, the last two succeed but are lock-free, so none of the four may leave a trace.
TEST_F(RouterAfterStepTest, FailuresAndLockFreeChannelsAreNotFollowed) {
  TransportRegistration transport = register_room_transport(room_);
  // The names given here make those stubs fail with "failed: " and the channel name, an error that
  // reaches the caller unchanged.
  StubChannels stubs({"room-rename", "room-send"});
  const std::uint64_t before = nudges();
  EXPECT_EQ(dispatch(stubs.table(), "room-rename", Json::array({with_session()})).error(),
            "failed: room-rename");
  EXPECT_EQ(dispatch(stubs.table(), "room-send", Json::array({with_session()})).error(), "failed: room-send");
  EXPECT_TRUE(dispatch(stubs.table(), "update-state", Json::array()).has_value());
  EXPECT_TRUE(dispatch(stubs.table(), "room-notification-status", Json::array({with_session()})).has_value());
  // Every outlet of the after-step is looked at: nudge, transport wake, event wake, changed rooms,
  // events and shell calls.
  EXPECT_EQ(nudges(), before);
  EXPECT_FALSE(transport.wake().take());
  EXPECT_FALSE(room_event_signal().take());
  EXPECT_TRUE(take_changed_rooms().empty());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_TRUE(shell_.calls().empty());
}

// The session is checked again once an emoji operation has finished. The request passes the first
// check, its own operation ends the session, and the array it returned is replaced by
// kSessionEnded.
TEST_F(RouterTest, AnEmojiRequestWhoseSessionEndedMeanwhileGetsNoAnswer) {
  StubChannels stubs;
  ChannelTable table = stubs.table();
  // Ending the session inside the operation places the change exactly between the two checks, with
  // no timing involved.
  table.set_lock_free("emoji-search", [this](const BridgeApp&, Json) -> boost::asio::awaitable<Result<Json>> {
    end_session();
    co_return Json::array();
  });
  EXPECT_EQ(dispatch(table, "emoji-search", Json::array({with_session()})).error(), kSessionEnded);
  // A failure of the request itself passes through unchanged.
  table.set_lock_free("emoji-search", [](const BridgeApp&, Json) -> boost::asio::awaitable<Result<Json>> {
    co_return err_text("表情服务不可用");
  });
  // The first operation closed the session. Without reopening it the first check would refuse and
  // the second operation would not be reached.
  open_session();
  EXPECT_EQ(dispatch(table, "emoji-search", Json::array({with_session()})).error(), "表情服务不可用");
}

// ---- Concurrency.

TEST_F(RouterTest, ALockFreeChannelAnswersWhileTheRecordsAreHeld) {
  // The test holds the records lock itself. A session channel then has to wait, while a lock-free
  // one must still answer; a lock-free channel that began to touch the records would hang here.
  StubChannels stubs;
  std::future<Result<Json>> session;
  {
    // Held for this block only. The session request can finish once the block ends.
    auto held = records_->lock(kRecordsBusy);
    // start returns a future without waiting, unlike dispatch, so the request can stay pending
    // while the next one is served.
    session = start(stubs.table(), "room-state", Json::array({with_session()}));
    Result<Json> update = dispatch(stubs.table(), "update-state", Json::array());
    ASSERT_TRUE(update.has_value());
    // A wait of zero only asks for the present state. The list of runs then shows the pending
    // operation has not started either.
    EXPECT_EQ(session.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(stubs.runs(), std::vector<std::string>{"update-state"});
  }
  ASSERT_EQ(session.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(session.get().has_value());
}

// ---- Events.

class PublishRoomViewsTest : public RouterTest {};

// The second call sends three channels where the first sent five. room-state and room-profiles are
// left out while their content is unchanged; the unread, saved-rooms and transparency events go
// out again, and so does the tray update.
TEST_F(PublishRoomViewsTest, UnchangedViewsGoOutOnce) {
  publish_room_views(app(), room_);
  publish_room_views(app(), room_);
  EXPECT_EQ(sink_.channels(), (std::vector<std::string>{"unread-state", "saved-rooms-changed", "room-state",
                                                        "room-profiles", "room-transparency", "unread-state",
                                                        "saved-rooms-changed", "room-transparency"}));
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"update_tray 0", "update_tray 0"}));
  // Events are indexed in the order of the channel list above: 0 is unread-state and 2 is
  // room-state.
  EXPECT_EQ(sink_.events()[0].payload["envelope"]["total"], 0);
  // Session channels travel in an envelope of exactly `sessionId` and `payload`.
  const Json state = sink_.events()[2].payload;
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state.begin().key(), "channel");
  const Json& envelope = state["envelope"];
  ASSERT_EQ(envelope.size(), 2u);
  EXPECT_EQ(envelope.begin().key(), "sessionId");
  EXPECT_EQ(envelope["sessionId"], kSession);
  EXPECT_TRUE(envelope["payload"].is_object());
  // A new session receives its views again.
  end_session();
  // What was already sent is remembered for a session, so a new one must start from nothing or its
  // front end would miss the state and profiles.
  open_session();
  sink_.clear();
  publish_room_views(app(), room_);
  EXPECT_EQ(sink_.channels().size(), 5u);
}

// The total comes from the rooms' stored unread numbers: with 3 set on the single room, both the
// tray and the event carry 3.
TEST_F(PublishRoomViewsTest, TheTrayShowsTheUnreadTotal) {
  (*records_->lock(kRecordsBusy))->rooms.at(room_).meta.unread = 3;
  publish_room_views(app(), room_);
  EXPECT_EQ(shell_.calls(), std::vector<std::string>{"update_tray 3"});
  EXPECT_EQ(sink_.events()[0].payload["envelope"]["total"], 3);
}

// The two causes are tried one at a time. The version is allowed again before the second call, so
// the empty slot is the only reason left for silence.
TEST_F(PublishRoomViewsTest, NothingWhileTheVersionIsRefusedOrTheRecordsAreNotOpen) {
  policy_.state.version_allowed = false;
  publish_room_views(app(), room_);
  policy_.state.version_allowed = true;
  RecordsSlot empty;
  BridgeApp unopened = app_over(bridge_, empty, session_lock_);
  publish_room_views(unopened, room_);
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_TRUE(shell_.calls().empty());
}

// The session's channels are sent just for the room the session is in. A different room, or the
// same room after the session ended, still refreshes the two global lists.
TEST_F(PublishRoomViewsTest, AnotherRoomGetsTheGlobalChannelsOnly) {
  const std::string other = add_room(2);
  publish_room_views(app(), other);
  EXPECT_EQ(sink_.channels(), (std::vector<std::string>{"unread-state", "saved-rooms-changed"}));
  // The sink collects across calls, so it is emptied to look at the second call alone.
  sink_.clear();
  end_session();
  publish_room_views(app(), room_);
  EXPECT_EQ(sink_.channels(), (std::vector<std::string>{"unread-state", "saved-rooms-changed"}));
}

// Both the set and the signal are drained first, since earlier work in the process may have left
// something in them. Two marks then give one entry carrying the second mark's flag and one wake,
// so the second take() is false.
TEST(RoomEventSignal, MarksCombineIntoOneEntryAndOneStoredWake) {
  (void)take_changed_rooms();
  (void)room_event_signal().take();
  mark_room_changed("room-a", 0);
  mark_room_changed("room-a", kChangedByRoomTasks);
  auto changed = take_changed_rooms();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.at("room-a"), kChangedByRoomTasks);
  EXPECT_TRUE(room_event_signal().take());
  EXPECT_FALSE(room_event_signal().take());
}

// A slot holds one value and the newest wins: after storing r and r2, the take returns r2 and the
// next take finds nothing.
TEST(BridgePendingSlots, TakeLeavesThemEmpty) {
  ASSERT_TRUE(store_pending_activation(Json{{"id", "r"}, {"messageId", "m"}, {"activationId", "a"}}));
  ASSERT_TRUE(store_pending_activation(Json{{"id", "r2"}, {"messageId", "m2"}, {"activationId", "a2"}}));
  auto activation = take_pending_activation();
  // There are two layers: the outer result tells whether the slot could be read, the inner
  // optional whether it held something.
  ASSERT_TRUE(activation && activation->has_value());
  EXPECT_EQ((**activation)["id"], "r2");
  EXPECT_FALSE(take_pending_activation()->has_value());
  store_pending_invitation("code-1");
  store_pending_invitation("code-2");
  EXPECT_EQ(take_pending_invitation()->value_or(""), "code-2");
  EXPECT_FALSE(take_pending_invitation()->has_value());
}

// Starting from an inactive window, the conditions are broken one by one and restored in between,
// so each false answer has a single cause.
TEST_F(RouterTest, UserPresentNeedsEveryCondition) {
  // A local bridge passed by reference, so changing concealed leaves the fixture's session alone.
  Bridge bridge;
  EXPECT_FALSE(user_present(app(), bridge));  // the window is not active
  set_window_active(true);
  EXPECT_TRUE(user_present(app(), bridge));
  bridge.concealed = true;
  EXPECT_FALSE(user_present(app(), bridge));
  bridge.concealed = false;
  set_privacy_lock(true);
  EXPECT_FALSE(user_present(app(), bridge));
  set_privacy_lock(false);
  policy_.state.version_allowed = false;
  EXPECT_FALSE(user_present(app(), bridge));
}

// Calls the session guards directly and checks what they hand back and what they leave locked. The
// caller gets the room id, not a held lock.
TEST_F(RouterTest, GuardsReleaseTheirLocksAndAnswerTheRoom) {
  EXPECT_EQ(check_session_id(app(), with_session()).value_or(""), room_);
  EXPECT_TRUE(check_bridge_session(app(), kSession).has_value());
  EXPECT_EQ(check_bridge_session(app(), "other").error(), kSessionEnded);
  // Both locks are free again.
  EXPECT_TRUE(bridge_.try_lock().second.has_value());
  EXPECT_TRUE(records_->try_lock().second.has_value());
  {
    auto locked = records_->lock(kRecordsBusy);
    (*locked)->rooms.erase(room_);
  }
  // The session is still current but its room has left the records, which is a different answer
  // from an ended session.
  EXPECT_EQ(check_session_id(app(), with_session()).error(), "房间不存在");
  end_session();
  // With no session open, an empty id is refused and not taken as a match.
  EXPECT_EQ(check_bridge_session(app(), "").error(), kSessionEnded);
  EXPECT_EQ(records_busy_error(), "记录忙");
  // Each field gets a value that differs from its cleared state, so a field the reset forgets
  // shows up. A field added to Bridge for session state belongs in both places.
  Bridge bridge{.session_id = "s",
                .room_id = "r",
                .state_digest = "d",
                .profiles_digest = "p",
                .delivery_states = {{"m", Json(1)}},
                .concealed = true};
  reset_bridge(bridge);
  EXPECT_TRUE(bridge.session_id.empty() && bridge.room_id.empty() && bridge.state_digest.empty() &&
              bridge.profiles_digest.empty() && bridge.delivery_states.empty() && !bridge.concealed);
}

}  // namespace
}  // namespace morvel
