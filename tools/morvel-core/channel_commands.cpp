// Commands over the secure channel's `enc` frame and the transparency log: its display copy and the record of
// one frame, as the routes log it. A chain is given by its key, its two member ids and its last number, so
// that another implementation can replay every step.
#include <optional>
#include <string>

#include "channel/channel_frame.h"
#include "command.h"
#include "morvel/encoding.h"
#include "system/transparency.h"

namespace morvel::tool {
namespace {

ChainDirection chain_of(const Json& request, std::string_view key) {
  Bytes chain_key = bytes(request, key);
  if (chain_key.size() != 32) throw BadRequest("\"" + std::string(key) + "\" must be 32 bytes");
  // Any unsigned 64-bit `last`: the session's own rule answers a chain that cannot step further.
  const Json& last = member(request, "last");
  if (!last.is_number_unsigned() && !(last.is_number_integer() && last.get<std::int64_t>() >= 0)) {
    throw BadRequest("\"last\" must be an unsigned integer");
  }
  ChainDirection chain{secret_bytes(chain_key), text(request, "sender"), text(request, "receiver"),
                       last.get<std::uint64_t>()};
  cleanse(chain_key.data(), chain_key.size());
  return chain;
}

// A test tool: the next chain key is shown so the oracle can follow the chain.
Json answer(Json frame, const ChainDirection& chain) {
  Json out = Json::object();
  out["frame"] = std::move(frame);
  out["next"] = encode_base64url(view(chain.chain_key));
  return out;
}

Result<Json> run_channel_seal(const Json& request) {
  ChainDirection chain = chain_of(request, "send");
  const Json& inner = member(request, "frame");
  Result<Json> sealed;
  if (has(request, "iv")) {
    Bytes iv = bytes(request, "iv");
    if (iv.size() != kEncIvBytes) throw BadRequest("\"iv\" must be 12 bytes");
    sealed = seal_enc_frame_with_iv(chain, inner, iv);
  } else {
    sealed = seal_enc_frame(chain, inner);
  }
  if (!sealed) return sealed;
  return answer(std::move(*sealed), chain);
}

Result<Json> run_channel_open(const Json& request) {
  ChainDirection chain = chain_of(request, "receive");
  auto opened = open_enc_frame(chain, member(request, "frame"));
  if (!opened) return err_text(kEncFrameRefused);
  return answer(std::move(*opened), chain);
}

Result<Json> run_transparency_redact(const Json& request) {
  DisplayCopy copy = display_copy(member(request, "value"));
  Json out = Json::object();
  out["envelope"] = std::move(copy.envelope);
  out["redactions"] = std::move(copy.redactions);
  out["truncated"] = copy.truncated;
  return out;
}

// The record the log keeps of a frame given as its exact text; the caller's id and time stand in for the
// random id and the clock.
Result<Json> run_transparency_record(const Json& request) {
  const std::string frame_text = text(request, "frame");
  std::optional<Json> frame = parse_json(frame_text);
  if (!frame) throw BadRequest("\"frame\" must be the text of one JSON value");
  std::optional<std::string> peer;
  if (has(request, "peer")) peer = text(request, "peer");
  std::optional<Json> receipt;
  if (has(request, "receipt")) receipt = member(request, "receipt");
  return make_transparency_record(text(request, "id"), unsigned_number(request, "observedAt"),
                                  text(request, "route"), text(request, "direction"), text(request, "stage"),
                                  frame_text, *frame, peer, std::move(receipt));
}

}  // namespace

MORVEL_TOOL_COMMANDS(
    Command{"channel-seal",
            R"({"send": chain key, "sender", "receiver", "last": last number sent, "frame": inner frame, )"
            R"("iv"?: 12 bytes, random when absent})",
            R"({"frame": the enc frame, "next": the chain key after the step})", run_channel_seal},
    Command{
        "channel-open",
        R"({"receive": chain key, "sender", "receiver", "last": last number received, "frame": enc frame})",
        R"({"frame": the inner frame, "next": the chain key after the step})", run_channel_open},
    Command{"transparency-redact", R"({"value": any JSON})",
            R"({"envelope": the display copy, "redactions": the paths, "truncated": bool})",
            run_transparency_redact},
    Command{"transparency-record",
            R"({"id", "observedAt", "route", "direction", "stage", "frame": the frame's text, "peer"?, )"
            R"("receipt"?})",
            "the record the transparency log keeps", run_transparency_record});

}  // namespace morvel::tool
