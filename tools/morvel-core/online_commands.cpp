// Commands over the online content: each module's block under its own banner.
#include <algorithm>

#include "command.h"
#include "morvel/clock.h"
#include "morvel/encoding.h"
#include "morvel/record_store.h"
#include "online/card_art.h"
#include "online/emoji.h"

// ---- stickers: the library's search, save and update over a scratch store holding the given library ----
#include "records/stickers.h"

namespace morvel::tool {
namespace {

// A scratch store whose vault holds `library` as the sticker library (none when null), and the command's
// answer over it.
template <class Operation>
Result<Json> with_sticker_library(const Json& library, Operation operation) {
  // Declared before the store because locals are destroyed in reverse order: the store goes first,
  // while the directory that holds its database file still exists.
  ScratchDirectory directory;
  // The 32 bytes all have the value 1, so this input is the same on each run.
  Result<RecordStore> store = open_record_store((directory.path() / "chat.sqlite").string(), Bytes(32, 1));
  if (!store) return std::unexpected(store.error());
  // For null nothing is written, and the operation meets a store without a library, which is a
  // different case from an empty one.
  if (!library.is_null()) {
    if (Result<void> put = write_sticker_library(*store, library); !put) return std::unexpected(put.error());
  }
  // The store lives only until this return, so an operation has to answer with values of its own
  // and not with references into the store.
  return operation(*store);
}

// {library, entry} after a change: the library as it is stored afterwards.
Result<Json> library_and_entry(RecordStore& store, Result<Json> entry) {
  // A failed change is passed on unread. Otherwise the library is read back from the store, so the
  // answer shows what was really kept and not what the request held.
  if (!entry) return entry;
  Result<Json> library = read_sticker_library(store);
  if (!library) return library;
  return Json{{"library", std::move(*library)}, {"entry", std::move(*entry)}};
}

std::int64_t now_of(const Json& request) {
  return static_cast<std::int64_t>(unsigned_number(request, "now"));
}

// Answers only the ids in listed order, which is enough to check both the filter and the sorting.
// "query" and "tab" are read first, so a request lacking them fails before a scratch store is
// made.
Result<Json> run_sticker_list(const Json& request) {
  const std::string query = text(request, "query");
  const std::string tab = text(request, "tab");
  return with_sticker_library(member(request, "library"), [&](RecordStore& store) -> Result<Json> {
    Result<Json> listed = list_stickers(store, query, tab);
    if (!listed) return listed;
    Json ids = Json::array();
    // An entry without an id becomes null and is not left out, so the positions and the count
    // still match the listing.
    for (const Json& entry : *listed)
      ids.push_back(entry.is_object() && entry.contains("id") ? entry["id"] : Json());
    return Json{{"ids", std::move(ids)}};
  });
}

// The type of "favorite" is checked before get<bool>, which would otherwise fail on a string or
// number with the JSON library's own error.
Result<Json> run_sticker_save(const Json& request) {
  const Json& favorite = member(request, "favorite");
  if (!favorite.is_boolean()) throw BadRequest("\"favorite\" must be true or false");
  const std::int64_t now = now_of(request);
  return with_sticker_library(member(request, "library"), [&](RecordStore& store) {
    return library_and_entry(store,
                             save_sticker(store, member(request, "record"), favorite.get<bool>(), now));
  });
}

// Saving takes the time as a number, while updating takes a clock, so the request's "now" is
// wrapped in a FakeClock. The lambda borrows that clock, which is fine because
// with_sticker_library runs it before returning.
Result<Json> run_sticker_update(const Json& request) {
  const std::string id = text(request, "id");
  const FakeClock clock(static_cast<std::uint64_t>(now_of(request)));
  return with_sticker_library(member(request, "library"), [&](RecordStore& store) {
    return library_and_entry(store, update_sticker(store, id, member(request, "change"), clock));
  });
}

// The flag true selects the reading used for a search query, so this shows the text the search
// would compare.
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

namespace morvel::tool {
namespace {

// ---- Room-card styles: the catalogue, upgrades, art checks and what the front end is offered.

// Cards given as a JSON list, read by the catalogue's own rules for cards.
std::vector<Card> card_list(const Json& request, std::string_view key) {
  // The catalogue parser accepts whole catalogues only, so the list is put into a minimal one with
  // schema 1 and revision 1. Those two numbers are just a wrapper and do not reach the caller, who
  // gets the cards alone. validate_card_catalog is not applied here.
  const Json& list = member(request, key);
  if (!list.is_array()) throw BadRequest("\"" + std::string(key) + "\" must be a list of cards");
  Json wrapper = Json::object({{"schema", 1}, {"revision", 1}, {"cards", list}});
  std::optional<Catalog> catalog = parse_card_catalog(compact(wrapper));
  if (!catalog) throw BadRequest("\"" + std::string(key) + "\" holds a card that cannot be read");
  return catalog->cards;
}

// Text that cannot be parsed and a catalogue that breaks the rules both answer {"valid": false},
// with no error and no reason.
Result<Json> run_card_catalog_parse(const Json& request) {
  std::optional<Catalog> catalog = parse_card_catalog(text(request, "text"));
  // The order protects the dereference: when parsing gave nothing, && stops before *catalog is
  // used.
  const bool valid = catalog && validate_card_catalog(*catalog);
  Json out = Json::object({{"valid", valid}});
  if (valid) out["catalog"] = write_catalog_json(*catalog);
  return out;
}

// The new cards are the first argument and the old ones the second; swapping them would ask about
// the reverse upgrade.
Result<Json> run_card_upgrade_allowed(const Json& request) {
  return Json::object(
      {{"allowed", catalog_upgrade_allowed(card_list(request, "new"), card_list(request, "old"))}});
}

// The single card is wrapped in a list of one, so that card_list reads it by the same rules as the
// other commands.
Result<Json> run_card_art_matches(const Json& request) {
  const Bytes data = bytes(request, "data");
  const std::vector<Card> card =
      card_list(Json::object({{"card", Json::array({member(request, "card")})}}), "card");
  // Built from a range and not from a C string, so zero bytes inside the art are kept and do not
  // cut it short.
  const std::string art(data.begin(), data.end());
  return Json::object({{"matches", card_art_matches(art, card.front())}});
}

Result<Json> run_card_catalog_builtin(const Json&) { return write_catalog_json(builtin_card_catalog()); }

// Real art checks are replaced by the "verified" list: a card counts as verified when its style id
// is in it. With "verified": ["a"], the predicate is true for a card of style a and false for one
// of style b.
Result<Json> run_card_catalog_offer(const Json& request) {
  // The object is written back to text because the parser takes text, so it is read just as a
  // downloaded catalogue's text would be.
  std::optional<Catalog> catalog = parse_card_catalog(compact(member(request, "catalog")));
  if (!catalog) throw BadRequest("\"catalog\" must be a catalogue");
  const Json& from_network = member(request, "fromNetwork");
  if (!from_network.is_boolean()) throw BadRequest("\"fromNetwork\" must be true or false");
  const Json& verified = member(request, "verified");
  if (!verified.is_array()) throw BadRequest("\"verified\" must be a list of style ids");
  return offer_card_catalog(*catalog, from_network.get<bool>(), [&](const Card& card) {
    // An element that is not a string matches no card; it does not make the request unreadable.
    return std::ranges::any_of(verified,
                               [&](const Json& id) { return id.is_string() && id == card.style_id; });
  });
}

}  // namespace

MORVEL_TOOL_COMMANDS(
    Command{"card-catalog-parse", R"({"text"})", R"({"valid", "catalog"?})", run_card_catalog_parse},
    Command{"card-upgrade-allowed", R"({"new", "old"} (lists of cards))", R"({"allowed"})",
            run_card_upgrade_allowed},
    Command{"card-art-matches", R"({"data", "card"})", R"({"matches"})", run_card_art_matches},
    Command{"card-catalog-builtin", "{}", "the built-in catalogue", run_card_catalog_builtin},
    Command{"card-catalog-offer", R"({"catalog", "fromNetwork", "verified"} (style ids))",
            R"({"revision", "cards"})", run_card_catalog_offer});

// ---- end of room-card styles

}  // namespace morvel::tool

// ---- emoji: commands over the emoji panel's pure rules: the search path, a validated meme record (its origin is the
// configured emoji service base, so checks name theirs in an override file), the image answer of downloaded
// bytes, and the favourites after a change.
namespace morvel::tool {
namespace {

// A member that may be missing (null then), as the channels read their arguments.
Json optional_member(const Json& request, std::string_view key) {
  // Returns by value because the null made for a missing member is a temporary that no reference
  // could outlive. Callers therefore see a missing member and an explicit null as the same thing.
  const Json* value = get_member(request, key);
  return value != nullptr ? *value : Json();
}

// Both arguments go on unchecked, so wrong types and missing values are judged by
// emoji_search_path, and its refusal is the command's error.
Result<Json> run_search_path(const Json& request) {
  Result<std::string> path =
      emoji_search_path(optional_member(request, "query"), optional_member(request, "page"));
  if (!path) return std::unexpected(path.error());
  return Json::object({{"path", *path}});
}

Result<Json> run_meme_item(const Json& request) { return parse_meme_item(member(request, "value")); }

// Undecodable "data" throws BadRequest, while an item or image that the rules refuse is an
// ordinary error answer. The item has to pass parse_meme_item first, since the image answer is
// built from the validated record and not from the raw request.
Result<Json> run_image_answer(const Json& request) {
  std::optional<Bytes> data = decode_base64_canonical(text(request, "data"));
  if (!data) throw BadRequest("\"data\" must be standard base64 with padding");
  Result<Json> item = parse_meme_item(member(request, "item"));
  if (!item) return item;
  Result<Json> answer = meme_image_answer(*item, *data);
  if (!answer) return answer;
  // Only the name and type are answered, which keeps the image itself out of the output line.
  return Json::object({{"name", (*answer)["name"]}, {"type", (*answer)["type"]}});
}

// The item is validated before the stored list is touched, so a bad item is refused whatever the
// list holds.
Result<Json> run_favorite_apply(const Json& request) {
  const Json stored = optional_member(request, "stored");
  const Json favorite = optional_member(request, "favorite");
  Result<Json> item = parse_meme_item(member(request, "item"));
  if (!item) return item;
  // A null or missing "stored" is passed as an empty optional, meaning no list yet. Only a real
  // true counts as a favourite: "favorite" given as 1, as "true" or not at all is passed as false.
  Result<Json> list = apply_emoji_favorite(stored.is_null() ? std::nullopt : std::optional<Json>(stored),
                                           *item, favorite.is_boolean() && favorite.get<bool>());
  if (!list) return list;
  return Json::object({{"list", std::move(*list)}});
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"emoji-search-path", R"({"query", "page"})", R"({"path"})", run_search_path},
                     Command{"meme-item", R"({"value"})", "the MemeItem", run_meme_item},
                     Command{"emoji-image-answer", R"({"item", "data" (standard base64)})",
                             R"({"name", "type"})", run_image_answer},
                     Command{"emoji-favorite-apply", R"({"stored" (null: absent), "item", "favorite"})",
                             R"({"list"})", run_favorite_apply});

}  // namespace morvel::tool
// ---- end of emoji ----

// ---- feedback letters ----
#include "command.h"
#include "online/feedback_commands.h"
#include "online/feedback_exchange.h"
#include "online/feedback_store.h"

namespace morvel::tool {
namespace {

// ---- feedback letters ----

Result<Json> run_feedback_text(const Json& request) {
  // Demanding a real boolean keeps a missing or mistyped flag from being taken for false.
  const Json& required = member(request, "required");
  if (!required.is_boolean()) throw BadRequest("\"required\" must be a boolean");
  Result<std::string> accepted =
      check_feedback_text(text(request, "text"), unsigned_number(request, "limit"), required.get<bool>());
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  // Answers the text that the check returned, not the one in the request, so any change made by
  // the check is visible.
  return Json::object({{"text", *accepted}});
}

// The list is read into tickets before the views are made, so a refused list gives its error and
// no partial views.
Result<Json> run_feedback_tickets(const Json& request) {
  Result<std::vector<FeedbackTicket>> tickets = read_feedback_ticket_list(member(request, "value"));
  if (!tickets) return std::unexpected(std::move(tickets.error()));
  return Json::object({{"views", feedback_ticket_views(*tickets)}});
}

// "body" is text and not a JSON object, so a test can also give an answer that does not parse. The
// id is passed along with it for the reader to use.
Result<Json> run_feedback_thread_check(const Json& request) {
  Result<Json> thread = read_feedback_thread(text(request, "body"), text(request, "id"));
  if (!thread) return std::unexpected(std::move(thread.error()));
  return Json::object({{"thread", *thread}});
}

// A plain yes or no about two JSON values; neither is changed or returned.
Result<Json> run_feedback_poll_taken(const Json& request) {
  return Json::object({{"taken", poll_answer_taken(member(request, "stored"), member(request, "answer"))}});
}

// Three steps can refuse, in this order: reading the list, reading the ticket and placing it. With
// both a bad list and a bad ticket, the list's error is the one reported.
Result<Json> run_feedback_save(const Json& request) {
  Result<std::vector<FeedbackTicket>> list = read_feedback_ticket_list(member(request, "list"));
  if (!list) return std::unexpected(std::move(list.error()));
  Result<FeedbackTicket> ticket = read_feedback_ticket(member(request, "ticket"));
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  // Placing changes the list in place and takes over the ticket, which must not be used after
  // this. The list is written out only when placing succeeded.
  if (Result<void> placed = place_feedback_ticket(*list, std::move(*ticket)); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return Json::object({{"list", feedback_ticket_list_json(*list)}});
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"feedback-text", R"({"text", "limit", "required"})", R"({"text"})",
                             run_feedback_text},
                     Command{"feedback-tickets", R"({"value": the stored list})",
                             R"({"views": newest first})", run_feedback_tickets},
                     Command{"feedback-thread-check", R"({"id", "body": the answer's text})", R"({"thread"})",
                             run_feedback_thread_check},
                     Command{"feedback-poll-taken", R"({"stored", "answer"})", R"({"taken"})",
                             run_feedback_poll_taken},
                     Command{"feedback-save", R"({"list", "ticket"})", R"({"list"})", run_feedback_save});

}  // namespace morvel::tool
// ---- end of feedback letters ----
