/*
 * Tests the checks on message content: text cleaning, quotes, mentions, images, avatars and
 * stickers. The image tests need no files, because small builders assemble PNG, GIF, JPEG and WebP
 * bytes from a description, and a test breaks one property of the description or patches one byte
 * at a known offset. Most tests are tables whose rows hold an input and the expected result, where
 * an empty error means that the input is accepted. The avatar and sticker tests reuse the image
 * builders and add the base64 text and the record around them. Many offsets and budgets are worked
 * out from the exact layout the builders write, so a change to a builder can shift what a row
 * tests.
 */
#include "morvel/content.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "morvel/encoding.h"
#include "test_support.h"

namespace morvel {
namespace {

// ---- image byte builders ----

void put_be32(Bytes& out, std::uint32_t v) {
  // The shift is a signed int because the loop ends when it reaches -8. The cast keeps the low
  // eight bits, so 0x01020304 is written as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_be16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_le16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le24(Bytes& out, std::uint32_t v) {
  // Writes the low 16 bits and then bits 16 to 23. The value 8191 (0x1FFF) becomes FF 1F 00.
  put_le16(out, v);
  out.push_back(static_cast<std::uint8_t>(v >> 16));
}
void put_le32(Bytes& out, std::uint32_t v) {
  put_le16(out, v);
  // No mask is needed for either half, since put_le16 keeps only the low 16 bits of what it gets.
  put_le16(out, v >> 16);
}
// Appends the bare characters, without a length or a terminating zero.
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The parts of a PNG chunk that a test chooses. The length and the checksum are worked out by
// put_chunk, so a test that wants them wrong has to patch the finished bytes or write the fields
// itself.
struct Chunk {
  std::string type;
  Bytes data;
};

void put_chunk(Bytes& out, const Chunk& chunk) {
  // The length field counts the data alone, while the checksum covers the type and the data. That
  // is why both are joined in one buffer before the CRC is taken.
  put_be32(out, static_cast<std::uint32_t>(chunk.data.size()));
  Bytes body = to_bytes(chunk.type);
  body.insert(body.end(), chunk.data.begin(), chunk.data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// Deflates `count` copies of `row` without holding the whole image in memory.
Bytes deflate_rows(const Bytes& row, std::uint64_t count) {
  z_stream z{};
  // EXPECT is used here because the ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes out;
  std::uint8_t buffer[65536];
  // Runs count + 1 times. The extra round gives no input and only finishes the stream, so a count
  // of 0, as for an image of height 0, still gives a complete, empty zlib stream.
  for (std::uint64_t i = 0; i <= count; ++i) {
    const bool last = i == count;
    // The const_cast is there because next_in is a pointer to non-const bytes by default. deflate
    // does not write to its input.
    z.next_in = last ? nullptr : const_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int status = Z_OK;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      // A full buffer means that deflate may hold more output, so the loop calls it again. In the
      // last round it also goes on until Z_STREAM_END, as otherwise the end of the stream and its
      // checksum could be lost.
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

// Describes one PNG; the defaults give a single 8-bit RGBA pixel. The chunks in before_idat go
// between IHDR and IDAT, those in after_idat between IDAT and IEND. Nothing here is checked, so a
// spec can describe an image that the format does not allow, such as bit depth 3.
struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t bit_depth = 8;
  std::uint8_t colour_type = 6;  // RGBA
  std::uint8_t interlace = 0;
  std::vector<Chunk> before_idat{};
  std::vector<Chunk> after_idat{};
  bool iend = true;
};

// Samples per pixel for a PNG colour type. Grey (0) and palette (3) both take the default of 1, as
// a palette pixel is a single index.
int channels(std::uint8_t colour_type) {
  switch (colour_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// Bytes of one row without its filter byte, rounded up to whole bytes: 33 pixels of 1-bit grey
// give (33 + 7) / 8 = 5. The width is a parameter of its own because interlace passes and
// animation frames are narrower than the image.
std::uint64_t row_bytes(const PngSpec& spec, std::uint64_t width) {
  return (width * channels(spec.colour_type) * spec.bit_depth + 7) / 8;
}

Bytes ihdr(const PngSpec& spec) {
  Bytes data;
  put_be32(data, spec.width);
  put_be32(data, spec.height);
  // The two zeros are the compression and filter methods. With the two sizes this makes the 13
  // bytes of an IHDR, so the whole chunk takes 25 bytes, a number that the offsets in the tests
  // below rely on.
  data.insert(data.end(), {spec.bit_depth, spec.colour_type, 0, 0, spec.interlace});
  return data;
}

// The zlib stream of an all-zero image, filter byte 0 on every row (Adam7 passes when interlaced).
Bytes png_image_data(const PngSpec& spec) {
  if (spec.interlace == 0) return deflate_rows(Bytes(1 + row_bytes(spec, spec.width), 0), spec.height);
  // For each of the seven Adam7 passes, the first column and row it covers and the distance to the
  // next one.
  static constexpr std::uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr std::uint32_t y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
  Bytes raw;
  for (int pass = 0; pass < 7; ++pass) {
    // Rounds up the number of columns left after the pass's first one. For a width of 9, pass 1
    // gives (9 + 7) / 8 = 2 and pass 2 gives (9 - 4 + 7) / 8 = 1. The comparison comes first
    // because the unsigned subtraction would wrap for an image narrower than the start column.
    std::uint32_t w = spec.width > x0[pass] ? (spec.width - x0[pass] + dx[pass] - 1) / dx[pass] : 0;
    std::uint32_t h = spec.height > y0[pass] ? (spec.height - y0[pass] + dy[pass] - 1) / dy[pass] : 0;
    // A pass without pixels has no rows at all, so it must not add filter bytes either.
    if (w == 0 || h == 0) continue;
    raw.resize(raw.size() + h * (1 + row_bytes(spec, w)), 0);
  }
  // The passes have rows of different lengths, so they are collected first and handed over as one
  // long row.
  return deflate_rows(raw, 1);
}

Bytes make_png(const PngSpec& spec) {
  // The offsets used by the tests follow from this order. The signature takes 8 bytes and IHDR 25,
  // so with nothing before IDAT its length field is at 33, its type at 37 and its data at 41.
  Bytes out = to_bytes(std::string_view("\x89PNG\r\n\x1a\n", 8));
  put_chunk(out, {"IHDR", ihdr(spec)});
  for (const Chunk& chunk : spec.before_idat) put_chunk(out, chunk);
  put_chunk(out, {"IDAT", png_image_data(spec)});
  for (const Chunk& chunk : spec.after_idat) put_chunk(out, chunk);
  if (spec.iend) put_chunk(out, {"IEND", {}});
  return out;
}

Bytes png_1x1() { return make_png({}); }

// One GIF frame. The defaults place a single pixel in the top left corner.
struct GifFrame {
  std::uint32_t left = 0, top = 0, width = 1, height = 1;
  std::uint8_t min_code_size = 2;
};

// Describes a GIF with a 4 x 4 screen and one frame by default. Frames are written as given, also
// when they lie outside the screen.
struct GifSpec {
  std::uint32_t width = 4, height = 4;
  bool global_table = true;
  std::vector<GifFrame> frames{GifFrame{}};
  bool extension = true;
  bool trailer = true;
};

Bytes make_gif(const GifSpec& spec) {
  Bytes out = to_bytes("GIF89a");
  put_le16(out, spec.width);
  put_le16(out, spec.height);
  // In 0x81 the top bit announces a global colour table and the low three bits hold 1, which
  // stands for 2^(1+1) = 4 colours of three bytes. The 12 bytes added on the next line have to
  // agree with it.
  out.insert(out.end(), {static_cast<std::uint8_t>(spec.global_table ? 0x81 : 0x00), 0, 0});
  if (spec.global_table) out.resize(out.size() + 12, 0);                      // 4 colours
  if (spec.extension) out.insert(out.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});  // graphic control
  for (const GifFrame& frame : spec.frames) {
    out.push_back(0x2C);
    put_le16(out, frame.left);
    put_le16(out, frame.top);
    put_le16(out, frame.width);
    put_le16(out, frame.height);
    // The low bits are 0 here, so the local table has 2^(0+1) = 2 colours, the 6 bytes that
    // follow.
    out.push_back(0x80);  // local table of 2 colours
    out.resize(out.size() + 6, 0);
    // The code size is followed by one sub-block of two bytes and the zero that ends the list. The
    // same two bytes serve every frame size, so large frames cost no more file than small ones,
    // and the rows that expect success rely on the pixel count not being compared with the data.
    out.insert(out.end(), {frame.min_code_size, 2, 0x4C, 0x01, 0});
  }
  if (spec.trailer) out.push_back(0x3B);
  return out;
}

Bytes jpeg_segment(std::uint8_t marker, Bytes body) {
  Bytes out{0xFF, marker};
  // A JPEG segment length counts its own two bytes but not the marker, so a body of 14 bytes is
  // announced as 16.
  put_be16(out, static_cast<std::uint32_t>(body.size() + 2));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes jpeg_frame(std::uint8_t marker, std::uint32_t width, std::uint32_t height) {
  Bytes body{8};
  // The height comes before the width in a JPEG frame header, after the byte for the sample
  // precision.
  put_be16(body, height);
  put_be16(body, width);
  // One component with its number, sampling factors and quantisation table. With the length field
  // this makes a segment length of 11.
  body.insert(body.end(), {1, 1, 0x11, 0});
  return jpeg_segment(marker, body);
}

Bytes make_jpeg(std::vector<Bytes> segments) {
  Bytes out{0xFF, 0xD8};
  for (const Bytes& segment : segments) out.insert(out.end(), segment.begin(), segment.end());
  // The scan is written whether or not the segments hold a frame header. A call without one gives
  // a file in which the marker walk meets the scan first.
  Bytes scan = jpeg_segment(0xDA, Bytes(10, 0));
  out.insert(out.end(), scan.begin(), scan.end());
  out.insert(out.end(), {0x00, 0x00, 0xFF, 0xD9});
  return out;
}

Bytes app_segment(std::uint8_t n) { return jpeg_segment(0xE0 + n, Bytes(14, 0x4A)); }

Bytes webp_header(std::string_view chunk) {
  Bytes out = to_bytes("RIFF");
  // The sizes are fixed for a file of 30 bytes: 22 is what follows the RIFF size field, and 10 is
  // the payload after this 20-byte header. Callers therefore have to append ten bytes.
  put_le32(out, 22);
  put_text(out, "WEBP");
  put_text(out, chunk);
  put_le32(out, 10);
  return out;
}

Bytes webp_vp8x(std::uint32_t width, std::uint32_t height) {
  Bytes out = webp_header("VP8X");
  put_le32(out, 0);
  // VP8X stores each side less one in 24 bits, so 8192 is written as 8191. A side of 0 cannot be
  // expressed this way.
  put_le24(out, width - 1);
  put_le24(out, height - 1);
  return out;
}

Bytes webp_vp8l(std::uint32_t width, std::uint32_t height, std::uint8_t signature = 0x2F) {
  Bytes out = webp_header("VP8L");
  out.push_back(signature);
  // VP8L packs both sides, each less one, into 14 bits apiece: the width in bits 0 to 13 and the
  // height in bits 14 to 27.
  put_le32(out, (width - 1) | ((height - 1) << 14));
  // The signature and the packed sizes fill 5 of the 10 payload bytes, and zeros fill the rest.
  out.resize(30, 0);
  return out;
}

// The two fields are written as given, without subtracting one. Their low 14 bits are the side and
// the top two bits a scale, which lets a test set the scale bits too.
Bytes webp_vp8(std::uint32_t width_field, std::uint32_t height_field, bool good_start = true) {
  Bytes out = webp_header("VP8 ");
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), {0x9D, 0x01, static_cast<std::uint8_t>(good_start ? 0x2A : 0x2B)});
  put_le16(out, width_field);
  put_le16(out, height_field);
  return out;
}

// ---- clean_text ----

TEST(CleanText, TableOfRules) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The rows fix the order of the steps: control characters go first, then the text is cut to the
  // limit, and white space is trimmed last. Two spaces and abc with a limit of 3 are cut to two
  // spaces and a, which leaves a. Some literals are split in two because a hex escape would
  // otherwise take the following letters a, b or c as further digits, and the text with a nul
  // needs its explicit length.
  const Case cases[] = {
      {"leading spaces count toward the limit", "  abc", 3, "a"},
      {"only control characters", std::string("\x01\x02\x1f\x7f", 4) + "\u0085\u009f", 10, ""},
      {"tab and line break removed, not replaced", "a\tb\nc", 10, "abc"},
      {"nul inside", std::string("a\0b", 3), 10, "ab"},
      {"no-break space kept inside, trimmed at ends", "\u00a0a\u00a0b\u00a0", 10, "a\u00a0b"},
      {"ideographic space trimmed", "\u3000名字\u3000", 10, "名字"},
      {"emoji count as one character", "😀😀😀x", 2, "😀😀"},
      {"control characters do not count",
       "\x01\x02"
       "abc",
       2, "ab"},
      {"trailing white space after the limit cut", "ab  cd", 3, "ab"},
      {"other white space trimmed", "\u2028\u205f x \u202f", 10, "x"},
      {"above U+009F kept", "\u00a1\u00ff", 10, "\u00a1\u00ff"},
      {"invalid UTF-8 byte becomes U+FFFD",
       "a\xff"
       "b",
       10, "a\uFFFDb"},
      {"limit equal to the length", "abc", 3, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_text(c.text, c.limit), c.expected);
  }
}

// ---- quotes ----

Json quote_with(std::initializer_list<std::pair<const char*, Json>> members) {
  // Starts from the two members that a quote must have, both valid. A listed member is added or
  // replaces the one of the same name, so a row shows only what differs.
  Json quote = {{"messageId", "msg_0123456789"}, {"from", "member01"}};
  for (const auto& [key, value] : members) quote[key] = value;
  return quote;
}

TEST(NormalizeQuote, RefusedQuotesGiveNoQuote) {
  // Together with the valid default quote the rows bracket the lengths: a message id of 14
  // characters passes, 11 and 65 do not, and a sender of 8 passes where 7 does not. A fault in one
  // of these two members drops the whole quote, while the optional members fall back to a default.
  const Json cases[] = {
      Json::array({"msg_0123456789", "member01"}),
      Json("msg_0123456789"),
      Json(nullptr),
      quote_with({{"messageId", "msg_0123456"}}),  // 11 characters
      quote_with({{"messageId", std::string(65, 'm')}}),
      quote_with({{"from", "member.01"}}),
      quote_with({{"from", "member 01"}}),
      quote_with({{"from", "member1"}}),  // 7 characters
      quote_with({{"from", 12345678}}),
      Json{{"from", "member01"}},
  };
  for (const Json& value : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_FALSE(normalize_quote(value).has_value());
  }
}

TEST(NormalizeQuote, MembersAreDefaultedAndKeysOrdered) {
  // The keys are given in the reverse of the expected order and one is unknown, so the output
  // order must come from to_json and the unknown key must be dropped.
  Json input = {{"withdrawn", true},
                {"mediaIndex", -1},
                {"kind", "image"},
                {"text", "hi"},
                {"alias", "Ann"},
                {"from", "member01"},
                {"messageId", "msg_0123456789"},
                {"extra", 1}};
  std::optional<QuoteRef> quote = normalize_quote(input);
  ASSERT_TRUE(quote);
  EXPECT_EQ(compact(to_json(*quote)),
            R"({"messageId":"msg_0123456789","from":"member01","alias":"Ann","text":"hi","kind":"image",)"
            R"("mediaIndex":-1,"withdrawn":true})");

  // With only the two required members, the others take their defaults, and all of them are still
  // written out.
  std::optional<QuoteRef> bare = normalize_quote(quote_with({}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(compact(to_json(*bare)),
            R"({"messageId":"msg_0123456789","from":"member01","alias":"","text":"","kind":"text",)"
            R"("mediaIndex":0,"withdrawn":false})");
}

TEST(NormalizeQuote, MemberRules) {
  struct Case {
    const char* name;
    Json input;
    std::string key;
    Json expected;
  };
  // Each of these characters takes three bytes in UTF-8. The expected 80 characters are 240 bytes,
  // so a limit counted in bytes would fail this row.
  const std::string alias100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "名";
    return s;
  }();
  std::string alias80;
  for (int i = 0; i < 80; ++i) alias80 += "名";
  // mediaIndex accepts whole numbers from -1 to 7, where -1 is covered by the test above; 2.0
  // falls back to 0 because its JSON type is float. The alias and the text are only cut, to 80 and
  // 180 characters: unlike clean_text, they keep control characters and outer spaces.
  const Case cases[] = {
      {"kind Image", quote_with({{"kind", "Image"}}), "kind", "text"},
      {"kind sticker", quote_with({{"kind", "sticker"}}), "kind", "text"},
      {"kind not a text", quote_with({{"kind", 1}}), "kind", "text"},
      {"mediaIndex 8", quote_with({{"mediaIndex", 8}}), "mediaIndex", 0},
      {"mediaIndex 2.5", quote_with({{"mediaIndex", 2.5}}), "mediaIndex", 0},
      {"mediaIndex 2.0", quote_with({{"mediaIndex", 2.0}}), "mediaIndex", 0},
      {"mediaIndex -2", quote_with({{"mediaIndex", -2}}), "mediaIndex", 0},
      {"mediaIndex 7", quote_with({{"mediaIndex", 7}}), "mediaIndex", 7},
      {"mediaIndex text", quote_with({{"mediaIndex", "3"}}), "mediaIndex", 0},
      {"withdrawn string", quote_with({{"withdrawn", "true"}}), "withdrawn", false},
      {"withdrawn 1", quote_with({{"withdrawn", 1}}), "withdrawn", false},
      {"alias 100 characters cut to 80", quote_with({{"alias", alias100}}), "alias", alias80},
      {"alias control character stays", quote_with({{"alias", " a\tb "}}), "alias", " a\tb "},
      {"text control character stays", quote_with({{"text", "x\ny"}}), "text", "x\ny"},
      {"alias not a text", quote_with({{"alias", 5}}), "alias", ""},
      {"text 181 characters", quote_with({{"text", std::string(181, 't')}}), "text", std::string(180, 't')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<QuoteRef> quote = normalize_quote(c.input);
    ASSERT_TRUE(quote);
    // The member is read back through to_json, so one table can name any member by its key.
    EXPECT_TRUE(json_equal(to_json(*quote)[c.key], c.expected)) << to_json(*quote)[c.key].dump();
  }
}

// ---- mentions ----

Json mention(std::string peer, Json start, Json length) {
  // Start and length are passed as Json so that a row can also give a text, a float or a number
  // too large for a signed type.
  return Json{{"peerId", std::move(peer)}, {"start", std::move(start)}, {"length", std::move(length)}};
}

std::string mentions_of(std::string_view text, const Json& value) {
  return compact(to_json(normalize_mentions(text, value)));
}

TEST(NormalizeMentions, TableOfRules) {
  // Offsets count UTF-16 units, which is why an emoji before the at sign moves the start by two.
  const std::string text = "hi @alice and @bob";  // @alice at 3 (6 units), @bob at 14 (4 units), N = 18
  struct Case {
    const char* name;
    std::string text;
    Json value;
    std::string expected;
  };
  // A span must begin at an at sign, be 2 to 96 units long and end within the text: 14 + 4 = 18 is
  // the end and passes, 14 + 5 = 19 does not. Accepted spans come back ordered by start and do not
  // overlap. In the text of four at signs the span from 0 covers units 0 to 2, so one starting at
  // 2 is dropped, while after a span of length 2 a start of 2 is kept. With equal starts the
  // earlier entry wins, whatever the lengths.
  const Case cases[] = {
      {"not an array", text, Json::object(), "[]"},
      {"null", text, nullptr, "[]"},
      {"one valid", text, Json::array({mention("peer-alice", 3, 6)}),
       R"([{"peerId":"peer-alice","start":3,"length":6}])"},
      {"span at the very end", text, Json::array({mention("peer_bob", 14, 4)}),
       R"([{"peerId":"peer_bob","start":14,"length":4}])"},
      {"one unit past the end", text, Json::array({mention("peer_bob", 14, 5)}), "[]"},
      {"start past the end", text, Json::array({mention("peer_bob", 19, 2)}), "[]"},
      {"not at an at sign", text, Json::array({mention("peer_bob", 4, 5)}), "[]"},
      {"length 1", text, Json::array({mention("peer_bob", 14, 1)}), "[]"},
      {"length 97", "@" + std::string(100, 'a'), Json::array({mention("peer_bob", 0, 97)}), "[]"},
      {"length 96", "@" + std::string(100, 'a'), Json::array({mention("peer_bob", 0, 96)}),
       R"([{"peerId":"peer_bob","start":0,"length":96}])"},
      {"span with a line break", "@ab\ncd", Json::array({mention("peer_bob", 0, 5)}), "[]"},
      {"negative start", text, Json::array({mention("peer_bob", -1, 4)}), "[]"},
      {"fractional start", text, Json::array({mention("peer_bob", 14.0, 4)}), "[]"},
      {"start as text", text, Json::array({mention("peer_bob", "14", 4)}), "[]"},
      {"huge start", text, Json::array({mention("peer_bob", std::uint64_t{1} << 63, 4)}), "[]"},
      {"short peer id", text, Json::array({mention("peer", 14, 4)}), "[]"},
      {"peer id with a dot", text, Json::array({mention("peer.bob", 14, 4)}), "[]"},
      {"entry not an object", text, Json::array({1, mention("peer_bob", 14, 4)}),
       R"([{"peerId":"peer_bob","start":14,"length":4}])"},
      {"emoji before the at sign counts two units", "😀@bob", Json::array({mention("peer_bob", 2, 4)}),
       R"([{"peerId":"peer_bob","start":2,"length":4}])"},
      {"emoji start counted as one is refused", "😀@bob", Json::array({mention("peer_bob", 1, 4)}), "[]"},
      {"descending order comes back ascending", text,
       Json::array({mention("peer_bob", 14, 4), mention("peer-alice", 3, 6)}),
       R"([{"peerId":"peer-alice","start":3,"length":6},{"peerId":"peer_bob","start":14,"length":4}])"},
      {"same start keeps the first in input order", text,
       Json::array({mention("peer_first", 3, 6), mention("peer_second", 3, 2)}),
       R"([{"peerId":"peer_first","start":3,"length":6}])"},
      {"same start, shorter first", text,
       Json::array({mention("peer_first", 3, 2), mention("peer_second", 3, 6)}),
       R"([{"peerId":"peer_first","start":3,"length":2}])"},
      {"starting inside an accepted span", "@@@@",
       Json::array({mention("peer_one", 0, 3), mention("peer_two", 2, 2)}),
       R"([{"peerId":"peer_one","start":0,"length":3}])"},
      {"adjacent spans both kept", "@a@b",
       Json::array({mention("peer_one", 0, 2), mention("peer_two", 2, 2)}),
       R"([{"peerId":"peer_one","start":0,"length":2},{"peerId":"peer_two","start":2,"length":2}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mentions_of(c.text, c.value), c.expected);
  }
}

TEST(NormalizeMentions, OnlyTheFirst32EntriesAreExamined) {
  std::string text;
  Json list = Json::array();
  for (int i = 0; i < 40; ++i) {
    // The size before the append is the position of the next at sign, so the starts are 0, 3, 6
    // and so on, and every entry is valid. Bytes and UTF-16 units agree because the text is ASCII.
    list.push_back(mention("peer_" + std::to_string(1000 + i), text.size(), 2));
    text += "@x ";
  }
  std::vector<Mention> all = normalize_mentions(text, list);
  // Stops the test on a wrong count, since back() on an empty vector is undefined.
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.back().peer_id, "peer_1031");

  // Invalid entries among the first 32 are not replaced by later valid ones.
  list[0] = mention("peer_1000", 1, 2);
  // Entry 0 now starts at the x after the at sign and entry 5 is no object, so 32 - 2 = 30 remain.
  // If later entries were taken instead, the count would still be 32.
  list[5] = "not a mention";
  EXPECT_EQ(normalize_mentions(text, list).size(), 30u);
}

// ---- sniffing and check_image ----

struct ImageCase {
  const char* name;
  Bytes bytes;
  std::string_view declared;
  std::string_view error;  // empty: accepted
  // Compared only when the image is accepted; refused rows leave both at 0.
  std::uint32_t width = 0, height = 0;
  // The defaults are the terms for an attachment. Rows about stickers or about the budget itself
  // pass their own values.
  FrameLimit limit = FrameLimit::on;
  std::uint64_t budget = kAttachmentPixelBudget;
};

// A failed ASSERT in here returns from this helper only: the rest of this list is skipped, but the
// test that called it goes on with its next statement.
void run_image_cases(const std::vector<ImageCase>& cases) {
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImageType> result = check_image(c.bytes, c.declared, c.limit, c.budget);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->mime, c.declared);
      EXPECT_EQ(result->width, c.width);
      EXPECT_EQ(result->height, c.height);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(error_of(result), c.error);
    }
  }
}

TEST(CheckImage, SizeAndDeclaredType) {
  Bytes oversized = png_1x1();
  // This file and the one below are the same PNG padded with zeros to lengths one byte apart, so
  // nothing but the size limit can decide between them.
  oversized.resize(kMaxImageBytes + 1, 0);
  Bytes at_limit_garbage = png_1x1();
  at_limit_garbage.resize(kMaxImageBytes, 0);
  run_image_cases({
      {"1x1 PNG as PNG", png_1x1(), kMimePng, "", 1, 1},
      {"1x1 PNG declared as JPEG", png_1x1(), kMimeJpeg, kImageTypeMismatch},
      {"declared with other case", png_1x1(), "image/PNG", kImageTypeMismatch},
      {"empty", {}, kMimePng, kImageByteSize},
      {"one byte over 12 MiB", oversized, kMimePng, kImageByteSize},
      // At 12 MiB the size passes; the trailing zeros after IEND are not read by the decoder.
      {"exactly 12 MiB", at_limit_garbage, kMimePng, "", 1, 1},
      {"unknown format", to_bytes("hello world, not an image"), kMimePng, kImageUnsupported},
  });
}

TEST(CheckImage, Png) {
  Bytes bad_idat = png_1x1();
  // The offset is the signature (8), the IHDR chunk (25) and the length and type of IDAT (8). The
  // checksum is not written anew, so it no longer matches the data either.
  bad_idat[8 + 25 + 8] ^= 0xFF;  // first byte of the IDAT data: a broken zlib header
  Bytes truncated_header = png_1x1();
  // The cut falls right after the width: 8 bytes of signature, 8 of length and type, and 4 of
  // width. The height is missing.
  truncated_header.resize(20);
  Bytes truncated_data = png_1x1();
  // Keeps the length and type of IDAT and two bytes of its data.
  truncated_data.resize(8 + 25 + 10);
  PngSpec bad_depth;
  bad_depth.bit_depth = 3;
  PngSpec wide;
  wide.width = 8193;
  PngSpec zero_height;
  zero_height.height = 0;
  PngSpec missing_plte;
  missing_plte.colour_type = 3;
  // At 9 x 9 none of the seven interlace passes is empty, and some of them reach into a second 8 x
  // 8 tile.
  PngSpec interlaced{.width = 9, .height = 9, .interlace = 1};
  PngSpec sixteen{.width = 3, .height = 2, .bit_depth = 16};
  PngSpec palette{.width = 5, .height = 5, .colour_type = 3, .before_idat = {{"PLTE", Bytes(6, 0)}}};
  // 33 pixels of one bit need five bytes, so the last byte of each row holds one pixel and seven
  // bits of padding.
  PngSpec grey_low_depth{.width = 33, .height = 3, .bit_depth = 1, .colour_type = 0};
  // The length is given because the nul after the keyword would otherwise end the text.
  PngSpec with_text{.before_idat = {{"tEXt", to_bytes(std::string("Comment\0hi", 10))}}};
  Bytes huge_chunk = to_bytes(std::string_view("\x89PNG\r\n\x1a\n", 8));
  put_chunk(huge_chunk, {"IHDR", ihdr({})});
  // Written field by field, since put_chunk would put the true length here.
  put_be32(huge_chunk, 100'000'000);  // a text chunk that claims far more than the file holds
  put_text(huge_chunk, "tEXtComment");
  run_image_cases({
      {"chunk longer than the file", huge_chunk, kMimePng, kPngInvalidFormat},
      {"interlaced", make_png(interlaced), kMimePng, "", 9, 9},
      {"16-bit", make_png(sixteen), kMimePng, "", 3, 2},
      {"palette", make_png(palette), kMimePng, "", 5, 5},
      {"1-bit grey", make_png(grey_low_depth), kMimePng, "", 33, 3},
      {"ancillary text chunk", make_png(with_text), kMimePng, "", 1, 1},
      {"header cut at 20 bytes", truncated_header, kMimePng, kImageTruncated},
      {"width above 8192", make_png(wide), kMimePng, kImageTooLarge},
      {"height 0", make_png(zero_height), kMimePng, kImageTooLarge},
      {"bit depth 3", make_png(bad_depth), kMimePng, kPngInvalidFormat},
      {"palette without PLTE", make_png(missing_plte), kMimePng, kPngInvalidFormat},
      {"broken zlib stream", bad_idat, kMimePng, kPngInvalidContent},
      {"image data cut short", truncated_data, kMimePng, kPngInvalidContent},
  });
}

// An animated PNG of the canvas `spec` (4 x 4 RGBA unless given): the default image, then one further frame
// per entry of `frames` ({width, height, left, top}) whose data is `data` when given, else the zlib stream of
// an all-zero frame, split over `pieces` fdAT chunks.
struct ApngFrame {
  std::uint32_t width = 2, height = 2, left = 0, top = 0;
  // Without a value the frame gets generated data that fits its size. An empty Bytes counts as a
  // value and gives a frame that has no data.
  std::optional<Bytes> data{};
  std::size_t pieces = 1;
};

// Builds the animation by filling the chunk lists of the spec and leaving the rest to make_png.
// The spec is taken by value because these lists are extended here.
Bytes make_apng(const std::vector<ApngFrame>& frames, PngSpec spec = {.width = 4, .height = 4}) {
  Bytes actl;
  // The default image has a frame control chunk of its own and so counts as the first frame, hence
  // the + 1. The 0 below means endless repetition.
  put_be32(actl, static_cast<std::uint32_t>(frames.size() + 1));
  put_be32(actl, 0);
  // fcTL and fdAT chunks share one sequence without gaps, so the calls must be made in the order
  // of the chunks in the file. With one further frame in one piece the default image gets 0, the
  // frame's control chunk 1 and its data 2.
  std::uint32_t sequence = 0;
  auto fctl = [&](const ApngFrame& frame) {
    Bytes out;
    put_be32(out, sequence++);
    for (std::uint32_t v : {frame.width, frame.height, frame.left, frame.top}) put_be32(out, v);
    // A delay of 1/10 second, followed by the disposal and blend modes, both 0.
    out.insert(out.end(), {0, 1, 0, 10, 0, 0});
    return out;
  };
  // Inserted at the front, so the chunks a caller put in before_idat, such as a palette, stay
  // between these and the image data.
  spec.before_idat.insert(spec.before_idat.begin(),
                          {{"acTL", actl}, {"fcTL", fctl({.width = spec.width, .height = spec.height})}});
  for (const ApngFrame& frame : frames) {
    spec.after_idat.push_back({"fcTL", fctl(frame)});
    // Copies the colour type, bit depth and interlacing, which a frame shares with the canvas, and
    // then replaces the size.
    PngSpec frame_spec = spec;
    frame_spec.width = frame.width;
    frame_spec.height = frame.height;
    const Bytes data = frame.data ? *frame.data : png_image_data(frame_spec);
    // Rounded up, so the last chunk takes what is left: 20 bytes in three pieces give 7, 7 and 6.
    const std::size_t piece = (data.size() + frame.pieces - 1) / frame.pieces;
    // The second condition lets the loop run once for empty data, which writes a chunk holding
    // nothing but its sequence number. The piece length is 0 in that case, so the break below is
    // what ends the loop.
    for (std::size_t at = 0; at < data.size() || at == 0; at += piece) {
      Bytes fdat;
      put_be32(fdat, sequence++);
      fdat.insert(fdat.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + piece)));
      spec.after_idat.push_back({"fdAT", fdat});
      if (piece == 0) break;
    }
  }
  return make_png(spec);
}

// A zlib stream of `raw`, ended with `flush` (Z_FINISH for a whole stream).
Bytes deflate_with(const Bytes& raw, int flush) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  // deflateBound holds for a stream ended with Z_FINISH. Another flush mode can add a few bytes to
  // that, for which the 16 leave room.
  Bytes out(deflateBound(&z, static_cast<uLong>(raw.size())) + 16);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // Allows for both flush modes: a finished stream returns Z_STREAM_END, a sync flush Z_OK.
  EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Every frame of an animated PNG is decoded, not only its default image.
TEST(CheckImage, AnimatedPngFramesAreDecoded) {
  Bytes bad_checksum = make_apng({{}});
  // IEND takes the last 12 bytes of the file, so the byte before it is the end of the previous
  // chunk's checksum.
  bad_checksum[bad_checksum.size() - 12 - 1] ^= 0x01;  // last checksum byte of the fdAT chunk
  Bytes no_iend = make_apng({{}});
  no_iend.resize(no_iend.size() - 12);
  // Further frames are 2 x 2 on a 4 x 4 canvas unless set. A left edge of 3 therefore reaches
  // column 5 and is outside, while a 1 x 1 frame at 3, 3 just fits. The data cut short is a
  // complete zlib stream, but it inflates to 9 bytes, one of the two rows.
  run_image_cases({
      {"two further frames", make_apng({{}, {.width = 1, .height = 1, .left = 3, .top = 3}}), kMimePng, "", 4,
       4},
      {"broken zlib in a frame", make_apng({{}, {.data = Bytes{0x78, 0x9C, 0xFF, 0xFF}}}), kMimePng,
       kPngInvalidContent},
      {"frame data cut short", make_apng({{.data = deflate_rows(Bytes(9, 0), 1)}}), kMimePng,
       kPngInvalidContent},
      {"frame outside the canvas", make_apng({{.left = 3}}), kMimePng, kPngInvalidContent},
      {"frame of width 0", make_apng({{.width = 0}}), kMimePng, kPngInvalidContent},
      {"frame chunk with a bad checksum", bad_checksum, kMimePng, kPngInvalidContent},
      {"animation without IEND", no_iend, kMimePng, kPngInvalidContent},
  });
}

// A frame's image data is judged as the decoder judges the default image's: whole rows with known filter
// types and a complete zlib stream, while output after the last row and bytes after the stream are ignored.
TEST(CheckImage, AnimatedPngFrameData) {
  // Each row has a filter byte and two pixels of four bytes, so the second row starts at index 9
  // and the whole frame takes 18 bytes. The variants below change this one buffer or its
  // compressed form.
  const Bytes rows(2 * (1 + 2 * 4), 0);  // two rows of a 2 x 2 RGBA frame
  Bytes spare_rows = rows;
  spare_rows.resize(rows.size() + 40, 0);
  Bytes after_end = deflate_with(rows, Z_FINISH);
  after_end.insert(after_end.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  Bytes bad_checksum = deflate_with(rows, Z_FINISH);
  // The last four bytes of a zlib stream are the checksum of the inflated data. Here it is wrong,
  // and in the next variant it is cut off, though the rows themselves inflate completely.
  bad_checksum.back() ^= 0x01;
  Bytes cut_checksum = deflate_with(rows, Z_FINISH);
  cut_checksum.resize(cut_checksum.size() - 4);
  Bytes filter5 = rows;
  // PNG defines the filter types 0 to 4, so 4 and 5 lie on either side of the limit.
  filter5[9] = 5;  // the second row's filter type
  Bytes filter4 = rows;
  filter4[9] = 4;
  // 2 x 2 grey at 1 bit per pixel, interlaced: passes 1, 6 and 7 hold one row each (1, 1 and 2 pixels).
  const Bytes interlaced_rows(3 * 2, 0);
  Bytes interlaced_short = interlaced_rows;
  // Leaves 5 of the 6 bytes, so the last pass lacks its only pixel byte.
  interlaced_short.pop_back();
  PngSpec interlaced_canvas{.width = 9, .height = 9, .bit_depth = 1, .colour_type = 0, .interlace = 1};
  // Twelve bytes of PLTE are four colours, as many as two bits can index.
  PngSpec palette_canvas{
      .width = 5, .height = 5, .bit_depth = 2, .colour_type = 3, .before_idat = {{"PLTE", Bytes(12, 0)}}};
  // A frame of 200 x 200 RGBA inflates to far more than one buffer.
  const PngSpec large_canvas{.width = 200, .height = 200};
  // A starting value that the block below replaces. The file is put together by hand there because
  // make_apng writes an fcTL before the data of every frame.
  Bytes fdat_first = make_apng({});
  {
    // An fdAT chunk before any fcTL after the image data.
    PngSpec spec{.width = 4, .height = 4};
    Bytes actl;
    put_be32(actl, 1);
    put_be32(actl, 0);
    Bytes fdat;
    put_be32(fdat, 1);
    const Bytes data = png_image_data(PngSpec{.width = 4, .height = 4});
    fdat.insert(fdat.end(), data.begin(), data.end());
    spec.before_idat = {{"acTL", actl}};
    // With acTL as the only chunk in front and no fcTL anywhere, the fdAT data belongs to no
    // frame.
    spec.after_idat = {{"fdAT", fdat}};
    fdat_first = make_png(spec);
  }
  // The sync-flushed stream yields every row but has no final block, so it is refused for the
  // missing end and not for missing pixels. The first three rows show what is allowed: surplus
  // output, bytes after the end, and the highest valid filter type.
  run_image_cases({
      {"rows to spare", make_apng({{.data = deflate_with(spare_rows, Z_FINISH)}}), kMimePng, "", 4, 4},
      {"bytes after the stream", make_apng({{.data = after_end}}), kMimePng, "", 4, 4},
      {"filter type 4", make_apng({{.data = deflate_with(filter4, Z_FINISH)}}), kMimePng, "", 4, 4},
      {"data over three chunks", make_apng({{.width = 4, .height = 4, .pieces = 3}}), kMimePng, "", 4, 4},
      {"interlaced frames",
       make_apng({{}, {.width = 9, .height = 9}, {.width = 3, .height = 5}}, interlaced_canvas), kMimePng, "",
       9, 9},
      {"interlaced frame data",
       make_apng({{.data = deflate_with(interlaced_rows, Z_FINISH)}}, interlaced_canvas), kMimePng, "", 9, 9},
      {"palette frames",
       make_apng({{.width = 5, .height = 3}, {.width = 1, .height = 1, .left = 4}}, palette_canvas), kMimePng,
       "", 5, 5},
      {"large frame", make_apng({{.width = 200, .height = 199, .pieces = 7}}, large_canvas), kMimePng, "",
       200, 200},
      {"stream without its end", make_apng({{.data = deflate_with(rows, Z_SYNC_FLUSH)}}), kMimePng,
       kPngInvalidContent},
      {"wrong stream checksum", make_apng({{.data = bad_checksum}}), kMimePng, kPngInvalidContent},
      {"stream checksum cut off", make_apng({{.data = cut_checksum}}), kMimePng, kPngInvalidContent},
      {"filter type 5", make_apng({{.data = deflate_with(filter5, Z_FINISH)}}), kMimePng, kPngInvalidContent},
      {"interlaced frame one byte short",
       make_apng({{.data = deflate_with(interlaced_short, Z_FINISH)}}, interlaced_canvas), kMimePng,
       kPngInvalidContent},
      {"frame without data", make_apng({{.data = Bytes{}}, {}}), kMimePng, kPngInvalidContent},
      {"fdAT before any fcTL", fdat_first, kMimePng, kPngInvalidContent},
  });
}

// Output past the last row is tolerated up to the file's size over all frames together: a few compressed
// bytes can otherwise stand for a thousand times as many inflated ones.
TEST(CheckImage, PngOutputPastTheRowsIsBounded) {
  // The row is a filter byte and one RGBA pixel. After the resize the buffer is 1,048,576 bytes
  // long in all, of which 5 belong to the image.
  Bytes bomb_rows(1 + 4, 0);     // the one row of a 1 x 1 RGBA image ...
  bomb_rows.resize(1 << 20, 0);  // ... and a mebibyte more
  const Bytes bomb = deflate_with(bomb_rows, Z_FINISH);
  Bytes still = to_bytes(std::string_view("\x89PNG\r\n\x1a\n", 8));
  put_chunk(still, {"IHDR", ihdr({})});
  put_chunk(still, {"IDAT", bomb});
  put_chunk(still, {"IEND", {}});
  Bytes frame_rows(2 * (1 + 2 * 4), 0);
  frame_rows.resize(1 << 20, 0);
  // Spare output in two frames that each stays below the file's size but not together.
  constexpr std::size_t kSpare = 160;
  // Each of these frames needs 18 bytes and inflates to 178.
  const Bytes half = deflate_with(Bytes(2 * (1 + 2 * 4) + kSpare, 0), Z_FINISH);
  const Bytes one_half = make_apng({{.data = half}});
  const Bytes two_halves = make_apng({{.data = half}, {.data = half}});
  run_image_cases({
      {"still image", still, kMimePng, kPngInvalidContent},
      {"animation frame", make_apng({{.data = deflate_with(frame_rows, Z_FINISH)}}), kMimePng,
       kPngInvalidContent},
  });
  // These two lines check what the test is built on: 160 spare bytes are fewer than the file with
  // one such frame has, and 320 are more than the file with two has. If the builder's output grows
  // or shrinks past these bounds, the test fails here and not with a misleading result below.
  ASSERT_LT(kSpare, one_half.size());
  ASSERT_GT(2 * kSpare, two_halves.size());
  Result<ImageType> one = check_image(one_half, kMimePng, FrameLimit::on, kAttachmentPixelBudget);
  EXPECT_TRUE(one) << (one ? "" : one.error());
  // Neither frame exceeds the allowance alone, so this refusal shows that the spare output is
  // summed over the frames.
  Result<ImageType> two = check_image(two_halves, kMimePng, FrameLimit::on, kAttachmentPixelBudget);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), kPngInvalidContent);
}

TEST(CheckImage, AnimatedPngAreaCountsAgainstTheBudget) {
  // A 4 x 4 default image and two 4 x 4 frames: 48 pixels in all, as a GIF's frames are summed.
  Bytes animation = make_apng({{.width = 4, .height = 4}, {.width = 4, .height = 4}});
  // A total equal to the budget passes and one pixel less in the budget refuses it. The frame
  // limit is off, so the number of frames plays no part.
  EXPECT_TRUE(check_image(animation, kMimePng, FrameLimit::off, 48));
  Result<ImageType> over = check_image(animation, kMimePng, FrameLimit::off, 47);
  ASSERT_FALSE(over);
  EXPECT_EQ(error_of(over), kPngInvalidContent);
  // A still PNG is bounded by the decoder's memory limit alone.
  EXPECT_TRUE(check_image(make_png(PngSpec{}), kMimePng, FrameLimit::off, 1));
}

// 8,192 x 2,560 16-bit RGBA: 167,772,160 bytes of rows from about 160 KB of file. Refused from its header.
TEST(CheckImage, PngBombIsRefusedBeforeInflating) {
  // The area, 8192 x 2560 = 20,971,520 pixels, is exactly the largest that is allowed, so neither
  // the sides nor the area can cause the refusal. What is too large is the size of the rows at 8
  // bytes per pixel.
  PngSpec bomb{.width = 8192, .height = 2560, .bit_depth = 16, .colour_type = 6};
  Bytes bytes = make_png(bomb);
  // Makes sure that the file is not refused for its own size.
  ASSERT_LT(bytes.size(), kMaxImageBytes);
  Result<ImageType> result = check_image(bytes, kMimePng, FrameLimit::on, kAttachmentPixelBudget);
  ASSERT_FALSE(result);
  EXPECT_EQ(error_of(result), kImageExpandsTooLarge);

  // The same area as RGBA 8-bit (83,886,080 bytes) fits the limit and is decoded.
  PngSpec large{.width = 8192, .height = 2560, .bit_depth = 8, .colour_type = 6};
  EXPECT_TRUE(decode_avatar_png(make_png(large), false));
}

TEST(CheckImage, Gif) {
  GifSpec one;
  GifSpec no_tables{.global_table = false, .extension = false};
  std::vector<GifFrame> many(301, GifFrame{.width = 4, .height = 4});
  GifSpec frames301{.frames = many};
  GifSpec frames300{.frames = std::vector<GifFrame>(300, GifFrame{.width = 4, .height = 4})};
  Bytes after_trailer = make_gif(one);
  after_trailer.push_back(0);
  // The frame ends at column 1 + 4 = 5 on a screen 4 wide. The next one starts at row 4, just
  // below the last row.
  GifSpec outside_x{.frames = {GifFrame{.left = 1, .width = 4}}};
  GifSpec outside_y{.frames = {GifFrame{.top = 4, .height = 1}}};
  GifSpec zero_width{.frames = {GifFrame{.width = 0}}};
  GifSpec no_frames{.frames = {}};
  GifSpec no_trailer{.trailer = false};
  GifSpec bad_code_size{.frames = {GifFrame{.min_code_size = 9}}};
  GifSpec code_size_one{.frames = {GifFrame{.min_code_size = 1}}};
  Bytes cut_sub_blocks = make_gif(one);
  // Removes the second data byte, the terminator and the trailer. The sub-block still announces
  // two bytes but only one is left.
  cut_sub_blocks.resize(cut_sub_blocks.size() - 3);  // inside the last frame's data, before its terminator
  Bytes cut_descriptor = make_gif(no_tables);
  // The header takes 13 bytes without a global table. Five of the ten descriptor bytes remain.
  cut_descriptor.resize(13 + 5);
  Bytes unknown_block = make_gif(one);
  // Placed before the trailer, so it stands where the next block is expected.
  unknown_block.insert(unknown_block.end() - 1, 0x99);
  Bytes table_past_end = make_gif(one);
  // One byte more than the header, because a file of 13 bytes is refused earlier with another
  // error, as a row below shows.
  table_past_end.resize(14);
  // Byte 10 holds the table flags. Low bits of 7 stand for 2^8 = 256 colours of three bytes.
  table_past_end[10] = 0x87;  // a 768-byte global table that the data does not hold
  Bytes thirteen = make_gif(one);
  thirteen.resize(13);
  // Three frames of 10,000 pixels make 30,000, which the last two rows test against a budget of
  // 30,000 and of 29,999.
  GifSpec budget{
      .width = 100, .height = 100, .frames = std::vector<GifFrame>(3, GifFrame{.width = 100, .height = 100})};
  run_image_cases({
      {"one frame", make_gif(one), kMimeGif, "", 4, 4},
      {"without tables and extensions", make_gif(no_tables), kMimeGif, "", 4, 4},
      {"300 frames as an attachment", make_gif(frames300), kMimeGif, "", 4, 4},
      {"301 frames as an attachment", make_gif(frames301), kMimeGif, kGifTooLarge},
      {"301 frames as a sticker", make_gif(frames301), kMimeGif, "", 4, 4, FrameLimit::off,
       kStickerPixelBudget},
      {"byte after the trailer", after_trailer, kMimeGif, kGifInvalid},
      {"frame outside the screen (x)", make_gif(outside_x), kMimeGif, kGifTooLarge},
      {"frame outside the screen (y)", make_gif(outside_y), kMimeGif, kGifTooLarge},
      {"frame of width 0", make_gif(zero_width), kMimeGif, kGifTooLarge},
      {"no frame before the trailer", make_gif(no_frames), kMimeGif, kGifInvalid},
      {"no trailer", make_gif(no_trailer), kMimeGif, kGifInvalid},
      {"LZW code size 9", make_gif(bad_code_size), kMimeGif, kGifInvalid},
      {"LZW code size 1", make_gif(code_size_one), kMimeGif, kGifInvalid},
      {"truncated sub-blocks", cut_sub_blocks, kMimeGif, kGifTruncated},
      {"truncated image descriptor", cut_descriptor, kMimeGif, kGifInvalid},
      {"unknown block", unknown_block, kMimeGif, kGifInvalid},
      {"global table past the end", table_past_end, kMimeGif, kGifInvalid},
      {"13 bytes", thirteen, kMimeGif, kGifTruncated},
      {"9 bytes", Bytes{'G', 'I', 'F', '8', '9', 'a', 4, 0, 4}, kMimeGif, kImageTruncated},
      {"area within budget", make_gif(budget), kMimeGif, "", 100, 100, FrameLimit::on, 30000},
      {"area over budget", make_gif(budget), kMimeGif, kGifTooLarge, 0, 0, FrameLimit::on, 29999},
  });
}

TEST(CheckImage, JpegMarkerWalk) {
  Bytes fill_bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF};
  Bytes frame = jpeg_frame(0xC0, 640, 480);
  // Skips the FF of the frame header, because the last FF already in the buffer takes its place.
  // The two before it are fill bytes.
  fill_bytes.insert(fill_bytes.end(), frame.begin() + 1, frame.end());
  fill_bytes.insert(fill_bytes.end(), {0xFF, 0xD9});
  // D0 is a restart marker, which has no length field. A walk that read one would take the bytes
  // of the frame header for a length and lose its way.
  Bytes restart{0xFF, 0xD8, 0xFF, 0xD0};
  restart.insert(restart.end(), frame.begin(), frame.end());
  // After the fill bytes and the marker only one of the two length bytes is present.
  Bytes truncated_length{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xE1, 0x00};
  Bytes bad_marker_byte{0xFF, 0xD8, 0x00, 0xE0, 0x00, 0x04, 0, 0};
  // The length 0x40 announces 64 bytes where four are left.
  Bytes past_end{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40, 0, 0};
  // A length counts its own two bytes, so 1 is below the smallest possible value.
  Bytes length_one{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0};
  // Ends exactly after a complete segment, so no part of it is cut and the walk runs out while
  // looking for the next marker.
  Bytes out_of_bytes{0xFF, 0xD8};
  Bytes app0 = app_segment(0);
  out_of_bytes.insert(out_of_bytes.end(), app0.begin(), app0.end());
  // The first frame header has four body bytes, too few to hold both sides. The walk goes on to
  // the second one, whose 3 x 4 is the expected size.
  Bytes short_frame_then_real = make_jpeg({jpeg_segment(0xC0, {8, 0, 1, 0}), jpeg_frame(0xC2, 3, 4)});
  run_image_cases({
      {"baseline after several APPn",
       make_jpeg({app_segment(0), app_segment(1), app_segment(13), jpeg_frame(0xC0, 640, 480)}), kMimeJpeg,
       "", 640, 480},
      {"extended sequential C1", make_jpeg({jpeg_frame(0xC1, 10, 20)}), kMimeJpeg, "", 10, 20},
      {"progressive C2", make_jpeg({app_segment(0), jpeg_frame(0xC2, 1024, 768)}), kMimeJpeg, "", 1024, 768},
      {"lossless C3 only", make_jpeg({app_segment(0), jpeg_frame(0xC3, 64, 64)}), kMimeJpeg, kJpegInvalid},
      {"frame header of length 7 is passed over", short_frame_then_real, kMimeJpeg, "", 3, 4},
      {"fill bytes before a marker", fill_bytes, kMimeJpeg, "", 640, 480},
      {"restart marker without length", restart, kMimeJpeg, "", 640, 480},
      {"end of image before a frame", Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0, 0}, kMimeJpeg, kJpegInvalid},
      {"five bytes", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00}, kMimeJpeg, kJpegInvalid},
      {"truncated length", truncated_length, kMimeJpeg, kJpegTruncated},
      {"not a marker", bad_marker_byte, kMimeJpeg, kJpegInvalid},
      {"segment past the end", past_end, kMimeJpeg, kJpegInvalid},
      {"segment length 1", length_one, kMimeJpeg, kJpegInvalid},
      {"out of bytes", out_of_bytes, kMimeJpeg, kJpegInvalid},
      {"scan before a frame", make_jpeg({app_segment(0)}), kMimeJpeg, kJpegInvalid},
      {"JPEG 8193 wide", make_jpeg({jpeg_frame(0xC0, 8193, 1)}), kMimeJpeg, kImageTooLarge},
      {"JPEG 0 high", make_jpeg({jpeg_frame(0xC0, 10, 0)}), kMimeJpeg, kImageTooLarge},
  });
}

TEST(CheckImage, WebpSizesAtTheAreaLimit) {
  Bytes short_webp = webp_vp8x(1, 1);
  // One byte less than the 30 that the WebP builders write.
  short_webp.resize(29);
  // 8192 x 2560 is 20,971,520 pixels and passes; one more row makes 20,979,712 and does not. Each
  // of the three layouts is tested because each stores the sides differently. In the row with
  // scale bits the fields are 0xC064 and 0x4032, whose low 14 bits are 100 and 50.
  run_image_cases({
      {"VP8X 8192 x 2560", webp_vp8x(8192, 2560), kMimeWebp, "", 8192, 2560},
      {"VP8X 8192 x 2561", webp_vp8x(8192, 2561), kMimeWebp, kImageTooLarge},
      {"VP8X 8193 x 1", webp_vp8x(8193, 1), kMimeWebp, kImageTooLarge},
      {"VP8L 8192 x 2560", webp_vp8l(8192, 2560), kMimeWebp, "", 8192, 2560},
      {"VP8L 2561 x 8192", webp_vp8l(2561, 8192), kMimeWebp, kImageTooLarge},
      {"VP8L bad signature", webp_vp8l(10, 10, 0x2E), kMimeWebp, kWebpInvalid},
      {"VP8 8192 x 2560", webp_vp8(8192, 2560), kMimeWebp, "", 8192, 2560},
      {"VP8 scale bits ignored", webp_vp8(0xC000 | 100, 0x4000 | 50), kMimeWebp, "", 100, 50},
      {"VP8 width 0", webp_vp8(0, 10), kMimeWebp, kImageTooLarge},
      {"VP8 bad start code", webp_vp8(10, 10, false), kMimeWebp, kWebpInvalid},
      {"VP8 with another fourth letter",
       [] {
         Bytes b = webp_vp8x(1, 1);
         // Index 15 is the last letter of the chunk name, which starts at 12.
         b[15] = 'Y';
         return b;
       }(),
       kMimeWebp, kWebpInvalid},
      {"29 bytes", short_webp, kMimeWebp, kImageUnsupported},
  });
}

TEST(SniffImageType, AreaAndSides) {
  // Sides up to 8,192 each, area up to 20,971,520.
  EXPECT_TRUE(sniff_image_type(webp_vp8x(8192, 1)));
  EXPECT_TRUE(sniff_image_type(webp_vp8x(1, 8192)));
  EXPECT_TRUE(sniff_image_type(webp_vp8x(4096, 5120)));
  // 4097 x 5120 is 20,976,640 pixels. Both sides are well within 8,192, so the area alone decides.
  EXPECT_EQ(error_of(sniff_image_type(webp_vp8x(4097, 5120))), kImageTooLarge);
  // The 16 bytes are the signature, the length and the name of IHDR, so the format is recognised
  // but neither side is there. The explicit length keeps the zeros in the text.
  EXPECT_EQ(error_of(sniff_image_type(to_bytes(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)))),
            kImageTruncated);
}

// ---- decode_avatar_png ----

TEST(DecodeAvatarPng, StrictModeAndLimits) {
  struct Case {
    const char* name;
    PngSpec spec;
    bool strict;
    std::string_view error;
  };
  // Strict mode takes only 8-bit RGB or RGBA without interlacing; the grey image passes once it is
  // off. A width of 8193 gives the format error here, whereas check_image calls it too large. The
  // last row has 2,689 rows of 32,768 pixel bytes, 88,113,152 in all.
  const Case cases[] = {
      {"RGBA strict", {.width = 16, .height = 16}, true, ""},
      {"RGB strict", {.width = 16, .height = 16, .colour_type = 2}, true, ""},
      {"grey strict", {.colour_type = 0}, true, kAvatarNotRgb},
      {"grey not strict", {.colour_type = 0}, false, ""},
      {"16-bit strict", {.bit_depth = 16}, true, kAvatarNotRgb},
      {"interlaced strict", {.width = 3, .height = 3, .interlace = 1}, true, kAvatarNotRgb},
      {"palette strict", {.colour_type = 3, .before_idat = {{"PLTE", Bytes(3, 0)}}}, true, kAvatarNotRgb},
      {"wider than any image", {.width = 8193, .colour_type = 0}, false, kPngInvalidFormat},
      {"rows over the memory limit",
       {.width = 8192, .height = 2689, .colour_type = 6},
       false,
       kImageExpandsTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> result = decode_avatar_png(make_png(c.spec), c.strict);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(error_of(result), c.error);
    }
  }
  EXPECT_EQ(error_of(decode_avatar_png(Bytes{}, false)), kPngInvalidFormat);
  EXPECT_EQ(error_of(decode_avatar_png(to_bytes("not a png at all"), false)), kPngInvalidFormat);
}

TEST(DecodeAvatarPng, CorruptChecksumIsRefused) {
  Bytes bytes = make_png({.width = 4, .height = 4});
  // Signature, IHDR, length and type of IDAT, and then the second byte of its data. Only the
  // refusal is checked, not its code.
  bytes[8 + 25 + 4 + 4 + 1] ^= 0x01;  // inside the IDAT data: its CRC no longer matches
  EXPECT_FALSE(decode_avatar_png(bytes, false));
}

// ---- check_avatar ----

std::string avatar_url(const Bytes& png) { return std::string(kAvatarPrefix) + encode_base64(png); }

TEST(CheckAvatar, TableOfRules) {
  const Bytes good = make_png({.width = 16, .height = 16});
  std::string unpadded = avatar_url(make_png({.width = 2, .height = 1}));
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // If the length of this PNG were a multiple of three there would be no padding to strip, and the
  // row without padding would test a valid avatar.
  ASSERT_NE(unpadded, avatar_url(make_png({.width = 2, .height = 1})));
  Bytes no_iend = make_png({.iend = false});
  Bytes cut_chunk = good;
  // Leaves six of the twelve bytes of IEND: its length and two letters of its name.
  cut_chunk.resize(cut_chunk.size() - 6);  // inside IEND
  Bytes two_trailing = good;
  two_trailing.insert(two_trailing.end(), {0, 0});
  Bytes chunk_after_iend = good;
  // The added chunk is complete and well formed, so its place after IEND is its only fault.
  put_chunk(chunk_after_iend, {"IEND", {}});
  Bytes long_ihdr = good;
  // Index 11 is the low byte of the length field that follows the signature. It changes from 13 to
  // 14.
  long_ihdr[11] = 14;  // IHDR length field

  struct Case {
    const char* name;
    Json value;
    std::string_view error;  // empty: accepted unchanged
  };
  // 65,536 bytes need 87,384 characters of base64 including padding. The same number of characters
  // without padding decodes to 65,538 bytes, so that row passes the length check and is refused
  // afterwards. The chunk rows show that an avatar may hold only a few kinds of extra chunk, that
  // they must come before IDAT, and that their lengths are checked.
  const std::vector<Case> cases = {
      {"16 x 16 RGBA", avatar_url(good), ""},
      {"256 x 256 RGB", avatar_url(make_png({.width = 256, .height = 256, .colour_type = 2})), ""},
      {"colour chunks before IDAT",
       avatar_url(make_png({.before_idat = {{"cHRM", Bytes(32, 0)},
                                            {"gAMA", Bytes{0, 0, 0xB1, 0x8F}},
                                            {"sBIT", Bytes{8, 8, 8, 8}},
                                            {"sRGB", Bytes{0}}}})),
       ""},
      {"several IDAT chunks",
       [] {
         Bytes b = make_png({.iend = false});
         put_chunk(b, {"IDAT", {}});
         put_chunk(b, {"IEND", {}});
         return avatar_url(b);
       }(),
       ""},
      {"number", 5, kAvatarInvalid},
      {"object", Json::object(), kAvatarInvalid},
      {"JPEG data URL", "data:image/jpeg;base64,AAAA", kAvatarNotPng},
      {"prefix in capitals", "DATA:image/png;base64,AAAA", kAvatarNotPng},
      {"87,385 characters", std::string(kAvatarPrefix) + std::string(87'385, 'A'), kAvatarTooLong},
      {"87,384 characters over 65,536 bytes", std::string(kAvatarPrefix) + std::string(87'384, 'A'),
       kAvatarEncoding},
      {"base64 without padding", unpadded, kAvatarEncoding},
      {"URL-safe base64", std::string(kAvatarPrefix) + "-_-_", kAvatarEncoding},
      {"JPEG bytes", avatar_url(make_jpeg({jpeg_frame(0xC0, 8, 8)})), kAvatarTooLarge},
      {"257 pixels wide", avatar_url(make_png({.width = 257, .height = 1})), kAvatarTooLarge},
      {"257 pixels high", avatar_url(make_png({.width = 1, .height = 257})), kAvatarTooLarge},
      {"not an image", avatar_url(to_bytes("plain text, not an image")), kImageUnsupported},
      {"tEXt chunk", avatar_url(make_png({.before_idat = {{"tEXt", to_bytes("a")}}})), kAvatarUnsupported},
      {"PLTE chunk", avatar_url(make_png({.before_idat = {{"PLTE", Bytes(3, 0)}}})), kAvatarUnsupported},
      {"palette image", avatar_url(make_png({.colour_type = 3, .before_idat = {{"PLTE", Bytes(3, 0)}}})),
       kAvatarUnsupported},
      {"late gAMA", avatar_url(make_png({.after_idat = {{"gAMA", Bytes{0, 0, 0xB1, 0x8F}}}})),
       kAvatarUnsupported},
      {"gAMA of length 5", avatar_url(make_png({.before_idat = {{"gAMA", Bytes(5, 0)}}})),
       kAvatarUnsupported},
      {"sBIT of length 2", avatar_url(make_png({.before_idat = {{"sBIT", Bytes(2, 8)}}})),
       kAvatarUnsupported},
      {"IHDR of length 14", avatar_url(long_ihdr), kAvatarUnsupported},
      {"chunk after IEND", avatar_url(chunk_after_iend), kAvatarUnsupported},
      {"no IEND", avatar_url(no_iend), kAvatarIncomplete},
      {"chunk cut short", avatar_url(cut_chunk), kAvatarTruncated},
      {"two bytes after IEND", avatar_url(two_trailing), kImageTruncated},
      {"interlaced", avatar_url(make_png({.width = 4, .height = 4, .interlace = 1})), kAvatarNotRgb},
      {"16-bit", avatar_url(make_png({.bit_depth = 16})), kAvatarNotRgb},
      {"grey", avatar_url(make_png({.colour_type = 0})), kAvatarNotRgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> result = check_avatar(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.value.get<std::string>());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(error_of(result), c.error);
    }
  }
  // Null is accepted here, while the number and the object in the table are refused.
  EXPECT_EQ(check_avatar(nullptr).value(), "");
  EXPECT_EQ(check_avatar("").value(), "");
}

// ---- stickers ----

Json sticker_record(const Bytes& image, std::string_view mime, Json width, Json height) {
  // The type and the sides are what the record claims and need not match the image. The sides are
  // passed as Json so that a row can also give a text.
  return Json{{"v", 1},
              {"name", "猫"},
              {"mime", mime},
              {"width", std::move(width)},
              {"height", std::move(height)},
              {"data", encode_base64(image)}};
}

TEST(ParseStickerRecord, Accepted) {
  const Bytes png = make_png({.width = 64, .height = 32});
  Json record = sticker_record(png, kMimePng, 64, 32);
  // The tab and the control character are removed and the outer spaces trimmed, which leaves the
  // three characters expected below.
  record["name"] = "\t 开心\u0001猫 ";
  Result<StickerImage> sticker = parse_sticker_record(record);
  ASSERT_TRUE(sticker) << sticker.error();
  Json expected = {{"v", 1},      {"name", "开心猫"}, {"mime", "image/png"},
                   {"width", 64}, {"height", 32},     {"data", encode_base64(png)}};
  EXPECT_EQ(compact(to_json(*sticker)), compact(expected));

  // A missing name and one that is not a text both give the default name and do not refuse the
  // sticker. A long name is cut to 60 characters.
  record.erase("name");
  EXPECT_EQ(value_of(parse_sticker_record(record)).name, "表情");
  record["name"] = 7;
  EXPECT_EQ(value_of(parse_sticker_record(record)).name, "表情");
  record["name"] = std::string(70, 'n');
  EXPECT_EQ(value_of(parse_sticker_record(record)).name, std::string(60, 'n'));

  // 64 frames of 262,144 pixels make 16,777,216, which still fits the sticker budget. The refusals
  // below use 65 frames.
  GifSpec animated{.width = 512,
                   .height = 512,
                   .frames = std::vector<GifFrame>(64, GifFrame{.width = 512, .height = 512})};
  Result<StickerImage> gif = parse_sticker_record(sticker_record(make_gif(animated), kMimeGif, 512, 512));
  ASSERT_TRUE(gif) << gif.error();
  EXPECT_EQ(gif->mime, kMimeGif);
}

// The length limit is at exactly 65,536 characters: such data passes it and is refused only for what it
// holds, as a shorter text of the same kind is; one character more is too long.
TEST(ParseStickerRecord, DataOfExactly65536CharactersPassesTheLengthCheck) {
  Json record = sticker_record(make_png({.width = 8, .height = 8}), kMimePng, 8, 8);
  // All three lengths in this test are multiples of four, so none of them is refused for an
  // incomplete base64 group.
  record["data"] = std::string(65'532, 'A');
  Result<StickerImage> shorter = parse_sticker_record(record);
  ASSERT_FALSE(shorter.has_value());
  record["data"] = std::string(65'536, 'A');
  Result<StickerImage> at_limit = parse_sticker_record(record);
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_NE(error_of(at_limit), kStickerTooLong);
  EXPECT_EQ(error_of(at_limit), error_of(shorter));
  record["data"] = std::string(65'540, 'A');
  Result<StickerImage> over = parse_sticker_record(record);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(error_of(over), kStickerTooLong);
}

TEST(ParseStickerRecord, Refusals) {
  const Bytes png = make_png({.width = 8, .height = 8});
  // Changes one member of a valid record. Null means removal here, so a row cannot test a member
  // that is present but null.
  auto with = [&](std::string_view key, Json value) {
    Json record = sticker_record(png, kMimePng, 8, 8);
    if (value.is_null()) {
      record.erase(std::string(key));
    } else {
      record[std::string(key)] = std::move(value);
    }
    return record;
  };
  std::string unpadded = encode_base64(png);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  GifSpec over_budget{.width = 512,
                      .height = 512,
                      .frames = std::vector<GifFrame>(65, GifFrame{.width = 512, .height = 512})};
  struct Case {
    const char* name;
    Json record;
    std::string_view error;
  };
  // The JPEG declares its type and sides truthfully and is still refused, with the size error. The
  // image 513 pixels wide is also declared correctly, so it fails on the largest side and not on a
  // mismatch, unlike the row whose width is off by one.
  const Case cases[] = {
      {"not an object", Json::array(), kStickerVersion},
      {"no version", with("v", nullptr), kStickerVersion},
      {"version 2", with("v", 2), kStickerVersion},
      {"version 1.0", with("v", 1.0), kStickerVersion},
      {"version as text", with("v", "1"), kStickerVersion},
      {"no data", with("data", nullptr), kStickerInvalid},
      {"data not a text", with("data", 5), kStickerInvalid},
      {"data of 65,537 characters", with("data", std::string(65'537, 'A')), kStickerTooLong},
      {"data without padding", with("data", unpadded), kStickerEncoding},
      {"mime missing", with("mime", nullptr), kImageTypeMismatch},
      {"mime of another type", with("mime", "image/gif"), kImageTypeMismatch},
      {"JPEG sticker", sticker_record(make_jpeg({jpeg_frame(0xC0, 8, 8)}), kMimeJpeg, 8, 8), kStickerSize},
      {"width off by one", with("width", 9), kStickerSize},
      {"height as text", with("height", "8"), kStickerSize},
      {"height missing", with("height", nullptr), kStickerSize},
      {"513 pixels wide", sticker_record(make_png({.width = 513, .height = 1}), kMimePng, 513, 1),
       kStickerSize},
      {"GIF over the sticker budget", sticker_record(make_gif(over_budget), kMimeGif, 512, 512),
       kGifTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<StickerImage> result = parse_sticker_record(c.record);
    // The result must be a refusal before its code is read. A failure here ends the test and skips
    // the remaining rows.
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), c.error);
  }
}

}  // namespace
}  // namespace morvel
