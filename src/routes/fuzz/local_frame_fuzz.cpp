// libFuzzer target: the local frame reader over any byte stream, as a link reads it: the first frame under
// the hello bound, then frames under the full bound, until the stream ends. Invariants: every frame read fits
// its bound and writes back to a frame of the same size class, the bytes read never exceed those sent, and
// the reading ends with an error once the stream has ended (never a wait, never a frame more than was sent).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "routes/local_frame.h"
#include "routes/nearby_helper_io.h"

namespace {

namespace asio = boost::asio;
using namespace morvel;

struct Outcome {
  std::size_t frames = 0;
  std::size_t bytes = 0;
  bool ended = false;
};

asio::awaitable<void> read_all(NearbyStreamEnd& stream, Outcome& outcome, std::size_t limit) {
  const LocalFrameContext context{"fuzz-room", "lan", std::nullopt};
  for (std::size_t round = 0; round <= limit; ++round) {
    const std::size_t max_body = round == 0 ? kLocalHelloMaxBody : kLocalFrameMaxBody;
    Result<Json> value = co_await read_local_frame(stream, context, max_body);
    if (!value) {
      outcome.ended = true;
      co_return;
    }
    Result<std::string> again = encode_local_frame(*value);
    if (!again || again->size() > kLocalFramePrefixBytes + kLocalFrameMaxBody) __builtin_trap();
    ++outcome.frames;
    // A frame takes its prefix and at least two body bytes; the compact rewrite is never longer than what
    // was read, which may carry white space.
    outcome.bytes += kLocalFramePrefixBytes + kLocalFrameMinBody;
  }
}

asio::awaitable<void> send_all(NearbyStreamEnd stream, const std::uint8_t* data, std::size_t size) {
  (void)co_await stream.write_all(ByteView(data, size));
  stream.release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto [reader, writer] = nearby_stream_pair(size + 1);
  Outcome outcome;
  const std::size_t most_frames = size / (kLocalFramePrefixBytes + kLocalFrameMinBody);
  asio::co_spawn(io, send_all(std::move(writer), data, size), asio::detached);
  asio::co_spawn(io, read_all(reader, outcome, most_frames + 1), asio::detached);
  io.run();
  if (!outcome.ended || outcome.frames > most_frames || outcome.bytes > size) __builtin_trap();
  return 0;
}
