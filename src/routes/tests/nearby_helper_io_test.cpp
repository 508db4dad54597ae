/*
 * Exercises three pieces from the inside out: the HMAC text, the bounded in-memory stream pair,
 * and the pump that turns stream bytes into queued commands and queued chunks back into stream
 * bytes. Everything runs on the test's own thread. A test spawns a read or write whose completion
 * handler fills an outcome record, calls drain to let the coroutines run until they wait, and then
 * looks at the record. For the pump the test plays both neighbours: the link at the far stream
 * end, and the manager that takes commands and answers requests. Time comes from a manual clock,
 * so timeouts need no real waiting.
 */
#include "routes/nearby_helper_io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "manual_nearby_timer.h"
#include "morvel/encoding.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// poll runs what is ready, including handlers queued meanwhile, and returns instead of blocking. A
// context that ran out of work counts as stopped and would run nothing more, hence the restart
// before each poll.
void drain(asio::io_context& context) {
  context.restart();
  context.poll();
}

// Seed 3 gives 3, 10, 17 and so on, modulo 256. As 7 is odd the values repeat only after 256
// bytes, so lost, repeated or swapped bytes show up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// The fallback word can never equal 64 hex digits, so text that does not decode fails the
// comparison instead of crashing the test.
std::string hex_of(const std::string& base64url) {
  auto bytes = decode_base64url_strict(base64url);
  return bytes ? hex_lower(*bytes) : "undecodable";
}

// ---- hmac_sha256_text ----

TEST(HmacSha256Text, AgreesWithRfc4231) {
  struct Case {
    const char* name;
    Bytes key;
    std::string message;
    const char* mac_hex;
  };
  // Case 4 uses the 25 bytes 0x01 to 0x19 as its key.
  Bytes key4(25);
  std::iota(key4.begin(), key4.end(), std::uint8_t{1});
  const std::vector<Case> cases = {
      {"case 1", Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6, key longer than a block", Bytes(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = hmac_sha256_text(c.key, c.message);
    // A 32-byte MAC has 256 bits: 42 characters carry 252 of them and a 43rd the last 4, with no
    // padding.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(hex_of(text), c.mac_hex);
  }
}

// ---- nearby_stream_pair ----

struct ReadOutcome {
  // Tells a read that still waits from one that ended with n == 0, which means the end of the
  // stream.
  bool done = false;
  std::size_t n = 0;
};

// The end, the bytes behind `out` and `outcome` are all borrowed, so they must outlive the read,
// even one that is still waiting when the caller goes on.
void spawn_read(asio::io_context& context, NearbyStreamEnd& end, std::span<std::uint8_t> out,
                ReadOutcome& outcome) {
  asio::co_spawn(context, end.read_some(out), [&outcome](std::exception_ptr e, std::size_t n) {
    // On an exception the assertion leaves the handler early and `done` stays false, so the
    // caller's own check fails too.
    ASSERT_FALSE(e);
    outcome.done = true;
    outcome.n = n;
  });
}

struct WriteOutcome {
  bool done = false;
  bool ok = false;
};

// Owns the bytes for as long as the write waits.
asio::awaitable<bool> write_owned(NearbyStreamEnd& end, Bytes bytes) {
  co_return co_await end.write_all(bytes);
}

// The bytes move into the coroutine's frame, so a caller may pass a temporary even when the write
// has to wait. `end` and `outcome` are still borrowed.
void spawn_write(asio::io_context& context, NearbyStreamEnd& end, Bytes bytes, WriteOutcome& outcome) {
  asio::co_spawn(context, write_owned(end, std::move(bytes)), [&outcome](std::exception_ptr e, bool ok) {
    ASSERT_FALSE(e);
    outcome.done = true;
    outcome.ok = ok;
  });
}

TEST(NearbyStreamPair, CarriesBothDirectionsInOrder) {
  asio::io_context context;
  auto [a, b] = nearby_stream_pair();
  const Bytes forth = pattern(1000, 3);
  const Bytes back = pattern(500, 9);
  WriteOutcome wrote_forth, wrote_back;
  spawn_write(context, a, forth, wrote_forth);
  spawn_write(context, b, back, wrote_back);
  // Nothing reads yet, so both writes can end only because 1000 and 500 bytes fit in the buffers.
  drain(context);
  ASSERT_TRUE(wrote_forth.done && wrote_forth.ok);
  ASSERT_TRUE(wrote_back.done && wrote_back.ok);

  Bytes got(400);
  ReadOutcome first;
  spawn_read(context, b, got, first);
  drain(context);
  ASSERT_TRUE(first.done);
  EXPECT_EQ(first.n, 400u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), forth.begin()));

  // Room for 2000 with 600 bytes left: a read gives what is there and does not wait to fill its
  // buffer.
  Bytes rest(2000);
  ReadOutcome second;
  spawn_read(context, b, rest, second);
  drain(context);
  ASSERT_EQ(second.n, 600u);
  EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + 600, forth.begin() + 400));

  Bytes other(2000);
  ReadOutcome third;
  spawn_read(context, a, other, third);
  drain(context);
  ASSERT_EQ(third.n, 500u);
  EXPECT_TRUE(std::equal(other.begin(), other.begin() + 500, back.begin()));
}

TEST(NearbyStreamPair, WriteWaitsWhileFullAndReadWaitsWhileEmpty) {
  asio::io_context context;
  auto [a, b] = nearby_stream_pair();
  Bytes buffer(kNearbyStreamBuffer);
  ReadOutcome empty_read;
  spawn_read(context, b, buffer, empty_read);
  drain(context);
  EXPECT_FALSE(empty_read.done);  // nothing written yet

  // The write puts in one full buffer, the waiting read takes all of it, and the last 1000 bytes
  // then fit. One drain covers this whole exchange, and 1000 bytes stay unread.
  const Bytes big = pattern(kNearbyStreamBuffer + 1000);
  WriteOutcome write;
  spawn_write(context, a, big, write);
  drain(context);
  ASSERT_TRUE(empty_read.done);  // the waiting read took what it could
  EXPECT_EQ(empty_read.n, kNearbyStreamBuffer);
  ASSERT_TRUE(write.done);  // the rest fitted once the reader made room
  EXPECT_TRUE(write.ok);

  // Now fill it exactly: a further write waits until the reader takes something.
  const Bytes fill = pattern(kNearbyStreamBuffer - 1000);
  // With 1000 bytes of `big` still unread, kNearbyStreamBuffer - 1000 more make the buffer full to
  // the byte, so even three further bytes must wait.
  WriteOutcome filled, blocked;
  spawn_write(context, a, fill, filled);
  drain(context);
  ASSERT_TRUE(filled.done);
  spawn_write(context, a, Bytes{1, 2, 3}, blocked);
  drain(context);
  EXPECT_FALSE(blocked.done);
  // Ten bytes taken leave room for the three that wait, so the blocked write ends in the same
  // drain as the read.
  Bytes some(10);
  ReadOutcome read;
  spawn_read(context, b, some, read);
  drain(context);
  ASSERT_TRUE(read.done);
  EXPECT_EQ(read.n, 10u);
  EXPECT_TRUE(blocked.done);
  EXPECT_TRUE(blocked.ok);
}

TEST(NearbyStreamPair, ReleasedEndGivesEndOfStreamAfterBufferedBytesAndFailsWrites) {
  asio::io_context context;
  auto [a, b] = nearby_stream_pair();
  WriteOutcome wrote;
  spawn_write(context, a, pattern(100), wrote);
  drain(context);
  ASSERT_TRUE(wrote.ok);

  // A reader already waiting on the other direction wakes with the end of the stream.
  Bytes other(10);
  // The 100 bytes a wrote lie in the other direction and must not satisfy a's own read.
  ReadOutcome waiting;
  spawn_read(context, a, other, waiting);
  drain(context);
  EXPECT_FALSE(waiting.done);
  b.release();  // b goes: a sees its end
  drain(context);
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ(waiting.n, 0u);

  // Five bytes would fit beside the unread 100, so the refusal comes from the release and not from
  // a full buffer.
  WriteOutcome refused;
  spawn_write(context, a, pattern(5), refused);
  drain(context);
  ASSERT_TRUE(refused.done);
  EXPECT_FALSE(refused.ok);
}

TEST(NearbyStreamPair, BytesWrittenBeforeReleaseAreStillRead) {
  asio::io_context context;
  auto [a, b] = nearby_stream_pair();
  WriteOutcome wrote;
  spawn_write(context, a, pattern(100), wrote);
  drain(context);
  a.release();
  Bytes buffer(1000);
  // The end of the stream comes after the buffered bytes: the first read gets all 100, the second
  // gets 0.
  ReadOutcome first, second;
  spawn_read(context, b, buffer, first);
  drain(context);
  EXPECT_EQ(first.n, 100u);
  spawn_read(context, b, buffer, second);
  drain(context);
  ASSERT_TRUE(second.done);
  EXPECT_EQ(second.n, 0u);
}

// ---- nearby_helper_io ----

// A byte pump over one end of a pair, with the manager's side played by the test.
class BytePump : public ::testing::Test {
 protected:
  BytePump() {
    auto [link, pump] = nearby_stream_pair();
    link_ = std::move(link);
    channels_.inbound = std::make_shared<NearbyInboundQueue>(kNearbyInboundChunks);
    channels_.commands = std::make_shared<NearbyCommandQueue>(kNearbyCommandCapacity);
    channels_.registry = std::make_shared<NearbyWriteRegistry>();
    asio::co_spawn(context_, nearby_helper_io(std::move(pump), channels_, "conn-0001", timer_),
                   [this](std::exception_ptr e, Result<void> result) {
                     ASSERT_FALSE(e);
                     // Stays unset while the pump runs, which is how the tests tell a waiting pump
                     // from one that has ended.
                     result_ = std::move(result);
                   });
    drain(context_);
  }

  // Ends a pump still running, so no waiting coroutine outlives the test.
  ~BytePump() override {
    // The pump may be waiting on its stream, for a `sent` or for queue room, so each side is
    // closed before the drain. It has to end here because context_ is destroyed last, after the
    // timer the pump was given.
    link_.release();
    channels_.inbound->close();
    channels_.commands->close();
    drain(context_);
  }

  // Returns even if the write still waits for room; link_write_ok_ then keeps the value of an
  // earlier write, or none.
  void write_from_link(Bytes bytes) {
    asio::co_spawn(context_, write_owned(link_, std::move(bytes)), [this](std::exception_ptr e, bool ok) {
      ASSERT_FALSE(e);
      link_write_ok_ = ok;
    });
    drain(context_);
  }

  // Answers the helper's `sent` for a request, as the manager does.
  void answer_sent(const std::string& request_id) {
    auto registry = channels_.registry->lock(kNearbySendQueueBusy);
    ASSERT_TRUE(registry);
    auto found = (**registry).find(request_id);
    ASSERT_NE(found, (**registry).end());
    // A reply sender destroyed without an answer counts as cancelled, so it is moved out before
    // its entry is erased.
    NearbyReplySender sender = std::move(found->second);
    (**registry).erase(found);
    sender.answer();
  }

  std::vector<Json> take_commands() {
    std::vector<Json> commands;
    while (auto command = channels_.commands->take()) commands.push_back(std::move(*command));
    // Taking commands makes room, and the drain lets the pump use it. What the pump queues now is
    // not in the returned list but waits for the next call.
    drain(context_);
    return commands;
  }

  // Compares the whole object, so a close with an extra or missing field does not match.
  static bool is_close(const Json& command) {
    return json_equal(command, Json{{"command", "close"}, {"connectionId", "conn-0001"}});
  }

  asio::io_context context_;
  test::ManualNearbyTimer timer_;
  NearbyStreamEnd link_;
  NearbyPumpChannels channels_;
  std::optional<Result<void>> result_;
  std::optional<bool> link_write_ok_;
};

TEST_F(BytePump, SendsChunksOfAtMost64KiBOneAtATimeAfterEachSent) {
  const Bytes written = pattern(200'000);
  write_from_link(written);
  Bytes carried;
  std::vector<std::size_t> sizes;
  // The bound of ten rounds stops the loop if the pump sends chunks that are too small or empty.
  for (int round = 0; round < 10 && carried.size() < written.size(); ++round) {
    std::vector<Json> commands = take_commands();
    ASSERT_EQ(commands.size(), 1u) << "one chunk in flight";
    const Json& write = commands[0];
    ASSERT_EQ(write["command"], "__write");
    EXPECT_EQ(write["connectionId"], "conn-0001");
    ASSERT_TRUE(write["requestId"].is_string());
    EXPECT_EQ(write["requestId"].get<std::string>().size(), 24u);
    auto data = decode_base64_canonical(write["data"].get<std::string>());
    ASSERT_TRUE(data);
    EXPECT_LE(data->size(), kNearbyChunk);
    sizes.push_back(data->size());
    carried.insert(carried.end(), data->begin(), data->end());
    // Nothing more before the helper confirms this one.
    drain(context_);
    EXPECT_EQ(channels_.commands->size(), 0u);
    answer_sent(write["requestId"]);
    drain(context_);
  }
  EXPECT_EQ(carried, written);
  // With at most 65,536 bytes in a chunk, three carry 196,608 and leave 3,392 of the 200,000, so
  // at least four are needed.
  EXPECT_GE(sizes.size(), 4u);
  EXPECT_TRUE(take_commands().empty());
  EXPECT_FALSE(result_);
}

TEST_F(BytePump, NoSentWithinTenSecondsEndsWithTimeoutAndOneClose) {
  write_from_link(pattern(10));
  std::vector<Json> commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  // Taking the command does not answer its request, so the pump is still waiting for `sent`. One
  // millisecond short of ten seconds nothing may happen yet, neither a result nor a close.
  timer_.advance(9'999ms);
  drain(context_);
  EXPECT_FALSE(result_);
  EXPECT_TRUE(take_commands().empty());
  timer_.advance(1ms);
  drain(context_);
  ASSERT_TRUE(result_);
  ASSERT_FALSE(*result_);
  EXPECT_EQ(result_->error(), kNearbySendTimedOut);
  commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(is_close(commands[0])) << commands[0].dump();
  // The stream end is released: the link's writes fail.
  write_from_link(pattern(3));
  // The first write had set this to true, so false can only come from the write just made.
  EXPECT_EQ(link_write_ok_, false);
}

TEST_F(BytePump, ReplyDroppedUnansweredEndsWithCancelled) {
  write_from_link(pattern(10));
  ASSERT_EQ(take_commands().size(), 1u);
  {
    // Clearing the registry destroys the sender unanswered. The block gives the lock back before
    // the drain, in which the pump runs on and may need the registry itself.
    auto registry = channels_.registry->lock(kNearbySendQueueBusy);
    ASSERT_TRUE(registry);
    (**registry).clear();
  }
  drain(context_);
  ASSERT_TRUE(result_);
  ASSERT_FALSE(*result_);
  EXPECT_EQ(result_->error(), kNearbySendCancelled);
  std::vector<Json> commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(is_close(commands[0]));
}

TEST_F(BytePump, ReleasingTheLinkEndSendsCloseAndEndsCleanly) {
  link_.release();
  drain(context_);
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
  std::vector<Json> commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(is_close(commands[0]));
}

TEST_F(BytePump, RemovedConnectionEndsThePumpWhichStillSendsClose) {
  channels_.inbound->close();
  drain(context_);
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
  std::vector<Json> commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(is_close(commands[0]));
}

TEST_F(BytePump, RemovedWhileAChunkWaitsForSentLeavesNoRegistryEntry) {
  write_from_link(pattern(10));
  ASSERT_EQ(take_commands().size(), 1u);
  // The pump is waiting for a reply here, so closing the inbound queue must break off that wait
  // and also take the request out of the registry.
  channels_.inbound->close();
  drain(context_);
  ASSERT_TRUE(result_);
  auto registry = channels_.registry->lock(kNearbySendQueueBusy);
  ASSERT_TRUE(registry);
  EXPECT_TRUE((**registry).empty());
}

TEST_F(BytePump, InboundChunksReachTheLinkInOrder) {
  ASSERT_EQ(channels_.inbound->offer(pattern(300, 1)), QueueOffer::accepted);
  ASSERT_EQ(channels_.inbound->offer(pattern(200, 5)), QueueOffer::accepted);
  // The pump moves both chunks into the stream before anyone reads, so one read finds 300 + 200
  // bytes. The different seeds would reveal a swapped order.
  drain(context_);
  Bytes got(1000);
  ReadOutcome read;
  spawn_read(context_, link_, got, read);
  drain(context_);
  ASSERT_EQ(read.n, 500u);
  Bytes expected = pattern(300, 1);
  const Bytes second = pattern(200, 5);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
  EXPECT_FALSE(result_);
}

TEST_F(BytePump, ClosedCommandQueueEndsWithHelperExitedAndTheCloseIsSkipped) {
  // With the queue closed there is no place for the chunk or for a final close, and the pump must
  // still end instead of waiting for room.
  channels_.commands->close();
  write_from_link(pattern(10));
  ASSERT_TRUE(result_);
  ASSERT_FALSE(*result_);
  EXPECT_EQ(result_->error(), kNearbyHelperExited);
}

TEST_F(BytePump, WaitsForRoomInAFullCommandQueue) {
  for (std::size_t i = 0; i < kNearbyCommandCapacity; ++i)
    ASSERT_EQ(channels_.commands->offer(Json::object()), QueueOffer::accepted);
  write_from_link(pattern(10));
  // The size is unchanged, so the pump's command was neither forced in nor did it push another one
  // out.
  EXPECT_EQ(channels_.commands->size(), kNearbyCommandCapacity);
  ASSERT_TRUE(channels_.commands->take());  // the manager takes one: the pump's write goes in
  drain(context_);
  // One filler was taken and one write came in, so the count is back at the capacity with the
  // write last.
  std::vector<Json> commands = take_commands();
  ASSERT_EQ(commands.size(), kNearbyCommandCapacity);
  EXPECT_EQ(commands.back()["command"], "__write");
}

}  // namespace
}  // namespace morvel
