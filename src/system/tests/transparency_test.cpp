/*
 * Checks what the transparency log stores about a frame and how much of it is kept. The first
 * tests build records straight from frame texts and look at category, sizes, digests and
 * redaction. The next ones fill a TransparencyLog with small hand-made records to reach its limits
 * per room and across rooms. The last ones go through the process-wide functions and then test the
 * display copy alone, with inputs placed just at and just over its limits.
 */
#include "system/transparency.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "morvel/crypto.h"

namespace morvel {
namespace {

// A sample that is not valid JSON makes value() throw, so a typing error in a test fails loudly.
Json parsed(std::string_view text) { return parse_json(text).value(); }

// Parses the same text it passes as the frame text, so sizes and digests belong to the frame being
// shown. Peer and receipt are left out, which the tests use to check the null members.
Json record_of(std::string_view route, std::string_view direction, std::string_view text) {
  return make_transparency_record("id-1", 1234, route, direction, kStageTransportSent, text, parsed(text),
                                  std::nullopt, std::nullopt);
}

TEST(TransparencyRecord, Categories) {
  struct Case {
    const char* name;
    const char* frame;
    const char* category;
  };
  // The rows also fix which rule wins. One message with a text ct is enough for a listing, while a
  // numeric ct does not count. An automatic packet is judged by the packet inside it, so an enc
  // packet carrying a kex packet is a key exchange.
  const Case cases[] = {
      {"mailbox listing with ct", R"({"messages":[{"id":"a"},{"id":"b","ct":"x"}]})", "encrypted"},
      {"mailbox listing without ct", R"({"messages":[{"id":"a","ct":5}]})", "control"},
      {"mailbox put with ct", R"({"action":"put","envelope":{"ct":"x"}})", "encrypted"},
      {"mailbox put without ct", R"({"action":"put","envelope":{"id":"x"}})", "control"},
      {"automatic ack", R"({"type":"send","packet":{"t":"enc","auto":{"kind":"ack"},"mac":"m"}})",
       "transport-ack"},
      {"automatic data with enc", R"({"packet":{"t":"enc","auto":{"kind":"data","packet":{"t":"enc"}}}})",
       "encrypted"},
      {"automatic data with kex", R"({"packet":{"t":"enc","auto":{"kind":"data","packet":{"t":"kex"}}}})",
       "key-exchange"},
      {"plain enc packet", R"({"type":"app","packet":{"t":"enc","s":1}})", "encrypted"},
      {"plain kex packet", R"({"packet":{"t":"kex"}})", "key-exchange"},
      {"packet a text", R"({"packet":"x"})", "control"},
      {"relay join", R"({"type":"join","v":1,"token":"t"})", "control"},
      {"not an object", R"([1,2])", "control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transparency_category(parsed(c.frame)), c.category);
  }
}

TEST(TransparencyRecord, FieldsInOrderWithSizesAndDigests) {
  const std::string text = R"({"type":"send","to":"p","packet":{"t":"enc","s":1},"token":"secret"})";
  Json record = make_transparency_record("id-1", 1234, "internet", kDirectionOutgoing, kStageTransportSent,
                                         text, parsed(text), "peer-1", Json::object({{"status", "sent"}}));
  // The order of the members is part of what is checked, so adding or moving a member in
  // make_transparency_record means changing this list too.
  EXPECT_EQ(json_object_keys(record),
            (std::vector<std::string>{"v", "id", "observedAt", "mode", "direction", "stage", "peerId",
                                      "category", "wireBytes", "bytesToServer", "byteScope", "frameDigest",
                                      "packetDigest", "envelope", "redactions", "truncated", "receipt"}));
  EXPECT_EQ(record["wireBytes"], text.size());
  EXPECT_EQ(record["bytesToServer"], text.size());
  EXPECT_EQ(record["byteScope"], kByteScope);
  EXPECT_EQ(record["frameDigest"], sha256_hex(as_bytes(text)));
  // The digest is taken over the packet written out again in compact form. The sample has no
  // spaces, so its packet text can be repeated here literally.
  EXPECT_EQ(record["packetDigest"], sha256_hex(as_bytes(std::string_view(R"({"t":"enc","s":1})"))));
  EXPECT_EQ(record["envelope"]["token"], "[redacted]");
  // Paths start with a dot because the root of the frame has an empty path.
  EXPECT_EQ(record["redactions"], Json::array({".token"}));
  EXPECT_EQ(record["peerId"], "peer-1");
  EXPECT_EQ(record["receipt"]["status"], "sent");

  // A packet that is not an object is treated like a missing one: the digest is null, not the hash
  // of some other text.
  Json no_packet = record_of("internet", kDirectionOutgoing, R"({"packet":"text"})");
  EXPECT_TRUE(no_packet["packetDigest"].is_null());
  EXPECT_TRUE(no_packet["peerId"].is_null());
  EXPECT_TRUE(no_packet["receipt"].is_null());
  EXPECT_TRUE(record_of("internet", kDirectionOutgoing, R"({"t":1})")["packetDigest"].is_null());
}

TEST(TransparencyRecord, OnlyOutgoingInternetFramesCountTowardTheServer) {
  // The text around the filler is 9 characters long, 7 before and 2 after, so 991 filler
  // characters give a frame of exactly 1000 bytes.
  const std::string thousand = R"({"ct":")" + std::string(1000 - 9, 'x') + R"("})";
  ASSERT_EQ(thousand.size(), 1000u);
  EXPECT_EQ(record_of("internet", kDirectionOutgoing, thousand)["bytesToServer"], 1000u);
  EXPECT_EQ(record_of("internet", kDirectionIncoming, thousand)["bytesToServer"], 0u);
  EXPECT_EQ(record_of("lan", kDirectionOutgoing, thousand)["bytesToServer"], 0u);
  EXPECT_EQ(record_of("offline", kDirectionIncoming, thousand)["bytesToServer"], 0u);
}

// Builds just enough for the log, which reads nothing but bytesToServer; the id lets a test see
// which records survived. The count has to be unsigned, since the log takes other number types as
// 0.
Json numbered(std::uint64_t n, std::uint64_t to_server) {
  Json record = Json::object();
  record["id"] = std::to_string(n);
  record["bytesToServer"] = to_server;
  return record;
}

TEST(TransparencyLog, The61stRecordDropsTheFirstButStillCounts) {
  TransparencyLog log;
  // 61 records of 10 bytes make 610. The record that drops out takes its entry with it but not its
  // 10 bytes.
  for (std::uint64_t n = 1; n <= 61; ++n) log.append("room", numbered(n, 10));
  Json summary = log.summary("room");
  EXPECT_EQ(json_object_keys(summary), (std::vector<std::string>{"events", "serverBytes"}));
  ASSERT_EQ(summary["events"].size(), kTransparencyRecordsPerRoom);
  EXPECT_EQ(summary["events"].front()["id"], "2");
  EXPECT_EQ(summary["events"].back()["id"], "61");
  EXPECT_EQ(summary["serverBytes"], 610u);
}

TEST(TransparencyLog, ServerBytesSaturate) {
  TransparencyLog log;
  // Only 5 more bytes fit after this record. Plain addition of the next 100 would wrap round to
  // 94.
  log.append("room", numbered(1, std::numeric_limits<std::uint64_t>::max() - 5));
  log.append("room", numbered(2, 100));
  EXPECT_EQ(log.summary("room")["serverBytes"], std::numeric_limits<std::uint64_t>::max());
}

TEST(TransparencyLog, A33rdRoomEvictsTheLeastRecentlyAppendedRoom) {
  TransparencyLog log;
  for (int room = 0; room < 32; ++room) log.append("room-" + std::to_string(room), numbered(1, 1));
  // Appending to a room that exists moves it to the back of the eviction order without using
  // another place.
  log.append("room-0", numbered(2, 1));  // room-1 is now the one that logged least recently
  log.append("room-32", numbered(1, 1));
  // Reading a room that was evicted does not bring it back, so the checks that follow still see
  // the same rooms. Its byte total is gone together with its records.
  EXPECT_TRUE(log.summary("room-1")["events"].empty());
  EXPECT_EQ(log.summary("room-1")["serverBytes"], 0u);
  EXPECT_EQ(log.summary("room-0")["events"].size(), 2u);
  EXPECT_EQ(log.summary("room-2")["events"].size(), 1u);
  EXPECT_EQ(log.summary("room-32")["events"].size(), 1u);
}

TEST(TransparencyLog, ARoomWithoutRecordsHasAnEmptySummary) {
  TransparencyLog log;
  Json summary = log.summary("nothing");
  EXPECT_TRUE(summary["events"].is_array());
  EXPECT_TRUE(summary["events"].empty());
  EXPECT_EQ(summary["serverBytes"], 0u);
}

TEST(TransparencyLog, ProcessWideRecording) {
  // The log behind these functions outlives the test, so the room needs a name that no other test
  // in the process uses.
  const std::string room = "process-wide-room";
  // A text that does not parse leaves no record at all.
  record_outgoing_internet_frame(room, "not json");
  EXPECT_TRUE(transparency_summary(room)["events"].empty());
  const std::string join = R"({"type":"join","v":1,"roomId":"r","peerId":"p","token":"t","expiresAt":0})";
  record_outgoing_internet_frame(room, join);
  record_transparency(room, "lan", kDirectionIncoming, kStageTransportReceived, R"({"t":"kex"})",
                      parsed(R"({"t":"kex"})"), "peer");
  Json summary = transparency_summary(room);
  ASSERT_EQ(summary["events"].size(), 2u);
  const Json& sent = summary["events"][0];
  EXPECT_EQ(sent["mode"], "internet");
  EXPECT_EQ(sent["direction"], "outgoing");
  EXPECT_EQ(sent["stage"], "transport-sent");
  // The id has 24 characters, four for every three of its 18 random bytes.
  EXPECT_EQ(sent["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(sent["envelope"]["token"], "[redacted]");
  // The incoming lan record is listed but adds 0, so the total is the size of the join frame
  // alone.
  EXPECT_EQ(summary["serverBytes"], join.size());
  EXPECT_EQ(summary["events"][1]["peerId"], "peer");
}

// The display limits, checked here beside the oracle's vectors.
TEST(DisplayCopy, Limits) {
  Json fifty = Json::object();
  const char* names[] = {"at",
                         "messages",
                         "ok",
                         "stored",
                         "deleted",
                         "envelope",
                         "address",
                         "senderKey",
                         "ephemeral",
                         "createdAt",
                         "toBox",
                         "signature",
                         "publicKey",
                         "nonce",
                         "ids",
                         "type",
                         "v",
                         "id",
                         "to",
                         "toConnection",
                         "from",
                         "connectionId",
                         "peerId",
                         "roomId",
                         "expiresAt",
                         "packet",
                         "peers",
                         "t",
                         "p",
                         "pub",
                         "s",
                         "iv",
                         "ct",
                         "tag",
                         "auto",
                         "kind",
                         "stream",
                         "seq",
                         "digest",
                         "route",
                         "receipt",
                         "frameDigest",
                         "packetDigest",
                         "forwardedPacketDigest",
                         "receivedBytes",
                         "receivedAt",
                         "action",
                         "storage",
                         "code",
                         "r"};
  // The names are all known fields, so nothing is redacted and the three members that go missing
  // are due to the size limits alone.
  for (int i = 0; i < 50; ++i) fifty[names[i]] = i;
  DisplayCopy copy = display_copy(fifty);
  EXPECT_EQ(copy.envelope.size(), 47u);
  EXPECT_TRUE(copy.truncated);
  EXPECT_TRUE(copy.redactions.empty());

  std::string whole;
  // Each of these characters takes three bytes in UTF-8. A text of 384 characters and 1152 bytes
  // staying whole shows that the limit counts characters.
  for (int i = 0; i < 384; ++i) whole += "密";
  copy = display_copy(Json::object({{"ct", whole}}));
  EXPECT_FALSE(copy.truncated);
  EXPECT_EQ(copy.envelope["ct"], whole);
  // One character more makes 385. The first 192 and the last 192 are kept, so exactly one is lost,
  // and the final é is part of the tail.
  copy = display_copy(Json::object({{"ct", whole + "é"}}));
  EXPECT_TRUE(copy.truncated);
  std::string head, tail;
  for (int i = 0; i < 192; ++i) head += "密";
  for (int i = 0; i < 191; ++i) tail += "密";
  EXPECT_EQ(copy.envelope["ct"], head + "…[display limit]…" + tail + "é");

  // One name has a hyphen and the other starts with an underscore, so neither is shown. Both fall
  // under the same marker and merge into one member, while the list of redactions still counts
  // two.
  copy = display_copy(Json::object({{"bad-name", 1}, {"_x", 2}}));
  EXPECT_EQ(compact(copy.envelope), R"({"[unknown field]":"[redacted]"})");
  EXPECT_EQ(copy.redactions, (std::vector<std::string>{".[unknown field]", ".[unknown field]"}));
}

}  // namespace
}  // namespace morvel
