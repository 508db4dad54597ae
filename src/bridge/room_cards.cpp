/*
 * Makes invitation cards as pictures and reads the room code back out of them. Each operation
 * passes the version gate first, and the picture work itself is done by the native helper through
 * native_request. Codes read from a picture go through one shared check before they are used, and
 * links are rebuilt from the checked code instead of being passed through. Card artwork comes from
 * a program-wide state that the catalogue and card creation share.
 */
#include "bridge/room_cards.h"

#include <algorithm>
#include <utility>

#include "asset_server.h"
#include "bridge/saved_rooms.h"
#include "bridge/view_values.h"
#include "control/policy.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "system/https.h"
#include "system/services.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kCardEncode = "room-card-encode";
constexpr std::string_view kCardDecode = "room-card-decode";
constexpr std::string_view kClipboardCardRead = "clipboard-card-read";
constexpr std::string_view kClipboardCardWrite = "clipboard-card-write";
constexpr std::string_view kCardSaveFile = "room-card-save-file";

// The card encoding asked for: the JSON integer 1 (plain) or 2 (robust).
std::optional<bool> robust_encoding(const Json& version) {
  // An empty optional is unequal to both numbers, so a missing version is refused by the same test
  // as 3. Version 1 yields false and 2 yields true.
  const std::optional<std::uint64_t> value = safe_unsigned(version);
  if (value != 1u && value != 2u) return std::nullopt;
  return value == 2u;
}

// The bare code carried by the helper's reading of a picture.
Result<std::string> code_of_reading(const Result<Json>& reading, const BridgeApp& app) {
  // The helper's own error is passed on unchanged; a reading that is not a text counts as invalid
  // card content. The current time goes into the code check, so the same picture may be judged
  // differently later.
  if (!reading) return std::unexpected(reading.error());
  if (!reading->is_string()) return err_text(kCardContentInvalid);
  return checked_room_code(reading->get_ref<const std::string&>(), app.clock.wall_ms());
}

// "room-card-copy" and "room-card-save": the picture is checked against the invitation shown with it, then
// handed to the helper's `command` with the link rebuilt from the picture's own code.
awaitable<Result<Json>> pass_card_on(BridgeApp app, Json argument, std::string_view command) {
  if (auto gate = ensure_version_allowed(); !gate) co_return std::unexpected(gate.error());
  // The argument is either an object holding `data` and `invitation`, or the bare picture. A bare
  // picture has nothing to be compared with, so only its code is checked.
  const bool shown_with_invitation = argument.is_object();
  // The picture is needed twice, for decoding and for the final command, so the decode request
  // gets a copy and the later payload takes the original.
  Json picture = shown_with_invitation ? member_or_null(argument, "data") : argument;
  Json request = Json::object();
  request["data"] = picture;
  Result<Json> reading = co_await app.services.native_request(std::string(kCardDecode), std::move(request));
  Result<std::string> code = code_of_reading(reading, app);
  if (!code) co_return std::unexpected(code.error());
  if (shown_with_invitation) {
    const Json& invitation = member_or_null(argument, "invitation");
    if (!invitation.is_string()) co_return err_text(kInvitationContentInvalid);
    // Both sides are reduced to bare codes, so a link and a plain code for the same room match.
    // The shown invitation needs no further check of its own, since it must equal a code that
    // already passed.
    Result<std::string> shown = strip_invite_link(invitation.get_ref<const std::string&>());
    if (!shown) co_return std::unexpected(shown.error());
    if (*shown != *code) co_return err_text(kCardInvitationMismatch);
  }
  Json payload = Json::object();
  payload["data"] = std::move(picture);
  payload["invitation"] = invitation_link(*code);
  co_return co_await app.services.native_request(std::string(command), std::move(payload));
}

}  // namespace

CardArtState& program_card_art_state() {
  // Created on first use and kept until the program ends, so operations that build their own
  // CardArtApp still start from the same state.
  static CardArtState state;
  return state;
}

CardArtApp program_card_art_app(std::function<Result<std::filesystem::path>()> data_directory,
                                const Clock& clock) {
  // The download and the built-in picture are supplied as functions, which keeps network and asset
  // access out of the artwork code. The fetch coroutine captures nothing and takes its arguments
  // by value, so its frame owns them while it is suspended.
  return CardArtApp{.state = program_card_art_state(),
                    .data_directory = std::move(data_directory),
                    .fetch = [](std::string url, std::uint64_t limit,
                                std::uint64_t timeout) -> awaitable<Result<HttpAnswer>> {
                      co_return co_await http_get_json(std::move(url), "GET", std::nullopt, limit, timeout);
                    },
                    .builtin_art = [] { return embedded_asset(kBuiltinCardArtPath); },
                    .clock = clock,
                    .asset_base = room_card_asset_base()};
}

CardArtApp card_art_app(const BridgeApp& app) { return program_card_art_app(app.data_directory, app.clock); }

awaitable<Result<Json>> room_card_catalog_channel(BridgeApp app, Json) {
  if (auto gate = ensure_version_allowed(); !gate) co_return std::unexpected(gate.error());
  co_return co_await room_card_catalog(card_art_app(app));
}

// Version, encoding and invitation are all checked before the artwork is requested, so a bad
// request costs no download and no helper call.
awaitable<Result<Json>> room_card_create(BridgeApp app, Json argument) {
  if (auto gate = ensure_version_allowed(); !gate) co_return std::unexpected(gate.error());
  const std::optional<bool> robust = robust_encoding(member_or_null(argument, "codecVersion"));
  if (!robust) co_return err_text(kCardCodecUnsupported);
  const Json& invitation = member_or_null(argument, "invitation");
  if (!invitation.is_string()) co_return err_text(kInvitationContentInvalid);
  Result<std::string> code = checked_room_code(invitation.get_ref<const std::string&>(), app.clock.wall_ms());
  if (!code) co_return std::unexpected(code.error());
  std::string link = invitation_link(*code);
  const Json& style_value = member_or_null(argument, "styleId");
  std::optional<std::string> style;
  // A `styleId` that is missing or not a text is passed on as no choice rather than refused.
  if (style_value.is_string()) style = style_value.get<std::string>();
  Result<CardArt> art = co_await get_card_art(card_art_app(app), std::move(style));
  if (!art) co_return std::unexpected(art.error());
  Json payload = Json::object();
  payload["data"] = encode_base64(as_bytes(art->bytes));
  // Copied, not moved, because the answer returns the same link after the helper has finished.
  payload["invitation"] = link;
  payload["robust"] = *robust;
  payload["figmaCard"] = true;
  Result<Json> picture = co_await app.services.native_request(std::string(kCardEncode), std::move(payload));
  if (!picture) co_return std::unexpected(picture.error());
  Json answer = Json::object();
  answer["dataURL"] = std::move(*picture);
  answer["link"] = std::move(link);
  // Describes the card whose artwork was actually used, not the style that was asked for.
  answer["style"] = write_card_json(art->card);
  co_return answer;
}

awaitable<Result<Json>> room_card_decode(BridgeApp app, Json argument) {
  if (auto gate = ensure_version_allowed(); !gate) co_return std::unexpected(gate.error());
  Result<Json> reading = err_text(kCardContentInvalid);
  // Null means no picture was given, so the helper reads one from the clipboard; anything else is
  // handed over as the picture itself. Both branches replace the starting error.
  if (argument.is_null()) {
    reading = co_await app.services.native_request(std::string(kClipboardCardRead), Json::object());
  } else {
    Json payload = Json::object();
    payload["data"] = std::move(argument);
    reading = co_await app.services.native_request(std::string(kCardDecode), std::move(payload));
  }
  Result<std::string> code = code_of_reading(reading, app);
  if (!code) co_return std::unexpected(code.error());
  // Answers with the bare checked code, not a link.
  co_return Json(std::move(*code));
}

// Copying and saving differ only in the final helper command. The command is passed as a view of a
// constant, so it stays valid while the coroutine waits.
awaitable<Result<Json>> room_card_copy(BridgeApp app, Json argument) {
  co_return co_await pass_card_on(std::move(app), std::move(argument), kClipboardCardWrite);
}

awaitable<Result<Json>> room_card_save(BridgeApp app, Json argument) {
  co_return co_await pass_card_on(std::move(app), std::move(argument), kCardSaveFile);
}

// These operations work from the BridgeApp and their argument alone and touch no LocalRecords, so
// they can wait on the helper or the network without holding the records.
void connect_room_card_channels(ChannelTable& table) {
  table.set_lock_free("room-card-create", room_card_create);
  table.set_lock_free("room-card-decode", room_card_decode);
  table.set_lock_free("room-card-copy", room_card_copy);
  table.set_lock_free("room-card-save", room_card_save);
  table.set_lock_free(kCardCatalogChannel, room_card_catalog_channel);
}

}  // namespace morvel
