// JSON as the system reads and writes it: insertion-ordered objects, a strict reader for outside input, the
// one compact writer that signatures, MACs and digests use, and the equality the system means.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/result.h"

namespace morvel {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Secrets and the reader. Many texts parsed here carry secrets (records, settings with the record key, room
// codes). The values the reader returns are ordinary strings inside `Json`; callers release secret-bearing
// values with wipe_json, which zeroes each string's whole capacity. Swapping in a wiping string type would
// mean a second JSON type through the whole library (its serializer, exceptions and pointers are written for
// std::string) and converting every value afterwards, which makes more copies than it saves. What is kept
// minimal instead: the input is read in place from the caller's buffer (itself wiping: SecretBytes for file
// and record plaintext), and the texts the system writes (objects, arrays, strings, integers, literals) are
// read by a reader of our own that builds each string once at its final size. Anything else (floats, very
// long integers, and every text to be refused) goes to the library's reader under the same rules, whose one
// token buffer grows by appending and so can leave partial copies of a long text in freed memory.
//
// Parses one JSON text from outside the process. Refuses (nullopt) malformed text, invalid UTF-8, a NUL byte,
// a leading byte-order mark, a duplicate key in any object, nesting deeper than 128 arrays/objects, and
// trailing content. Never throws.
std::optional<Json> parse_json(std::string_view text);
// The same answer from the library's reader alone, for the tests that hold the fast reader to it.
std::optional<Json> parse_json_thorough(std::string_view text);
// The same, answering the caller's own "invalid" text on refusal.
Result<Json> parse_json(std::string_view text, std::string_view invalid_text);

// Compact JSON text: no white space, keys in stored order, non-ASCII written as UTF-8, `/` and U+007F raw,
// `\b \f \n \r \t \" \\` escaped and other control characters as lower-case `\u00xx`. Strings must be valid
// UTF-8 (everything parse_json returns is); anything else is a programming error and throws.
std::string compact(const Json& value);
// Where write_compact puts its text, in pieces, in order.
class JsonTextSink {
 public:
  virtual void append(const char* text, std::size_t size) = 0;

 protected:
  ~JsonTextSink() = default;
};
// The compact text of `value` handed to `sink` in blocks as it is written; the writer's own block buffer is
// wiped before it returns or throws (for wiping buffers). Throws as `compact` does; the sink may then hold
// part of the text.
void write_compact(const Json& value, JsonTextSink& sink);

// True when `value` holds at most kMaxJsonDepth arrays/objects nested in one another: what parse_json reads
// back. A record written deeper could be stored but never read again.
bool nesting_within_limit(const Json& value);

// Equality as the system means it: object members compared regardless of order, arrays element by element, an
// integer never equal to a float (1 is not 1.0), signed and unsigned integers equal by value.
bool json_equal(const Json& a, const Json& b);

// An integer (not a float) that is at least 0.
bool is_unsigned_integer(const Json& value);
// The value when it is an integer in 0..2^53-1, else nullopt.
std::optional<std::uint64_t> safe_unsigned(const Json& value);
// The value when it is an integer in -(2^53-1)..2^53-1, else nullopt.
std::optional<std::int64_t> safe_integer(const Json& value);

// Appends `value` under `key` to the object `object` without the linear search that indexing an ordered
// object does; the caller has made sure the key is new (e.g. keys taken from a map in sorted order). Keeps
// building an object of n members linear instead of quadratic.
void append_new_member(Json& object, std::string key, Json value);

// The key texts of an object, in its stored order (empty for a non-object).
std::vector<std::string> json_object_keys(const Json& object);
// True when both lists have the same length and the same bytes element by element.
bool same_text_list(std::span<const std::string> a, std::span<const std::string> b);
// True when `object` is an object whose keys, sorted byte-wise, equal `sorted_expected` (already sorted).
bool has_exact_keys(const Json& object, std::span<const std::string_view> sorted_expected);

// Small readers for records: the member's value when present and of the right type, else nullopt.
std::optional<std::string_view> get_string(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
const Json* get_member(const Json& object, std::string_view key);

}  // namespace morvel
