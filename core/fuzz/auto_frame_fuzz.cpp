// libFuzzer target: parse_auto_frame over any JSON text, and wrapping of every frame it accepts.
#include <cstddef>
#include <cstdint>

#include "morvel/auto_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  std::optional<Json> frame = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  if (!parse_auto_frame(*frame)) return 0;
  const Bytes key(32, 0x5A);
  Result<Json> wrapped = wrap_auto_frame(key, "first", "second", *frame);
  if (!wrapped || !json_equal((*wrapped)["auto"], *frame) ||
      (*wrapped)["mac"].get<std::string>().size() != 43) {
    __builtin_trap();
  }
  return 0;
}
