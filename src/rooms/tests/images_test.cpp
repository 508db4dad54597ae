/*
 * Checks how messages with images are announced, cut into chunks, received and stored, along with
 * two small payload helpers. Some tests send from device 0 and let the courier carry the whole
 * payload; others hand made-up announcements and chunks to device 1 through take(). An accepted
 * announcement opens a reception in inbound_images, chunks fill it, and the last one stores the
 * message and returns a delivered reply. A chunk therefore needs its announcement first, and a
 * reception can also end by timeout, withdrawal, a bad chunk or a full cache. The fake clock
 * decides the timeouts.
 */
#include "rooms/images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "courier.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/record_store.h"
#include "rooms/outbox.h"
#include "rooms/receive.h"
#include "rooms/send.h"
#include "test_support.h"

namespace morvel {
namespace {

using fakes::Courier;
using Route = Courier::Route;
using namespace std::chrono_literals;

// A JPEG of exactly `size` bytes (at least 27): its frame header says 16 x 16, the scan data is a pattern of
// `seed` that never holds 0xFF, so every image of a test has bytes of its own.
Bytes jpeg_bytes(std::size_t size, std::uint8_t seed) {
  // These 25 bytes are the start marker, a frame header with height and width 16 and one
  // component, and a scan header. With the two bytes of the end marker they make the minimum of
  // 27; a smaller size would still return 27 bytes.
  Bytes bytes = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 16, 0, 16,   1, 1,
                 0x11, 0,    0xFF, 0xDA, 0x00, 0x08, 1, 1, 0,  0, 0x3F, 0};
  std::uint32_t state = seed * 2654435761u + 1;
  while (bytes.size() < size - 2) {
    state = state * 1664525u + 1013904223u;
    // The remainder by 0xFF lies between 0 and 254. A 0xFF inside the scan data would read as the
    // start of a marker and could end the image early.
    bytes.push_back(static_cast<std::uint8_t>((state >> 24) % 0xFF));
  }
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);
  return bytes;
}

Json descriptor(std::string file_id, std::uint64_t size, std::string type = "image/jpeg") {
  // The chunk count is the size divided by the chunk size, rounded up. With chunks of 98,304
  // bytes, a size of 98,304 gives 1 and 98,305 gives 2. Tests that need a wrong count overwrite
  // this key afterwards.
  return Json{{"fileId", std::move(file_id)},
              {"name", "photo"},
              {"type", std::move(type)},
              {"size", size},
              {"chunks", (size + kImageChunkBytes - 1) / kImageChunkBytes}};
}

Json announcement(std::string id, Json files) {
  return Json{{"t", "message"},
              {"messageId", std::move(id)},
              {"text", "look"},
              {"sticker", nullptr},
              {"quote", nullptr},
              {"mentions", Json::array()},
              {"files", std::move(files)},
              {"sentAt", 1'700'000'000'000}};
}

Json chunk(const std::string& id, const std::string& file_id, std::uint64_t i, std::uint64_t n,
           std::string data) {
  return Json{{"t", "chunk"}, {"messageId", id}, {"fileId", file_id},
              {"i", i},       {"n", n},          {"data", std::move(data)}};
}

// The chunks of `bytes` as a sender cuts them.
std::vector<Json> chunks_of(const std::string& id, const std::string& file_id, const Bytes& bytes) {
  const std::uint64_t n = (bytes.size() + kImageChunkBytes - 1) / kImageChunkBytes;
  std::vector<Json> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t start = i * kImageChunkBytes;
    // Every chunk but the last is full, and the last takes what remains: 98,305 bytes become one
    // chunk of 98,304 and one of 1.
    const std::size_t length = std::min<std::size_t>(kImageChunkBytes, bytes.size() - start);
    out.push_back(chunk(id, file_id, i, n, encode_base64url(ByteView(bytes.data() + start, length))));
  }
  return out;
}

// Device 0 sends to device 1; both introduced. Payloads reach device 1 as the transport hands them over.
class ImagesTest : public ::testing::Test {
 protected:
  // Three devices share one room: 0 normally sends, 1 receives, and 2 plays the other member who
  // interferes or gets a copy.
  ImagesTest() : clock_(now_ms()), courier_(3) { courier_.introduce_all(clock_); }

  RoomResult<std::vector<Json>> take(const Json& payload, std::size_t from = 0) {
    // The payload goes directly into device 1's receiving code under the name of the chosen
    // member, so a test can pose as any sender and pick the order. The result holds the replies to
    // send back, and is empty when there is nothing to answer yet.
    return receive_room_envelope(courier_.records(1), courier_.room(), courier_.peer(from), payload, clock_);
  }
  LocalRecords& receiver() { return courier_.records(1); }
  bool receiving(const std::string& id) { return receiver().inbound_images.contains({courier_.room(), id}); }
  std::optional<Json> stored(const std::string& id) {
    Result<std::optional<StoredMessage>> found =
        find_message_by_logical_id(receiver().store, courier_.room(), id);
    // A failed read is reported as a test failure here, because the empty result returned below
    // would otherwise look the same as a message that is not stored.
    EXPECT_TRUE(found);
    if (!found || !found->has_value()) return std::nullopt;
    return (*found)->record;
  }

  FakeClock clock_;
  Courier courier_;
};

TEST_F(ImagesTest, EightImagesWithChunksInReverseOrderAreStoredWhole) {
  // The sizes sit around the chunk boundary: one byte below it, exactly on it, one byte above it
  // and exactly twice it. Together they need 1 + 2 + 4 + 1 + 2 + 1 + 11 + 1 = 23 chunks. The seed
  // is the index, so swapped images would be noticed.
  const std::vector<std::size_t> sizes = {98'304, 98'305, 300'000, 50, 196'608, 12'345, 1'000'000, 98'303};
  Json attachments = Json::array();
  std::vector<std::string> originals;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    originals.push_back(encode_base64(jpeg_bytes(sizes[k], static_cast<std::uint8_t>(k))));
    attachments.push_back(
        Json{{"data", originals.back()}, {"type", "image/jpeg"}, {"name", "p" + std::to_string(k)}});
  }
  Result<Json> sent = send_message(courier_.records(0), courier_.room(),
                                   Json{{"text", "eight"}, {"attachments", attachments}}, clock_);
  ASSERT_TRUE(sent) << sent.error();
  const std::string id = (*sent)["id"].get<std::string>();
  EXPECT_TRUE(courier_.waiting(0).empty());  // images are not queued as wire items

  std::vector<RoomFault> refusals;
  // The callback receives the chunks and returns them in the order in which they are to be
  // delivered. Reversed, the short last chunk of an image comes before its full ones, so the
  // receiver has to place data by index and not by arrival.
  auto replies = courier_.carry_images(
      0, id, [](std::vector<Json> chunks) { return std::vector<Json>(chunks.rbegin(), chunks.rend()); },
      refusals, clock_);
  ASSERT_TRUE(refusals.empty()) << refusals.front().text;
  for (std::size_t device : {1u, 2u}) {
    SCOPED_TRACE(device);
    ASSERT_EQ(replies[device].size(), 1u);
    EXPECT_EQ(replies[device][0], (Json{{"t", "delivered"}, {"messageId", id}}));
    EXPECT_TRUE(courier_.records(device).inbound_images.empty());
    // The row is named after the author as well as the message id, so the sender's peer is used
    // here even though the records being read belong to the receiving device.
    const std::string row = message_row_id(courier_.peer(0), id);
    Result<std::optional<Json>> message = read_message(courier_.records(device).store, courier_.room(), row);
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->has_value());
    EXPECT_EQ((**message)["text"], "eight");
    ASSERT_EQ((**message)["attachments"].size(), sizes.size());
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      SCOPED_TRACE(k);
      // Image k of the message lies in media slot k. Comparing the data with the original base64
      // proves that the chunks were joined in the right order, and the width of 16 is the one in
      // the frame header.
      Result<std::optional<Json>> image =
          read_media_slot(courier_.records(device).store, courier_.room(), row, static_cast<std::int64_t>(k));
      ASSERT_TRUE(image);
      ASSERT_TRUE(image->has_value());
      EXPECT_EQ((**image)["data"], originals[k]);
      EXPECT_EQ((**image)["name"], "p" + std::to_string(k));
      EXPECT_EQ((**image)["type"], "image/jpeg");
      EXPECT_EQ((**image)["width"], 16);
    }
  }

  // The replies travel back and the message is delivered on the sender.
  EXPECT_TRUE(courier_.carry(Route::live, clock_).empty());
  Result<std::optional<Json>> own =
      read_message(courier_.records(0).store, courier_.room(), message_row_id(courier_.peer(0), id));
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->has_value());
  EXPECT_EQ((**own)["deliveryState"], "delivered");
  EXPECT_EQ((**own)["queuedMedia"], false);
}

// The store keeps a sticker apart from its message; the announcement must carry it whole, or the members
// refuse the message and never store its images.
TEST_F(ImagesTest, ImagesWithAStickerArriveWithTheSticker) {
  constexpr std::string_view kPng =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  const Json sticker =
      Json{{"v", 1}, {"name", "smile"}, {"mime", "image/png"}, {"width", 1}, {"height", 1}, {"data", kPng}};
  Result<Json> sent = send_message(
      courier_.records(0), courier_.room(),
      Json{{"attachments", {{{"data", encode_base64(jpeg_bytes(500, 8))}, {"type", "image/jpeg"}}}},
           {"sticker", sticker}},
      clock_);
  ASSERT_TRUE(sent) << sent.error();
  const std::string id = (*sent)["id"].get<std::string>();
  std::vector<RoomFault> refusals;
  auto replies = courier_.carry_images(
      0, id, [](std::vector<Json> chunks) { return chunks; }, refusals, clock_);
  ASSERT_TRUE(refusals.empty()) << refusals.front().text;
  // A single reply from device 1 means that it took the message as complete, sticker included; the
  // media slot read below confirms that the sticker was really stored.
  EXPECT_EQ(replies[1].size(), 1u);
  const std::string row = message_row_id(courier_.peer(0), id);
  Result<std::optional<Json>> stored_sticker =
      read_media_slot(receiver().store, courier_.room(), row, kStickerSlot);
  ASSERT_TRUE(stored_sticker);
  ASSERT_TRUE(stored_sticker->has_value());
  EXPECT_EQ((**stored_sticker)["data"], kPng);
}

TEST_F(ImagesTest, BuiltPayloadCutsChunksAndKeepsItsFileIds) {
  Json attachments = Json::array();
  for (std::size_t size : {98'304u, 98'305u}) {
    attachments.push_back(Json{{"data", encode_base64(jpeg_bytes(size, 3))}, {"type", "image/jpeg"}});
  }
  Result<Json> sent =
      send_message(courier_.records(0), courier_.room(), Json{{"attachments", attachments}}, clock_);
  ASSERT_TRUE(sent) << sent.error();
  const std::string id = (*sent)["id"].get<std::string>();
  // The payload is a flat list: the announcement at index 0, then the only chunk of the first
  // image at 1, then the two chunks of the second image at 2 and 3. The last one carries the
  // single byte by which 98,305 exceeds a full chunk.
  RoomResult<std::vector<Json>> built = build_image_payload(courier_.records(0), courier_.room(), id, clock_);
  ASSERT_TRUE(built) << built.error().text;
  ASSERT_EQ(built->size(), 4u);  // the announcement, 1 chunk, 2 chunks
  const Json& files = (*built)[0]["files"];
  EXPECT_EQ((*built)[0]["t"], "message");
  EXPECT_EQ(files[0]["chunks"], 1);
  EXPECT_EQ(files[1]["chunks"], 2);
  EXPECT_EQ(files[1]["size"], 98'305);
  EXPECT_EQ(decode_base64url_strict((*built)[3]["data"].get<std::string>())->size(), 1u);
  EXPECT_EQ((*built)[3]["i"], 1);
  EXPECT_EQ(files[0]["fileId"].get<std::string>().size(), 16u);
  EXPECT_NE(files[0]["fileId"], files[1]["fileId"]);

  // Building again must give the same file ids. A second attempt with fresh ids would not match
  // the announcement a receiver already holds, and its chunks would be refused.
  RoomResult<std::vector<Json>> again = build_image_payload(courier_.records(0), courier_.room(), id, clock_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0]["files"], files);

  RoomInvite invite = decode_room_code(courier_.meta(0).code, std::nullopt).value();
  // The file id follows from the room's authentication key, the message id and the position of the
  // image. With the same message id and position, the key of another room gives another id, which
  // the comparison below checks.
  EXPECT_EQ(files[0]["fileId"], image_file_id(view(invite.room_auth_key), id, 0));
  const Courier other(1, fakes::lasting_room_code(9));
  RoomInvite other_invite = decode_room_code(other.meta(0).code, std::nullopt).value();
  EXPECT_NE(image_file_id(view(other_invite.room_auth_key), id, 0), files[0]["fileId"]);
  // The decoded invites hold key material, so both are wiped as soon as the comparisons are done.
  wipe_room_invite(invite);
  wipe_room_invite(other_invite);

  // A text message has no image payload; an id not stored is refused.
  Result<Json> text = send_message(courier_.records(0), courier_.room(), Json{{"text", "hi"}}, clock_);
  ASSERT_TRUE(text);
  // A stored message without images is a success with an empty list, whereas an unknown id is an
  // error. Callers must keep the two apart.
  RoomResult<std::vector<Json>> none =
      build_image_payload(courier_.records(0), courier_.room(), (*text)["id"].get<std::string>(), clock_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  RoomResult<std::vector<Json>> missing =
      build_image_payload(courier_.records(0), courier_.room(), "AAAAAAAAAAAAAAAA", clock_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, kOwnImageMessageUnavailable);
}

TEST_F(ImagesTest, AnnouncementLimits) {
  Json nine = Json::array();
  for (int k = 0; k < 9; ++k) nine.push_back(descriptor("file-id-" + std::to_string(k), 100));
  // Each of the eight files is well below the limit for one image, so only the sum of 32,000,000
  // bytes can cause the refusal.
  Json total_32m = Json::array();
  for (int k = 0; k < 8; ++k) total_32m.push_back(descriptor("file-id-" + std::to_string(k), 4'000'000));

  struct Case {
    const char* name;
    Json files;
    std::string_view error;  // empty: accepted
  };
  // Each entry breaks one rule and keeps the others, so the error text shows which check answered.
  // The limit for one image is 12 × 1,048,576 = 12,582,912 bytes: that size is accepted and one
  // byte more is not. A file id of 7 characters is too short, while the 9 of "file-id-0" are
  // enough.
  const std::vector<Case> cases = {
      {"no files key", nullptr, kImageCountInvalid},
      {"nine files", nine, kImageCountInvalid},
      {"size 0", Json::array({descriptor("file-id-0", 0)}), kImageSizeInvalid},
      {"size above 12 MiB", Json::array({descriptor("file-id-0", 12'582'913)}), kImageSizeInvalid},
      {"size a text", Json::array({with(descriptor("file-id-0", 10), "size", "10")}), kImageSizeInvalid},
      {"chunks 2 for 98,304 bytes", Json::array({with(descriptor("file-id-0", 98'304), "chunks", 2)}),
       kImageChunkCountInvalid},
      {"fileId of 7", Json::array({descriptor("file-id", 10)}), kImageFileIdInvalid},
      {"fileId with a dot", Json::array({descriptor("file.id.0", 10)}), kImageFileIdInvalid},
      {"fileId twice", Json::array({descriptor("file-id-0", 10), descriptor("file-id-0", 10)}),
       kImageFileIdRepeated},
      {"type bmp", Json::array({descriptor("file-id-0", 10, "image/bmp")}), kImageTypeInvalid},
      {"12 MiB exactly", Json::array({descriptor("file-id-0", 12'582'912)}), ""},
      {"eight of 4,000,000: 32,000,000 in all", total_32m, kImagesTooLarge},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a message id of its own, so the reception left open by an accepted case
    // cannot influence the next one.
    const std::string id = "message-id-" + std::to_string(n++);
    Json payload = announcement(id, c.files);
    if (c.files.is_null()) payload.erase("files");
    RoomResult<std::vector<Json>> taken = take(payload);
    if (c.error.empty()) {
      ASSERT_TRUE(taken) << taken.error().text;
      EXPECT_TRUE(taken->empty());
      EXPECT_TRUE(receiving(id));
    } else if (c.files.is_null()) {
      ASSERT_FALSE(taken);  // the receiving side's own check of a message
    } else {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().text, c.error);
      EXPECT_EQ(taken.error().kind, FaultKind::peer);
      EXPECT_FALSE(receiving(id));
    }
  }
  // Seven of 4,000,000 and one of 3,457,280 reach the limit exactly.
  Json at_limit = Json::array();
  // 7 × 4,000,000 + 3,457,280 = 31,457,280 bytes, which is 30 × 1,048,576. The limit for all
  // images of a message is inclusive.
  for (int k = 0; k < 7; ++k) at_limit.push_back(descriptor("file-id-" + std::to_string(k), 4'000'000));
  at_limit.push_back(descriptor("file-id-7", 3'457'280));
  ASSERT_TRUE(validate_image_descriptors(receiver(), courier_.room(), courier_.peer(0),
                                         announcement("message-id-limit", at_limit), clock_));
  // A messageId that is not a text, once the files passed.
  RoomResult<void> no_id = validate_image_descriptors(
      receiver(), courier_.room(), courier_.peer(0),
      with(announcement("x", Json::array({descriptor("file-id-0", 1)})), "messageId", 7), clock_);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().text, kMessageIdInvalid);
}

TEST_F(ImagesTest, AtMost64ReceptionsInProgress) {
  const Json files = Json::array({descriptor("file-id-0", 10)});
  // No chunk is sent, so these receptions hold no image data; the refusal of the 65th comes from
  // the number of announcements alone and not from the cache bound.
  for (int k = 0; k < 64; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(take(announcement("message-id-" + std::to_string(k), files)));
  }
  EXPECT_EQ(receiver().inbound_images.size(), 64u);
  RoomResult<std::vector<Json>> refused = take(announcement("message-id-64", files));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kTooManyPendingImages);
  // Clearing what is pending from a member gives its places back; here all 64 receptions belong to
  // that one member.
  clear_peer_pending(receiver(), courier_.room(), courier_.peer(0));
  EXPECT_TRUE(receiver().inbound_images.empty());
}

TEST_F(ImagesTest, ChunkRefusals) {
  // One byte more than a full chunk, so there are two chunks with strict sizes: the first must
  // hold 98,304 bytes and the second exactly 1.
  const Bytes image = jpeg_bytes(98'305, 1);
  const std::string file_id = "file-id-0";
  const std::string good_second = encode_base64url(ByteView(image.data() + kImageChunkBytes, 1));
  const std::string first = encode_base64url(ByteView(image.data(), kImageChunkBytes));
  struct Case {
    const char* name;
    Json chunk;
    std::size_t from;
    std::string_view error;
    bool kept;  // the reception continues
  };
  const std::string id = "message-id-00";
  // The first three cases leave the reception alone, since such a chunk cannot be tied to a file
  // of the announcing member; otherwise another member could end a reception by sending junk. The
  // remaining cases come from the author for an announced file and end it. A full chunk encodes to
  // 131,072 characters, so 131,077 is too long. For the trailing bits, the last byte 0xD9 encodes
  // as "2Q"; in "2B" the second character leaves the bits 0001 unused where a proper encoding has
  // zeros.
  const std::vector<Case> cases = {
      {"messageId too short", chunk("short", file_id, 0, 2, first), 0, kChunkMessageIdInvalid, true},
      {"another member", chunk(id, file_id, 0, 2, first), 2, kChunkSenderMismatch, true},
      {"fileId not announced", chunk(id, "file-id-9", 0, 2, first), 0, kChunkFileIdMismatch, true},
      {"index at the count", chunk(id, file_id, 2, 2, first), 0, kChunkIndexInvalid, false},
      {"index a text", with(chunk(id, file_id, 0, 2, first), "i", "0"), 0, kChunkIndexInvalid, false},
      {"n differs", chunk(id, file_id, 0, 3, first), 0, kChunkCountMismatch, false},
      {"data not a text", with(chunk(id, file_id, 1, 2, ""), "data", 5), 0, kChunkTooLarge, false},
      {"data too long", chunk(id, file_id, 1, 2, std::string(131'077, 'A')), 0, kChunkTooLarge, false},
      {"data with padding", chunk(id, file_id, 1, 2, good_second + "=="), 0, kChunkEncodingInvalid, false},
      {"data not base64", chunk(id, file_id, 1, 2, "*A"), 0, kChunkEncodingInvalid, false},
      {"trailing bits set", chunk(id, file_id, 1, 2, good_second.substr(0, 1) + "B"), 0, kChunkSizeInvalid,
       false},
      {"too many bytes", chunk(id, file_id, 1, 2, encode_base64url(Bytes(2, 1))), 0, kChunkSizeInvalid,
       false},
      {"too few bytes in the first", chunk(id, file_id, 0, 2, good_second), 0, kChunkSizeInvalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reception is opened again for each case, because most refusals end it. Where it
    // survives, the drop at the end of the loop removes it, so that each case starts from an empty
    // one.
    ASSERT_TRUE(take(announcement(id, Json::array({descriptor(file_id, image.size())}))));
    RoomResult<std::vector<Json>> taken = take(c.chunk, c.from);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text, c.error);
    EXPECT_EQ(taken.error().kind, FaultKind::peer);
    EXPECT_EQ(receiving(id), c.kept);
    drop_image_reception(receiver(), courier_.room(), id);
  }
}

TEST_F(ImagesTest, RepeatedAndEarlyChunksChangeNothing) {
  const Bytes image = jpeg_bytes(98'305, 2);
  const std::string id = "message-id-01";
  const std::vector<Json> chunks = chunks_of(id, "file-id-0", image);
  // Before its announcement a chunk is ignored.
  RoomResult<std::vector<Json>> early = take(chunks[0]);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());
  ASSERT_TRUE(take(announcement(id, Json::array({descriptor("file-id-0", image.size())}))));
  for (int repeat = 0; repeat < 2; ++repeat) {
    RoomResult<std::vector<Json>> taken = take(chunks[0]);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->empty());
  }
  // The first chunk was taken twice but counts once: the total is 98,304 bytes, not 196,608.
  // Counting repeats would let a resend use up the cache.
  EXPECT_EQ(image_cache_total(receiver().inbound_images.at({courier_.room(), id}).files), kImageChunkBytes);
  RoomResult<std::vector<Json>> last = take(chunks[1]);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  // After its end, a chunk is ignored again.
  RoomResult<std::vector<Json>> late = take(chunks[1]);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty());
  std::optional<Json> message = stored(id);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["from"], courier_.peer(0));
  EXPECT_EQ((*message)["text"], "look");
  EXPECT_EQ((*message)["sentAt"], 1'700'000'000'000);
}

TEST_F(ImagesTest, ReceptionTimesOutAfter180Seconds) {
  // Three chunks, of which only two are sent, so the reception can end only through the clock and
  // never by completing.
  const Bytes image = jpeg_bytes(3 * kImageChunkBytes, 4);
  const std::string id = "message-id-02";
  const std::vector<Json> chunks = chunks_of(id, "file-id-0", image);
  ASSERT_TRUE(take(announcement(id, Json::array({descriptor("file-id-0", image.size())}))));
  // The time runs from the announcement. The chunk taken at 179 s does not extend it, since the
  // pass one second later drops the reception all the same.
  clock_.advance(179s);
  ASSERT_TRUE(take(chunks[0]));
  drop_stalled_image_receptions(receiver(), clock_);
  EXPECT_TRUE(receiving(id));
  clock_.advance(1s);  // 180 s: a chunk is still taken, but the pass drops the reception
  ASSERT_TRUE(take(chunks[1]));
  drop_stalled_image_receptions(receiver(), clock_);
  EXPECT_FALSE(receiving(id));

  const std::string next = "message-id-03";
  const std::vector<Json> next_chunks = chunks_of(next, "file-id-0", image);
  ASSERT_TRUE(take(announcement(next, Json::array({descriptor("file-id-0", image.size())}))));
  // At 181 s no pass has run, so the chunk itself finds the reception too old, reports the timeout
  // and ends it. The chunk after that has no reception left and is ignored without an error.
  clock_.advance(181s);
  RoomResult<std::vector<Json>> late = take(next_chunks[0]);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, kImageReceptionTimedOut);
  EXPECT_FALSE(receiving(next));
  RoomResult<std::vector<Json>> later = take(next_chunks[1]);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
  EXPECT_FALSE(stored(next).has_value());
}

TEST_F(ImagesTest, CacheOfAllReceptionsIsBounded) {
  // Another reception already holds all but two chunks' worth of the bound.
  InboundImage filler;
  filler.sender = courier_.peer(2);
  filler.started = clock_.monotonic();
  InboundImageFile held;
  held.chunks.emplace(0, SecretBytes(kMaxImageCacheBytes - 2 * kImageChunkBytes, 1));
  filler.files.push_back(std::move(held));
  receiver().inbound_images.emplace(std::pair<std::string, std::string>(courier_.room(), "message-id-f"),
                                    std::move(filler));

  // The image needs two full chunks and 1 byte, while the cache has room for exactly two full
  // chunks. After the 1-byte chunk and the first full one, 98,303 bytes are left, so the second
  // full chunk of 98,304 exceeds the bound by one byte and ends the reception.
  const Bytes image = jpeg_bytes(2 * kImageChunkBytes + 1, 5);
  const std::string id = "message-id-c";
  const std::vector<Json> chunks = chunks_of(id, "file-id-0", image);
  ASSERT_TRUE(take(announcement(id, Json::array({descriptor("file-id-0", image.size())}))));
  ASSERT_TRUE(take(chunks[2]));  // 1 byte
  ASSERT_TRUE(take(chunks[0]));  // one byte short of the bound
  RoomResult<std::vector<Json>> over = take(chunks[1]);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, kImageCacheFull);
  EXPECT_EQ(over.error().kind, FaultKind::peer);
  EXPECT_FALSE(receiving(id));
}

TEST_F(ImagesTest, WithdrawnMeanwhileIsDiscardedAndAnImageThatFailsItsCheckIsDropped) {
  const Bytes image = jpeg_bytes(1000, 6);
  const std::string id = "message-id-04";
  // The announcement passes, since it only states a type; the bytes are compared with that type
  // once the image is complete. With 1,000 bytes the first chunk is also the last, so the refusal
  // comes at once.
  ASSERT_TRUE(take(announcement(id, Json::array({descriptor("file-id-0", image.size(), "image/png")}))));
  RoomResult<std::vector<Json>> refused = take(chunks_of(id, "file-id-0", image)[0]);
  ASSERT_FALSE(refused);  // a JPEG announced as PNG
  EXPECT_EQ(refused.error().kind, FaultKind::peer);
  EXPECT_FALSE(receiving(id));
  EXPECT_FALSE(stored(id).has_value());

  // A withdrawal ends the reception; chunks after it are ignored.
  ASSERT_TRUE(take(announcement(id, Json::array({descriptor("file-id-0", image.size())}))));
  const std::uint64_t sent_at = clock_.wall_ms();
  // The same id could be announced again after the failed image, so a refusal does not use it up.
  // The withdrawal does more: it ends the reception while nothing has been stored yet.
  ASSERT_TRUE(take(Json{{"t", "withdraw"}, {"messageId", id}, {"sentAt", sent_at}, {"at", sent_at + 1}}));
  EXPECT_FALSE(receiving(id));
  RoomResult<std::vector<Json>> after = take(chunks_of(id, "file-id-0", image)[0]);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_FALSE(stored(id).has_value());
}

// An id belongs to the member that announced it first for its whole reception: another member can neither
// replace the reception, nor take the id with a text message, a withdrawal or chunks, and the author's
// image still arrives; at completion the id is registered to its author.
TEST_F(ImagesTest, AnIdBelongsToItsFirstAnnouncerForTheWholeReception) {
  const Bytes image = jpeg_bytes(kImageChunkBytes + 10, 7);
  const std::string id = "message-id-raced";
  const Json files = Json::array({descriptor("file-id-0", image.size())});
  const std::vector<Json> chunks = chunks_of(id, "file-id-0", image);
  ASSERT_TRUE(take(announcement(id, files)));
  ASSERT_TRUE(take(chunks[0]));

  // An announcement with an empty file list is an ordinary text message, which takes a different
  // path from one with images and so needs its own check of who holds the id.
  Json text = announcement(id, Json::array());
  const std::uint64_t sent_at = clock_.wall_ms();
  struct Case {
    const char* name;
    Json payload;
    std::string_view error;
  };
  for (const Case& c :
       {Case{"announcement", announcement(id, files), kMessageIdAuthorConflict},
        Case{"text message", text, kMessageIdAuthorConflict},
        Case{"withdrawal", Json{{"t", "withdraw"}, {"messageId", id}, {"sentAt", sent_at}, {"at", sent_at}},
             kMessageIdAuthorConflict},
        Case{"chunk", chunks[1], kChunkSenderMismatch}}) {
    SCOPED_TRACE(c.name);
    // Each attempt comes from member 2 while member 0's reception is half full. Besides the
    // refusal, the sender and the 98,304 bytes already cached must be unchanged, or the author's
    // last chunk below could not complete the image.
    RoomResult<std::vector<Json>> refused = take(c.payload, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, c.error);
    EXPECT_EQ(refused.error().kind, FaultKind::peer);
    ASSERT_TRUE(receiving(id));
    EXPECT_EQ(receiver().inbound_images.at({courier_.room(), id}).sender, courier_.peer(0));
    EXPECT_EQ(image_cache_total(receiver().inbound_images.at({courier_.room(), id}).files), kImageChunkBytes);
  }

  RoomResult<std::vector<Json>> done = take(chunks[1]);
  ASSERT_TRUE(done) << done.error().text;
  ASSERT_EQ(done->size(), 1u);
  std::optional<Json> message = stored(id);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["from"], courier_.peer(0));
  // Completion records the author under the message id in the room's extra. From then on this
  // entry protects the id, since the reception that did so before is gone.
  EXPECT_EQ(courier_.meta(1).extra["authors"][id], courier_.peer(0));
  EXPECT_TRUE(json_array_has_text(courier_.meta(1).extra["messageIds"], id));

  // An announcement under an id already registered to another author starts no reception.
  RoomResult<std::vector<Json>> taken = take(announcement(id, files), 2);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, FaultKind::peer);
  const std::string reserved = "message-id-reserved";
  // A withdrawal for a message that never arrived still binds the id to the member who sent it, so
  // another member cannot announce images under it later.
  ASSERT_TRUE(take(Json{{"t", "withdraw"}, {"messageId", reserved}, {"sentAt", sent_at}, {"at", sent_at}}));
  RoomResult<std::vector<Json>> foreign = take(announcement(reserved, files), 2);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, kMessageIdAuthorConflict);
  EXPECT_FALSE(receiving(reserved));
}

// Up to 30 MB already received are never dropped because this device's queue is full: the message is
// stored, only its reply waits, and the author's next announcement is answered from what is stored.
TEST_F(ImagesTest, ACompletedImageIsStoredWhenItsReplyCannotBeQueued) {
  // A copy of device 1's room is filled with items for a member who never collects them and then
  // saved, which leaves no place for one more reply.
  Meta full = courier_.meta(1);
  for (std::size_t i = 0; i < kMaxWireItems; ++i) {
    const Json own = Json{{"t", "message"}, {"messageId", "own-message-" + std::to_string(1000 + i)}};
    ASSERT_TRUE(queue_wire_message(full, "away-member-00000001", own, clock_));
  }
  ASSERT_TRUE(persist_room(receiver(), courier_.room(), std::move(full)));

  const Bytes image = jpeg_bytes(2000, 8);
  const std::string id = "message-id-queue-full";
  const Json files = Json::array({descriptor("file-id-0", image.size())});
  ASSERT_TRUE(take(announcement(id, files)));
  RoomResult<std::vector<Json>> last = take(chunks_of(id, "file-id-0", image)[0]);
  // The call fails although the message is stored. The kind is busy and not peer, because the
  // obstacle is this device's own queue and the sender did nothing wrong.
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text, kWireQueueFull);
  EXPECT_EQ(last.error().kind, FaultKind::busy);
  std::optional<Json> message = stored(id);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["attachments"].size(), 1u);

  Meta drained = courier_.meta(1);
  drained.extra["wireOutbox"] = Json::object();
  ASSERT_TRUE(persist_room(receiver(), courier_.room(), std::move(drained)));
  // With the queue emptied, the same announcement is answered at once from the stored message. No
  // reception opens, so the image data does not have to travel again.
  RoomResult<std::vector<Json>> again = take(announcement(id, files));
  ASSERT_TRUE(again) << again.error().text;
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0]["t"], "delivered");
  EXPECT_FALSE(receiving(id));
}

// A message with images quoting one its author withdrew arrives with the quote blank, as a text message does.
TEST_F(ImagesTest, AQuoteOfAWithdrawnMessageArrivesBlankWithImagesToo) {
  Meta meta = courier_.meta(1);
  // The withdrawal is written directly into the room's extra. Its author is member 2, the same as
  // in the quote below, while the quoting message comes from member 0.
  meta.extra["withdrawn"]["withdrawn-message"] = Json{{"from", courier_.peer(2)}, {"at", 2}, {"sentAt", 1}};
  ASSERT_TRUE(persist_room(receiver(), courier_.room(), std::move(meta)));
  const Bytes image = jpeg_bytes(500, 9);
  const std::string id = "message-id-quoting";
  Json announced = announcement(id, Json::array({descriptor("file-id-0", image.size())}));
  announced["quote"] =
      Json{{"messageId", "withdrawn-message"}, {"from", courier_.peer(2)}, {"text", "regret"}};
  ASSERT_TRUE(take(announced));
  ASSERT_TRUE(take(chunks_of(id, "file-id-0", image)[0]));
  std::optional<Json> message = stored(id);
  ASSERT_TRUE(message);
  // The quote itself stays, so the message still shows that it answered something, but the
  // withdrawn text "regret" is gone and the flag gives the reason.
  EXPECT_EQ((*message)["quote"]["text"], "");
  EXPECT_EQ((*message)["quote"]["withdrawn"], true);
}

TEST(MessagePreview, Table) {
  struct Case {
    const char* name;
    Json payload;
    std::optional<std::pair<std::string, bool>> expected;
  };
  const Json text = Json{{"t", "message"}, {"messageId", "m1"}, {"text", "hi"}, {"files", Json::array()}};
  // The result pairs the message id with whether the payload is a plain text: 1 to 1,024 bytes, no
  // sticker, and a file list that is present and empty. A sticker of null counts as none, but a
  // missing file list makes the flag false. A chunk gives its id with false. A receipt, or an id
  // that is not a text, gives no result at all.
  const std::vector<Case> cases = {
      {"small text", text, std::pair<std::string, bool>("m1", true)},
      {"sticker null", with(text, "sticker", nullptr), std::pair<std::string, bool>("m1", true)},
      {"with a sticker", with(text, "sticker", Json::object()), std::pair<std::string, bool>("m1", false)},
      {"1,024 bytes", with(text, "text", std::string(1024, 'a')), std::pair<std::string, bool>("m1", true)},
      {"1,025 bytes", with(text, "text", std::string(1025, 'a')), std::pair<std::string, bool>("m1", false)},
      {"empty text", with(text, "text", ""), std::pair<std::string, bool>("m1", false)},
      {"with files", with(text, "files", Json::array({1})), std::pair<std::string, bool>("m1", false)},
      {"files missing", without(text, "files"), std::pair<std::string, bool>("m1", false)},
      {"chunk", Json{{"t", "chunk"}, {"messageId", "m2"}}, std::pair<std::string, bool>("m2", false)},
      {"receipt", Json{{"t", "delivered"}, {"messageId", "m3"}}, std::nullopt},
      {"id a number", with(text, "messageId", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_preview(c.payload), c.expected);
  }
}

TEST(JsonNumbersToBytes, Table) {
  ASSERT_TRUE(json_numbers_to_bytes(Json::array({0, 255, 7})));
  EXPECT_EQ(*json_numbers_to_bytes(Json::array({0, 255, 7})), (Bytes{0, 255, 7}));
  // Anything but a list of whole numbers from 0 to 255 is refused. 256 and -1 lie just outside the
  // range and would wrap to 0 and 255 if they were simply cast to a byte; 1.5 would lose its
  // fraction.
  for (const Json& bad :
       {Json::array({256}), Json::array({-1}), Json::array({1.5}), Json::array({"1"}), Json(3)}) {
    SCOPED_TRACE(bad.dump());
    Result<Bytes> bytes = json_numbers_to_bytes(bad);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), kImageBytesInvalid);
  }
}

}  // namespace
}  // namespace morvel
