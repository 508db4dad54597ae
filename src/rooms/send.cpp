/*
 * Turns composed input into one message record and derives its other forms from that record: an
 * outbox entry without image data and, for a message without images, a wire payload queued per
 * member. Input checks and room limits come first, before the outbox is touched. All changes to
 * the room go through one RoomEdit, whose finish call stores them with the message row; returning
 * before it gives them up. The small helpers exported here define the text length, feature flags
 * and row ids this relies on.
 */
#include "rooms/send.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "morvel/content.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/text.h"
#include "rooms/domain.h"
#include "rooms/images.h"
#include "rooms/outbox.h"

namespace morvel {
namespace {

// Bytes of randomness in a message id (22 characters).
constexpr std::size_t kMessageIdBytes = 16;

const Json& member_or_null(const Json& object, std::string_view key) {
  // Static, so the returned reference stays valid when the key is absent. Callers therefore treat
  // a missing key and an explicit null alike.
  static const Json kNull;
  const Json* value = get_member(object, key);
  return value != nullptr ? *value : kNull;
}

// The image bytes of one attachment of the payload.
Result<Bytes> attachment_bytes(const Json& attachment) {
  const Json& data = member_or_null(attachment, "data");
  if (data.is_string()) {
    const std::string& text = data.get_ref<const std::string&>();
    // Checked before decoding, so oversized text is never expanded. Four characters carry three
    // bytes: 16,777,216 characters give at most 12,582,912 bytes.
    if (text.size() > kMaxImageBase64Bytes) return err_text(kImageOver12Mb);
    std::optional<Bytes> bytes = decode_base64_canonical(text);
    if (!bytes) return err_text(kImageEncodingInvalid);
    return std::move(*bytes);
  }
  if (data.is_array()) {
    // In this form each array element stands for one byte, so the element count is the image size.
    if (data.size() > kMaxImageBytes) return err_text(kImageOver12Mb);
    return json_numbers_to_bytes(data);
  }
  return err_text(kImageInvalid);
}

// The stored image objects of the payload's attachments, every image checked.
Result<Json> checked_attachments(const Json& payload) {
  Json stored = Json::array();
  const Json& attachments = member_or_null(payload, "attachments");
  if (attachments.is_null()) return stored;
  if (!attachments.is_array() || attachments.size() > kMaxImagesPerMessage) return err_text(kTooManyImages);
  std::uint64_t total = 0;
  for (const Json& attachment : attachments) {
    Result<Bytes> bytes = attachment_bytes(attachment);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    total += bytes->size();
    // The sum is of decoded bytes. Two images of 12,582,912 bytes make 25,165,824 and pass; a
    // third of that size brings 37,748,736, over 31,457,280, and the whole message is refused.
    if (total > kMaxImagesTotalBytes) return err_text(kImagesOver30Mb);
    const std::string_view declared = get_string(attachment, "type").value_or(std::string_view());
    Result<ImageType> image = check_image(*bytes, declared, FrameLimit::on, kAttachmentPixelBudget);
    if (!image) return std::unexpected(std::move(image.error()));
    Json object = Json::object();
    object["name"] =
        clean_text(get_string(attachment, "name").value_or(kDefaultImageName), kMaxImageNameChars);
    // Type and dimensions come from the result of check_image; the type declared in the payload is
    // only an input to that check.
    object["type"] = image->mime;
    object["width"] = image->width;
    object["height"] = image->height;
    // Encoded again from the bytes, so images given as text and as number arrays are stored in the
    // same form.
    object["data"] = encode_base64(*bytes);
    stored.push_back(std::move(object));
  }
  return stored;
}

// The member ids of the room in byte order, so that equal rooms queue in the same order.
std::vector<std::string> member_ids(const Meta& meta) {
  std::vector<std::string> ids;
  ids.reserve(meta.members.size());
  for (const auto& [id, record] : meta.members) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 to 0xBF match no branch and add nothing. The 0xF0 test must precede the 0xC0 one,
    // which would also match four-byte leads. "a€😀" is 1 + 3 + 4 bytes and counts 1 + 1 + 2 = 4
    // units.
    if (byte < 0x80) {
      units += 1;
    } else if (byte >= 0xF0) {
      units += 2;
    } else if (byte >= 0xC0) {
      units += 1;
    }
  }
  return units;
}

bool member_supports(const Json& member, std::string_view flag) {
  const Json* value = get_member(member, flag);
  // A member record without the flag counts as not supporting the feature.
  return value != nullptr && json_equal(*value, Json(1));
}

std::string message_row_id(std::string_view author, std::string_view message_id) {
  // The author prefix keeps equal message ids of different authors in separate rows: author "p1"
  // and id "x" give "p1:x".
  std::string row(author);
  row += ':';
  row += message_id;
  return row;
}

Result<Json> send_message(LocalRecords& records, std::string_view room, const Json& payload,
                          const Clock& clock) {
  if (Result<void> found = find_room(records, room, clock); !found) {
    return std::unexpected(std::move(found.error()));
  }
  // The room is changed in place; whatever is not stored by the end is rolled back.
  RoomEdit edit(records, room);
  Meta& meta = edit.meta();

  const std::string_view text = get_string(payload, "text").value_or(std::string_view());
  // The limit is in UTF-16 units, so 10,000 four-byte characters just fit and one more is refused.
  if (utf16_length(text) > kMaxTextUnits) return err_text(kTextTooLong);

  Result<Json> attachments = checked_attachments(payload);
  if (!attachments) return attachments;
  // Taken now because the attachment list is moved into the message further down.
  const bool has_images = !attachments->empty();

  Json sticker = nullptr;
  if (const Json& given = member_or_null(payload, "sticker"); !given.is_null()) {
    Result<StickerImage> parsed = parse_sticker_record(given);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The record keeps what the parser returned, not the sticker object as given.
    sticker = to_json(*parsed);
  }

  // Trimming serves only this test; the text is stored with its white space. White space alone
  // passes when a sticker or an image goes with it.
  if (trim_white_space(text).empty() && sticker.is_null() && !has_images) return err_text(kMessageEmpty);
  if (meta.members.empty()) return err_text(kNoMembersYet);

  Result<std::uint64_t> stored_count = count_messages(records.store, room);
  if (!stored_count) return std::unexpected(std::move(stored_count.error()));
  // Both limits are tested before adding: with 4095 stored messages this one becomes the 4096th,
  // and with 4096 it is refused.
  if (*stored_count >= kMaxRoomMessages) return err_text(kRoomMessagesFull);
  if (meta.outbox.size() >= kMaxOutboxEntries) return err_text(kOutboxFull);

  const auto lacks = [&](std::string_view flag) {
    // A single member without the flag is enough to refuse the message for the whole room.
    return std::any_of(meta.members.begin(), meta.members.end(),
                       [&](const auto& member) { return !member_supports(member.second, flag); });
  };
  if (has_images && lacks("images")) return err_text(kMembersLackImages);
  if (!sticker.is_null() && lacks("stickers")) return err_text(kMembersLackStickers);

  const std::string id = random_token(kMessageIdBytes);
  if (RoomResult<void> registered = register_message_id(meta, id, meta.peer); !registered) {
    return fault_text(std::move(registered.error()));
  }

  const std::optional<QuoteRef> quote = normalize_quote(member_or_null(payload, "quote"));
  std::vector<Mention> mentions = normalize_mentions(text, member_or_null(payload, "mentions"));
  // A mention of someone who is not a member is dropped silently and the message still goes out;
  // the marker for everyone is kept although it is no member id.
  std::erase_if(mentions, [&](const Mention& mention) {
    return mention.peer_id != kAllMembers && !meta.members.contains(mention.peer_id);
  });

  // The record and the queue loop share this one list, so the recipients noted in the message are
  // exactly those it is queued for.
  const std::vector<std::string> recipients = member_ids(meta);
  // A snapshot of the sender's alias and avatar, kept in the message itself.
  Json profile = Json::object();
  profile["peerId"] = meta.peer;
  profile["alias"] = meta.alias;
  profile["avatarIndex"] = member_or_null(meta.extra, "avatarIndex");
  profile["avatarImage"] = member_or_null(meta.extra, "avatarImage");

  Json message = Json::object();
  message["id"] = id;
  message["from"] = meta.peer;
  message["text"] = text;
  message["sentAt"] = clock.wall_ms();
  message["out"] = true;
  message["deliveryState"] = "sending";
  message["attemptStartedAt"] = clock.wall_ms();
  message["queuedMedia"] = has_images;
  message["delivered"] = Json::array();
  message["readBy"] = Json::array();
  message["recipients"] = recipients;
  message["profile"] = std::move(profile);
  message["attachments"] = std::move(*attachments);
  message["sticker"] = sticker;
  message["quote"] = quote ? to_json(*quote) : Json(nullptr);
  message["mentions"] = to_json(mentions);

  // Copied only once every field is set. Dropping the attachments keeps image data out of the
  // room's meta; the message row still holds it.
  Json entry = message;
  entry.erase("attachments");
  meta.outbox.insert_or_assign(id, std::move(entry));

  if (!has_images) {
    Json wire = Json::object();
    wire["t"] = "message";
    wire["messageId"] = id;
    wire["text"] = message["text"];
    wire["files"] = Json::array();
    wire["sticker"] = message["sticker"];
    wire["quote"] = message["quote"];
    wire["mentions"] = message["mentions"];
    // Copied from the record, not read from the clock again, so recipients get the same time as
    // the stored message.
    wire["sentAt"] = message["sentAt"];
    OutboxSealer sealer(clock);
    for (const std::string& recipient : recipients) {
      RoomResult<bool> queued = queue_wire_message(meta, recipient, wire, sealer);
      // One failure undoes the whole send: if the third of three members cannot be queued, the
      // outbox entry and the first two items are rolled back too.
      if (!queued) return fault_text(std::move(queued.error()));
    }
  }

  const std::string row = message_row_id(meta.peer, id);
  // The last step that can fail; the caller gets the message only after it has been stored.
  Result<void> persisted = edit.finish(MessageToSave{row, message});
  if (!persisted) return std::unexpected(std::move(persisted.error()));
  return message;
}

}  // namespace morvel
