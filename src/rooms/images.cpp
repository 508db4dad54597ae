/*
 * Carries the images of a message between members as chunks. For sending, `build_image_payload`
 * turns a stored message into one announcement followed by the chunks of its images. For
 * receiving, `validate_image_descriptors` opens a reception in `records.inbound_images` under the
 * room and message id, and `receive_image_chunk` fills it until the last missing chunk completes
 * it, then stores the message and answers "delivered". The announcement has to come first, since a
 * chunk without a reception is ignored. Unfinished receptions live only in that map and are wiped
 * when they are replaced, broken, timed out or cleared with their sender.
 */
#include "rooms/images.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "morvel/content.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/secret.h"
#include "rooms/outbox.h"

namespace morvel {
namespace {

// An announcement naming another type is refused before any of its chunks is accepted.
constexpr std::array<std::string_view, 4> kImageTypes = {"image/png", "image/jpeg", "image/gif",
                                                         "image/webp"};
constexpr std::size_t kMaxPreviewTextBytes = 1024;

using ReceptionKey = std::pair<std::string, std::string>;
using ReceptionNode = decltype(LocalRecords::inbound_images)::node_type;

// The reference leads into `object` or to one shared null, so it must not be used after `object`
// is changed, wiped or destroyed. Calls can be nested, because a missing outer member simply gives
// null again.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* value = get_member(object, key);
  return value != nullptr ? *value : kNull;
}

// A member of another kind, such as a text, counts as missing, so callers need only one test.
std::optional<std::uint64_t> unsigned_of(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  if (value == nullptr || !is_unsigned_integer(*value)) return std::nullopt;
  return value->get<std::uint64_t>();
}

// Whether a text that did not decode is at least made of the URL-safe alphabet in a possible length: then
// only its form (unused bits set) is wrong, not its encoding.
bool url_alphabet_only(std::string_view text) { return text.size() % 4 != 1 && !has_invalid_id_char(text); }

// Rounds up: one full chunk of bytes gives 1, a single byte more gives 2, and 0 bytes give 0.
// Sender and receiver both count with this, so the announced number can be checked exactly.
std::uint64_t chunk_count_of(std::uint64_t size) { return (size + kImageChunkBytes - 1) / kImageChunkBytes; }

// Zeroes what a reception holds: its chunks (their allocator zeroes them again on release), its texts and
// the announcement.
void wipe_reception(InboundImage& reception) {
  for (InboundImageFile& file : reception.files) {
    file.chunks.clear();  // each chunk's buffer is zeroed as it is released
    wipe_string(file.name);
    wipe_string(file.file_id);
  }
  wipe_json(reception.announcement);
  wipe_string(reception.sender);
}

// An empty node means that nothing was extracted or that the reception went back into the map;
// there is nothing to wipe then.
void drop_node(ReceptionNode& node) {
  if (!node.empty()) wipe_reception(node.mapped());
}

// The room code decoded at `now`, wiped when dropped.
class DecodedCode {
 public:
  DecodedCode(const Meta& meta, std::uint64_t now) : decoded_(decode_room_code(meta.code, now)) {}
  DecodedCode(const DecodedCode&) = delete;
  DecodedCode& operator=(const DecodedCode&) = delete;
  ~DecodedCode() {
    if (decoded_) wipe_room_invite(*decoded_);
  }
  // Holds the error when decoding failed, so test it before reading the invite. The reference, and
  // any key taken from it, lasts only as long as this object.
  Result<RoomInvite>& result() { return decoded_; }

 private:
  Result<RoomInvite> decoded_;
};

// The stored image objects of a complete reception, in file order; each chunk is wiped once appended.
RoomResult<Json> join_images(InboundImage& reception) {
  Json images = Json::array();
  for (InboundImageFile& file : reception.files) {
    SecretBytes joined;
    // Takes the whole size at once, so the buffer does not move while the chunks are appended.
    joined.reserve(file.size);
    for (std::uint64_t i = 0; i < file.chunk_count; ++i) {
      // Looked up by index, so the order in which the chunks arrived does not matter.
      auto chunk = file.chunks.find(i);
      if (chunk == file.chunks.end()) return peer_fault(kChunkMissing);
      // Copied whole: inserting through the buffer's allocator copies byte by byte.
      const std::size_t at = joined.size();
      joined.resize(at + chunk->second.size());
      if (!chunk->second.empty()) std::memcpy(joined.data() + at, chunk->second.data(), chunk->second.size());
      // Released at once (which zeroes it) rather than zeroed now and again when the reception goes.
      wipe_secret(std::move(chunk->second));
    }
    // Checks the joined bytes against the announced type. The width and height stored below come
    // from this check, not from the sender.
    Result<ImageType> checked = check_image(view(joined), file.type, FrameLimit::on, kAttachmentPixelBudget);
    if (!checked) {
      wipe_json(images);
      return peer_fault(checked.error());
    }
    Json image = Json::object();
    image["name"] = file.name;
    image["type"] = file.type;
    // Stored as plain base64, whereas chunks travel as base64url; `build_image_payload` decodes
    // stored images accordingly.
    image["data"] = encode_base64(view(joined));
    image["width"] = checked->width;
    image["height"] = checked->height;
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace

// Derives the id from the room's key, so the same message and index give the same id whenever the
// message is sent again. The MAC covers a text such as "media|m1|0" for the first image of a
// message "m1", and its first `kFileIdMacBytes` bytes become the id.
std::string image_file_id(ByteView room_auth_key, std::string_view message_id, std::uint64_t index) {
  std::string text = "media|";
  text += message_id;
  text += '|';
  text += std::to_string(index);
  const Mac mac = hmac_sha256(room_auth_key, as_bytes(text));
  return encode_base64url(ByteView(mac.data(), kFileIdMacBytes));
}

std::vector<Json> image_chunks(std::string_view message_id, std::string_view file_id, ByteView bytes) {
  const std::uint64_t chunks = chunk_count_of(bytes.size());
  std::vector<Json> out;
  out.reserve(chunks);
  for (std::uint64_t j = 0; j < chunks; ++j) {
    const std::size_t start = j * kImageChunkBytes;
    // Every chunk but the last is full: 2.5 chunks' worth of bytes gives two full chunks and a
    // half one, each with `n` = 3. Empty input gives no chunks at all.
    const std::size_t length = std::min<std::size_t>(kImageChunkBytes, bytes.size() - start);
    Json chunk = Json::object();
    chunk["t"] = "chunk";
    chunk["messageId"] = message_id;
    chunk["fileId"] = file_id;
    chunk["i"] = j;
    chunk["n"] = chunks;
    chunk["data"] = encode_base64url(bytes.subspan(start, length));
    out.push_back(std::move(chunk));
  }
  return out;
}

RoomResult<std::vector<Json>> build_image_payload(LocalRecords& records, std::string_view room,
                                                  std::string_view message_id, const Clock& clock) {
  // Success also proves that the room is in `records`, which is why the lookup on the next line
  // goes untested.
  if (Result<void> found = find_room(records, room, clock); !found) return local_fault(found.error());
  const Meta& meta = records.rooms.find(room)->second.meta;
  // The row is built with this device's own member id, so only an own message can be found here.
  const std::string row = message_row_id(meta.peer, message_id);
  Result<std::optional<Json>> stored = read_message(records.store, room, row);
  if (!stored) return local_fault(stored.error());
  if (!stored->has_value()) return local_fault(kOwnImageMessageUnavailable);
  Json message = std::move(**stored);
  DecodedCode decoded(meta, clock.wall_ms());
  if (!decoded.result()) {
    wipe_json(message);
    return local_fault(decoded.result().error());
  }
  const SecretBytes& auth_key = decoded.result()->room_auth_key;

  std::vector<Json> payloads;
  // Every failure from here on goes through this, because the message and the chunks already built
  // hold private content. The faults are all local: what breaks here is this device's own stored
  // data.
  const auto fail = [&](RoomFault fault) -> std::unexpected<RoomFault> {
    wipe_json(message);
    for (Json& payload : payloads) wipe_json(payload);
    return std::unexpected(std::move(fault));
  };
  const Json& attachments = member_or_null(message, "attachments");
  // A message without images gives an empty list and no announcement; that is a success, not a
  // fault.
  if (!attachments.is_array() || attachments.empty()) {
    wipe_json(message);
    return payloads;
  }

  Json files = Json::array();
  payloads.emplace_back();  // the announcement, written last
  for (std::size_t k = 0; k < attachments.size(); ++k) {
    // Slot `k` belongs to attachment `k`. The image data lies in the slot, while name and type
    // come from the message record.
    Result<std::optional<Json>> slot =
        read_media_slot(records.store, room, row, static_cast<std::int64_t>(k));
    if (!slot) return fail(RoomFault{FaultKind::local, slot.error()});
    if (!slot->has_value()) return fail(RoomFault{FaultKind::local, std::string(kImageRecordUnavailable)});
    Json image = std::move(**slot);
    const std::optional<std::string_view> data = get_string(image, "data");
    if (!data) {
      wipe_json(image);
      return fail(RoomFault{FaultKind::local, std::string(kImageRecordInvalid)});
    }
    // Decoded straight into the wiping buffer: no second copy of the image to make and wipe.
    std::optional<SecretBytes> decoded = decode_base64_canonical_secret(*data);
    // Wiped only after decoding, since `data` is a view into `image`.
    wipe_json(image);
    if (!decoded) return fail(RoomFault{FaultKind::local, std::string(kImageEncodingInvalid)});
    const SecretBytes bytes = std::move(*decoded);

    const Json& attachment = attachments[k];
    const std::string_view type = get_string(attachment, "type").value_or(std::string_view());
    // The same check, with the same limits, that `join_images` makes on arrival, so an image the
    // receiver would refuse already fails here.
    Result<ImageType> checked = check_image(view(bytes), type, FrameLimit::on, kAttachmentPixelBudget);
    if (!checked) return fail(RoomFault{FaultKind::local, checked.error()});

    const std::string file_id = image_file_id(view(auth_key), message_id, k);
    const std::uint64_t chunks = chunk_count_of(bytes.size());
    Json descriptor = Json::object();
    descriptor["fileId"] = file_id;
    descriptor["name"] = member_or_null(attachment, "name");
    descriptor["type"] = member_or_null(attachment, "type");
    descriptor["size"] = bytes.size();
    descriptor["chunks"] = chunks;
    files.push_back(std::move(descriptor));
    for (Json& chunk : image_chunks(message_id, file_id, view(bytes))) payloads.push_back(std::move(chunk));
  }

  // A sticker is stored apart from its record; the announcement carries it whole.
  Json sticker = member_or_null(message, "sticker");
  if (!sticker.is_null()) {
    Result<std::optional<Json>> slot = read_media_slot(records.store, room, row, kStickerSlot);
    if (!slot) return fail(RoomFault{FaultKind::local, slot.error()});
    // Without a slot, the sticker value in the record is sent as it stands.
    if (slot->has_value()) sticker = std::move(**slot);
  }
  Json announcement = Json::object();
  announcement["t"] = "message";
  announcement["messageId"] = message_id;
  announcement["text"] = member_or_null(message, "text");
  announcement["sticker"] = std::move(sticker);
  announcement["quote"] = member_or_null(message, "quote");
  announcement["mentions"] = member_or_null(message, "mentions");
  announcement["files"] = std::move(files);
  announcement["sentAt"] = member_or_null(message, "sentAt");
  // Fills the place kept at the front, now that all descriptors are known. It has to precede the
  // chunks, because the receiver ignores chunks of a message that was not announced.
  payloads.front() = std::move(announcement);
  wipe_json(message);
  return payloads;
}

RoomResult<void> validate_image_descriptors(LocalRecords& records, std::string_view room,
                                            std::string_view sender, const Json& payload,
                                            const Clock& clock) {
  // Everything is collected in local values first. A refused announcement therefore changes
  // nothing, and an earlier reception of the same id stays.
  const Json* files = get_member(payload, "files");
  if (files == nullptr || !files->is_array() || files->empty() || files->size() > kMaxAnnouncedImages) {
    return peer_fault(kImageCountInvalid);
  }
  std::vector<InboundImageFile> kept;
  std::set<std::string, std::less<>> ids;
  std::uint64_t total = 0;
  for (const Json& descriptor : *files) {
    const std::optional<std::uint64_t> size = unsigned_of(descriptor, "size");
    if (!size || *size < 1 || *size > kMaxAnnouncedImageBytes) return peer_fault(kImageSizeInvalid);
    const std::optional<std::uint64_t> chunks = unsigned_of(descriptor, "chunks");
    // The count must be exactly the one that follows from the size. `receive_image_chunk` relies
    // on this when it computes the length of the last chunk and decides that a file is complete.
    if (!chunks || *chunks != chunk_count_of(*size)) return peer_fault(kImageChunkCountInvalid);
    const std::optional<std::string_view> file_id = get_string(descriptor, "fileId");
    if (!file_id || file_id->size() < 8 || file_id->size() > 64 || has_invalid_id_char(*file_id)) {
      return peer_fault(kImageFileIdInvalid);
    }
    // Chunks find their file by this id, so with a repeated id the second file would never receive
    // any.
    if (!ids.emplace(*file_id).second) return peer_fault(kImageFileIdRepeated);
    const std::optional<std::string_view> type = get_string(descriptor, "type");
    if (!type || std::find(kImageTypes.begin(), kImageTypes.end(), *type) == kImageTypes.end()) {
      return peer_fault(kImageTypeInvalid);
    }
    // Cannot overflow: each size and the number of files are bounded above, and the sum is tested
    // after every step.
    total += *size;
    if (total > kMaxAnnouncedTotalBytes) return peer_fault(kImagesTooLarge);
    InboundImageFile file;
    file.file_id = std::string(*file_id);
    file.name = clean_text(get_string(descriptor, "name").value_or(kDefaultImageName), kMaxImageNameChars);
    file.type = std::string(*type);
    file.size = *size;
    file.chunk_count = *chunks;
    kept.push_back(std::move(file));
  }
  const std::optional<std::string_view> message_id = get_string(payload, "messageId");
  if (!message_id) return peer_fault(kMessageIdInvalid);
  // An id belongs to the member that announced it for the whole reception: another member's announcement
  // never replaces it.
  if (image_reception_of_other(records, room, *message_id, sender))
    return peer_fault(kMessageIdAuthorConflict);
  // Counts the receptions of all rooms and members together.
  if (records.inbound_images.size() >= kMaxImageReceptions) return peer_fault(kTooManyPendingImages);

  // The same member announcing the id again starts over: the chunks received so far are wiped.
  drop_image_reception(records, room, *message_id);
  InboundImage reception;
  reception.sender = std::string(sender);
  // Kept whole, because text, sticker, quote and mentions are read only once the last chunk has
  // arrived.
  reception.announcement = payload;
  // The time limit runs from here, and arriving chunks do not extend it.
  reception.started = clock.monotonic();
  reception.files = std::move(kept);
  records.inbound_images.emplace(ReceptionKey{std::string(room), std::string(*message_id)},
                                 std::move(reception));
  return {};
}

RoomResult<std::vector<Json>> receive_image_chunk(LocalRecords& records, std::string_view room,
                                                  std::string_view sender, const Json& payload,
                                                  const Clock& clock) {
  const Json* id_value = get_member(payload, "messageId");
  if (!is_message_id(id_value)) return peer_fault(kChunkMessageIdInvalid);
  const std::string message_id = id_value->get<std::string>();

  // The reception is taken out of the map for the time of the call, and each exit decides its
  // fate. A wrong sender, an unknown file id, a repeated chunk or a file still incomplete puts it
  // back; a timeout, a bad index, count or size, or a full cache drops it with all its chunks.
  ReceptionNode node = records.inbound_images.extract(ReceptionKey{std::string(room), message_id});
  // No reception is open, for instance because the message is already complete. The chunk is
  // ignored without a fault.
  if (node.empty()) return std::vector<Json>();
  // Whatever path leaves this function without putting the reception back wipes it.
  struct Dropper {
    ReceptionNode& node;
    ~Dropper() { drop_node(node); }
  } dropper{node};
  // The insertion leaves `node` empty, so the dropper then finds nothing to wipe.
  const auto put_back = [&] { records.inbound_images.insert(std::move(node)); };

  InboundImage& reception = node.mapped();
  // Put back, so that a member cannot end another member's reception by naming its message id.
  if (reception.sender != sender) {
    put_back();
    return peer_fault(kChunkSenderMismatch);
  }
  if (clock.monotonic() - reception.started > kImageReceptionTime) return peer_fault(kImageReceptionTimedOut);
  const std::optional<std::string_view> file_id = get_string(payload, "fileId");
  auto file = std::find_if(reception.files.begin(), reception.files.end(),
                           [&](const InboundImageFile& f) { return file_id && f.file_id == *file_id; });
  if (file == reception.files.end()) {
    put_back();
    return peer_fault(kChunkFileIdMismatch);
  }
  const std::optional<std::uint64_t> index = unsigned_of(payload, "i");
  if (!index || *index >= file->chunk_count) return peer_fault(kChunkIndexInvalid);
  // A missing `n` compares unequal as well and is refused.
  if (unsigned_of(payload, "n") != file->chunk_count) return peer_fault(kChunkCountMismatch);
  // The first copy of a chunk stays; a repeat is ignored before its data is even looked at.
  if (file->chunks.contains(*index)) {
    put_back();
    return std::vector<Json>();
  }
  const std::optional<std::string_view> data = get_string(payload, "data");
  // Bounds the text before decoding, so an oversized chunk costs no decoding buffer.
  if (!data || data->size() > kMaxChunkTextChars) return peer_fault(kChunkTooLarge);
  Result<SecretBytes> bytes = decode_base64url_secret(*data);
  if (!bytes) return peer_fault(url_alphabet_only(*data) ? kChunkSizeInvalid : kChunkEncodingInvalid);
  // With a file of 2.5 chunks, indexes 0 and 1 must be full and index 2 must hold the remaining
  // half. The subtraction cannot go below zero, because the index was tested against the chunk
  // count.
  const std::uint64_t expected = std::min(file->size - *index * kImageChunkBytes, kImageChunkBytes);
  if (bytes->size() != expected) return peer_fault(kChunkSizeInvalid);

  // This reception is out of the map at the moment, so its chunks are added separately from those
  // of all the others, in every room.
  std::uint64_t held = image_cache_total(reception.files) + bytes->size();
  for (const auto& [key, other] : records.inbound_images) held += image_cache_total(other.files);
  if (held > kMaxImageCacheBytes) return peer_fault(kImageCacheFull);

  file->chunks.emplace(*index, std::move(*bytes));
  // Stored indexes are distinct and below `chunk_count`, so comparing the numbers is enough to
  // tell whether a file is complete.
  for (const InboundImageFile& each : reception.files) {
    if (each.chunks.size() < each.chunk_count) {
      put_back();
      return std::vector<Json>();
    }
  }

  // Complete: from here on the reception is not put back.
  RoomResult<Json> images = join_images(reception);
  if (!images) return std::unexpected(std::move(images.error()));
  // Wipes the joined images on every exit below, such as a withdrawn message or one that is stored
  // already.
  struct WipeImages {
    Json& images;
    ~WipeImages() { wipe_json(images); }
  } wipe_images{*images};

  const auto entry = records.rooms.find(room);
  if (entry == records.rooms.end()) return local_fault(kRoomNotFound);
  // A copy: the registered id, the unread count and the queued reply are all made on it and reach
  // the room only through `persist_room`. An earlier return leaves the room as it was.
  Meta meta = entry->second.meta;
  ensure_json_object(meta.extra);
  const Json& withdrawn = member_or_null(member_or_null(meta.extra, "withdrawn"), message_id);
  // The sender withdrew the message while its chunks were still arriving. It is dropped without a
  // reply, and a withdrawal recorded for another member does not count.
  if (get_string(withdrawn, "from") == sender) return std::vector<Json>();

  Result<std::optional<StoredMessage>> found = find_message_by_logical_id(records.store, room, message_id);
  if (!found) return local_fault(found.error());
  const Json reply = Json{{"t", "delivered"}, {"messageId", message_id}};
  // The message and its "delivered" are stored in one write: the reply never leaves before the message is
  // stored, and the room is written once. A reply that cannot be queued never costs the message: it is
  // stored alone, and the sender's next announcement is answered from what is stored.
  const auto store_with_reply = [&](std::optional<MessageToSave> message) -> RoomResult<void> {
    RoomResult<bool> queued = queue_wire_message(meta, sender, reply, clock);
    if (!queued && !message) return std::unexpected(std::move(queued.error()));
    // Nothing was queued and there is no message, so there is nothing to write.
    if (queued && !*queued && !message) return {};
    // `meta` is moved into this call, which is why the quota test after a failure goes without it.
    if (Result<void> persisted = persist_room(records, room, std::move(meta), message); !persisted) {
      // A room its members' content fills costs only this sender.
      if (room_write_exceeds_quota(records, room, nullptr, message ? &message->record : nullptr)) {
        return peer_fault(persisted.error());
      }
      return local_fault(persisted.error());
    }
    // When a message was given, it is stored by now. The caller still gets the queue's fault, and
    // no reply is returned.
    if (!queued) return std::unexpected(std::move(queued.error()));
    return {};
  };
  // The message is stored already, so only the reply is queued again; the unread count and the
  // stored record stay untouched.
  if (found->has_value()) {
    wipe_json((*found)->record);
    if (RoomResult<void> stored = store_with_reply(std::nullopt); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  } else {
    const Json& announcement = reception.announcement;
    Json sticker = nullptr;
    if (const Json& given = member_or_null(announcement, "sticker"); !given.is_null()) {
      // The sticker is parsed only now, and a malformed one costs the whole message. What gets
      // stored is the parsed form, not the object the member sent.
      Result<StickerImage> parsed = parse_sticker_record(given);
      if (!parsed) return peer_fault(parsed.error());
      sticker = to_json(*parsed);
    }
    const std::string text(get_string(announcement, "text").value_or(std::string_view()));
    // A quote never brings back what its author withdrew, whether the quote came with text or images.
    Json quote = received_quote(meta, member_or_null(announcement, "quote"));
    // Done on the copy of `meta`, so the id's registration is written together with the message.
    if (RoomResult<void> registered = register_message_id(meta, message_id, sender); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
    const auto member = meta.members.find(std::string(sender));
    Json message = Json::object();
    message["id"] = message_id;
    message["from"] = sender;
    message["text"] = text;
    // Without a usable time from the sender, the message gets the time of its completion here.
    message["sentAt"] = unsigned_of(announcement, "sentAt").value_or(clock.wall_ms());
    message["out"] = false;
    message["attachments"] = std::move(*images);
    message["sticker"] = std::move(sticker);
    message["quote"] = std::move(quote);
    message["mentions"] = to_json(normalize_mentions(text, member_or_null(announcement, "mentions")));
    // The member's profile as it is now is copied into the message; a sender that is not among the
    // members leaves null.
    message["profile"] = member != meta.members.end() ? member->second : Json(nullptr);
    // Stops at the largest value instead of wrapping round to 0.
    if (meta.unread < std::numeric_limits<std::uint64_t>::max()) ++meta.unread;
    const std::string row = message_row_id(sender, message_id);
    RoomResult<void> stored = store_with_reply(MessageToSave{row, message});
    wipe_json(message);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  return std::vector<Json>{reply};
}

// Gives the message id of a "message" or "chunk" payload and whether it is a short text on its
// own. Other kinds, or a payload without an id, give nothing.
std::optional<std::pair<std::string, bool>> message_preview(const Json& payload) {
  const std::optional<std::string_view> kind = get_string(payload, "t");
  if (!kind || (*kind != "message" && *kind != "chunk")) return std::nullopt;
  const std::optional<std::string_view> id = get_string(payload, "messageId");
  if (!id) return std::nullopt;
  bool small = false;
  if (*kind == "message") {
    const std::optional<std::string_view> text = get_string(payload, "text");
    const Json* files = get_member(payload, "files");
    const Json* sticker = get_member(payload, "sticker");
    // `files` must be present and empty, whereas `sticker` may be missing or null. The length is
    // measured in bytes, so 400 characters of three bytes each (1200) are already too long. A
    // chunk is never small.
    small = text && !text->empty() && text->size() <= kMaxPreviewTextBytes && files != nullptr &&
            files->is_array() && files->empty() && (sticker == nullptr || sticker->is_null());
  }
  return std::pair<std::string, bool>(std::string(*id), small);
}

// Forgets what is pending from one member in one room. Receptions from other members, and from the
// same member in other rooms, stay.
void clear_peer_pending(LocalRecords& records, std::string_view room, std::string_view peer) {
  records.pending_peers.erase({std::string(room), std::string(peer)});
  for (auto it = records.inbound_images.begin(); it != records.inbound_images.end();) {
    if (it->first.first == room && it->second.sender == peer) {
      wipe_reception(it->second);
      it = records.inbound_images.erase(it);
    } else {
      ++it;
    }
  }
}

bool image_reception_of_other(const LocalRecords& records, std::string_view room, std::string_view message_id,
                              std::string_view sender) {
  const auto found = records.inbound_images.find(ReceptionKey{std::string(room), std::string(message_id)});
  // Without a reception there is no conflict, so the first member to announce an id gets it.
  return found != records.inbound_images.end() && found->second.sender != sender;
}

// Does nothing when no such reception is open, so callers need not test for it first.
void drop_image_reception(LocalRecords& records, std::string_view room, std::string_view message_id) {
  ReceptionNode node =
      records.inbound_images.extract(ReceptionKey{std::string(room), std::string(message_id)});
  drop_node(node);
}

void drop_stalled_image_receptions(LocalRecords& records, const Clock& clock) {
  const MonoInstant now = clock.monotonic();
  for (auto it = records.inbound_images.begin(); it != records.inbound_images.end();) {
    // `receive_image_chunk` notices a timeout only when another chunk arrives; this pass frees the
    // receptions whose sender has gone silent. Age counts from the announcement, however many
    // chunks have come since.
    if (now - it->second.started >= kImageReceptionTime) {
      wipe_reception(it->second);
      it = records.inbound_images.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts the bytes actually held, not the announced sizes, so a reception without chunks counts 0.
std::uint64_t image_cache_total(const std::vector<InboundImageFile>& files) {
  std::uint64_t total = 0;
  for (const InboundImageFile& file : files) {
    for (const auto& [index, bytes] : file.chunks) total += bytes.size();
  }
  return total;
}

Result<Bytes> json_numbers_to_bytes(const Json& values) {
  if (!values.is_array()) return err_text(kImageBytesInvalid);
  Bytes bytes;
  bytes.reserve(values.size());
  for (const Json& element : values) {
    // The kind is tested before the value is read, so a negative number or a text is never
    // converted. [0, 255] gives two bytes, while a single 256 fails the whole array.
    if (!is_unsigned_integer(element) || element.get<std::uint64_t>() > 255)
      return err_text(kImageBytesInvalid);
    bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
  }
  return bytes;
}

}  // namespace morvel
