// The mailbox over real HTTPS on loopback: two devices' records in one room of mode "auto" talk through the
// local publisher double's mailbox service, command by command, pass by pass, and through their mailbox
// tasks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "channel/mailbox_command.h"
#include "channel/mailbox_schedule.h"
#include "channel/mailbox_task.h"
#include "channel/mailbox_watch.h"
#include "channel/offline_delivery.h"
#include "common/signals.h"
#include "control/tests/control_fixtures.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "publisher_sim.h"
#include "room_codes.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"
#include "rooms/receive.h"
#include "rooms/send.h"
#include "system/https.h"
#include "system/transparency.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::PublisherSim;

// Returns the one publisher double that all tests of this process share, started on the first
// call. That call also puts its configuration into the environment, so it has to come before code
// that reads the variable; SetUp sees to that by calling sim() first.
PublisherSim& sim() {
  static PublisherSim shared;
  static const bool configured =
      ::setenv(std::string(kServicesConfigVariable).c_str(), shared.services_config().c_str(), 1) == 0;
  EXPECT_TRUE(configured);
  return shared;
}

// A room of mode "auto" whose relay is the double's first entry host (so all four are tried, in order).
std::string auto_room_code(std::uint8_t seed, std::string mode = "auto") {
  if (mode == "lan") return fakes::lasting_room_code(seed);
  Json code = Json::object();
  code["v"] = 4;
  code["mode"] = mode;
  code["retention"] = "room";
  code["expiresAt"] = 0;
  code["relayUrl"] = "wss://127.0.0.1:" + std::to_string(sim().entry_ports().at(0));
  code["secret"] = fakes::room_secret_text(seed);
  return "HM4-" + encode_base64url(as_bytes(compact(code)));
}

// Runs one coroutine to its end on the calling thread, with an io_context of its own. io.run()
// returns once no work is left, so out is filled by then; an exception from the coroutine is
// rethrown out of io.run() and reaches the caller before out is read.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

Json admin_get(const std::string& what) {
  const std::string url =
      sim().origin(0) + "/admin/" + sim().ready()["adminToken"].get<std::string>() + "/" + what;
  Result<HttpAnswer> answer = run(http_get_json(url, "GET", std::nullopt, 1 << 20, 20));
  // A failed request and a body that does not parse both come out as a null Json.
  if (!answer) return Json();
  return parse_json(answer->body).value_or(Json());
}

// What the double received since the test began.
std::size_t requests_before_test = 0;
Json requests_of_this_test() {
  // The double's log grows for as long as the process lives, so the part before the mark taken in
  // SetUp is skipped. With 12 requests at the mark and 15 now, entries 12, 13 and 14 belong to
  // this test.
  Json all = admin_get("mailbox")["requests"];
  Json mine = Json::array();
  for (std::size_t i = requests_before_test; i < all.size(); ++i) mine.push_back(all[i]);
  return mine;
}

// The hosts that received a command of `action` during this test, in order.
std::vector<int> hosts_tried(std::string_view action) {
  std::vector<int> hosts;
  for (const Json& request : requests_of_this_test()) {
    // A host appears once for each request it received: a put refused by host 0 and taken by host
    // 1 gives {0, 1}, two puts taken at once by host 0 give {0, 0}.
    if (request["action"] == action) hosts.push_back(request["host"].get<int>());
  }
  return hosts;
}

// A small baseline JPEG the image checks accept: a frame header, a scan and noise.
Bytes small_jpeg() {
  Bytes bytes = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 16, 0, 16,   1, 1,
                 0x11, 0,    0xFF, 0xDA, 0x00, 0x08, 1, 1, 0,  0, 0x3F, 0};
  // A fixed start value makes the image the same on each run. The remainder by 0xFF keeps the
  // noise within 0 to 254, so it cannot contain the byte that begins a JPEG marker. The noise
  // stops at 598 bytes and the closing marker brings the image to 600.
  std::uint32_t state = 12345;
  while (bytes.size() < 598) {
    state = state * 1664525u + 1013904223u;
    bytes.push_back(static_cast<std::uint8_t>((state >> 24) % 0xFF));
  }
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);
  return bytes;
}

// One device: its own records with the room joined.
struct Device {
  explicit Device(const std::string& code, const std::string& alias) {
    // Each device has a store file and random secrets of its own, so two devices in one process
    // share nothing but the room code. A store that cannot be opened or a code that is refused
    // throws from value() and fails the test.
    LocalRecords local(
        open_record_store((directory.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32));
    room = add_room(local, code, alias, "").value();
    // The room is added first because the records are moved away here; from now on they are
    // reached only through the lock that with() takes.
    records = share_local_records(std::move(local));
  }

  // Runs f on the records under their lock and returns its result by value, so nothing handed out
  // points into the records after the lock is gone. The lambdas work on r directly and do not call
  // meta() or message() of the same device, which would ask for the same lock again.
  template <class F>
  auto with(F&& f) {
    auto guard = records->lock(kRecordsBusy);
    EXPECT_TRUE(guard);
    return f(**guard);
  }
  // A snapshot: changing it does not touch the room. Tests that want to alter the room's state
  // change a copy and hand it to persist_room.
  Meta meta() {
    return with([&](LocalRecords& r) { return r.rooms.at(room).meta; });
  }
  std::string peer() { return meta().peer; }
  // What the other device learns about this one. The "offline" part carries the mailbox address
  // and the public signing key that belong to this room's offline keys.
  Json profile() {
    Meta copy = meta();
    Json payload = Json{{"t", "profile"}};
    payload["alias"] = copy.alias;
    payload["avatarImage"] = "";
    payload["avatarIndex"] = 0;
    payload["messageActions"] = 1;
    payload["images"] = 1;
    payload["stickers"] = 1;
    payload["offline"] = offline_capability(room_offline_keys(copy).value());
    return payload;
  }
  std::string address() {
    Meta copy = meta();
    return offline_capability(room_offline_keys(copy).value())["address"].get<std::string>();
  }
  // Sends a text message; answers its message id.
  std::string send(const std::string& text) {
    // Sending only stores the message and queues its copies; a pass or a running mailbox task
    // carries them to the service. A refused message fails the test and gives an empty id.
    return with([&](LocalRecords& r) {
      Result<Json> sent = send_message(r, room, Json{{"text", text}});
      EXPECT_TRUE(sent) << (sent ? "" : sent.error());
      return sent ? (*sent)["id"].get<std::string>() : std::string();
    });
  }
  std::optional<Json> message(const std::string& author, const std::string& id) {
    return with([&](LocalRecords& r) -> std::optional<Json> {
      auto found = find_message_by_logical_id(r.store, room, id);
      EXPECT_TRUE(found);
      if (!found || !*found) return std::nullopt;
      // The row id is derived from author and message id, so the author has to be the device that
      // wrote the message, even when the records of another device are searched.
      EXPECT_EQ((*found)->id, message_row_id(author, id));
      return (*found)->record;
    });
  }
  std::uint64_t message_count() {
    return with([&](LocalRecords& r) { return count_messages(r.store, room).value_or(0); });
  }
  // Answers a copy, and an empty object when nothing was ever queued. Loops over items() first
  // keep it in a local, because items() refers to the object and must not outlive it.
  Json wire_outbox() {
    const Meta copy = meta();
    const Json* outbox = get_member(copy.extra, "wireOutbox");
    return outbox ? *outbox : Json::object();
  }
  Result<MailboxPassDone> pass(MailboxPass kind) {
    // One pass, finished before this returns. The callback counts how often the pass reported a
    // changed room.
    return run(deliver_offline_outbox(
        records, room, [this](std::string_view) { ++changed; }, kind));
  }

  // Declared before records so that it is destroyed after them: the directory must not go while
  // the store inside it is still open.
  fakes::TemporaryDirectory directory;
  SharedRecords records;
  std::string room;
  int changed = 0;
};

// Hands each device the other's profile as if it had arrived in the room, with no request to the
// service. Both directions are needed, since messages go one way and receipts the other.
void introduce(Device& a, Device& b) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    to->with([&](LocalRecords& r) {
      auto applied = receive_room_envelope(r, to->room, from->peer(), from->profile());
      EXPECT_TRUE(applied) << (applied ? "" : applied.error().text);
      return 0;
    });
  }
}

// Brings each test to the same start: default behaviour of the double, an accepted control
// document in the installed policy state, and a mark in the request log. The policy state lives in
// the fixture, so TearDown has to put the previous one back before the fixture is gone.
class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim().set_knobs(Json::object());
    // The HTTPS requests to the double depend on its certificate authority being trusted, so a
    // wrong setup stops here and not in each test with a connection error.
    ASSERT_EQ(Json(extra_trusted_ca_file()), sim().ready()["caFile"]);
    ASSERT_TRUE(apply_control_document(policy_.state, policy_.signer.text(fakes::control_payload()), true));
    previous_ = install_policy_state(&policy_.state);
    // Taken last, so that hosts_tried() and requests_of_this_test() start from nothing.
    requests_before_test = admin_get("mailbox")["requests"].size();
  }
  void TearDown() override { install_policy_state(previous_); }

  // An empty object brings back ordinary behaviour; tests use that to show that a later pass
  // succeeds on what an earlier one left at the service.
  void knobs(Json mailbox) { sim().set_knobs(Json{{"mailbox", std::move(mailbox)}}); }

  // Two introduced devices in a fresh room.
  std::pair<std::unique_ptr<Device>, std::unique_ptr<Device>> pair(std::string mode = "auto") {
    // The first room gets seed byte 8, the second 15, the third 22. As 7 has no common factor with
    // 256, a byte comes back only after 256 rooms.
    const std::string code = auto_room_code(static_cast<std::uint8_t>(++seed_ * 7 + 1), mode);
    auto a = std::make_unique<Device>(code, "alice");
    auto b = std::make_unique<Device>(code, "bob");
    introduce(*a, *b);
    return {std::move(a), std::move(b)};
  }

  // A command of `device` in its room.
  Result<std::optional<Json>> command(Device& device, std::string action, std::string address,
                                      Json fields = {},
                                      std::optional<MailboxUploadCheck> check = std::nullopt) {
    // Works from a copy of the room's state, so this helper does not hold the records' lock during
    // the request and a test can change the records meanwhile. There are three outcomes: an error
    // text, an answer, or an empty optional when the upload check cancelled the command.
    Meta meta = device.meta();
    RoomInvite invite = decode_room_code(meta.code, std::nullopt).value();
    OfflineKeys keys = room_offline_keys(meta).value();
    // Fields left out arrive as a null Json and are passed on as an empty object. The invite is
    // wiped only after run() has returned, when the command no longer needs it.
    auto answer =
        run(send_mailbox_command(invite, keys, std::move(action), std::move(address),
                                 fields.is_null() ? Json::object() : std::move(fields), std::move(check)));
    wipe_room_invite(invite);
    return answer;
  }

  std::size_t records_of(Device& device) { return transparency_summary(device.room)["events"].size(); }

  fakes::PolicyFixture policy_;
  PolicyState* previous_ = nullptr;
  // Counts across the tests of one process: the double's mailboxes outlive a test, so no two tests share a
  // room.
  static inline int seed_ = 0;
};

TEST_F(MailboxTest, PutListAckRoundTripBetweenTwoDevices) {
  auto [a, b] = pair();
  const std::string id = a->send("hello through the mailbox");
  ASSERT_FALSE(a->wire_outbox().empty());

  Result<MailboxPassDone> put = a->pass(MailboxPass::upload);
  ASSERT_TRUE(put) << put.error();
  std::optional<Json> sent = a->message(a->peer(), id);
  ASSERT_TRUE(sent);
  // "queued" says that the service holds the copies, not that the recipient has them; that is
  // shown by "delivered" at the end of this test.
  EXPECT_EQ((*sent)["deliveryState"], "queued");
  EXPECT_EQ((*sent)["failedRecipients"], Json::array());
  EXPECT_EQ((*sent)["manualRetryRequired"], false);
  EXPECT_TRUE(json_array_has_text((*sent)["cloudStoredPeers"], b->peer()));
  const Json outbox = a->wire_outbox();
  for (const auto& [key, item] : outbox.items()) {
    // The wire outbox can hold items of other kinds, so only the message's own is looked at. It
    // stays in the outbox after the upload, marked as uploaded.
    if (item["payload"]["t"] == "message") {
      EXPECT_EQ(item["uploaded"], true);
    }
  }
  // A single put on the first host: the upload pass had one envelope to send and no reason to go
  // on to another host.
  EXPECT_EQ(hosts_tried("put"), (std::vector<int>{0}));

  Result<MailboxPassDone> fetched = b->pass(MailboxPass::fetch);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->listed, 1u);
  EXPECT_EQ(fetched->acknowledged, 1u);
  EXPECT_GE(b->changed, 1);
  std::optional<Json> received = b->message(a->peer(), id);
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["text"], "hello through the mailbox");

  Result<MailboxPassDone> again = b->pass(MailboxPass::fetch);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->listed, 0u) << "acknowledged envelopes leave the mailbox";

  // B's receipt goes back the same way.
  ASSERT_TRUE(b->pass(MailboxPass::upload));
  // The message turns "delivered" only now: the fetch by B queued a receipt, the upload by B
  // stored it, and this fetch applies it to A's record.
  Result<MailboxPassDone> receipts = a->pass(MailboxPass::fetch);
  ASSERT_TRUE(receipts) << receipts.error();
  EXPECT_GE(receipts->listed, 1u);
  sent = a->message(a->peer(), id);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(json_array_has_text((*sent)["delivered"], b->peer()));
  EXPECT_EQ((*sent)["deliveryState"], "delivered");
}

// With two recipients the message becomes "queued" only once both copies are stored; one copy stored (the
// other held back, paused) leaves it as it was.
TEST_F(MailboxTest, QueuedOnlyOnceEveryRecipientsCopyIsStored) {
  const std::string code = auto_room_code(static_cast<std::uint8_t>(++seed_ * 7 + 1));
  Device a(code, "alice"), b(code, "bob"), c(code, "carol");
  introduce(a, b);
  introduce(a, c);
  introduce(b, c);
  const std::string id = a.send("to both of you");
  // Pauses or resumes the copy for one member by rewriting the stored room, so that the next pass
  // finds the flag in the state it reads.
  const auto pause_copy_for = [&](const std::string& member, bool paused) {
    a.with([&](LocalRecords& r) {
      Meta meta = r.rooms.at(a.room).meta;
      for (auto& [key, item] : meta.extra["wireOutbox"].items()) {
        if (item["payload"]["t"] == "message" && item["to"] == member) item["paused"] = paused;
      }
      EXPECT_TRUE(persist_room(r, a.room, std::move(meta)));
      return 0;
    });
  };
  pause_copy_for(c.peer(), true);
  std::optional<Json> sent = a.message(a.peer(), id);
  ASSERT_TRUE(sent);
  const Json state_before = (*sent)["deliveryState"];
  // If the message were "queued" from the start, the comparison after the first pass would prove
  // nothing.
  ASSERT_NE(state_before, "queued");

  Result<MailboxPassDone> put = a.pass(MailboxPass::upload);
  ASSERT_TRUE(put) << put.error();
  sent = a.message(a.peer(), id);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["cloudStoredPeers"], Json::array({b.peer()}));
  EXPECT_EQ((*sent)["deliveryState"], state_before) << "one of two copies stored";

  pause_copy_for(c.peer(), false);
  put = a.pass(MailboxPass::upload);
  ASSERT_TRUE(put) << put.error();
  sent = a.message(a.peer(), id);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(json_array_has_text((*sent)["cloudStoredPeers"], c.peer()));
  EXPECT_EQ((*sent)["deliveryState"], "queued");
  // One put for each pass. A third entry would mean that the second pass had uploaded Bob's stored
  // copy again.
  EXPECT_EQ(hosts_tried("put"), (std::vector<int>{0, 0}));
}

TEST_F(MailboxTest, HostWalkAndStatusTexts) {
  struct Case {
    const char* name;
    Json knobs;
    std::optional<std::string> error;
    std::vector<int> hosts;
    // Log entries expected for the room: a host that answers leaves two, the request and its
    // answer. A walk over two hosts gives 4, over three 6, over all four 8.
    std::size_t records;
    const char* last_stage = "server-rejected";
  };
  // The cases split by status: 500, 502, 504 and 404 lead on to the next host, while 400, 403,
  // 409, 429, 503 and 507 end the walk with the number in the text. When the hosts run out the
  // text has no number. A 200 with an unreadable body also ends the walk, but its last stage is
  // "transport-received", because the status itself was a success.
  const Case cases[] = {
      {"502 goes on to the next host",
       Json{{"hostStatus", {{"0", 502}}}},
       std::nullopt,
       {0, 1},
       4,
       "transport-received"},
      {"500 and 404 too",
       Json{{"hostStatus", {{"0", 500}, {"1", 404}}}},
       std::nullopt,
       {0, 1, 2},
       6,
       "transport-received"},
      {"400 ends the command", Json{{"hostStatus", {{"0", 400}}}}, "投递暂不可用（400）", {0}, 2},
      {"403", Json{{"hostStatus", {{"0", 403}}}}, "投递暂不可用（403）", {0}, 2},
      {"409", Json{{"hostStatus", {{"0", 409}}}}, "投递暂不可用（409）", {0}, 2},
      {"429 on the second host",
       Json{{"hostStatus", {{"0", 502}, {"1", 429}}}},
       "投递暂不可用（429）",
       {0, 1},
       4},
      {"503", Json{{"hostStatus", {{"0", 503}}}}, "投递暂不可用（503）", {0}, 2},
      {"507", Json{{"hostStatus", {{"0", 507}}}}, "投递暂不可用（507）", {0}, 2},
      {"every host fails",
       Json{{"hostStatus", {{"0", 502}, {"1", 502}, {"2", 500}, {"3", 504}}}},
       "投递暂不可用",
       {0, 1, 2, 3},
       8},
      {"200 that is not JSON", Json{{"notJson", true}}, "投递响应无效", {0}, 2, "transport-received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room for each case, so its log starts empty and the number of records can be compared
    // directly.
    auto [a, b] = pair();
    knobs(c.knobs);
    // The request log, unlike the room's, runs on across the cases; only the hosts after this
    // count belong to the current one.
    const std::size_t before = hosts_tried("list").size();
    Result<std::optional<Json>> answer = command(*b, "list", b->address());
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      ASSERT_TRUE(*answer);
      EXPECT_EQ((**answer)["messages"], Json::array());
    }
    std::vector<int> hosts = hosts_tried("list");
    EXPECT_EQ(std::vector<int>(hosts.begin() + static_cast<std::ptrdiff_t>(before), hosts.end()), c.hosts);
    const Json events = transparency_summary(b->room)["events"];
    ASSERT_EQ(events.size(), c.records);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["direction"], i % 2 == 0 ? "outgoing" : "incoming");
      EXPECT_EQ(events[i]["mode"], "internet");
    }
    EXPECT_EQ(events.back()["stage"], c.last_stage);
  }
}

TEST_F(MailboxTest, ABadAddressNeverReachesAPath) {
  // The address becomes the last segment of the command's path, so a text with a slash, a query,
  // an escaped slash or nothing at all is refused before a request is made.
  auto [a, b] = pair();
  for (const std::string& address : std::vector<std::string>{"../admin", "a/b", "", "box?x=1", "bo%2Fx"}) {
    SCOPED_TRACE(address);
    Result<std::optional<Json>> answer = command(*a, "put", address, Json{{"envelope", Json::object()}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kMailboxAddressInvalid);
  }
  EXPECT_TRUE(hosts_tried("put").empty());
}

TEST_F(MailboxTest, TheUsageGateStopsTheCommand) {
  auto [a, b] = pair();
  // Closes the gate after the room is set up. The single command and the whole fetch pass must
  // both end with the same text and without a request.
  begin_policy_recheck(policy_.state);
  Result<std::optional<Json>> answer = command(*b, "list", b->address());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kSoftwareUnusable);
  EXPECT_TRUE(hosts_tried("list").empty());
  Result<MailboxPassDone> fetch = b->pass(MailboxPass::fetch);
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error(), kSoftwareUnusable);
}

// The gate closing while a request is under way ends the command once its answer arrives: the request is
// logged, the answer is not.
TEST_F(MailboxTest, TheGateClosingDuringARequestLogsOnlyTheRequest) {
  auto [a, b] = pair();
  // The answer is held long enough for the test to act while it is under way, even on a loaded machine.
  knobs(Json{{"delayMs", {{"0", 6'000}}}});
  // The command blocks its caller, so it runs on a second thread while this one watches the
  // double's log.
  auto answer = std::async(std::launch::async, [&] { return command(*b, "list", b->address()); });
  // Waits up to 200 x 50 ms = 10 s for the request to arrive. The double logs a request before it
  // answers, which is how the test knows that the command is under way.
  for (int i = 0; i < 200 && hosts_tried("list").empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(hosts_tried("list"), (std::vector<int>{0}));
  begin_policy_recheck(policy_.state);
  Result<std::optional<Json>> ended = answer.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), kSoftwareUnusable);
  const Json events = transparency_summary(b->room)["events"];
  // A command that runs through on one host leaves two records; here the incoming one is absent.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["direction"], "outgoing");
}

TEST_F(MailboxTest, ASlowHostIsLeftAfter20Seconds) {
  auto [a, b] = pair();
  // One second more than a host is given, so the first host is abandoned and the second, which has
  // no delay, answers.
  knobs(Json{{"delayMs", {{"0", 21'000}}}});
  Result<std::optional<Json>> answer = command(*b, "list", b->address());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(hosts_tried("list"), (std::vector<int>{0, 1}));
  EXPECT_EQ(records_of(*b), 2u) << "the abandoned request leaves no record";
}

TEST_F(MailboxTest, StalledHostsHoldACommandForAtMostFortySeconds) {
  auto [a, b] = pair();
  // A plain number delays all hosts, where the object form used elsewhere names single ones. At 60
  // s no host can answer within the time a command has.
  knobs(Json{{"delayMs", 60'000}});
  const auto started = std::chrono::steady_clock::now();
  Result<std::optional<Json>> answer = command(*b, "list", b->address());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kMailboxUnavailable);
  // The first host is left after 20 s as any slow host; the second gets what remains of the walk's 40 s, and
  // no later host is tried.
  EXPECT_EQ(hosts_tried("list"), (std::vector<int>{0, 1}));
  // The 10 s on top allow for a slow machine and still lie far below the 80 s that four hosts at
  // 20 s each would take.
  EXPECT_LT(took, std::chrono::seconds(kMailboxWalkSeconds + 10));
}

TEST_F(MailboxTest, TheUploadCheckCancelsBetweenHosts) {
  auto [a, b] = pair();
  a->send("to be paused");
  // The upload check finds the item by its key in the wire outbox, so the key is looked up along
  // with the item.
  std::string key;
  Json item;
  const Json outbox = a->wire_outbox();
  for (const auto& [k, v] : outbox.items()) {
    if (v["payload"]["t"] == "message") key = k, item = v;
  }
  ASSERT_FALSE(key.empty());
  // The first host waits 6 s and then answers 502, which would normally send the command to the
  // second host. That the second is never tried therefore shows the check at work between the two.
  knobs(Json{{"hostStatus", {{"0", 502}}}, {"delayMs", {{"0", 6'000}}}});
  auto answer = std::async(std::launch::async, [&] {
    return command(*a, "put", item["envelope"]["toBox"].get<std::string>(),
                   Json{{"envelope", item["envelope"]}}, MailboxUploadCheck{a->records, a->room, key});
  });
  // Once the first host holds the request, the item is paused.
  for (int i = 0; i < 200 && hosts_tried("put").empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(hosts_tried("put"), (std::vector<int>{0}));
  a->with([&](LocalRecords& r) {
    Meta meta = r.rooms.at(a->room).meta;
    meta.extra["wireOutbox"][key]["paused"] = true;
    EXPECT_TRUE(persist_room(r, a->room, std::move(meta)));
    return 0;
  });
  Result<std::optional<Json>> cancelled = answer.get();
  // A cancelled upload is no error: the result is a success with an empty optional inside.
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(hosts_tried("put"), (std::vector<int>{0}));
  // The first host's request and its 502 answer are both in the log; the pause ended the walk only
  // after them.
  EXPECT_EQ(records_of(*a), 2u);
}

TEST_F(MailboxTest, AWrongReceiptKeepsTheItem) {
  auto [a, b] = pair();
  a->send("receipt check");
  knobs(Json{{"wrongReceiptId", true}});
  Result<MailboxPassDone> put = a->pass(MailboxPass::upload);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), kMailboxPutReceiptInvalid);
  const Json outbox = a->wire_outbox();
  for (const auto& [key, item] : outbox.items()) {
    if (item["payload"]["t"] == "message") {
      // The envelope's receipt named another id, so the item must not count as stored; it stays in
      // the outbox as not uploaded.
      EXPECT_EQ(item["uploaded"], false);
    }
  }
}

TEST_F(MailboxTest, AListingOf33AcknowledgesNothing) {
  auto [a, b] = pair();
  a->send("one");
  a->send("two");
  ASSERT_TRUE(a->pass(MailboxPass::upload));
  // The whole listing is refused before anything in it is applied: no message is stored and no ack
  // goes out. With the knob cleared, the next fetch finds the two real messages still at the
  // service.
  knobs(Json{{"listingOf33", true}});
  Result<MailboxPassDone> fetched = b->pass(MailboxPass::fetch);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), kMailboxListingInvalid);
  EXPECT_TRUE(hosts_tried("ack").empty());
  EXPECT_EQ(b->message_count(), 0u);
  knobs(Json::object());
  fetched = b->pass(MailboxPass::fetch);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->listed, 2u);
  EXPECT_EQ(fetched->acknowledged, 2u);
}

// A listing element the room refuses for its own content is acknowledged with the others and the rest is
// applied: otherwise the service hands it back on every listing until it expires.
TEST_F(MailboxTest, APoisonedEnvelopeIsSkippedAndAcknowledged) {
  auto [a, b] = pair();
  const std::string first = a->send("first");
  const std::string second = a->send("second");
  ASSERT_TRUE(a->pass(MailboxPass::upload));
  knobs(Json{{"poisoned", true}});
  Result<MailboxPassDone> fetched = b->pass(MailboxPass::fetch);
  ASSERT_TRUE(fetched) << fetched.error();
  // The two messages and the element that the double added. All three are acknowledged, but only
  // two messages are stored.
  EXPECT_EQ(fetched->listed, 3u);
  EXPECT_EQ(fetched->acknowledged, 3u);
  EXPECT_TRUE(b->message(a->peer(), first));
  EXPECT_TRUE(b->message(a->peer(), second));
  EXPECT_EQ(b->message_count(), 2u);
  knobs(Json::object());
  fetched = b->pass(MailboxPass::fetch);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->listed, 0u);
}

// This device's own failure (here its room cannot be written) stops the pass before the acknowledgement, so
// the service keeps what could not be applied.
TEST_F(MailboxTest, ALocalFaultStopsBeforeTheAcknowledgement) {
  auto [a, b] = pair();
  a->send("kept");
  ASSERT_TRUE(a->pass(MailboxPass::upload));
  // Marks the room as one that awaits unlocking, which makes writes to it fail. Clearing the list
  // again lets the same envelope be applied by the next fetch.
  b->with([&](LocalRecords& r) {
    r.unopened_rooms.push_back(UnopenedRoom{b->room, "held back"});
    return 0;
  });
  Result<MailboxPassDone> fetched = b->pass(MailboxPass::fetch);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), kRoomAwaitsUnlockWrite);
  EXPECT_TRUE(hosts_tried("ack").empty());
  b->with([&](LocalRecords& r) {
    r.unopened_rooms.clear();
    return 0;
  });
  fetched = b->pass(MailboxPass::fetch);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->listed, 1u);
  EXPECT_EQ(fetched->acknowledged, 1u);
}

// This device's own items filling its wire outbox (its messages to members who are away) are no fault of
// the sender: the message is stored, its envelope stays at the service until the "delivered" reply can be
// queued, and nobody's message vanishes.
TEST_F(MailboxTest, AFullOwnQueueKeepsTheEnvelopeAtTheServiceUntilItDrains) {
  auto [a, b] = pair();
  const std::string id = a->send("while the queue is full");
  ASSERT_TRUE(a->pass(MailboxPass::upload));
  // Fills the queue to its limit with items that each have their own message id, from
  // own-message-1000 upwards, for a member who is away. They are queued on a copy of the state and
  // saved once at the end.
  b->with([&](LocalRecords& r) {
    Meta meta = r.rooms.at(b->room).meta;
    for (std::size_t i = 0; i < kMaxWireItems; ++i) {
      const Json own = Json{{"t", "message"}, {"messageId", "own-message-" + std::to_string(1000 + i)}};
      EXPECT_TRUE(queue_wire_message(meta, "away-member-00000001", own));
    }
    EXPECT_TRUE(persist_room(r, b->room, std::move(meta)));
    return 0;
  });

  // The second pass gets the same envelope again, already stored by the first. The message count
  // below must still be 1, so a repeated delivery may not create a second row.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Result<MailboxPassDone> fetched = b->pass(MailboxPass::fetch);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->listed, 1u) << "the listing survives";
    EXPECT_EQ(fetched->acknowledged, 0u);
  }
  EXPECT_TRUE(hosts_tried("ack").empty());
  EXPECT_TRUE(b->message(a->peer(), id)) << "what arrived is stored at once";
  EXPECT_EQ(b->message_count(), 1u);

  b->with([&](LocalRecords& r) {
    Meta meta = r.rooms.at(b->room).meta;
    // Emptying the queue makes room for the "delivered" reply, the one thing that held the
    // acknowledgement back.
    meta.extra["wireOutbox"] = Json::object();
    EXPECT_TRUE(persist_room(r, b->room, std::move(meta)));
    return 0;
  });
  Result<MailboxPassDone> drained = b->pass(MailboxPass::fetch);
  ASSERT_TRUE(drained) << drained.error();
  EXPECT_EQ(drained->listed, 1u);
  EXPECT_EQ(drained->acknowledged, 1u);
  EXPECT_EQ(b->message_count(), 1u);
  // The reply has to be queued in the same pass that acknowledges the envelope: after that the
  // service no longer hands it out and nothing would prompt the reply again.
  bool delivered = false;
  const Json outbox = b->wire_outbox();
  for (const auto& [key, item] : outbox.items()) {
    delivered = delivered || (item["to"] == a->peer() && item["payload"]["t"] == "delivered" &&
                              item["payload"]["messageId"] == id);
  }
  EXPECT_TRUE(delivered);
  Result<MailboxPassDone> after = b->pass(MailboxPass::fetch);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->listed, 0u);
}

TEST_F(MailboxTest, ALanRoomSweepsButNeverCallsTheService) {
  auto [a, b] = pair("lan");
  a->with([&](LocalRecords& r) {
    Meta meta = r.rooms.at(a->room).meta;
    // An item whose creation time lies far in the past and which has no envelope. The sweep must
    // drop it in a LAN room too, where nothing is ever uploaded.
    meta.extra["wireOutbox"]["old"] =
        Json{{"to", "someone"}, {"payload", {{"t", "read"}}}, {"createdAt", 1}, {"queueOrder", 1}};
    EXPECT_TRUE(persist_room(r, a->room, std::move(meta)));
    return 0;
  });
  // Both kinds of pass succeed and list nothing; neither may send a request of any action.
  for (MailboxPass kind : {MailboxPass::upload, MailboxPass::fetch}) {
    Result<MailboxPassDone> done = a->pass(kind);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->listed, 0u);
  }
  EXPECT_FALSE(a->wire_outbox().contains("old"));
  EXPECT_TRUE(requests_of_this_test().empty());
}

// An expired message item leaves the wire outbox; its recipient counts as failed and the message leaves the
// pending outbox once no other item carries it.
TEST_F(MailboxTest, TheSweepMarksTheRecipientOfAnExpiredMessageFailed) {
  auto [a, b] = pair("lan");
  const std::string id = a->send("too late");
  a->with([&](LocalRecords& r) {
    Meta meta = r.rooms.at(a->room).meta;
    for (auto& [key, item] : meta.extra["wireOutbox"].items()) {
      // Puts the expiry of the sealed copy far into the past. A LAN room is used so that the sweep
      // is the only thing the pass does.
      if (item["payload"]["t"] == "message") item["envelope"]["expiresAt"] = 1;
    }
    // Confirms that the message is pending beforehand, so that its absence at the end is the work
    // of the sweep.
    EXPECT_TRUE(meta.outbox.contains(id));
    EXPECT_TRUE(persist_room(r, a->room, std::move(meta)));
    return 0;
  });
  Result<MailboxPassDone> done = a->pass(MailboxPass::fetch);
  ASSERT_TRUE(done) << done.error();
  const Json outbox = a->wire_outbox();
  for (const auto& [key, item] : outbox.items()) EXPECT_NE(item["payload"]["t"], "message");
  std::optional<Json> message = a->message(a->peer(), id);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["failedRecipients"], Json::array({b->peer()}));
  EXPECT_FALSE(a->meta().outbox.contains(id));
}

// The two mailbox tasks: B is offline while A sends; A's task puts the items and A's message shows
// "queued"; B's task starts watching with a regular interval of 60 s, and a mailbox-ready fetches at once.
TEST_F(MailboxTest, TasksDeliverThroughTheMailboxOnReady) {
  auto [a, b] = pair();
  asio::io_context io;
  // Keeps io.run() from returning while no task has been started yet; both devices' tasks share
  // the one runner thread.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  asio::cancellation_signal stop_a, stop_b;
  MailboxTaskHooks hooks;
  hooks.window_active = [] { return true; };
  const auto start = [&](Device& device, asio::cancellation_signal& stop) {
    device.with([&](LocalRecords& r) {
      r.current_room = device.room;
      return 0;
    });
    // Spawned from the runner thread because a cancellation signal is not safe to use from two
    // threads: binding its slot and emitting it both happen there.
    asio::post(io, [&] {
      asio::co_spawn(io,
                     run_mailbox_watch(
                         device.room, [](std::string_view) {}, device.records, hooks),
                     asio::bind_cancellation_slot(stop.slot(), asio::detached));
    });
  };
  // Polls for up to 300 x 50 ms = 15 s, plus the time the checks take, and looks once more at the
  // end.
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  };
  // What the relay session does with the relay's watch events for a device.
  const auto writer = [](Device& device) {
    return device.with([&](LocalRecords& r) { return r.rooms.at(device.room).mailbox_watch->writer(); });
  };
  // The connection number comes from begin_mailbox_watch and says which connection the event
  // belongs to; the event must be accepted for it.
  const auto relay_event = [&](Device& device, std::uint64_t connection, std::string_view type) {
    EXPECT_TRUE(apply_mailbox_watch_event(writer(device), connection, Json{{"type", type}, {"v", 1}}));
  };

  start(*a, stop_a);
  std::vector<std::string> ids;
  for (const char* text : {"one", "two", "three"}) ids.push_back(a->send(text));
  // An image travels only over a live route: it has no sealed envelope and waits for B to be reachable.
  const std::string image = a->with([&](LocalRecords& r) {
    Result<Json> sent = send_message(
        r, a->room, Json{{"attachments", {{{"data", encode_base64(small_jpeg())}, {"type", "image/jpeg"}}}}});
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? (*sent)["id"].get<std::string>() : std::string();
  });
  // Covers the three texts only. The image is left out, as it would stay "sending" and the wait
  // would never succeed.
  const auto all_queued = [&] {
    return std::ranges::all_of(ids, [&](const std::string& id) {
      std::optional<Json> m = a->message(a->peer(), id);
      return m && (*m)["deliveryState"] == "queued";
    });
  };
  ASSERT_TRUE(eventually(all_queued));
  EXPECT_EQ(a->meta().extra["mailboxStatus"], "connected");
  std::optional<Json> waiting_image = a->message(a->peer(), image);
  ASSERT_TRUE(waiting_image);
  EXPECT_EQ((*waiting_image)["deliveryState"], "sending");

  // B comes online, its relay watching its mailbox: a first fetch, then the regular interval is 60 s.
  const std::uint64_t b_connection = begin_mailbox_watch(writer(*b)).second;
  relay_event(*b, b_connection, kMailboxWatchingEvent);
  const std::size_t lists_before = hosts_tried("list").size();
  start(*b, stop_b);
  ASSERT_TRUE(eventually([&] { return hosts_tried("list").size() > lists_before; }));
  // Three and not four: the image has not left A.
  ASSERT_TRUE(eventually([&] { return b->message_count() == 3; }));
  // The first fetch took them; later ones come from a mailbox-ready.
  const std::string late = a->send("four");
  // The ready event must wait until the service holds the message, or the fetch it starts could
  // find an empty mailbox.
  ASSERT_TRUE(eventually([&] {
    std::optional<Json> m = a->message(a->peer(), late);
    return m && (*m)["deliveryState"] == "queued";
  }));
  const auto ready_at = std::chrono::steady_clock::now();
  relay_event(*b, b_connection, kMailboxReadyEvent);
  ASSERT_TRUE(eventually([&] { return b->message(a->peer(), late).has_value(); }));
  const auto took = std::chrono::steady_clock::now() - ready_at;
  RecordProperty("readyToAppliedMs",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 30s) << "far below the 60 s interval: the ready event started the fetch";
  EXPECT_EQ(b->message_count(), 4u) << "each message applied once";

  // B's receipts reach A through A's mailbox on A's own ready, once B has put them (a stored receipt
  // leaves B's wire outbox).
  ASSERT_TRUE(eventually([&] {
    return std::ranges::none_of(b->wire_outbox().items(), [](const auto& entry) {
      // Items without an envelope cannot go through the mailbox and are not waited for; an item
      // with one has to be uploaded or gone.
      return entry.value().contains("envelope") && entry.value()["uploaded"] != true;
    });
  }));
  const std::uint64_t a_connection = begin_mailbox_watch(writer(*a)).second;
  relay_event(*a, a_connection, kMailboxWatchingEvent);
  // The three texts sent while B was away now count as delivered, which needs B's receipts to have
  // been fetched and applied by A's task.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::all_of(ids, [&](const std::string& id) {
      std::optional<Json> m = a->message(a->peer(), id);
      return m && (*m)["deliveryState"] == "delivered";
    });
  }));

  // Emitted on the runner thread, where the tasks use their slots. With the work guard released,
  // io.run() returns once both tasks have ended, so the join also shows that the cancellation
  // reached them.
  asio::post(io, [&] {
    stop_a.emit(asio::cancellation_type::terminal);
    stop_b.emit(asio::cancellation_type::terminal);
  });
  work.reset();
  runner.join();
}

// Ending the room's entry closes its watch channel, and the task ends.
TEST_F(MailboxTest, TheTaskEndsWhenTheRoomCloses) {
  auto [a, b] = pair();
  asio::io_context io;
  bool ended = false;
  // The completion handler must see no exception: a closed room is an ordinary end for the task.
  asio::co_spawn(io, run_mailbox_watch(a->room, nullptr, a->records, {}), [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    ended = true;
  });
  std::thread closer([&] {
    // Gives the task time to start and settle into its wait, so that the room is closed under a
    // running task.
    std::this_thread::sleep_for(300ms);
    a->with([&](LocalRecords& r) { return r.rooms.erase(a->room); });
  });
  // Returns as soon as the task has ended, at the latest after 20 s. A task that goes on waiting
  // thus fails the check below and does not hang the test.
  io.run_for(20s);
  closer.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace morvel
