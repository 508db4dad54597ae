/*
 * Checks the rules for auto frames by feeding hand-built JSON to parse_auto_frame and
 * wrap_auto_frame. Two valid frames, one of kind data and one of kind ack, are the starting point,
 * and a helper copies one and changes or drops a single member, so a refusal can be traced to that
 * member. The large table pins which error code belongs to which fault, including which fault wins
 * when a frame has two. The wrapping tests then check the shape of the authenticated packet, what
 * its mac depends on, and that wrapping refuses a bad frame with the same code as parsing.
 */
#include "morvel/auto_wire.h"

#include <gtest/gtest.h>

#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "test_support.h"

namespace morvel {
namespace {

// 16 bytes give 22 characters of unpadded base64url. These carry 132 bits for 128 bits of data, so
// the last character has four unused bits, which the table below sets to a non-zero value.
const std::string kStream = encode_base64url(Bytes(16, 0x5A));
const std::string kDigest = encode_base64url(Bytes(32, 0x11));

Json data_frame() {
  return Json{{"v", 1},
              {"kind", "data"},
              {"stream", kStream},
              {"seq", 7},
              {"packet", Json{{"t", "enc"}, {"body", "abc"}}}};
}

Json ack_frame() {
  return Json{{"v", 1},   {"kind", "ack"},  {"stream", kStream},
              {"seq", 7}, {"route", "lan"}, {"digest", kDigest}};
}

// Takes the frame by value, so the caller's frame stays as it was and calls can be nested to
// change two members. A discarded value means that the key is erased.
Json with(Json frame, const std::string& key, Json value) {
  if (value.is_discarded()) {
    frame.erase(key);
  } else {
    frame[key] = std::move(value);
  }
  return frame;
}

// The discarded type serves as the mark for removal because null is itself a JSON value that a
// frame member could hold.
const Json kRemove = Json(Json::value_t::discarded);

// A packet whose compact JSON text is exactly `size` bytes.
Json packet_of_size(std::size_t size) {
  Json packet = {{"t", "enc"}, {"body", ""}};
  // The text with an empty body is 21 bytes long, and each x adds one byte because it needs no
  // escaping. For 245,760 bytes the body gets 245,739 of them. A size below 21 would wrap around
  // in the subtraction.
  const std::size_t base = compact(packet).size();
  packet["body"] = std::string(size - base, 'x');
  return packet;
}

TEST(ParseAutoFrame, TableOfFrames) {
  struct Case {
    const char* name;
    Json frame;
    std::string_view error;  // empty: valid
  };
  // 2^53 - 1 is the largest integer up to which a double holds every whole number exactly. The
  // rows below accept it and refuse the next one.
  const std::uint64_t max_seq = (std::uint64_t{1} << 53) - 1;
  Json packet_with_auto = {{"t", "enc"}, {"auto", Json::object()}};
  // Some rows differ only in how they fail. A digest with padding is an encoding error, while the
  // 16-byte stream text used as a digest decodes well and is refused for its length. The number
  // 7.0 is refused as a sequence because its JSON type is float, although its value is whole.
  const std::vector<Case> cases = {
      {"data frame", data_frame(), ""},
      {"ack frame", ack_frame(), ""},
      {"kex packet", with(data_frame(), "packet", {{"t", "kex"}}), ""},
      {"ack over the internet", with(ack_frame(), "route", "internet"), ""},
      {"ack offline", with(ack_frame(), "route", "offline"), ""},
      {"seq 2^53 - 1", with(data_frame(), "seq", max_seq), ""},
      {"seq 1", with(ack_frame(), "seq", 1), ""},
      {"packet of 245,760 bytes", with(data_frame(), "packet", packet_of_size(245'760)), ""},

      {"array", Json::array({1}), kAutoFormatInvalid},
      {"text", Json("frame"), kAutoFormatInvalid},
      {"v as float", with(data_frame(), "v", 1.0), kAutoSeqInvalid},
      {"v 2", with(data_frame(), "v", 2), kAutoSeqInvalid},
      {"v missing", with(data_frame(), "v", kRemove), kAutoSeqInvalid},
      {"v as text", with(data_frame(), "v", "1"), kAutoSeqInvalid},
      {"seq 0", with(data_frame(), "seq", 0), kAutoSeqInvalid},
      {"seq 2^53", with(data_frame(), "seq", max_seq + 1), kAutoSeqInvalid},
      {"seq -1", with(data_frame(), "seq", -1), kAutoSeqInvalid},
      {"seq as float", with(data_frame(), "seq", 7.0), kAutoSeqInvalid},
      {"seq missing", with(ack_frame(), "seq", kRemove), kAutoSeqInvalid},
      {"stream of 21 characters", with(data_frame(), "stream", kStream.substr(1)), kAutoStreamInvalid},
      {"stream not a text", with(data_frame(), "stream", 5), kAutoStreamInvalid},
      {"stream with non-zero unused bits", with(data_frame(), "stream", kStream.substr(0, 21) + "B"),
       kEncodingInvalid},
      {"stream with a plus sign", with(data_frame(), "stream", "+" + kStream.substr(1)), kEncodingInvalid},
      {"stream checked before kind", with(with(data_frame(), "kind", "nope"), "stream", 1),
       kAutoStreamInvalid},

      {"data with a route", with(data_frame(), "route", "lan"), kAutoMessageInvalid},
      {"data without packet", with(data_frame(), "packet", kRemove), kAutoMessageInvalid},
      {"packet of another type", with(data_frame(), "packet", {{"t", "ping"}}), kAutoMessageInvalid},
      {"packet without t", with(data_frame(), "packet", {{"body", "x"}}), kAutoMessageInvalid},
      {"packet not an object", with(data_frame(), "packet", Json::array({"enc"})), kAutoMessageInvalid},
      {"packet holding auto", with(data_frame(), "packet", packet_with_auto), kAutoMessageInvalid},
      {"packet of 245,761 bytes", with(data_frame(), "packet", packet_of_size(245'761)), kAutoMessageInvalid},

      {"ack without route", with(ack_frame(), "route", kRemove), kAutoAckInvalid},
      {"ack with an extra key", with(ack_frame(), "packet", Json::object()), kAutoAckInvalid},
      {"route in capitals", with(ack_frame(), "route", "LAN"), kAutoAckInvalid},
      {"route not a text", with(ack_frame(), "route", 1), kAutoAckInvalid},
      {"digest not a text", with(ack_frame(), "digest", 1), kAutoDigestInvalid},
      {"digest badly encoded", with(ack_frame(), "digest", kDigest + "="), kEncodingInvalid},
      {"digest of 16 bytes", with(ack_frame(), "digest", kStream), kAutoAckInvalid},

      {"kind in capitals", with(ack_frame(), "kind", "ACK"), kAutoKindInvalid},
      {"kind missing", with(data_frame(), "kind", kRemove), kAutoKindInvalid},
      {"kind not a text", with(data_frame(), "kind", 1), kAutoKindInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> result = parse_auto_frame(c.frame);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // A failed ASSERT leaves the whole test, so the rows after it are not run, whereas a failed
      // EXPECT lets the loop go on.
      ASSERT_FALSE(result);
      EXPECT_EQ(error_of(result), c.error);
    }
  }
}

TEST(WrapAutoFrame, WrapsAuthenticatedFrames) {
  const Bytes key(32, 0x42);
  Result<Json> wrapped = wrap_auto_frame(key, "alpha", "beta", data_frame());
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(json_object_keys(*wrapped), (std::vector<std::string>{"t", "auto", "mac"}));
  EXPECT_EQ((*wrapped)["t"], "enc");
  // Comparing the compact texts also covers the order of the keys, so the frame must come through
  // the wrapping unchanged.
  EXPECT_EQ(compact((*wrapped)["auto"]), compact(data_frame()));
  // 43 characters are what 32 bytes take in unpadded base64url.
  EXPECT_EQ((*wrapped)["mac"].get<std::string>().size(), 43u);

  Result<Json> again = wrap_auto_frame(key, "alpha", "beta", data_frame());
  EXPECT_EQ((*again)["mac"], (*wrapped)["mac"]);
  // Swapping the two names must change the mac, so a frame wrapped for one direction does not pass
  // for the other.
  Result<Json> swapped = wrap_auto_frame(key, "beta", "alpha", data_frame());
  EXPECT_NE((*swapped)["mac"], (*wrapped)["mac"]);
  // The separator keeps the two texts apart.
  Result<Json> shifted = wrap_auto_frame(key, "alph", "abeta", data_frame());
  // Both pairs join to the same text, alphabeta, so the macs could not differ if the names were
  // simply put together.
  EXPECT_NE((*shifted)["mac"], (*wrapped)["mac"]);
}

// A packet built in memory with a text that is not UTF-8 cannot be written; it is refused like any packet
// that cannot travel, and neither the check nor the wrapping ends the process.
TEST(ParseAutoFrame, PacketThatCannotBeWrittenIsRefused) {
  // The bytes FF and FE occur in no valid UTF-8 text.
  const Json frame = with(data_frame(), "packet", {{"t", "enc"}, {"body", std::string("\xff\xfe")}});
  Result<void> parsed = parse_auto_frame(frame);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(error_of(parsed), kAutoMessageInvalid);
  Result<Json> wrapped = wrap_auto_frame(Bytes(32, 1), "a", "b", frame);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(error_of(wrapped), kAutoMessageInvalid);
}

TEST(WrapAutoFrame, RefusesAnInvalidFrame) {
  Result<Json> wrapped = wrap_auto_frame(Bytes(32, 1), "a", "b", with(data_frame(), "seq", 0));
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(error_of(wrapped), kAutoSeqInvalid);
}

}  // namespace
}  // namespace morvel
