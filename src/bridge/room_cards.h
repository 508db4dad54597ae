// The front end's room-card channels: a card picture made from an invitation in one of the card styles, the
// invitation read back out of a picture or the clipboard, and a card copied or saved only when its picture
// carries the invitation it is shown with, and the styles offered ("room-card-catalog"). The services helper
// draws and reads the pictures; the style art and the styles come from online/card_art.
#pragma once
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/router.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "online/card_art.h"

namespace morvel {

inline constexpr std::string_view kCardCodecUnsupported = "房卡编码版本暂不支持，请更新Ro Kalmet";
inline constexpr std::string_view kInvitationContentInvalid = "邀请内容无效";
inline constexpr std::string_view kCardContentInvalid = "房卡内容无效";
inline constexpr std::string_view kCardInvitationMismatch = "房卡图片与邀请信息不一致";

// The program's card state and its handle for the card functions: the application data directory, the
// asset host's address, http_get_json and the built-in art embedded with the front end.
CardArtState& program_card_art_state();
CardArtApp program_card_art_app(std::function<Result<std::filesystem::path>()> data_directory,
                                const Clock& clock);
CardArtApp card_art_app(const BridgeApp& app);

// "room-card-catalog": the styles the front end may offer, after the version gate.
boost::asio::awaitable<Result<Json>> room_card_catalog_channel(BridgeApp app, Json argument);

// Lock-free operations; each passes the version gate first. The handle is copied into the request.
boost::asio::awaitable<Result<Json>> room_card_create(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> room_card_decode(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> room_card_copy(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> room_card_save(BridgeApp app, Json argument);

// Puts the operations above into `table` in place of their placeholders.
void connect_room_card_channels(ChannelTable& table);

}  // namespace morvel
