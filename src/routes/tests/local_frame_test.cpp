/*
 * Exercises the framing that carries one JSON value as a four-byte big-endian length followed by
 * its compact text. The tests push bytes or frames in at one end of a loopback TCP pair, or of a
 * nearby stream pair, and read them at the other, running each task to its end on a single
 * io_context. Most results have two layers: the outer says whether the task finished, the inner
 * whether the frame was accepted. The context passed to each read and write names the room under
 * which frames are recorded, which lets the tests check the records too.
 */
#include "routes/local_frame.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <string>
#include <vector>

#include "loopback.h"
#include "morvel/crypto.h"
#include "morvel/random.h"
#include "room_codes.h"
#include "routes/local_hello.h"
#include "routes/nearby_helper_io.h"
#include "system/transparency.h"

namespace morvel {
namespace {

using testing_routes::run_task;
using testing_routes::tcp;
using testing_routes::tcp_pair;
namespace asio = boost::asio;

// Most significant byte first, so 786,433 (0x000C0001) becomes 00 0C 00 01. The braces build the
// string from a list of characters, which keeps zero bytes that a C string would end at.
std::string prefix_of(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                     static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

// A JSON text of exactly `size` bytes (at least 2): a string of 'a's.
std::string body_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

// gtest builds a new fixture for each test, and the random room id keeps one test's frame records
// out of another's counts.
class LocalFrameTest : public ::testing::Test {
 protected:
  LocalFrameTest() : pair_(tcp_pair(io_)) { context_ = {"room-" + random_token(12), "lan", std::nullopt}; }

  // Sends raw bytes from the connecting end, optionally closing it, then reads one frame on the other end.
  Result<Json> read_after(const std::string& raw, bool close_after) {
    // A blocking write with no reader running yet: the inputs are a few bytes, which the socket
    // buffers hold.
    asio::write(pair_.first, asio::buffer(raw));
    // Bytes sent before the close are still delivered, so the reader gets them first and the end
    // of the stream after them.
    if (close_after) pair_.first.close();
    auto read = run_task(io_, read_local_frame(pair_.second, context_));
    // Folds a task that did not finish into an ordinary error, so the callers have one layer to
    // check and a hang shows up as the wrong text.
    if (!read) return err_text("did not end");
    return *read;
  }

  std::size_t logged() { return transparency_summary(context_.room_id)["events"].size(); }

  // Declared before the sockets because they are built on it; members are destroyed in reverse, so
  // the sockets also go first.
  asio::io_context io_;
  std::pair<tcp::socket, tcp::socket> pair_;
  LocalFrameContext context_;
};

// Both ends of the accepted range, 2 to kLocalFrameMaxBody inclusive. Lengths of 0 and 1 are
// refused with the same error as oversized ones, so kLocalFrameTooLarge does not by itself mean
// the frame was large.
TEST_F(LocalFrameTest, AnnouncedLengthBounds) {
  struct Case {
    const char* name;
    std::uint32_t length;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"0", 0, false},
                                         {"1", 1, false},
                                         {"2", 2, true},
                                         {"largest", kLocalFrameMaxBody, true},
                                         {"one over", kLocalFrameMaxBody + 1, false},
                                         {"huge", 0xffffffffu, false}}) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 4> prefix{};
    const std::string text = prefix_of(c.length);
    std::copy(text.begin(), text.end(), prefix.begin());
    auto length = local_frame_body_length(prefix);
    if (c.accepted) {
      ASSERT_TRUE(length);
      EXPECT_EQ(*length, c.length);
    } else {
      ASSERT_FALSE(length);
      EXPECT_EQ(length.error(), kLocalFrameTooLarge);
    }
  }
}

// The optional second argument lowers the limit for one read. The last length, kLocalFrameMaxBody,
// would pass under the default limit and is refused here just because of the tighter one.
TEST_F(LocalFrameTest, AHelloBoundRefusesLargerFramesAtThePrefix) {
  for (const std::uint32_t length : {std::uint32_t{kLocalHelloMaxBody}, std::uint32_t{kLocalHelloMaxBody + 1},
                                     std::uint32_t{kLocalFrameMaxBody}}) {
    SCOPED_TRACE(length);
    std::array<std::uint8_t, 4> prefix{};
    const std::string text = prefix_of(length);
    std::copy(text.begin(), text.end(), prefix.begin());
    auto bounded = local_frame_body_length(prefix, kLocalHelloMaxBody);
    if (length <= kLocalHelloMaxBody) {
      EXPECT_TRUE(bounded);
    } else {
      ASSERT_FALSE(bounded);
      EXPECT_EQ(bounded.error(), kLocalFrameTooLarge);
    }
  }
  // A real hello fits the bound with room to spare.
  const RoomInvite invite = decode_room_code(fakes::lasting_room_code(7), std::nullopt).value();
  const std::string member(64, 'm');
  // The size compared includes the four prefix bytes, while the bound applies to the body alone,
  // so the check is slightly stricter than needed.
  EXPECT_LT(encode_local_frame(build_local_hello(invite, member))->size(), kLocalHelloMaxBody / 4);
}

TEST_F(LocalFrameTest, LargestBodyTravelsAndOneMoreIsRefusedBeforeWriting) {
  const std::string largest = body_of_size(kLocalFrameMaxBody);
  // The read starts after this write has finished, so the connection has to hold all 786,436 bytes
  // (786,432 of body and 4 of prefix) in between.
  auto written = run_task(io_, write_local_frame(pair_.first, Json::parse(largest), context_));
  ASSERT_TRUE(written && *written);
  auto read = run_task(io_, read_local_frame(pair_.second, context_));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(compact(**read), largest);

  auto refused = run_task(
      io_, write_local_frame(pair_.first, Json::parse(body_of_size(kLocalFrameMaxBody + 1)), context_));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), kLocalFrameTooLarge);
  // Nothing of the refused frame reached the stream: the next bytes are the next frame's.
  auto next = run_task(io_, write_local_frame(pair_.first, Json::object({{"type", "app"}}), context_));
  ASSERT_TRUE(next && *next);
  auto after = run_task(io_, read_local_frame(pair_.second, context_));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(compact(**after), R"({"type":"app"})");
  EXPECT_EQ(logged(), 4u);  // two frames each way, the refused one not logged
}

TEST_F(LocalFrameTest, ReadRefusals) {
  struct Case {
    const char* name;
    std::string raw;
    bool close_after;
    std::string_view error;
  };
  // Each announced length matches its body where the body itself is at fault: {"a":1,"a":2} is 13
  // bytes, and two quotes around two bad bytes make 4. The refusal then comes from the parser and
  // not from a short read. A stream that ends within the prefix counts as closed, one that ends
  // after 4 of 10 body bytes as interrupted. The cases with a bad length stay open, so the prefix
  // alone must be enough to refuse them.
  const std::vector<Case> cases{
      {"prefix announcing 0", prefix_of(0), false, kLocalFrameTooLarge},
      {"prefix announcing 1", prefix_of(1) + "x", false, kLocalFrameTooLarge},
      {"prefix announcing 786,433", prefix_of(kLocalFrameMaxBody + 1), false, kLocalFrameTooLarge},
      {"stream ends after 2 prefix bytes", prefix_of(10).substr(0, 2), true, kLocalConnectionClosed},
      {"stream ends inside the body", prefix_of(10) + "{\"a\"", true, kLocalFrameInterrupted},
      {"body is not JSON", prefix_of(3) + "{a}", false, kLocalFrameInvalid},
      {"body with a duplicate key", prefix_of(13) + R"({"a":1,"a":2})", false, kLocalFrameInvalid},
      {"body is not UTF-8", prefix_of(4) + "\"\xff\xfe\"", false, kLocalFrameInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An io_context that has run out of work stays stopped until it is restarted, and the next
    // case's task would otherwise not run.
    io_.restart();
    // A fresh connection per case, since the previous one may be closed or still hold unread
    // bytes.
    pair_ = tcp_pair(io_);
    auto read = read_after(c.raw, c.close_after);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // Reads that end in an error leave no record, even where a complete body had arrived.
  EXPECT_EQ(logged(), 0u);
}

// A JSON null is a successful read whose value is null, not an error, so code that needs an object
// must check for that itself.
TEST_F(LocalFrameTest, NullBodyIsAFrameAtThisLevel) {
  auto read = read_after(prefix_of(4) + "null", false);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->is_null());
}

// The outer result is still set: the task runs to its end and reports the closed stream as an
// error value.
TEST_F(LocalFrameTest, WritingToAClosedStreamFails) {
  pair_.first.close();
  auto written = run_task(io_, write_local_frame(pair_.first, Json::object(), context_));
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error(), kLocalConnectionClosed);
}

// The byte 0xff cannot appear in UTF-8, so the value has no JSON text. The failure comes back as a
// result, not as an exception out of the task.
TEST_F(LocalFrameTest, AValueThatIsNotJsonTextIsInvalid) {
  auto written =
      run_task(io_, write_local_frame(pair_.first, Json::object({{"text", std::string("\xff")}}), context_));
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error(), kLocalFrameInvalid);
}

TEST_F(LocalFrameTest, RecordsCoverPrefixAndBody) {
  // A 100-byte body: {"type":"app","packet":"..."} padded to exactly 100 bytes.
  Json value = Json::object({{"type", "app"}, {"packet", ""}});
  // The bare text is 26 bytes, so 74 letters are added. Each 'p' needs no escaping and adds
  // exactly one byte.
  const std::size_t bare = compact(value).size();
  value["packet"] = std::string(100 - bare, 'p');
  ASSERT_EQ(compact(value).size(), 100u);
  auto encoded = encode_local_frame(value);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->substr(0, 4), prefix_of(100));

  context_.peer = "member-peer-0001";
  auto written = run_task(io_, write_local_frame(pair_.first, value, context_));
  ASSERT_TRUE(written && *written);
  // The peer is read from the context of each call. Clearing it between the write and the read is
  // why the first event names the member and the second has a null peerId.
  context_.peer.reset();
  auto read = run_task(io_, read_local_frame(pair_.second, context_));
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(json_equal(**read, value));

  const Json events = transparency_summary(context_.room_id)["events"];
  ASSERT_EQ(events.size(), 2u);
  // 104 is the 100-byte body plus the 4-byte prefix. The digest below is likewise taken over the
  // whole encoded frame, so both ends record the same one.
  EXPECT_EQ(events[0]["wireBytes"], 104u);
  EXPECT_EQ(events[0]["direction"], "outgoing");
  EXPECT_EQ(events[0]["stage"], "transport-sent");
  EXPECT_EQ(events[0]["mode"], "lan");
  EXPECT_EQ(events[0]["peerId"], "member-peer-0001");
  EXPECT_EQ(events[0]["frameDigest"], sha256_hex(as_bytes(*encoded)));
  EXPECT_EQ(events[0]["bytesToServer"], 0u);
  EXPECT_EQ(events[1]["wireBytes"], 104u);
  EXPECT_EQ(events[1]["direction"], "incoming");
  EXPECT_EQ(events[1]["stage"], "transport-received");
  EXPECT_TRUE(events[1]["peerId"].is_null());
  EXPECT_EQ(events[1]["frameDigest"], events[0]["frameDigest"]);
}

// A nearby stream carries the same frames: bytes written by the frame writer on one end are exactly what a
// TCP connection carries, a frame written on TCP reads back unchanged on a nearby end, and an end released
// part way gives the same texts as a closed connection.
TEST_F(LocalFrameTest, NearbyStreamsCarryTheSameFrames) {
  const Json value = Json::object({{"type", "app"}, {"packet", Json::object({{"s", 3}})}});
  auto encoded = encode_local_frame(value);
  ASSERT_TRUE(encoded);
  {
    auto [writer, reader] = nearby_stream_pair();
    // value_or turns an unfinished task into a failed result, so a single assertion covers both
    // layers.
    ASSERT_TRUE(run_task(io_, write_local_frame(writer, value, context_)).value_or(err_text("x")));
    // Sized to the expected frame because the stream stays open: asking for more would wait for
    // bytes that do not come.
    std::string raw(encoded->size(), '\0');
    std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size());
    ASSERT_TRUE(run_task(io_, read_stream_bytes(reader, out)).value_or(false));
    EXPECT_EQ(raw, *encoded);
  }
  {
    // From TCP to a nearby end, byte for byte.
    ASSERT_TRUE(run_task(io_, write_local_frame(pair_.first, value, context_)).value_or(err_text("x")));
    std::string raw(encoded->size(), '\0');
    asio::read(pair_.second, asio::buffer(raw));
    auto [writer, reader] = nearby_stream_pair();
    auto relayed = run_task(io_, writer.write_all(as_bytes(raw)));
    ASSERT_TRUE(relayed && *relayed);
    auto read = run_task(io_, read_local_frame(reader, context_));
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(json_equal(**read, value));
  }
  struct Case {
    const char* name;
    std::string raw;
    std::string_view error;
  };
  // The last case sends a bare prefix and then releases the end, yet expects the length error and
  // not an interruption: the length is judged before any body is read.
  const std::vector<Case> cases{
      {"released after 2 prefix bytes", prefix_of(10).substr(0, 2), kLocalConnectionClosed},
      {"released inside the body", prefix_of(10) + "{\"a\"", kLocalFrameInterrupted},
      {"prefix announcing 786,433", prefix_of(kLocalFrameMaxBody + 1), kLocalFrameTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [writer, reader] = nearby_stream_pair();
    ASSERT_TRUE(run_task(io_, writer.write_all(as_bytes(c.raw))).value_or(false));
    // Released after the write, so the reader must still get the bytes already sent before it sees
    // the end.
    writer.release();
    auto read = run_task(io_, read_local_frame(reader, context_));
    ASSERT_TRUE(read);
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error(), c.error);
  }
  // Writing toward a released end fails as a closed connection does.
  auto [writer, reader] = nearby_stream_pair();
  reader.release();
  auto written = run_task(io_, write_local_frame(writer, value, context_));
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error(), kLocalConnectionClosed);
}

}  // namespace
}  // namespace morvel
