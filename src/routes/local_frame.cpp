/*
 * Turns JSON values into length-prefixed frames and back, and moves frame bytes over a nearby
 * stream. When sending, encode_local_frame builds the frame, write_stream_bytes sends it and
 * record_local_frame logs it. When receiving, the prefix is read and checked by
 * local_frame_body_length before a body buffer is sized from it, then the body is read, parsed and
 * logged. No state is kept between calls.
 */
#include "routes/local_frame.h"

#include <algorithm>

#include "routes/nearby_helper_io.h"
#include "system/transparency.h"

namespace morvel {

Result<std::string> encode_local_frame(const Json& value) {
  std::string frame;
  frame.reserve(128);
  // Holds the prefix's place so the JSON can be appended right behind it and the length filled in
  // once it is known. A 300-byte body (0x012C) gives the prefix 00 00 01 2C.
  frame.append(kLocalFramePrefixBytes, '\0');
  try {
    frame += compact(value);
  } catch (const Json::exception&) {
    return err_text(kLocalFrameInvalid);
  }
  const std::size_t body = frame.size() - kLocalFramePrefixBytes;
  if (body > kLocalFrameMaxBody) return err_text(kLocalFrameTooLarge);
  frame[0] = static_cast<char>((body >> 24) & 0xff);
  frame[1] = static_cast<char>((body >> 16) & 0xff);
  frame[2] = static_cast<char>((body >> 8) & 0xff);
  frame[3] = static_cast<char>(body & 0xff);
  return frame;
}

Result<std::size_t> local_frame_body_length(const std::array<std::uint8_t, kLocalFramePrefixBytes>& prefix,
                                            std::size_t max_body) {
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  // The lower of the two limits wins, so a caller can tighten the cap but not raise it.
  if (length < kLocalFrameMinBody || length > std::min(max_body, kLocalFrameMaxBody))
    return err_text(kLocalFrameTooLarge);
  return std::size_t{length};
}

Result<Json> parse_local_frame_body(std::string_view body) { return parse_json(body, kLocalFrameInvalid); }

void record_local_frame(const LocalFrameContext& context, bool outgoing, std::string_view frame_bytes,
                        const Json& value) {
  std::optional<std::string_view> peer;
  if (context.peer) peer = *context.peer;
  record_transparency(context.room_id, context.route, outgoing ? kDirectionOutgoing : kDirectionIncoming,
                      outgoing ? kStageTransportSent : kStageTransportReceived, frame_bytes, value, peer);
}

boost::asio::awaitable<bool> write_stream_bytes(NearbyStreamEnd& stream,
                                                std::span<const std::uint8_t> bytes) {
  const bool written = co_await stream.write_all(ByteView(bytes.data(), bytes.size()));
  co_return written;
}

boost::asio::awaitable<bool> read_stream_bytes(NearbyStreamEnd& stream, std::span<std::uint8_t> out) {
  // One read may deliver only part of what is wanted, so `out` shrinks past the bytes received:
  // for 10 bytes, a read of 4 leaves a span of 6. An empty span succeeds without reading.
  while (!out.empty()) {
    const std::size_t n = co_await stream.read_some(out);
    if (n == 0) co_return false;  // the other end was released
    out = out.subspan(n);
  }
  co_return true;
}

}  // namespace morvel
