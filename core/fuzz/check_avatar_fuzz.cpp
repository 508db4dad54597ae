// libFuzzer target: check_avatar over arbitrary bytes sent as a PNG data URL, and the strict and lenient PNG
// decoders over the same bytes.
#include <cstddef>
#include <cstdint>

#include "morvel/content.h"
#include "morvel/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  const ByteView bytes(data, size);
  const std::string url = std::string(kAvatarPrefix) + encode_base64(bytes);
  Result<std::string> avatar = check_avatar(Json(url));
  if (avatar && *avatar != url) __builtin_trap();
  // An accepted avatar must also pass the lenient decoder.
  Result<void> lenient = decode_avatar_png(bytes, false);
  if (avatar && !lenient) __builtin_trap();
  (void)decode_avatar_png(bytes, true);
  return 0;
}
