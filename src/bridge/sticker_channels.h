// Connects the sticker panel's six channels (online/stickers.h) to the router's table: the four record-path
// arms with the locked records' store, and the two lock-free ones with the application's helper, records
// slot and session check.
#pragma once
#include "bridge/router.h"

namespace morvel {

void connect_sticker_channels(ChannelTable& table);

}  // namespace morvel
