// Commands over the online content rules.
#include <algorithm>

#include "command.h"
#include "online/card_art.h"

namespace morvel::tool {
namespace {

// ---- Room-card styles: the catalogue, upgrades, art checks and what the front end is offered.

// Cards given as a JSON list, read by the catalogue's own rules for cards.
std::vector<Card> card_list(const Json& request, std::string_view key) {
  const Json& list = member(request, key);
  if (!list.is_array()) throw BadRequest("\"" + std::string(key) + "\" must be a list of cards");
  Json wrapper = Json::object({{"schema", 1}, {"revision", 1}, {"cards", list}});
  std::optional<Catalog> catalog = parse_card_catalog(compact(wrapper));
  if (!catalog) throw BadRequest("\"" + std::string(key) + "\" holds a card that cannot be read");
  return catalog->cards;
}

Result<Json> run_card_catalog_parse(const Json& request) {
  std::optional<Catalog> catalog = parse_card_catalog(text(request, "text"));
  const bool valid = catalog && validate_card_catalog(*catalog);
  Json out = Json::object({{"valid", valid}});
  if (valid) out["catalog"] = write_catalog_json(*catalog);
  return out;
}

Result<Json> run_card_upgrade_allowed(const Json& request) {
  return Json::object(
      {{"allowed", catalog_upgrade_allowed(card_list(request, "new"), card_list(request, "old"))}});
}

Result<Json> run_card_art_matches(const Json& request) {
  const Bytes data = bytes(request, "data");
  const std::vector<Card> card =
      card_list(Json::object({{"card", Json::array({member(request, "card")})}}), "card");
  const std::string art(data.begin(), data.end());
  return Json::object({{"matches", card_art_matches(art, card.front())}});
}

Result<Json> run_card_catalog_builtin(const Json&) { return write_catalog_json(builtin_card_catalog()); }

Result<Json> run_card_catalog_offer(const Json& request) {
  std::optional<Catalog> catalog = parse_card_catalog(compact(member(request, "catalog")));
  if (!catalog) throw BadRequest("\"catalog\" must be a catalogue");
  const Json& from_network = member(request, "fromNetwork");
  if (!from_network.is_boolean()) throw BadRequest("\"fromNetwork\" must be true or false");
  const Json& verified = member(request, "verified");
  if (!verified.is_array()) throw BadRequest("\"verified\" must be a list of style ids");
  return offer_card_catalog(*catalog, from_network.get<bool>(), [&](const Card& card) {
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
