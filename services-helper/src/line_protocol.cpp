/*
 * Turns raw input bytes into requests and JSON values into output lines. LineCutter gathers bytes
 * across calls and hands each complete line to a callback; read_request sorts such a line into
 * ignored, invalid but answerable, or valid; the reply builders shape the answers that Output
 * writes. Output remembers its first failed write, so all threads that share it see the same
 * broken state.
 */
#include "line_protocol.h"

#include <unistd.h>

#include <cerrno>

namespace morvel::services {

void LineCutter::feed(std::string_view bytes, const std::function<void(std::string_view)>& line) {
  while (!bytes.empty()) {
    const std::size_t feed_at = bytes.find('\n');
    const std::string_view part = bytes.substr(0, feed_at);
    if (!skipping_) {
      // The limit also counts text kept from earlier calls: with a limit of 5, a pending "ab" and
      // a part "cdef" make 6, so the line is dropped, while a total of exactly 5 still passes.
      if (pending_.size() + part.size() > limit_) {
        pending_.clear();
        pending_.shrink_to_fit();
        skipping_ = true;
      } else {
        pending_.append(part);
      }
    }
    if (feed_at == std::string_view::npos) return;
    if (!skipping_) line(pending_);
    pending_.clear();
    skipping_ = false;
    bytes.remove_prefix(feed_at + 1);
  }
}

std::optional<Request> read_request(std::string_view line) {
  std::optional<Json> parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::optional<std::string_view> id = get_string(*parsed, "id");
  if (!id) return std::nullopt;
  Request request;
  request.id = std::string(*id);
  const std::optional<std::string_view> command = get_string(*parsed, "command");
  Json* payload = nullptr;
  if (auto found = parsed->find("payload"); found != parsed->end()) payload = &*found;
  // Commands without arguments are sent a null payload; every other command an object.
  if (!command || payload == nullptr || !(payload->is_object() || payload->is_null())) return request;
  request.command = std::string(*command);
  request.payload = std::move(*payload);
  request.valid = true;
  return request;
}

Json reply_value(std::string_view id, Json value) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["value"] = std::move(value);
  return reply;
}

Json reply_error(std::string_view id, std::string_view error) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["error"] = error;
  return reply;
}

void Output::write(const Json& value, std::string_view oversize_error) {
  std::string line;
  try {
    line = compact(value);
  } catch (const std::exception&) {
    return;  // text that is not UTF-8 cannot be a line of the protocol
  }
  line.push_back('\n');
  if (line.size() > kOutputLineLimit) {
    const auto id = value.is_object() ? get_string(value, "id") : std::nullopt;
    // A reply can be turned into an error for its id; an event, or a value without an id, is
    // dropped.
    if (!id || value.contains("event")) return;
    line = compact(reply_error(*id, oversize_error)) + "\n";
  }
  bool failed_now = false;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    if (!write_all(line)) broken_ = failed_now = true;
  }
  // Called after the lock is released, so the callback can use this Output without deadlocking on
  // the mutex.
  if (failed_now && failed_) failed_();
}

bool Output::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

bool Output::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // write() may take fewer bytes than it was offered; the next pass sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace morvel::services
