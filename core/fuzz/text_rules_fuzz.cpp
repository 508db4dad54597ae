// libFuzzer target: the text rules: clean text, quotes, mentions and sticker records (requests of
// "clean-text", "quote", "mentions" and "sticker"). Besides running the command, each rule must be settled by
// one pass: what it gives back comes back unchanged when passed through it again.
#include "command_target.h"
#include "morvel/content.h"

namespace {

using namespace morvel;

// Parses the request again and repeats the shape checks of run_command_request, because that
// function returns 0 whether or not it ran a command. Input that is not a usable request, or names
// a command without a branch below, returns with nothing compared.
void check_settled(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> request = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request || !request->is_object()) return;
  const Json* name = get_member(*request, "command");
  const Json* input = get_member(*request, "input");
  if (name == nullptr || !name->is_string() || input == nullptr || !input->is_object()) return;
  const std::string& command = name->get_ref<const std::string&>();
  const Json null_value;
  // The explicit reference return type avoids copying the member. An absent key yields null_value,
  // so {"command": "quote", "input": {}} still reaches normalize_quote, with a JSON null.
  auto member_of = [&](std::string_view key) -> const Json& {
    const Json* value = get_member(*input, key);
    return value != nullptr ? *value : null_value;
  };
  if (command == "clean-text") {
    const std::optional<std::string_view> text = get_string(*input, "text");
    const std::optional<std::uint64_t> limit = safe_unsigned(member_of("limit"));
    // A missing text, an unusable limit or a limit of 0 ends the check here, before clean_text is
    // called.
    if (!text || !limit || *limit == 0) return;
    const std::string cleaned = clean_text(*text, *limit);
    if (clean_text(cleaned, *limit) != cleaned) __builtin_trap();
  } else if (command == "quote") {
    const std::optional<QuoteRef> quote = normalize_quote(member_of("quote"));
    if (!quote) return;
    const std::optional<QuoteRef> again = normalize_quote(to_json(*quote));
    // A refusal on the second pass is a fault too, not just a changed value.
    if (!again || !json_equal(to_json(*again), to_json(*quote))) __builtin_trap();
  } else if (command == "mentions") {
    const std::optional<std::string_view> text = get_string(*input, "text");
    if (!text) return;
    // Only the mention list is fed back; both passes read the same original text.
    const Json mentions = to_json(normalize_mentions(*text, member_of("mentions")));
    if (!json_equal(to_json(normalize_mentions(*text, mentions)), mentions)) __builtin_trap();
  } else if (command == "sticker") {
    const Result<StickerImage> sticker = parse_sticker_record(member_of("record"));
    if (!sticker) return;
    const Result<StickerImage> again = parse_sticker_record(to_json(*sticker));
    if (!again || !json_equal(to_json(*again), to_json(*sticker))) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The result can be ignored, since it is 0 on every return and faults end the process instead.
  morvel::fuzz::run_command_request(data, size, {"clean-text", "quote", "mentions", "sticker"});
  check_settled(data, size);
  return 0;
}
