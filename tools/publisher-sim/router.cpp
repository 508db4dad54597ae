/*
 * Finds the handler for a parsed request, and keeps the runtime knobs that come from a file and
 * from admin patches. A request on the content listener goes to the attached content host; others
 * are looked up by exact path, then by prefix, and last by method. WebSocket handlers sit in a
 * list of their own that ordinary routing does not consult. Reading the knobs first checks the
 * file's write time, so an edit takes effect without a restart.
 */
#include <fstream>
#include <iostream>
#include <iterator>

#include "sim.h"

namespace morvel::sim {

SimResponse text_response(unsigned status, std::string body) {
  SimResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

void Router::add(std::string method, std::string path, Handler handler) {
  paths_[std::move(path)][std::move(method)] = std::move(handler);
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
  prefixes_[std::move(prefix)][std::move(method)] = std::move(handler);
}

SimResponse Router::route(const SimRequest& request) const {
  if (request.listener == kContentListener) {
    return content_ != nullptr ? content_->route(request) : text_response(404, "Not found");
  }
  return route_here(request);
}

SimResponse Router::route_here(const SimRequest& request) const {
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  auto found = paths_.find(path);
  // An exact path hides the prefixes even when its method does not match: with GET on "/a/b" and
  // POST on the prefix "/a/", a POST to "/a/b" gets 405.
  if (found == paths_.end()) {
    found = prefixes_.end();
    for (auto it = prefixes_.begin(); it != prefixes_.end(); ++it) {
      if (path.starts_with(it->first) && (found == prefixes_.end() || it->first.size() > found->first.size()))
        found = it;
    }
    if (found == prefixes_.end()) return text_response(404, "Not found");
  }
  const auto handler = found->second.find(request.method);
  if (handler == found->second.end()) return text_response(405, "Method not allowed");
  try {
    return handler->second(request);
  } catch (const std::exception& error) {
    std::cerr << "morvel-publisher-sim: " << request.method << " " << path << ": " << error.what() << "\n";
    return text_response(500, "Internal error");
  }
}

void Router::add_upgrade(std::string prefix, UpgradeHandler handler) {
  upgrades_.emplace_back(std::move(prefix), std::move(handler));
}

const UpgradeHandler* Router::upgrade_for(std::string_view path) const {
  // The first registered match wins here, not the longest, so a narrower prefix must be added
  // before a wider one. The pointer refers into `upgrades_` and a later add_upgrade() may
  // invalidate it.
  for (const auto& [prefix, handler] : upgrades_) {
    if (path.starts_with(prefix)) return &handler;
  }
  return nullptr;
}

std::string SimRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

Knobs::Knobs(std::filesystem::path file) : file_(std::move(file)) {}

void Knobs::reload() {
  if (file_.empty()) return;
  std::error_code error;
  const auto written = std::filesystem::last_write_time(file_, error);
  if (error || written == seen_) return;
  std::ifstream in(file_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    // A file caught half-written is read again at the next request.
    std::cerr << "morvel-publisher-sim: the knob file " << file_
              << " is not a JSON object; kept the last one\n";
    return;
  }
  // Recorded only after a successful parse, so a bad file is tried again. The time was taken
  // before the read, so a write that lands during it still shows as a change.
  seen_ = written;
  from_file_ = std::move(*parsed);
}

Json Knobs::of(std::string_view service) {
  reload();
  const std::string key(service);
  // Members are not merged: admin {"control":{"a":1}} hides the file's {"control":{"b":2}}
  // entirely. An admin value that is not an object falls through to the file's.
  if (const Json* value = get_member(from_admin_, key); value != nullptr && value->is_object()) return *value;
  if (const Json* value = get_member(from_file_, key); value != nullptr && value->is_object()) return *value;
  return Json::object();
}

void Knobs::patch(const Json& patch) {
  for (const auto& [key, value] : patch.items()) from_admin_[key] = value;
}

Json Knobs::all() {
  reload();
  Json merged = from_file_;
  for (const auto& [key, value] : from_admin_.items()) merged[key] = value;
  return merged;
}

}  // namespace morvel::sim
