// libFuzzer target: `enc` frames received on one direction of a session. An input is {"receive": the chain
// key (URL-safe base64), "sender", "receiver", "last", "frame": value} as the oracle's vectors hold them, or
// "frames": several in order. Invariants: an accepted frame steps the chain by exactly one (the key changes,
// `last` grows by one); a refused one changes nothing.
#include <cstddef>
#include <cstdint>

#include "channel/channel_frame.h"
#include "morvel/encoding.h"

namespace {

using namespace morvel;

void receive(ChainDirection& direction, const Json& frame) {
  const Bytes key_before(direction.chain_key.begin(), direction.chain_key.end());
  const std::uint64_t last_before = direction.last;
  std::expected<Json, EncRefusal> opened = open_enc_frame(direction, frame);
  const Bytes key_after(direction.chain_key.begin(), direction.chain_key.end());
  if (opened) {
    if (direction.last != last_before + 1 || key_after == key_before || !opened->is_object())
      __builtin_trap();
  } else if (direction.last != last_before || key_after != key_before) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> input = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_object()) return 0;
  const std::optional<std::string_view> key = get_string(*input, "receive");
  if (!key) return 0;
  Result<SecretBytes> chain = decode_base64url_secret(*key);
  if (!chain) return 0;
  ChainDirection direction{std::move(*chain), std::string(get_string(*input, "sender").value_or("")),
                           std::string(get_string(*input, "receiver").value_or("")), 0};
  if (const Json* last = get_member(*input, "last"); last != nullptr && last->is_number_unsigned())
    direction.last = last->get<std::uint64_t>();
  if (const Json* frame = get_member(*input, "frame")) receive(direction, *frame);
  if (const Json* frames = get_member(*input, "frames"); frames != nullptr && frames->is_array())
    for (const Json& frame : *frames) receive(direction, frame);
  return 0;
}
