/*
 * Checks the frames that carry automatic data and acknowledgements, and wraps a checked frame with
 * a MAC. The shared fields are tested first, then `kind` picks the check for the rest; the first
 * failed test decides the error. Wrapping runs the same parse before any MAC work, so a refused
 * frame never gets a tag. No state is kept between calls.
 */
#include "morvel/auto_wire.h"

#include <array>

#include "morvel/crypto.h"
#include "morvel/encoding.h"

namespace morvel {
namespace {

constexpr std::array<std::string_view, 5> kDataKeys = {"kind", "packet", "seq", "stream", "v"};
constexpr std::array<std::string_view, 6> kAckKeys = {"digest", "kind", "route", "seq", "stream", "v"};

// Refuses a missing member (null), and by the integer test also 1.0, true and "1".
bool is_integer_one(const Json* value) {
  return value != nullptr && value->is_number_integer() && safe_unsigned(*value) == 1u;
}

Result<void> check_ack(const Json& frame) {
  if (!has_exact_keys(frame, kAckKeys)) return err_text(kAutoAckInvalid);
  const std::string_view route = get_string(frame, "route").value_or("");
  if (route != "offline" && route != "lan" && route != "internet") return err_text(kAutoAckInvalid);
  std::optional<std::string_view> digest = get_string(frame, "digest");
  if (!digest) return err_text(kAutoDigestInvalid);
  Result<Bytes> decoded = decode_base64url_strict(*digest);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->size() != 32) return err_text(kAutoAckInvalid);
  return {};
}

Result<void> check_data(const Json& frame) {
  if (!has_exact_keys(frame, kDataKeys)) return err_text(kAutoMessageInvalid);
  // Dereferenced without a null test, which holds only because the exact key check above has
  // passed.
  const Json& packet = *get_member(frame, "packet");
  const std::string_view type = get_string(packet, "t").value_or("");
  if (type != "enc" && type != "kex") return err_text(kAutoMessageInvalid);
  // A wrapped frame also has `t` "enc", so this test is what keeps one wrapper from being nested
  // inside another.
  if (get_member(packet, "auto") != nullptr) return err_text(kAutoMessageInvalid);
  // A packet built in memory may hold a text that is not UTF-8, which the writer refuses by throwing: that is
  // a packet that cannot travel, not a reason to end the process.
  try {
    if (compact(packet).size() > kMaxAutoPacketBytes) return err_text(kAutoMessageInvalid);
  } catch (const Json::exception&) {
    return err_text(kAutoMessageInvalid);
  }
  return {};
}

}  // namespace

Result<void> parse_auto_frame(const Json& frame) {
  if (!frame.is_object()) return err_text(kAutoFormatInvalid);
  if (!is_integer_one(get_member(frame, "v"))) return err_text(kAutoSeqInvalid);
  const Json* seq = get_member(frame, "seq");
  // A `seq` with no usable unsigned value falls back to 0 and is refused just like a literal 0;
  // numbering starts at 1.
  if (seq == nullptr || safe_unsigned(*seq).value_or(0) < 1) return err_text(kAutoSeqInvalid);
  std::optional<std::string_view> stream = get_string(frame, "stream");
  // 16 bytes are 128 bits, which take 22 unpadded base64url characters at 6 bits each.
  if (!stream || stream->size() != 22) return err_text(kAutoStreamInvalid);
  Result<Bytes> stream_id = decode_base64url_strict(*stream);
  if (!stream_id) return std::unexpected(stream_id.error());
  if (stream_id->size() != 16) return err_text(kAutoStreamInvalid);
  const std::optional<std::string_view> kind = get_string(frame, "kind");
  if (kind == "ack") return check_ack(frame);
  if (kind == "data") return check_data(frame);
  return err_text(kAutoKindInvalid);
}

Result<Json> wrap_auto_frame(ByteView key, std::string_view first, std::string_view second, Json frame) {
  if (Result<void> valid = parse_auto_frame(frame); !valid) return std::unexpected(valid.error());
  HmacSha256 mac(key);
  mac.update(kAutoMacLabel);
  mac.update(first);
  mac.update(std::string_view("|"));
  mac.update(second);
  mac.update(std::string_view("|"));
  // The tag covers the compact text of the bare frame, so it must be computed before the frame is
  // moved into the wrapper below.
  mac.update(compact(frame));
  const Mac tag = mac.finish();
  Json wrapped = Json::object();
  wrapped["t"] = "enc";
  wrapped["auto"] = std::move(frame);
  wrapped["mac"] = encode_base64url(tag);
  return wrapped;
}

}  // namespace morvel
