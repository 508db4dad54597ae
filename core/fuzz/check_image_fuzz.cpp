// libFuzzer target: check_image over arbitrary bytes. The first byte chooses the declared type (the sniffed
// one, so the decoders are reached, or a fixed one), the frame limit and the pixel budget.
#include <cstddef>
#include <cstdint>

#include "morvel/content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const ByteView image(data + 1, size - 1);
  std::string_view declared = kMimePng;
  if ((options & 1) != 0) {
    if (Result<ImageType> sniffed = sniff_image_type(image)) declared = sniffed->mime;
  }
  const FrameLimit limit = (options & 2) != 0 ? FrameLimit::on : FrameLimit::off;
  const std::uint64_t budget = (options & 4) != 0 ? kAttachmentPixelBudget : kStickerPixelBudget;
  Result<ImageType> checked = check_image(image, declared, limit, budget);
  if (checked && (checked->width == 0 || checked->height == 0 || checked->mime != declared)) __builtin_trap();
  return 0;
}
