// Commands over the content rules: text cleaning, quotes, mentions, images, avatars and stickers.
#include "command.h"
#include "morvel/content.h"
#include "morvel/encoding.h"

namespace morvel::tool {
namespace {

// Runs the content rules on values taken from a request and shapes what they return as JSON. A
// request that cannot be read ends in BadRequest, thrown by the shared readers or by the checks
// here, while a value that an image, avatar or sticker rule refuses comes back as an error result.
// The two stay apart up to the answer line.
Json image_type_json(const ImageType& type) {
  return Json{{"type", type.mime}, {"width", type.width}, {"height", type.height}};
}

Result<Json> run_check_image(const Json& request) {
  // The data is standard base64 with padding, so the bytes reader, which takes the URL-safe form,
  // does not fit here.
  std::optional<Bytes> data = decode_base64_canonical(text(request, "data"));
  if (!data) throw BadRequest("\"data\" must be standard base64 with padding");
  const Json& frame_limit = member(request, "frameLimit");
  // Only a JSON boolean passes; 0, 1 or "true" is a bad request.
  if (!frame_limit.is_boolean()) throw BadRequest("\"frameLimit\" must be true or false");
  Result<ImageType> type =
      check_image(*data, text(request, "type"), frame_limit.get<bool>() ? FrameLimit::on : FrameLimit::off,
                  unsigned_number(request, "budget"));
  if (!type) return std::unexpected(type.error());
  return image_type_json(*type);
}

Result<Json> run_check_avatar(const Json& request) {
  // member checks only that the key is there. A null or a number still reaches check_avatar, which
  // judges the kind of value itself.
  Result<std::string> avatar = check_avatar(member(request, "image"));
  if (!avatar) return std::unexpected(avatar.error());
  return Json(*avatar);
}

Result<Json> run_clean_text(const Json& request) {
  return Json(clean_text(text(request, "text"), unsigned_number(request, "limit")));
}

Result<Json> run_mentions(const Json& request) {
  return to_json(normalize_mentions(text(request, "text"), member(request, "mentions")));
}

Result<Json> run_quote(const Json& request) {
  std::optional<QuoteRef> quote = normalize_quote(member(request, "quote"));
  // No quote is a result too: it is answered as null under "ok", not as an error.
  return quote ? to_json(*quote) : Json(nullptr);
}

Result<Json> run_sticker(const Json& request) {
  Result<StickerImage> sticker = parse_sticker_record(member(request, "record"));
  if (!sticker) return std::unexpected(sticker.error());
  return to_json(*sticker);
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"check-image", R"({"data" (standard base64), "type", "frameLimit", "budget"})",
                             R"({"type", "width", "height"})", run_check_image},
                     Command{"check-avatar", R"({"image"})", "the avatar text", run_check_avatar},
                     Command{"clean-text", R"({"text", "limit"})", "the cleaned text", run_clean_text},
                     Command{"mentions", R"({"text", "mentions"})", "array of {peerId, start, length}",
                             run_mentions},
                     Command{"quote", R"({"quote"})", "QuoteRef object or null", run_quote},
                     Command{"sticker", R"({"record"})", "StickerImage object", run_sticker});

}  // namespace morvel::tool
