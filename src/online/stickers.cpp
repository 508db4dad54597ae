/*
 * Answers the sticker requests: four plain functions check or fill in arguments and hand them to
 * the store functions, while two coroutines bring pictures in. Both coroutines note the session's
 * room first and then send each picture through `save_image`, which builds a record, asks for the
 * room again, locks the records and stores. The slow work, choosing and normalising, is awaited
 * before the lock is taken, so the lock is never held across a suspension. Failures travel as
 * error texts in `Result`; only the import of several pictures gathers them instead of stopping.
 */
#include "online/stickers.h"

#include <optional>
#include <utility>
#include <vector>

#include "morvel/content.h"
#include "morvel/encoding.h"
#include "records/model.h"
#include "records/stickers.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

Json member_or_null(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  return value == nullptr ? Json() : *value;
}

// The record of a GIF, kept byte for byte.
Result<Json> gif_record(const Json& image, const std::string& text, ByteView bytes) {
  // The size is read from the bytes themselves, and the MIME type is fixed because `record_of`
  // comes here only after seeing a GIF signature.
  Result<ImageType> type = sniff_image_type(bytes);
  if (!type) return std::unexpected(std::move(type.error()));
  Json record{{"v", 1},
              {"name", member_or_null(image, "name")},
              {"data", text},
              {"mime", kMimeGif},
              {"width", type->width},
              {"height", type->height}};
  // The parsed picture is thrown away: the call serves only as a check, so a record the store's
  // parser would refuse ends here with that parser's error.
  if (Result<StickerImage> checked = parse_sticker_record(record); !checked)
    return std::unexpected(std::move(checked.error()));
  return record;
}

// The record of a picture as the helper normalised it, keys in the stored order.
Json normalized_record(const Json& image, const Json& normalized) {
  // A field missing from the helper's reply becomes null instead of failing here, so
  // `save_sticker` is the next to see it.
  return Json{{"v", 1},
              {"name", member_or_null(image, "name")},
              {"data", member_or_null(normalized, "data")},
              {"mime", member_or_null(normalized, "type")},
              {"width", member_or_null(normalized, "width")},
              {"height", member_or_null(normalized, "height")}};
}

// The sticker record of one picture: a GIF kept byte for byte (the helper never sees it), any other picture
// as the helper normalises it.
awaitable<Result<Json>> record_of(NativeServices& services, const Json& image) {
  const Json* data = get_member(image, "data");
  if (data == nullptr || !data->is_string()) co_return err_text(kImageDataInvalid);
  const std::string& text = data->get_ref<const std::string&>();
  const std::optional<Bytes> bytes = decode_base64_canonical(text);
  if (!bytes) co_return err_text(kImageEncodingInvalid);
  // `substr(0, 6)` is valid on shorter data too: three bytes give a three-byte head, which equals
  // neither signature and goes to the helper.
  const std::string_view head = as_text(*bytes).substr(0, 6);
  if (head == "GIF87a" || head == "GIF89a") co_return gif_record(image, text, *bytes);
  Json payload = Json::object();
  payload["data"] = text;
  Result<Json> normalized = co_await services.native_request("normalize-sticker", std::move(payload));
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  co_return normalized_record(image, *normalized);
}
// One picture from its bytes to the library, in the room the request began in.
awaitable<Result<Json>> save_image(const StickerImportApp& app, const Json& image, std::string_view room,
                                   bool favorite) {
  Result<Json> record = co_await record_of(app.services, image);
  if (!record) co_return record;
  // The helper may have taken a while and the user may have left the room meanwhile, so the room
  // is asked for after that wait, not before it.
  Result<std::string> now_room = app.session_room();
  if (!now_room) co_return std::unexpected(std::move(now_room.error()));
  if (*now_room != room) co_return err_text(kStickerRoomChanged);
  Result<SharedRecords> shared = records_unavailable_error(app.records);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  // No `co_await` follows this line. The guard lives until the coroutine returns, so it covers the
  // save and is then released.
  auto records = (*shared)->lock(kRecordsBusy);
  if (!records) co_return err_text(kRecordsBusy);
  co_return save_sticker((*records)->store, *record, favorite,
                         static_cast<std::int64_t>(app.clock.wall_ms()));
}

}  // namespace

Result<Json> stickers_list(RecordStore& store, const Json& argument) {
  return list_stickers(store, get_string(argument, "query").value_or(""),
                       get_string(argument, "tab").value_or("all"));
}

Result<Json> stickers_save(RecordStore& store, const Json& argument, const Clock& clock) {
  return save_sticker(store, member_or_null(argument, "sticker"), true,
                      static_cast<std::int64_t>(clock.wall_ms()));
}

Result<Json> stickers_update(RecordStore& store, const Json& argument, const Clock& clock) {
  const std::optional<std::string_view> id = get_string(argument, "id");
  if (!id) return err_text(kStickerIdInvalid);
  return update_sticker(store, *id, argument, clock);
}

Result<Json> stickers_delete(RecordStore& store, const Json& argument) {
  const std::optional<std::string_view> id = get_string(argument, "id");
  if (!id) return err_text(kStickerIdInvalid);
  // Only a failure is passed on. The bool inside is not looked at, so the answer is true whichever
  // value `delete_sticker` gives.
  Result<bool> deleted = delete_sticker(store, *id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return Json(true);
}

awaitable<Result<Json>> stickers_import(StickerImportApp app) {
  Result<std::string> room = app.session_room();
  if (!room) co_return std::unexpected(std::move(room.error()));
  Json request = Json::object();
  request["multiple"] = true;
  request["sticker"] = true;
  Result<Json> chosen = co_await app.services.native_request("choose-images", std::move(request));
  if (!chosen) co_return chosen;
  if (!chosen->is_array()) co_return err_text(kChosenImagesInvalid);
  std::size_t added = 0;
  Json errors = Json::array();
  // One bad picture does not stop the rest: of three pictures with the second failing, the answer
  // is `added` 2 and one error text. After a room change the loop still runs on, and each picture
  // saved in another room adds its own error.
  for (const Json& image : *chosen) {
    Result<Json> saved = co_await save_image(app, image, *room, false);
    if (saved) {
      ++added;
    } else {
      errors.push_back(std::move(saved.error()));
    }
  }
  Json answer = Json::object();
  answer["added"] = added;
  answer["errors"] = std::move(errors);
  co_return answer;
}

awaitable<Result<Json>> stickers_save_image(StickerImportApp app, Json argument) {
  Result<std::string> room = app.session_room();
  if (!room) co_return std::unexpected(std::move(room.error()));
  // `save_image` takes the picture by reference and the room as a view. The temporary picture
  // lives until this whole awaited expression ends, and `room` sits in this coroutine's frame, so
  // both outlast the call.
  co_return co_await save_image(app, member_or_null(argument, "image"), *room, true);
}

}  // namespace morvel
