#include "morvel/json.h"

#include <algorithm>
#include <set>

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

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  // The library would skip a leading byte-order mark, and it takes a NUL byte for the end of the input, so a
  // text could carry anything after one. Neither is valid JSON anywhere: both are refused.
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

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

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
