// Local frames: the length-prefixed JSON messages that local-network and nearby links carry, read and written
// over any byte stream (an Asio stream such as a TCP socket, or one end of a nearby stream pair), each one
// logged in the transparency log once it has been written or read whole. Used by the local link loop; include
// it only where streams are driven.
#pragma once
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kLocalFrameInvalid = "本地数据帧无效";
inline constexpr std::string_view kLocalFrameTooLarge = "本地数据帧过大";
inline constexpr std::string_view kLocalConnectionClosed = "本地连接关闭";
inline constexpr std::string_view kLocalFrameInterrupted = "本地数据帧中断";

inline constexpr std::size_t kLocalFramePrefixBytes = 4;
inline constexpr std::size_t kLocalFrameMinBody = 2;
inline constexpr std::size_t kLocalFrameMaxBody = 768 * 1024;
// The largest body read before a link's hello is verified. A hello is a small object of identifiers and two
// codes (under 600 bytes); allowing the full frame size there would let anyone on the network, without the
// room's key, make each of a room's 128 pending links hold 768 KiB for the whole handshake.
inline constexpr std::size_t kLocalHelloMaxBody = 4096;

// Whose frame it is, for its transparency record: the room, the route ("lan" or "offline") and the member on
// the other side (none while an accepted link has not yet heard a verified hello).
class NearbyStreamEnd;

struct LocalFrameContext {
  std::string room_id;
  std::string route;
  std::optional<std::string> peer;
};

// The whole frame of `value`: the 4-byte big-endian length, then the compact JSON text. Errors:
// kLocalFrameInvalid (the value cannot be written as JSON), kLocalFrameTooLarge (body over 786,432 bytes).
Result<std::string> encode_local_frame(const Json& value);

// The body length a prefix announces. Error: kLocalFrameTooLarge below 2 or above `max_body` bytes.
Result<std::size_t> local_frame_body_length(const std::array<std::uint8_t, kLocalFramePrefixBytes>& prefix,
                                            std::size_t max_body = kLocalFrameMaxBody);

// The JSON value of a body (duplicate keys and nesting over 128 refused). Error: kLocalFrameInvalid.
Result<Json> parse_local_frame_body(std::string_view body);

// Appends the transparency record of a frame written ("outgoing") or read ("incoming") whole.
void record_local_frame(const LocalFrameContext& context, bool outgoing, std::string_view frame_bytes,
                        const Json& value);

// The byte moves a frame needs of its stream: every byte of `bytes` written, `out` filled completely. False
// when the stream failed or ended first. The templates serve Asio streams; the overloads, nearby streams.
template <class Stream>
boost::asio::awaitable<bool> write_stream_bytes(Stream& stream, std::span<const std::uint8_t> bytes) {
  // No structured bindings over co_await: g++ 12 destroys their temporaries twice in coroutines.
  std::tuple<boost::system::error_code, std::size_t> written =
      co_await boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !std::get<0>(written) && std::get<1>(written) == bytes.size();
}
template <class Stream>
boost::asio::awaitable<bool> read_stream_bytes(Stream& stream, std::span<std::uint8_t> out) {
  std::tuple<boost::system::error_code, std::size_t> read = co_await boost::asio::async_read(
      stream, boost::asio::buffer(out.data(), out.size()), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !std::get<0>(read) && std::get<1>(read) == out.size();
}
boost::asio::awaitable<bool> write_stream_bytes(NearbyStreamEnd& stream, std::span<const std::uint8_t> bytes);
boost::asio::awaitable<bool> read_stream_bytes(NearbyStreamEnd& stream, std::span<std::uint8_t> out);

// Writes one frame of `value` and logs it. Errors: those of encode_local_frame (nothing written), and
// kLocalConnectionClosed for any write failure (a partial frame may be left; the caller ends the link).
// Cancelled by dropping it (its write is cancelled with it).
template <class Stream>
boost::asio::awaitable<Result<void>> write_local_frame(Stream& stream, const Json& value,
                                                       const LocalFrameContext& context) {
  Result<std::string> frame = encode_local_frame(value);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame->data()),
                                            frame->size());
  const bool written = co_await write_stream_bytes(stream, bytes);
  if (!written) co_return err_text(kLocalConnectionClosed);
  record_local_frame(context, true, *frame, value);
  co_return Result<void>{};
}

// Reads one whole frame, parses its body (any JSON value) and logs it. Errors: kLocalConnectionClosed (the
// stream ended or failed inside the prefix), kLocalFrameTooLarge (announced length outside 2..786,432; no
// more is read; `max_body` lowers the upper bound), kLocalFrameInterrupted (ended or failed inside the body),
// kLocalFrameInvalid (not JSON). After an error the stream is out of step and must be abandoned.
template <class Stream>
boost::asio::awaitable<Result<Json>> read_local_frame(Stream& stream, const LocalFrameContext& context,
                                                      std::size_t max_body = kLocalFrameMaxBody) {
  std::array<std::uint8_t, kLocalFramePrefixBytes> prefix{};
  const bool head = co_await read_stream_bytes(stream, std::span<std::uint8_t>(prefix));
  if (!head) co_return err_text(kLocalConnectionClosed);
  Result<std::size_t> length = local_frame_body_length(prefix, max_body);
  if (!length) co_return std::unexpected(std::move(length.error()));
  std::string frame(kLocalFramePrefixBytes + *length, '\0');
  for (std::size_t i = 0; i < kLocalFramePrefixBytes; ++i) frame[i] = static_cast<char>(prefix[i]);
  const std::span<std::uint8_t> body_bytes(
      reinterpret_cast<std::uint8_t*>(frame.data()) + kLocalFramePrefixBytes, *length);
  const bool body = co_await read_stream_bytes(stream, body_bytes);
  if (!body) co_return err_text(kLocalFrameInterrupted);
  Result<Json> value = parse_local_frame_body(std::string_view(frame).substr(kLocalFramePrefixBytes));
  if (!value) co_return value;
  record_local_frame(context, false, frame, *value);
  co_return value;
}

}  // namespace morvel
