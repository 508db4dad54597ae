// The room-card asset host on the content port: GET /room-cards/catalog.json and GET
// /room-cards/<styleId>.png. By default it serves the program's own twelve art files (the embedded built-in
// art and the hosted styles of config/room-cards) and a catalogue computed from them, which is the built-in
// one. services.json names it as "roomCardAssetBase". Knob member "cards":
//   catalog        a JSON value served instead, as compact text
//   catalogText    a raw text served instead (e.g. with a repeated key)
//   catalogStatus  the catalogue's status (default 200)
//   catalogDelayMs holds the catalogue's answer back
//   art            {styleId: "height1441" | "wrongDigest" | "truncated" | a status}: the picture's header
//   says
//                  960 x 1441; one byte differs; the transfer is cut after half the announced bytes; that
//                  status
//   artDelayMs     holds every art answer back
//   alias          {styleId: an existing style whose art it serves under that id}
// GET /admin/<token>/cards/files (on the content port) answers {styleId: {bytes, sha256}} of the art it
// serves after the knobs, so a test can publish a catalogue that matches a misshapen file.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "morvel/crypto.h"
#include "online/card_art.h"
#include "sim.h"

namespace morvel::sim {
namespace {

constexpr std::string_view kFolder = "/room-cards/";
constexpr std::string_view kPng = ".png";

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The twelve files, by style id, read once.
const std::map<std::string, std::string>& shipped_art() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> out;
    for (const Card& card : builtin_card_catalog().cards) {
      const std::filesystem::path file =
          card.style_id == "figma-01"
              ? std::filesystem::path(MORVEL_BUILTIN_CARD_ART)
              : std::filesystem::path(MORVEL_HOSTED_CARD_DIR) / (card.style_id + ".png");
      out[card.style_id] = read_whole(file);
    }
    return out;
  }();
  return files;
}

// The default catalogue: the built-in styles' ids and names with the sizes and digests of the files served.
std::string default_catalog() {
  Catalog catalog = builtin_card_catalog();
  for (Card& card : catalog.cards) {
    const std::string& art = shipped_art().at(card.style_id);
    card.bytes = art.size();
    card.sha256 = sha256_hex(as_bytes(art));
  }
  return compact(write_catalog_json(catalog));
}

std::chrono::milliseconds delay_of(const Json& knobs, std::string_view key) {
  const Json* delay = get_member(knobs, key);
  if (delay == nullptr || !delay->is_number_unsigned()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(delay->get<std::uint64_t>());
}

// What the art knob makes of a style's picture.
struct ServedArt {
  std::string bytes;
  std::optional<unsigned> status;  // answered instead of the picture
  bool truncated = false;
};

std::optional<ServedArt> served_art(const Json& knobs, const std::string& style) {
  std::string source = style;
  const Json* aliases = get_member(knobs, "alias");
  if (const Json* alias = aliases != nullptr && aliases->is_object() ? get_member(*aliases, style) : nullptr;
      alias != nullptr && alias->is_string()) {
    source = alias->get<std::string>();
  }
  auto found = shipped_art().find(source);
  if (found == shipped_art().end()) return std::nullopt;
  ServedArt art{.bytes = found->second, .status = std::nullopt, .truncated = false};
  const Json* all = get_member(knobs, "art");
  const Json* change = all != nullptr && all->is_object() ? get_member(*all, style) : nullptr;
  if (change == nullptr) return art;
  if (change->is_number_unsigned()) {
    art.status = change->get<unsigned>();
  } else if (*change == "height1441") {
    art.bytes[20] = 0;
    art.bytes[21] = 0;
    art.bytes[22] = 0x05;
    art.bytes[23] = static_cast<char>(0xA1);
  } else if (*change == "wrongDigest") {
    art.bytes.back() = static_cast<char>(art.bytes.back() ^ 0x01);
  } else if (*change == "truncated") {
    art.truncated = true;
  }
  return art;
}

// Every style id served: the twelve and the aliases.
std::vector<std::string> served_styles(const Json& knobs) {
  std::vector<std::string> styles;
  for (const auto& [style, bytes] : shipped_art()) styles.push_back(style);
  if (const Json* alias = get_member(knobs, "alias"); alias != nullptr && alias->is_object()) {
    for (const auto& [style, source] : alias->items()) {
      if (!shipped_art().contains(style)) styles.push_back(style);
    }
  }
  return styles;
}

SimResponse catalog_answer(SimContext& context) {
  const Json knobs = context.knobs->of("cards");
  SimResponse answer;
  if (const Json* text = get_member(knobs, "catalogText"); text != nullptr && text->is_string()) {
    answer.body = text->get<std::string>();
  } else if (const Json* catalog = get_member(knobs, "catalog"); catalog != nullptr) {
    answer.body = compact(*catalog);
  } else {
    answer.body = default_catalog();
  }
  if (const Json* status = get_member(knobs, "catalogStatus");
      status != nullptr && status->is_number_unsigned()) {
    answer.status = status->get<unsigned>();
  }
  answer.delay = delay_of(knobs, "catalogDelayMs");
  return answer;
}

SimResponse art_answer(SimContext& context, const SimRequest& request) {
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  std::string_view name = path.substr(kFolder.size());
  if (!name.ends_with(kPng)) return text_response(404, "Not found");
  name.remove_suffix(kPng.size());
  const Json knobs = context.knobs->of("cards");
  std::optional<ServedArt> art = served_art(knobs, std::string(name));
  if (!art) return text_response(404, "Not found");
  SimResponse answer;
  answer.content_type = "image/png";
  answer.delay = delay_of(knobs, "artDelayMs");
  if (art->status) {
    answer.status = *art->status;
    answer.content_type = "text/plain";
    answer.body = "unavailable";
    return answer;
  }
  if (art->truncated) answer.cut_after = art->bytes.size() / 2;
  answer.body = std::move(art->bytes);
  return answer;
}

const ContentServiceRegistration card_service{
    {"cards",
     [](ContentHost& host, SimContext& context) {
       (void)shipped_art();  // a missing file stops the double at start, not at the first request
       host.add("cards", "GET", std::string(kFolder), [&context](const SimRequest& request) {
         const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
         if (path == std::string(kFolder) + "catalog.json") return catalog_answer(context);
         return art_answer(context, request);
       });
       host.add("cards-admin", "GET", "/admin/" + context.admin_token + "/cards/files",
                [&context](const SimRequest&) {
                  const Json knobs = context.knobs->of("cards");
                  Json files = Json::object();
                  for (const std::string& style : served_styles(knobs)) {
                    std::optional<ServedArt> art = served_art(knobs, style);
                    if (!art || art->status) continue;
                    files[style] = Json::object(
                        {{"bytes", art->bytes.size()}, {"sha256", sha256_hex(as_bytes(art->bytes))}});
                  }
                  SimResponse answer;
                  answer.body = compact(files);
                  return answer;
                });
     },
     [](Json& services, const std::string& origin) {
       services["roomCardAssetBase"] = origin + "/room-cards";
     }}};

}  // namespace
}  // namespace morvel::sim
