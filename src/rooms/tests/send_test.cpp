/*
 * Checks sending from device 0, from the payload handed in to what is stored and queued. A message
 * that is accepted becomes a stored row, an outbox entry and a registered id; without images it
 * also becomes one sealed wire item for each recipient. A message that is refused must leave all
 * of these as they were, even when the failure comes partway through the recipients. Tests call
 * `open_room` first, adjust the stored room with `edit_room` where a case needs it, then call
 * `send` and compare.
 */
#include "rooms/send.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "courier.h"
#include "morvel/content.h"
#include "morvel/encoding.h"
#include "morvel/offline.h"
#include "morvel/record_store.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"
#include "test_support.h"

namespace morvel {
namespace {

using fakes::Courier;
using fakes::Parcel;

// A 1 x 1 RGBA PNG.
constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The size of 1 by 1 agrees with the PNG it carries. Cases that need a bad record change one field
// of this one.
Json sticker_record() {
  return Json{{"v", 1},     {"name", "smile"}, {"mime", "image/png"},
              {"width", 1}, {"height", 1},     {"data", kPngBase64}};
}

// With an empty name the key is left out altogether, which is how the default image name gets
// tested.
Json png_attachment(std::string_view name = "") {
  Json image = Json{{"data", kPngBase64}, {"type", "image/png"}};
  if (!name.empty()) image["name"] = name;
  return image;
}

// A JPEG of exactly `size` bytes: its frame header says 16 x 16, the rest is scan data.
std::string jpeg_of_size(std::size_t size) {
  Bytes bytes = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 16, 0, 16,   1, 1,
                 0x11, 0,    0xFF, 0xDA, 0x00, 0x08, 1, 1, 0,  0, 0x3F, 0};
  // Fills with zeros up to two bytes short, then the end marker completes the size. The header
  // takes 25 bytes, so `size` has to be at least 27 or the header would be cut.
  bytes.resize(size - 2, 0);
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);
  return encode_base64(bytes);
}

Json text_payload(std::string text) { return Json{{"text", std::move(text)}}; }

// The count is in whole units, so a character of several bytes is never split.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// `courier_` is empty until `open_room` has run, and the helpers use it without a check, so each
// test must open a room before anything else.
class SendMessageTest : public ::testing::Test {
 protected:
  SendMessageTest() : clock_(now_ms()) {}

  // Device 0 sends in a room with `members` other devices, all introduced.
  void open_room(std::size_t members) {
    // Replaces any courier from before, so every case of a table starts in a new room. The extra
    // device is the sender.
    courier_ = std::make_unique<Courier>(members + 1);
    courier_->introduce_all();
  }
  Result<Json> send(const Json& payload) {
    return send_message(courier_->records(0), courier_->room(), payload, clock_);
  }
  // Changes device 0's stored room.
  void edit_room(const std::function<void(Meta&)>& change) {
    // The change goes through `persist_room`, so the send under test finds it in memory and in the
    // store alike.
    Meta copy = courier_->meta(0);
    change(copy);
    ASSERT_TRUE(persist_room(courier_->records(0), courier_->room(), std::move(copy)));
  }
  Json stored_room() const { return write_room_meta(courier_->meta(0)).value(); }
  std::uint64_t stored_messages() {
    return count_messages(courier_->records(0).store, courier_->room()).value();
  }

  FakeClock clock_;
  std::unique_ptr<Courier> courier_;
};

TEST_F(SendMessageTest, RefusalsLeaveTheRoomAsItWas) {
  struct Case {
    const char* name;
    Json payload;
    std::string_view error;
    std::function<void(Meta&)> setup = nullptr;
  };
  // The data can't be decoded, yet the expected error is the one about the number of images: the
  // count has to be checked before any decoding.
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(Json{{"data", "not base64 at all"}, {"type", "image/png"}});
  // Eight times 4,194,304 is 33,554,432 bytes, over the total of 30 MB, while each image alone is
  // well below the 12 MB for one.
  Json eight_large = Json::array();
  const std::string four_mib = jpeg_of_size(4'194'304);
  for (int i = 0; i < 8; ++i) eight_large.push_back(Json{{"data", four_mib}, {"type", "image/jpeg"}});
  // Valid apart from position 150, where 256 is one above the largest byte, so the check has to go
  // through the whole array.
  Json bytes_with_256 = Json::array();
  for (int i = 0; i < 300; ++i) bytes_with_256.push_back(i == 150 ? 256 : 0);

  // The returned function is run after this call has ended, so it keeps its own copies of the flag
  // and the value.
  const auto members_with = [](std::string flag, Json value) {
    return [flag, value](Meta& meta) {
      for (auto& [id, record] : meta.members) record[flag] = value;
    };
  };
  // Text length is counted in UTF-16 units: 20,000 astral characters are 40,000 units and too
  // long. Base64 is limited by its own length, since 16,777,216 characters stand for 12,582,912
  // bytes, and one more is refused as too large an image. A capability must be the integer 1: both
  // 2 and 1.0 count as lacking it.
  const std::vector<Case> cases = {
      {"20,000 astral characters", text_payload(repeated("😀", 20'000)), kTextTooLong},
      {"20,001 ASCII characters", text_payload(std::string(20'001, 'a')), kTextTooLong},
      {"attachments not an array", Json{{"text", "hi"}, {"attachments", "image"}}, kTooManyImages},
      {"nine images, none decoded", Json{{"attachments", nine}}, kTooManyImages},
      {"base64 over 16 MiB", Json{{"attachments", {{{"data", std::string(16'777'217, 'A')}}}}},
       kImageOver12Mb},
      {"non-canonical base64", Json{{"attachments", {{{"data", "iVBORw0KGgo"}, {"type", "image/png"}}}}},
       kImageEncodingInvalid},
      {"a byte 256", Json{{"attachments", {{{"data", bytes_with_256}, {"type", "image/png"}}}}},
       kImageBytesInvalid},
      {"a negative byte", Json{{"attachments", {{{"data", {1, -1}}, {"type", "image/png"}}}}},
       kImageBytesInvalid},
      {"data a number", Json{{"attachments", {{{"data", 7}, {"type", "image/png"}}}}}, kImageInvalid},
      {"attachment not an object", Json{{"attachments", {"image"}}}, kImageInvalid},
      {"eight images of 4 MiB", Json{{"attachments", eight_large}}, kImagesOver30Mb},
      {"PNG declared as JPEG", Json{{"attachments", {with(png_attachment(), "type", "image/jpeg")}}},
       kImageTypeMismatch},
      {"sticker of another version", Json{{"sticker", with(sticker_record(), "v", 2)}}, kStickerVersion},
      {"blank text alone", text_payload("  \n\t "), kMessageEmpty},
      {"nothing at all", Json::object(), kMessageEmpty},
      {"text not a text", Json{{"text", 5}}, kMessageEmpty},
      {"no member yet", text_payload("hi"), kNoMembersYet, [](Meta& meta) { meta.members.clear(); }},
      {"100 outbox entries", text_payload("hi"), kOutboxFull,
       [](Meta& meta) {
         // 100 entries already fill the outbox; the accepted cases below show that with 99 one
         // more still goes in.
         for (int i = 0; i < 100; ++i) meta.outbox.emplace("queued-" + std::to_string(i), Json::object());
       }},
      {"4,096 message ids", text_payload("hi"), kMessageIdsFull,
       [](Meta& meta) {
         // Fills the list of ids without storing any message, so this limit is met separately from
         // the one on stored messages.
         Json ids = Json::array();
         for (int i = 0; i < 4096; ++i) ids.push_back("message-id-" + std::to_string(i));
         meta.extra["messageIds"] = ids;
       }},
      {"member with images 2", Json{{"attachments", {png_attachment()}}}, kMembersLackImages,
       members_with("images", 2)},
      {"member with images 1.0", Json{{"attachments", {png_attachment()}}}, kMembersLackImages,
       members_with("images", 1.0)},
      {"member without stickers", Json{{"sticker", sticker_record()}}, kMembersLackStickers,
       members_with("stickers", 0)},
      {"left room", text_payload("hi"), kRoomLeft, [](Meta& meta) { meta.extra["left"] = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_room(1);
    if (c.setup) edit_room(c.setup);
    // Taken after the setup, so the comparison shows what the refused send did and not what the
    // setup changed.
    const Json before = stored_room();
    Result<Json> refused = send(c.payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_TRUE(json_equal(stored_room(), before));
    // Message rows are kept apart from the room's own record, so they need a check of their own.
    EXPECT_EQ(stored_messages(), 0u);
  }
}

TEST_F(SendMessageTest, AcceptedEdges) {
  struct Case {
    const char* name;
    Json payload;
    std::function<void(Meta&)> setup = nullptr;
  };
  // The counterparts just inside the limits: 10,000 astral characters are exactly 20,000 units,
  // and 20,000 Chinese characters are as many units although they take 60,000 bytes. Blank text is
  // allowed once a sticker comes with it.
  const std::vector<Case> cases = {
      {"20,000 Chinese characters", text_payload(repeated("汉", 20'000))},
      {"10,000 astral characters", text_payload(repeated("😀", 10'000))},
      {"blank text with a sticker", Json{{"text", "   "}, {"sticker", sticker_record()}}},
      {"text with members lacking images", text_payload("hi"),
       [](Meta& meta) {
         // The same value is refused above when an image is attached; a plain text must not depend
         // on it.
         for (auto& [id, record] : meta.members) record["images"] = 2;
       }},
      {"image as a byte array",
       Json{{"attachments",
             {{{"data", decode_base64_canonical(kPngBase64).value()}, {"type", "image/png"}}}}}},
      {"99 outbox entries", text_payload("hi"),
       [](Meta& meta) {
         for (int i = 0; i < 99; ++i) meta.outbox.emplace("queued-" + std::to_string(i), Json::object());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_room(1);
    if (c.setup) edit_room(c.setup);
    Result<Json> sent = send(c.payload);
    ASSERT_TRUE(sent) << sent.error();
    // Blank text is kept as given, and a message without text is stored with an empty one.
    EXPECT_EQ((*sent)["text"], c.payload.value("text", std::string()));
    EXPECT_EQ(stored_messages(), 1u);
  }
}

TEST_F(SendMessageTest, TextMessageRecordOutboxAndWireItems) {
  open_room(3);
  // The outer spaces are there to show that the text is stored as typed, although blank text alone
  // is refused.
  Json payload = text_payload("  hello @all  ");
  payload["quote"] =
      Json{{"messageId", "quoted-message-01"}, {"from", courier_->peer(1)}, {"text", "earlier"}};
  Result<Json> sent = send(payload);
  ASSERT_TRUE(sent) << sent.error();
  const Json& message = *sent;

  // Compares the order of the keys as well as their names.
  EXPECT_EQ(json_object_keys(message),
            (std::vector<std::string>{"id", "from", "text", "sentAt", "out", "deliveryState",
                                      "attemptStartedAt", "queuedMedia", "delivered", "readBy", "recipients",
                                      "profile", "attachments", "sticker", "quote", "mentions"}));
  const std::string id = message["id"];
  EXPECT_EQ(id.size(), 22u);
  EXPECT_FALSE(has_invalid_id_char(id));
  EXPECT_EQ(message["from"], courier_->peer(0));
  EXPECT_EQ(message["text"], "  hello @all  ");  // stored untrimmed
  EXPECT_EQ(message["sentAt"], clock_.wall_ms());
  EXPECT_EQ(message["out"], true);
  EXPECT_EQ(message["deliveryState"], "sending");
  EXPECT_EQ(message["queuedMedia"], false);
  EXPECT_TRUE(json_equal(message["delivered"], Json::array()));
  EXPECT_TRUE(json_equal(message["readBy"], Json::array()));
  std::vector<std::string> members = {courier_->peer(1), courier_->peer(2), courier_->peer(3)};
  // Recipients are stored in sorted order, and the wire items are expected in the same order, so
  // this list serves for both checks.
  std::sort(members.begin(), members.end());
  EXPECT_TRUE(json_equal(message["recipients"], Json(members)));
  EXPECT_TRUE(json_equal(
      message["profile"],
      Json{{"peerId", courier_->peer(0)}, {"alias", "device-0"}, {"avatarIndex", 0}, {"avatarImage", ""}}));
  EXPECT_EQ(json_object_keys(message["profile"]),
            (std::vector<std::string>{"peerId", "alias", "avatarIndex", "avatarImage"}));
  EXPECT_EQ(message["quote"]["messageId"], "quoted-message-01");

  const Meta& meta = courier_->meta(0);
  ASSERT_TRUE(meta.outbox.contains(id));
  // The outbox entry is the message without its attachments; the stored row read below has to
  // match the whole message.
  EXPECT_TRUE(json_equal(meta.outbox.at(id), without(message, "attachments")));
  EXPECT_EQ(meta.extra["authors"][id], courier_->peer(0));
  EXPECT_TRUE(json_array_has_text(meta.extra["messageIds"], id));

  // The row is found by an id made from the sender and the message id together.
  Result<std::optional<Json>> stored =
      read_message(courier_->records(0).store, courier_->room(), message_row_id(courier_->peer(0), id));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->has_value());
  EXPECT_TRUE(json_equal(**stored, message));
  EXPECT_TRUE(courier_->records(0).pending_messages[courier_->room()].at(id));

  // One item per recipient, in recipient order, each with an envelope that opens for its recipient.
  const std::vector<Parcel> parcels = courier_->waiting(0);
  ASSERT_EQ(parcels.size(), 3u);
  for (std::size_t i = 0; i < parcels.size(); ++i) {
    SCOPED_TRACE(i);
    const Parcel& parcel = parcels[i];
    ASSERT_TRUE(parcel.to);
    EXPECT_EQ(courier_->peer(*parcel.to), members[i]);
    // The payload names neither sender nor recipients. `sentAt` comes last here, unlike in a
    // requeued message.
    EXPECT_EQ(json_object_keys(parcel.payload()),
              (std::vector<std::string>{"t", "messageId", "text", "files", "sticker", "quote", "mentions",
                                        "sentAt"}));
    EXPECT_EQ(parcel.payload()["t"], "message");
    EXPECT_EQ(parcel.payload()["messageId"], id);
    EXPECT_TRUE(json_equal(parcel.payload()["files"], Json::array()));
    EXPECT_TRUE(json_equal(parcel.payload()["quote"], message["quote"]));
    ASSERT_NE(parcel.envelope(), nullptr);

    Meta recipient = courier_->meta(*parcel.to);
    // Opens with the recipient's own keys and the sender's offline record, as the receiving device
    // would. The content must equal the live payload, so that both routes deliver the same
    // message.
    Result<Json> opened = open_offline_envelope(
        room_offline_keys(recipient).value(), *parcel.envelope(), courier_->room(), courier_->peer(0),
        recipient.peer, courier_->member_record(0)["offline"], static_cast<std::int64_t>(clock_.wall_ms()));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(json_equal(*opened, parcel.payload()));
  }
  // The counter moves on by one for each wire item, so three recipients bring it to 3.
  EXPECT_EQ(meta.extra["lastWireOrder"], 3u);
}

TEST_F(SendMessageTest, MentionsOfStrangersAreDropped) {
  open_room(1);
  const std::string member = courier_->peer(1);
  const std::string stranger = "stranger-member-0001";
  const std::string text = "@a @b @c";
  // In "@a @b @c" the mentions start at 0, 3 and 6 with a length of 2. The middle one names nobody
  // in the room and is dropped without refusing the message, while `kAllMembers` is kept although
  // it is no member's id.
  Json mentions = Json::array({Json{{"peerId", member}, {"start", 0}, {"length", 2}},
                               Json{{"peerId", stranger}, {"start", 3}, {"length", 2}},
                               Json{{"peerId", kAllMembers}, {"start", 6}, {"length", 2}}});
  Result<Json> sent = send(Json{{"text", text}, {"mentions", mentions}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(json_equal((*sent)["mentions"], Json::array({mentions[0], mentions[2]})));
}

TEST_F(SendMessageTest, ImageMessageQueuesNothing) {
  open_room(2);
  // The name has spaces at both ends and a line break inside; the stored name has lost all of
  // them.
  Result<Json> sent = send(Json{{"text", "look"}, {"attachments", {png_attachment("  holiday\n.png ")}}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["queuedMedia"], true);
  ASSERT_EQ((*sent)["attachments"].size(), 1u);
  const Json& image = (*sent)["attachments"][0];
  EXPECT_EQ(json_object_keys(image), (std::vector<std::string>{"name", "type", "width", "height", "data"}));
  EXPECT_EQ(image["name"], "holiday.png");
  EXPECT_EQ(image["type"], "image/png");
  EXPECT_EQ(image["width"], 1);
  EXPECT_EQ(image["data"], kPngBase64);
  // With an image no wire item is made at sending, not even for the text. The outbox entry records
  // this through `queuedMedia` and leaves the image data to the stored message.
  EXPECT_TRUE(courier_->waiting(0).empty());
  const std::string id = (*sent)["id"];
  EXPECT_FALSE(courier_->meta(0).outbox.at(id).contains("attachments"));
  EXPECT_EQ(courier_->meta(0).outbox.at(id)["queuedMedia"], true);

  Result<Json> unnamed = send(Json{{"attachments", {png_attachment()}}});
  ASSERT_TRUE(unnamed) << unnamed.error();
  EXPECT_EQ((*unnamed)["attachments"][0]["name"], kDefaultImageName);
}

TEST_F(SendMessageTest, QueueFailureForTheSecondOfThreeStoresNothing) {
  open_room(3);
  std::vector<std::string> members = {courier_->peer(1), courier_->peer(2), courier_->peer(3)};
  std::sort(members.begin(), members.end());
  // Damages the second member in recipient order, so the failure comes after the first has had its
  // turn and before the third. Nothing made for the first may remain.
  edit_room([&](Meta& meta) { meta.members.at(members[1])["offline"]["v"] = 2; });
  const Json before = stored_room();

  Result<Json> refused = send(text_payload("hello"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kOfflineCapabilityVersionInvalid);
  EXPECT_TRUE(json_equal(stored_room(), before));
  EXPECT_TRUE(courier_->waiting(0).empty());
  EXPECT_TRUE(courier_->meta(0).outbox.empty());
  EXPECT_EQ(stored_messages(), 0u);
  // The pending mark is kept in memory outside the room's record, so the comparison of the stored
  // room would not notice one left behind.
  EXPECT_FALSE(courier_->records(0).pending_messages.contains(courier_->room()));
}

TEST_F(SendMessageTest, RoomWith4096StoredMessagesIsFull) {
  open_room(1);
  LocalRecords& records = courier_->records(0);
  // Each save below gets this unchanged room, so the ids of the 4,096 rows don't enter its id
  // list. The refusal therefore comes from the count of stored messages, not from the limit on
  // ids.
  const Json room = stored_room();
  ASSERT_TRUE(begin_import(records.store));
  for (int i = 0; i < 4096; ++i) {
    const std::string id = "stored-message-" + std::to_string(i);
    const Json message = Json{{"id", id}, {"from", courier_->peer(1)}, {"text", "x"}};
    const std::string row = message_row_id(courier_->peer(1), id);
    ASSERT_TRUE(save_message(records.store, courier_->room(), room, MessageToSave{row, message}));
  }
  ASSERT_TRUE(finish_import(records.store, true));

  Result<Json> refused = send(text_payload("one more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRoomMessagesFull);
  EXPECT_EQ(refused.error(), "房间消息已达上限");
}

// Other tests compare errors with the constants and would pass whatever those say; the literals
// here hold the exact wording in place.
TEST(SendTexts, ByteForByte) {
  EXPECT_EQ(kTextTooLong, "消息超过20000字符");
  EXPECT_EQ(kTooManyImages, "每次最多8张图片");
  EXPECT_EQ(kImageOver12Mb, "图片超过12 MB");
  EXPECT_EQ(kImageEncodingInvalid, "图片编码无效");
  EXPECT_EQ(kImageBytesInvalid, "图片字节无效");
  EXPECT_EQ(kImageInvalid, "图片无效");
  EXPECT_EQ(kImagesOver30Mb, "图片总量超过30 MB");
  EXPECT_EQ(kMessageEmpty, "消息不能为空");
  EXPECT_EQ(kNoMembersYet, "邀请成员加入后即可聊天");
  EXPECT_EQ(kOutboxFull, "待发送消息过多");
  EXPECT_EQ(kMembersLackImages, "部分成员版本不支持图片，请双方更新");
  EXPECT_EQ(kMembersLackStickers, "部分成员版本不支持表情，请双方更新");
  EXPECT_EQ(kWireQueueFull, "待发送队列已满");
  EXPECT_EQ(kWireOrderExhausted, "待发送序号已达上限");
  EXPECT_EQ(kMessageIdAuthorConflict, "消息标识与原作者冲突");
  EXPECT_EQ(kMessageIdAuthorUnknown, "原消息作者无法确认，拒绝重用标识");
  EXPECT_EQ(kMessageIdsFull, "房间消息标识已达上限");
}

}  // namespace
}  // namespace morvel
