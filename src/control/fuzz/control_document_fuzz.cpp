// libFuzzer target: a control document as the service sends it, checked with a key and a time. An input is
// {"document": text, "key": text, "now": integer}, as the oracle's vectors hold them. Invariants: an accepted
// document answers exactly its payload, which may replace itself (same revision, same payload), and checking
// it again answers the same.
#include <cstddef>
#include <cstdint>

#include "control/control_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  std::optional<Json> input = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_object()) return 0;
  const Json* text = get_member(*input, "document");
  const Json* key = get_member(*input, "key");
  const Json* now = get_member(*input, "now");
  if (text == nullptr || !text->is_string() || key == nullptr || !key->is_string()) return 0;
  const std::uint64_t now_ms = now != nullptr && now->is_number_unsigned() ? now->get<std::uint64_t>() : 0;
  std::optional<Json> document = parse_json(text->get_ref<const std::string&>());
  if (!document) return 0;
  Result<Json> payload = verify_control_document(*document, now_ms, key->get_ref<const std::string&>());
  if (!payload) return 0;
  const Json* sent = get_member(*document, "payload");
  if (sent == nullptr || !json_equal(*sent, *payload) || !revision_acceptable(&*payload, *payload))
    __builtin_trap();
  Result<Json> again = verify_control_document(*document, now_ms, key->get_ref<const std::string&>());
  if (!again || !json_equal(*again, *payload)) __builtin_trap();
  return 0;
}
