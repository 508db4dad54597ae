// The services helper's line protocol: requests cut from standard input at line feeds and read strictly,
// replies and events written as whole compact JSON lines under one lock. Used by the helper's main loop and
// its commands; the input side is pure and any thread may use it, the output side is thread-safe.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/json.h"

namespace morvel::services {

// The longest request text before its line feed (the program's request limit), and the longest line written,
// line feed included (the program's reader limit).
inline constexpr std::size_t kRequestLimit = 25'165'824;
inline constexpr std::size_t kOutputLineLimit = 25'165'824;
inline constexpr std::size_t kInputChunk = 65'536;

inline constexpr std::string_view kRequestInvalid = "原生请求无效";
inline constexpr std::string_view kCommandUnsupported = "此系统暂不支持该操作";

// Cuts a byte stream into lines. A line whose text before its line feed is longer than the limit is skipped
// up to the next line feed; bytes after the last line feed wait for more input.
class LineCutter {
 public:
  explicit LineCutter(std::size_t limit = kRequestLimit) : limit_(limit) {}
  // Calls `line` with each complete line within the limit, without its line feed.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& line);

 private:
  std::size_t limit_;
  std::string pending_;
  bool skipping_ = false;
};

// One request line read with the strict JSON reader. `valid` false: the line has a text `id` but no text
// `command` or a payload that is neither an object nor null (answered kRequestInvalid).
struct Request {
  std::string id;
  std::string command;
  Json payload;
  bool valid = false;
};

// None for a line that is ignored: not JSON, not an object, or without a text `id`.
std::optional<Request> read_request(std::string_view line);

Json reply_value(std::string_view id, Json value);
Json reply_error(std::string_view id, std::string_view error);

// Standard output (or any descriptor): each value one compact line with its line feed, written whole under
// one lock. A line over the limit is not written (a reply becomes the error `oversize_error`); a failed write
// calls `failed` once and every later write is dropped.
class Output {
 public:
  Output(int fd, std::function<void()> failed) : fd_(fd), failed_(std::move(failed)) {}
  void write(const Json& value, std::string_view oversize_error = kRequestInvalid);
  bool broken() const;

 private:
  bool write_all(std::string_view bytes);
  int fd_;
  std::function<void()> failed_;
  mutable std::mutex mutex_;
  bool broken_ = false;
};

}  // namespace morvel::services
