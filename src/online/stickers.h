// The sticker panel's channels: the four that run on the router's record path with both locks held
// ("stickers- list", "stickers-save", "stickers-update", "stickers-delete"), and the two lock-free ones that
// bring pictures in ("stickers-import" through the helper's chooser, "stickers-save-image" from the page),
// which hold no lock while the helper works and lock the records only around each single save. The router
// connects them.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/record_store.h"
#include "morvel/result.h"
#include "records/records_open.h"
#include "system/services.h"

namespace morvel {

inline constexpr std::string_view kChosenImagesInvalid = "图片选择结果无效";
inline constexpr std::string_view kImageDataInvalid = "图片内容无效";
inline constexpr std::string_view kImageEncodingInvalid = "图片编码无效";
// The room changed (or was left) between choosing a picture and saving it.
inline constexpr std::string_view kStickerRoomChanged = "会话已结束";

// The record-path arms; the caller holds `Bridge` and `LocalRecords` and has checked the session.
// "stickers-list": list_stickers with the argument's `query` ("" unless a text) and `tab` ("all" unless a
// text). Errors: those of list_stickers.
Result<Json> stickers_list(RecordStore& store, const Json& argument);
// "stickers-save": save_sticker of the argument's `sticker` (null when missing) as a favourite.
Result<Json> stickers_save(RecordStore& store, const Json& argument, const Clock& clock);
// "stickers-update": update_sticker with the whole argument as the change. Errors: "表情标识无效"
// (kStickerIdInvalid: `id` not a text), those of update_sticker.
Result<Json> stickers_update(RecordStore& store, const Json& argument, const Clock& clock);
// "stickers-delete": true. Errors: kStickerIdInvalid, those of delete_sticker.
Result<Json> stickers_delete(RecordStore& store, const Json& argument);

// What the two lock-free channels use of the application.
struct StickerImportApp {
  NativeServices& services;
  RecordsSlot& records;
  // The room of the request's front-end session (the router's session check), asked again before each save.
  std::function<Result<std::string>()> session_room;
  const Clock& clock;
};

// "stickers-import": the pictures the user chooses in the helper's dialog, each saved as a sticker (not a
// favourite). Answers {added, errors} with the errors' texts in picture order. Errors: the session check's,
// the helper's for "choose-images", "图片选择结果无效" (kChosenImagesInvalid: the reply is not an array).
boost::asio::awaitable<Result<Json>> stickers_import(StickerImportApp app);
// "stickers-save-image": the argument's `image` {name, type, data} saved as a favourite sticker; answers the
// entry. Errors: the session check's, and the one failure of the picture: "图片内容无效" (kImageDataInvalid),
// "图片编码无效" (kImageEncodingInvalid), those of sniff_image_type and parse_sticker_record (GIF), the
// helper's "normalize-sticker" failure, "会话已结束" (kStickerRoomChanged), those of
// records_unavailable_error, "记录忙", save_sticker's.
boost::asio::awaitable<Result<Json>> stickers_save_image(StickerImportApp app, Json argument);

}  // namespace morvel
