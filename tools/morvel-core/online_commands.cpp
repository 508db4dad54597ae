// Commands over the online content: each module's block under its own banner.
#include "command.h"
#include "morvel/clock.h"
#include "morvel/record_store.h"

// ---- stickers: the library's search, save and update over a scratch store holding the given library ----
#include "records/stickers.h"

namespace morvel::tool {
namespace {

// A scratch store whose vault holds `library` as the sticker library (none when null), and the command's
// answer over it.
template <class Operation>
Result<Json> with_sticker_library(const Json& library, Operation operation) {
  ScratchDirectory directory;
  Result<RecordStore> store = open_record_store((directory.path() / "chat.sqlite").string(), Bytes(32, 1));
  if (!store) return std::unexpected(store.error());
  if (!library.is_null()) {
    if (Result<void> put = write_sticker_library(*store, library); !put) return std::unexpected(put.error());
  }
  return operation(*store);
}

// {library, entry} after a change: the library as it is stored afterwards.
Result<Json> library_and_entry(RecordStore& store, Result<Json> entry) {
  if (!entry) return entry;
  Result<Json> library = read_sticker_library(store);
  if (!library) return library;
  return Json{{"library", std::move(*library)}, {"entry", std::move(*entry)}};
}

std::int64_t now_of(const Json& request) {
  return static_cast<std::int64_t>(unsigned_number(request, "now"));
}

Result<Json> run_sticker_list(const Json& request) {
  const std::string query = text(request, "query");
  const std::string tab = text(request, "tab");
  return with_sticker_library(member(request, "library"), [&](RecordStore& store) -> Result<Json> {
    Result<Json> listed = list_stickers(store, query, tab);
    if (!listed) return listed;
    Json ids = Json::array();
    for (const Json& entry : *listed)
      ids.push_back(entry.is_object() && entry.contains("id") ? entry["id"] : Json());
    return Json{{"ids", std::move(ids)}};
  });
}

Result<Json> run_sticker_save(const Json& request) {
  const Json& favorite = member(request, "favorite");
  if (!favorite.is_boolean()) throw BadRequest("\"favorite\" must be true or false");
  const std::int64_t now = now_of(request);
  return with_sticker_library(member(request, "library"), [&](RecordStore& store) {
    return library_and_entry(store,
                             save_sticker(store, member(request, "record"), favorite.get<bool>(), now));
  });
}

Result<Json> run_sticker_update(const Json& request) {
  const std::string id = text(request, "id");
  const FakeClock clock(static_cast<std::uint64_t>(now_of(request)));
  return with_sticker_library(member(request, "library"), [&](RecordStore& store) {
    return library_and_entry(store, update_sticker(store, id, member(request, "change"), clock));
  });
}

Result<Json> run_sticker_text(const Json& request) {
  return Json{{"query", normalize_sticker_text(text(request, "text"), true)}};
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"sticker-list", R"({"library" (null: none stored), "query", "tab"})",
                             R"({"ids"} in listed order)", run_sticker_list},
                     Command{"sticker-save", R"({"library", "record", "favorite", "now"})",
                             R"({"library", "entry"})", run_sticker_save},
                     Command{"sticker-update", R"({"library", "id", "change", "now"})",
                             R"({"library", "entry"})", run_sticker_update},
                     Command{"sticker-text", R"({"text"})",
                             R"({"query"}: the text as the search reads a query)", run_sticker_text});

}  // namespace morvel::tool
// ---- end of stickers ----
