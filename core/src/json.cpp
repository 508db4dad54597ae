#include "morvel/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <set>
#include <unordered_set>

#include "morvel/secret.h"

namespace morvel {
namespace {

// Builds an ordered_json from SAX events while refusing duplicate keys and nesting deeper than kMaxJsonDepth.
// Members are appended as they come (a key is known to be new), without the search that `operator[]` does.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& key) {
    Frame& frame = stack_.back();
    if (!is_new_key(frame, key)) return false;
    frame.pending_key = std::move(key);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Objects up to this many members are searched for a repeated key directly; larger ones keep a set.
  static constexpr std::size_t kScannedMembers = 16;
  using Members = std::vector<std::pair<const std::string, Json>>;

  struct Frame {
    Json* value;
    std::set<std::string, std::less<>> keys;  // filled once the object outgrows kScannedMembers
    std::string pending_key;
  };

  static Members& members(Json& object) { return object.get_ref<Json::object_t&>(); }

  bool is_new_key(Frame& frame, const std::string& key) {
    Members& existing = members(*frame.value);
    if (existing.size() < kScannedMembers) {
      return std::none_of(existing.begin(), existing.end(), [&](const auto& m) { return m.first == key; });
    }
    if (frame.keys.empty()) {
      for (const auto& member : existing) frame.keys.insert(member.first);
    }
    return frame.keys.insert(key).second;
  }

  // Places a value where the parser is: the root, the next array element, or the member of the pending key.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_array()) {
      frame.value->get_ref<Json::array_t&>().push_back(std::move(value));
      return &frame.value->back();
    }
    Members& object = members(*frame.value);
    object.emplace_back(std::move(frame.pending_key), std::move(value));
    return &object.back().second;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    Json* placed = place(std::move(container));
    stack_.push_back(Frame{placed, {}, {}});
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
};

// Stops descending as soon as the limit is passed, so a value built deeper than any stack never recurses far.
bool nesting_within(const Json& value, std::size_t depth) {
  if (!value.is_structured()) return true;
  if (depth >= kMaxJsonDepth) return false;
  for (const Json& child : value) {
    if (!nesting_within(child, depth + 1)) return false;
  }
  return true;
}

bool integer_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    std::int64_t signed_value = s.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

// ---- the fast reader ----
//
// Reads the texts the system itself writes (objects, arrays, strings, integers, true, false, null) straight
// into a Json value. It answers only when it is certain: anything it does not take on itself (a float, an
// integer of more than 18 digits, a byte sequence or escape it would refuse, a repeated key, nesting deeper
// than the limit, trailing content) makes it step aside, and the library's reader under StrictBuilder
// decides, so every refusal and every unusual value comes from that one reader. Strings are built once at
// their final size (or reserved to their encoded size when escaped), so no partial copy of a secret is left
// in freed memory.

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when some byte of the eight needs a look of its own inside a string: a quote, a backslash, a control
// character or a non-ASCII byte. (A false alarm only costs the byte-wise look.)
inline bool needs_attention(std::uint64_t word) {
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  return ((zero_quote | zero_backslash | control | word) & kHighs) != 0;
}

inline std::uint64_t load8(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

// The first byte from `at` on that needs a look of its own inside a string, or a point near `end` from which
// the caller looks byte by byte: sixteen bytes at a time where the processor has SSE2, else eight.
const char* skip_plain(const char* at, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - at >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Compared as signed bytes, everything from 0x80 up is negative: "below a space" catches it too.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                     _mm_cmplt_epi8(chunk, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
    at += 16;
  }
#endif
  while (end - at >= 8 && !needs_attention(load8(at))) at += 8;
  return at;
}

// The length (2 to 4) of the well-formed UTF-8 sequence at `at`, or 0: no overlong forms, no surrogates,
// nothing above U+10FFFF.
std::size_t utf8_sequence(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = at[0];
  auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return at + i < end && at[i] >= low && at[i] <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead == 0xE0) return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
    return continuation(1) && continuation(2) ? 3 : 0;
  if (lead == 0xED) return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
  if (lead == 0xF0) return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead == 0xF4) return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

class FastReader {
 public:
  explicit FastReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // True with the whole text read into `out`; false when the library's reader must decide (`out` is then
  // wiped and left null).
  bool read(Json& out) {
    const bool done = value(out) && (skip_space(), at_ == end_);
    if (!done) {
      wipe_json(out);
      for (auto& [key, member] : pending_) {
        wipe_string(key);
        wipe_json(member);
      }
    }
    return done;
  }

 private:
  // Objects up to this many members are searched for a repeated key directly; larger ones keep a set.
  static constexpr std::size_t kScannedMembers = 16;

  void skip_space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0)
      return false;
    at_ += word.size();
    return true;
  }

  bool value(Json& out) {
    skip_space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  // The members of an object are gathered on `pending_` (shared by every open object, each using the top of
  // it) and moved into the object once it is complete, at its final size. Growing the object's own member
  // list as they come would copy every member already in it each time the list moves (its keys are const, so
  // they cannot be moved), deep values and secrets included.
  bool object(Json& out) {
    if (++depth_ > kMaxJsonDepth) return false;
    ++at_;
    out = Json::object();
    skip_space();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      --depth_;
      return true;
    }
    const std::size_t first = pending_.size();
    std::unordered_set<std::string> keys;  // filled once the object outgrows kScannedMembers
    for (;;) {
      skip_space();
      if (at_ == end_ || *at_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      const std::size_t count = pending_.size() - first;
      if (count < kScannedMembers) {
        for (std::size_t i = first; i < pending_.size(); ++i) {
          if (pending_[i].first == key) return false;
        }
      } else {
        if (keys.empty()) {
          for (std::size_t i = first; i < pending_.size(); ++i) keys.insert(pending_[i].first);
        }
        if (!keys.insert(key).second) return false;
      }
      skip_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      Json member;
      if (!value(member)) {
        wipe_json(member);
        return false;
      }
      pending_.emplace_back(std::move(key), std::move(member));
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ != '}') return false;
      ++at_;
      --depth_;
      auto& members = out.get_ref<Json::object_t&>();
      // The room the list would have had grown member by member (the next power of two), so a caller that
      // adds a member keeps the same references valid as with the library's reader.
      members.reserve(std::bit_ceil(pending_.size() - first));
      for (std::size_t i = first; i < pending_.size(); ++i)
        members.emplace_back(std::move(pending_[i].first), std::move(pending_[i].second));
      pending_.resize(first);
      return true;
    }
  }

  bool array(Json& out) {
    if (++depth_ > kMaxJsonDepth) return false;
    ++at_;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skip_space();
    if (at_ < end_ && *at_ == ']') {
      ++at_;
      --depth_;
      return true;
    }
    for (;;) {
      elements.emplace_back();
      if (!value(elements.back())) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ != ']') return false;
      ++at_;
      --depth_;
      return true;
    }
  }

  // An integer of at most 18 digits, without a fraction or exponent.
  bool number(Json& out) {
    const char* digits = at_;
    const bool negative = *digits == '-';
    if (negative) ++digits;
    const char* after = digits;
    while (after < end_ && *after >= '0' && *after <= '9') ++after;
    const std::size_t count = static_cast<std::size_t>(after - digits);
    if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
    if (after < end_ && (*after == '.' || *after == 'e' || *after == 'E')) return false;
    std::uint64_t magnitude = 0;
    for (const char* d = digits; d < after; ++d)
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
    // As the library reads them: without a sign unsigned, with one signed (so -0 is a signed 0).
    if (negative) {
      out = Json(-static_cast<std::int64_t>(magnitude));
    } else {
      out = Json(magnitude);
    }
    at_ = after;
    return true;
  }

  // At the opening quote: the string's bytes, checked, with escapes resolved.
  bool string(std::string& out) {
    const char* const start = ++at_;
    const char* scan = start;
    bool escaped = false;
    for (;;) {
      scan = skip_plain(scan, end_);
      if (scan == end_) return false;
      const auto byte = static_cast<unsigned char>(*scan);
      if (byte == '"') break;
      if (byte == '\\') {
        // What follows is checked when the escapes are resolved below.
        if (end_ - scan < 2) return false;
        escaped = true;
        scan += 2;
      } else if (byte < 0x20) {
        return false;
      } else if (byte >= 0x80) {
        const std::size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(scan),
                                                 reinterpret_cast<const unsigned char*>(end_));
        if (length == 0) return false;
        scan += length;
      } else {
        ++scan;
      }
    }
    at_ = scan + 1;
    if (!escaped) {
      out.assign(start, scan);
      return true;
    }
    out.reserve(static_cast<std::size_t>(scan - start));
    const char* run = start;
    for (const char* at = start; at < scan;) {
      if (*at != '\\') {
        ++at;
        continue;
      }
      out.append(run, at);
      const char kind = at[1];
      at += 2;
      switch (kind) {
        case '"':
        case '\\':
        case '/':
          out.push_back(kind);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::int32_t code = unit(at, scan);
          if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
          at += 4;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (scan - at < 2 || at[0] != '\\' || at[1] != 'u') return false;
            const std::int32_t low = unit(at + 2, scan);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            at += 6;
          }
          append_utf8(out, static_cast<std::uint32_t>(code));
          break;
        }
        default:
          return false;
      }
      run = at;
    }
    out.append(run, scan);
    return true;
  }

  // The four hex digits at `at` (before `limit`), or -1.
  static std::int32_t unit(const char* at, const char* limit) {
    if (limit - at < 4) return -1;
    std::int32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(at[i]);
      if (digit < 0) return -1;
      code = code * 16 + digit;
    }
    return code;
  }

  const char* at_;
  const char* end_;
  std::size_t depth_ = 0;
  std::vector<std::pair<std::string, Json>> pending_;
};

// ---- the compact writer ----

// The writer's pieces are mostly a few bytes (a quote, a comma, a short id): they gather in a buffer of its
// own and reach the sink in blocks, rather than one call and one growth check of the sink's buffer each. The
// buffer may hold record plaintext, so it is wiped when the writer is done, also when it throws.
class StagedText {
 public:
  explicit StagedText(JsonTextSink& sink) : sink_(sink) {}
  StagedText(const StagedText&) = delete;
  StagedText& operator=(const StagedText&) = delete;
  ~StagedText() { cleanse(buffer_, sizeof buffer_); }

  void put(const char* text, std::size_t size) {
    if (size > kSize - used_) {
      flush();
      if (size > kSize) {
        sink_.append(text, size);
        return;
      }
    }
    std::memcpy(buffer_ + used_, text, size);
    used_ += size;
  }
  void put(char c) {
    if (used_ == kSize) flush();
    buffer_[used_++] = c;
  }
  void flush() {
    if (used_ == 0) return;
    sink_.append(buffer_, used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kSize = 16 * 1024;
  JsonTextSink& sink_;
  char buffer_[kSize];
  std::size_t used_ = 0;
};

// The library's own text of one value, for what the writer below leaves to it: floats (their shortest
// round-trip form), and a string it would refuse (the library throws the error every caller expects).
void delegate_value(const Json& value, StagedText& out) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  out.put(text.data(), text.size());
  wipe_string(text);
}

void write_string(const std::string& text, StagedText& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* at = text.data();
  const char* const end = at + text.size();
  const char* run = at;
  out.put('"');
  while (at < end) {
    at = skip_plain(at, end);
    if (at == end) break;
    const auto byte = static_cast<unsigned char>(*at);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(at),
                                               reinterpret_cast<const unsigned char*>(end));
      if (length == 0) {
        // Not UTF-8: the library throws its error for the string (a copy, wiped as it goes).
        Json copy(text);
        struct Wipe {
          Json& value;
          ~Wipe() { wipe_json(value); }
        } wipe{copy};
        delegate_value(copy, out);
        return;
      }
      at += length;
      continue;
    }
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      ++at;
      continue;
    }
    out.put(run, static_cast<std::size_t>(at - run));
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t size = 2;
    switch (byte) {
      case '"':
        escape[1] = '"';
        break;
      case '\\':
        escape[1] = '\\';
        break;
      case '\b':
        escape[1] = 'b';
        break;
      case '\f':
        escape[1] = 'f';
        break;
      case '\n':
        escape[1] = 'n';
        break;
      case '\r':
        escape[1] = 'r';
        break;
      case '\t':
        escape[1] = 't';
        break;
      default:
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[byte >> 4];
        escape[5] = kHex[byte & 15];
        size = 6;
    }
    out.put(escape, size);
    run = ++at;
  }
  out.put(run, static_cast<std::size_t>(end - run));
  out.put('"');
}

void write_value(const Json& value, StagedText& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out.put("null", 4);
      return;
    case Json::value_t::boolean:
      if (value.get<bool>()) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto written = value.is_number_unsigned()
                               ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                               : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
      out.put(digits, static_cast<std::size_t>(written.ptr - digits));
      return;
    }
    case Json::value_t::string:
      write_string(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::object: {
      out.put('{');
      bool first = true;
      for (const auto& member : value.get_ref<const Json::object_t&>()) {
        if (!first) out.put(',');
        first = false;
        write_string(member.first, out);
        out.put(':');
        write_value(member.second, out);
      }
      out.put('}');
      return;
    }
    case Json::value_t::array: {
      out.put('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.put(',');
        first = false;
        write_value(element, out);
      }
      out.put(']');
      return;
    }
    default:
      // Floats, and kinds a parsed value never holds (binary, discarded).
      delegate_value(value, out);
      return;
  }
}

class StringSink final : public JsonTextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void append(const char* text, std::size_t size) override { out_.append(text, size); }

 private:
  std::string& out_;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  // The library would skip a leading byte-order mark, and it takes a NUL byte for the end of the input, so a
  // text could carry anything after one. Neither is valid JSON anywhere: both are refused.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  Json root;
  if (FastReader(text).read(root)) return root;
  return parse_json_thorough(text);
}

std::optional<Json> parse_json_thorough(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  Json root;
  StrictBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const Json::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return root;
}

bool nesting_within_limit(const Json& value) { return nesting_within(value, 0); }

Result<Json> parse_json(std::string_view text, std::string_view invalid_text) {
  std::optional<Json> parsed = parse_json(text);
  if (!parsed) return err_text(invalid_text);
  return std::move(*parsed);
}

void write_compact(const Json& value, JsonTextSink& sink) {
  StagedText out(sink);
  write_value(value, out);
  out.flush();
}

std::string compact(const Json& value) {
  std::string text;
  StringSink sink(text);
  write_compact(value, sink);
  return text;
}

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return integer_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        auto other = b.find(key);
        if (other == b.end() || !json_equal(value, *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

bool is_unsigned_integer(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

std::optional<std::uint64_t> safe_unsigned(const Json& value) {
  if (!is_unsigned_integer(value)) return std::nullopt;
  std::uint64_t number = value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                    : static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (number > kMaxSafeInteger) return std::nullopt;
  return number;
}

std::optional<std::int64_t> safe_integer(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    std::uint64_t number = value.get<std::uint64_t>();
    if (number > kMaxSafeInteger) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  std::int64_t number = value.get<std::int64_t>();
  if (number < -static_cast<std::int64_t>(kMaxSafeInteger) ||
      number > static_cast<std::int64_t>(kMaxSafeInteger)) {
    return std::nullopt;
  }
  return number;
}

void append_new_member(Json& object, std::string key, Json value) {
  using Members = Json::object_t::Container;
  static_cast<Members&>(object.get_ref<Json::object_t&>()).emplace_back(std::move(key), std::move(value));
}

std::vector<std::string> json_object_keys(const Json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  keys.reserve(object.size());
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

bool same_text_list(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool has_exact_keys(const Json& object, std::span<const std::string_view> sorted_expected) {
  if (!object.is_object()) return false;
  std::vector<std::string> keys = json_object_keys(object);
  std::sort(keys.begin(), keys.end());
  if (keys.size() != sorted_expected.size()) return false;
  std::vector<std::string> expected(sorted_expected.begin(), sorted_expected.end());
  return same_text_list(keys, expected);
}

const Json* get_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end()) return nullptr;
  return &*found;
}

std::optional<std::string_view> get_string(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<bool> get_bool(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace morvel
