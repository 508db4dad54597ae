// The emoji service on the content port, serving the committed meme corpus (emoji/memes.json, drawn by
// emoji/make_corpus.py). services.json names it as "emojiServiceBase". Paths:
//   GET /api/search?q=…&limit=20&page=N  {items, total, has_more}: the memes one of whose keywords or
//       descriptions contains q ("+" decoded as space), 20 a page; 400 unless limit is "20" and page 1..100
//   GET /api/memes/<id>                   one meme record
//   GET /thumbnails/<16 hex>/<id>.webp    its thumbnail;  GET /images/<id>.<ext>  its image
// Knob member "emoji" (applied to the paths beginning with one of `paths`, every path when absent): `status`
// and `body` (the answer instead), `delayMs`, `notJson` (a body that is not JSON), `items` ("object", 101 or
// "badSecond": a search answer whose items are an object, 101 memes, or whose second meme has a bad id),
// `oversize` (a body one byte over what the program accepts for that path), `extra` (members added to the
// search answer). Thumbnails and images count as the service "emoji-images" in the content log, the rest
// as "emoji-api".
#include <algorithm>
#include <fstream>
#include <iterator>

#include "sim.h"

namespace morvel::sim {
namespace {

constexpr std::size_t kPageSize = 20;

struct Meme {
  std::string id;
  std::string ext;
  std::string image;
  std::optional<std::string> thumbnail;
  std::string thumbnail_token;
  std::string thumbnail_host;  // empty: the service's own origin
  Json keywords;
  Json descriptions;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Corpus {
  std::vector<Meme> memes;
  std::map<std::string, std::string, std::less<>> files;  // relative name -> bytes

  explicit Corpus(const std::filesystem::path& directory) {
    const std::optional<Json> list = parse_json(read_file(directory / "memes.json"));
    if (!list || !list->is_array()) throw std::runtime_error("the meme corpus is not a JSON array");
    for (const Json& entry : *list) {
      Meme meme{entry["id"],
                entry["ext"],
                entry["image"],
                std::nullopt,
                entry["thumbnailToken"],
                entry.value("thumbnailHost", ""),
                entry["keywords"],
                entry["descriptions"]};
      if (entry["thumbnail"].is_string()) meme.thumbnail = entry["thumbnail"].get<std::string>();
      files[meme.image] = read_file(directory / meme.image);
      if (meme.thumbnail) files[*meme.thumbnail] = read_file(directory / *meme.thumbnail);
      memes.push_back(std::move(meme));
    }
  }

  const Meme* find(std::string_view id) const {
    for (const Meme& meme : memes) {
      if (meme.id == id) return &meme;
    }
    return nullptr;
  }
};

std::string origin_of(const SimContext& context) {
  return "https://127.0.0.1:" + std::to_string(context.content_port);
}

Json record_of(const Meme& meme, const std::string& origin) {
  Json record = Json::object();
  record["id"] = meme.id;
  record["url"] = origin + "/images/" + meme.id + "." + meme.ext;
  record["thumbnail_url"] = meme.thumbnail
                                ? Json((meme.thumbnail_host.empty() ? origin : meme.thumbnail_host) +
                                       "/thumbnails/" + meme.thumbnail_token + "/" + meme.id + ".webp")
                                : Json(nullptr);
  record["keywords"] = meme.keywords;
  record["descriptions"] = meme.descriptions;
  record["width"] = 96;
  record["height"] = 96;
  return record;
}

bool mentions(const Json& texts, std::string_view query) {
  if (!texts.is_array()) return false;
  return std::ranges::any_of(texts, [&](const Json& text) {
    return text.is_string() && text.get_ref<const std::string&>().find(query) != std::string::npos;
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string, std::less<>> query_of(std::string_view target) {
  std::map<std::string, std::string, std::less<>> pairs;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return pairs;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    pairs.emplace(form_decode(pair.substr(0, eq)),
                  eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return pairs;
}

std::string path_of(const SimRequest& request) { return request.target.substr(0, request.target.find('?')); }

// The knobs that apply to this request's path.
Json knobs_for(SimContext& context, const std::string& path) {
  Json knobs = context.knobs->of("emoji");
  const Json* paths = get_member(knobs, "paths");
  if (paths == nullptr || !paths->is_array()) return knobs;
  for (const Json& prefix : *paths) {
    if (prefix.is_string() && path.starts_with(prefix.get<std::string>())) return knobs;
  }
  return Json::object();
}

// What the program accepts at most for the path.
std::size_t client_limit(const std::string& path) {
  if (path.starts_with("/api/search")) return 1'048'576;
  if (path.starts_with("/api/memes/")) return 524'288;
  if (path.starts_with("/thumbnails/")) return 262'144;
  return 12'582'912;
}

// The answer of `make` with the knobs of the request applied around it.
SimResponse with_knobs(SimContext& context, const SimRequest& request,
                       const std::function<SimResponse(const Json& knobs)>& make) {
  const std::string path = path_of(request);
  const Json knobs = knobs_for(context, path);
  SimResponse answer;
  const Json* status = get_member(knobs, "status");
  const Json* body = get_member(knobs, "body");
  if (status != nullptr && status->is_number_unsigned()) {
    answer = text_response(status->get<unsigned>(), "Service error");
    if (body != nullptr && body->is_string()) answer.body = body->get<std::string>();
  } else if (body != nullptr && body->is_string()) {
    answer.body = body->get<std::string>();
  } else if (knobs.value("oversize", false)) {
    answer.content_type = "application/octet-stream";
    answer.body.assign(client_limit(path) + 1, 'x');
  } else if (knobs.value("notJson", false) && path.starts_with("/api/")) {
    answer = text_response(200, "<html>not json</html>");
  } else {
    answer = make(knobs);
  }
  if (const Json* delay = get_member(knobs, "delayMs"); delay != nullptr && delay->is_number_unsigned())
    answer.delay = std::chrono::milliseconds(delay->get<std::uint64_t>());
  return answer;
}

SimResponse file_response(const std::string& bytes, std::string content_type) {
  SimResponse answer;
  answer.content_type = std::move(content_type);
  answer.body = bytes;
  return answer;
}

std::string image_type(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

void add_emoji_routes(ContentHost& host, SimContext& context) {
  auto corpus = std::make_shared<const Corpus>(std::filesystem::path(MORVEL_EMOJI_CORPUS));

  host.add("emoji-api", "GET", "/api/search", [&context, corpus](const SimRequest& request) {
    if (path_of(request) != "/api/search") return text_response(404, "Not found");
    const auto query = query_of(request.target);
    const auto limit = query.find("limit");
    const auto page_text = query.find("page");
    int page = 0;
    if (page_text != query.end() && !page_text->second.empty() && page_text->second.size() <= 3 &&
        std::ranges::all_of(page_text->second, [](char c) { return c >= '0' && c <= '9'; }))
      page = std::stoi(page_text->second);
    if (limit == query.end() || limit->second != "20" || page < 1 || page > 100)
      return text_response(400, "limit must be 20 and page 1..100");
    const auto q = query.find("q");
    const std::string needle = q == query.end() ? std::string() : q->second;
    return with_knobs(context, request, [&](const Json& knobs) {
      const std::string origin = origin_of(context);
      std::vector<const Meme*> found;
      for (const Meme& meme : corpus->memes) {
        if (mentions(meme.keywords, needle) || mentions(meme.descriptions, needle)) found.push_back(&meme);
      }
      Json items = Json::array();
      const std::size_t first = static_cast<std::size_t>(page - 1) * kPageSize;
      for (std::size_t i = first; i < found.size() && i < first + kPageSize; ++i)
        items.push_back(record_of(*found[i], origin));
      const Json* shape = get_member(knobs, "items");
      if (shape != nullptr && *shape == "object") {
        items = Json::object({{"first", items.empty() ? Json() : items[0]}});
      } else if (shape != nullptr && *shape == 101) {
        items = Json::array();
        for (std::size_t i = 0; i < 101; ++i)
          items.push_back(record_of(corpus->memes[i % corpus->memes.size()], origin));
      } else if (shape != nullptr && *shape == "badSecond" && items.size() >= 2) {
        items[1]["id"] = "NOT-A-MEME-ID";
      }
      Json answer = Json::object();
      answer["items"] = std::move(items);
      answer["total"] = found.size();
      answer["has_more"] = first + kPageSize < found.size();
      if (const Json* extra = get_member(knobs, "extra"); extra != nullptr && extra->is_object()) {
        for (const auto& [key, value] : extra->items()) answer[key] = value;
      }
      SimResponse response;
      response.body = compact(answer);
      return response;
    });
  });

  host.add("emoji-api", "GET", "/api/memes/", [&context, corpus](const SimRequest& request) {
    const std::string id = path_of(request).substr(std::string_view("/api/memes/").size());
    const Meme* meme = corpus->find(id);
    if (meme == nullptr) return text_response(404, "No such meme");
    return with_knobs(context, request, [&](const Json&) {
      SimResponse response;
      response.body = compact(record_of(*meme, origin_of(context)));
      return response;
    });
  });

  host.add("emoji-images", "GET", "/thumbnails/", [&context, corpus](const SimRequest& request) {
    // /thumbnails/<token>/<id>.webp
    const std::string rest = path_of(request).substr(std::string_view("/thumbnails/").size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || !rest.ends_with(".webp")) return text_response(404, "Not found");
    const std::string id = rest.substr(slash + 1, rest.size() - slash - 1 - 5);
    const Meme* meme = corpus->find(id);
    if (meme == nullptr || !meme->thumbnail || rest.substr(0, slash) != meme->thumbnail_token)
      return text_response(404, "Not found");
    return with_knobs(context, request, [&](const Json&) {
      return file_response(corpus->files.at(*meme->thumbnail), "image/webp");
    });
  });

  host.add("emoji-images", "GET", "/images/", [&context, corpus](const SimRequest& request) {
    // /images/<id>.<ext>
    const std::string name = path_of(request).substr(std::string_view("/images/").size());
    const std::size_t dot = name.rfind('.');
    const Meme* meme = dot == std::string::npos ? nullptr : corpus->find(name.substr(0, dot));
    if (meme == nullptr || name.substr(dot + 1) != meme->ext) return text_response(404, "Not found");
    return with_knobs(context, request, [&](const Json&) {
      return file_response(corpus->files.at(meme->image), image_type(meme->ext));
    });
  });
}

const ContentServiceRegistration emoji_service{
    {"emoji", add_emoji_routes,
     [](Json& services, const std::string& origin) { services["emojiServiceBase"] = origin; }}};

}  // namespace
}  // namespace morvel::sim
