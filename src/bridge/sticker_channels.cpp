/*
 * Registers the sticker channels as thin adapters to the stickers functions. The record operations
 * pass on the store that the router has locked. The lock-free ones are coroutines that build a
 * StickerImportApp, whose session check reads the request's own argument.
 */
#include "bridge/sticker_channels.h"

#include <utility>

#include "online/stickers.h"
#include "records/model.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

StickerImportApp import_app(const BridgeApp& app, const Json& argument) {
  // The router's coroutine owns `app` and the argument for the whole request.
  return StickerImportApp{app.services, app.records,
                          [&app, &argument] { return check_session_id(app, argument); }, app.clock};
}

// The argument reaches stickers_import only through the session check.
awaitable<Result<Json>> import(const BridgeApp& app, Json argument) {
  co_return co_await stickers_import(import_app(app, argument));
}

// The session check and the second parameter both use this frame's `argument`, so it must not be
// moved from while the request runs.
awaitable<Result<Json>> save_image(const BridgeApp& app, Json argument) {
  co_return co_await stickers_save_image(import_app(app, argument), argument);
}

}  // namespace

void connect_sticker_channels(ChannelTable& table) {
  table.set_record("stickers-list",
                   [](const RecordCall& call) { return stickers_list(call.records.store, call.argument); });
  table.set_record("stickers-save", [](const RecordCall& call) {
    return stickers_save(call.records.store, call.argument, call.app.clock);
  });
  table.set_record("stickers-update", [](const RecordCall& call) {
    return stickers_update(call.records.store, call.argument, call.app.clock);
  });
  table.set_record("stickers-delete",
                   [](const RecordCall& call) { return stickers_delete(call.records.store, call.argument); });
  table.set_lock_free("stickers-import", import);
  table.set_lock_free("stickers-save-image", save_image);
}

}  // namespace morvel
