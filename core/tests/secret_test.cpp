/*
 * Checks that secret buffers, texts and Json values are cleared when wiped or moved from, and that
 * serialising into a secret buffer gives the ordinary text. The zeroing checks take a raw pointer
 * into the storage and read the old bytes through it afterwards. That needs storage that stays
 * allocated, so tests of released buffers look at the capacity instead.
 */
#include "morvel/secret.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

TEST(SecretBytes, WipeBytesZeroesTheWholeCapacityAndKeepsIt) {
  SecretBytes bytes(40, 0xaa);
  bytes.resize(8);  // bytes beyond the length still hold the secret
  std::size_t capacity = bytes.capacity();
  const std::uint8_t* data = bytes.data();
  wipe_bytes(bytes);
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_EQ(bytes.capacity(), capacity);
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], 0) << i;
}

TEST(SecretBytes, WipeSecretReleases) {
  SecretBytes bytes(32, 0x55);
  wipe_secret(std::move(bytes));
  EXPECT_EQ(bytes.capacity(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
}

// A kept buffer ends each use zeroed and empty with its capacity; one grown past what is kept is released.
TEST(SecretBytes, ReusedBufferEndsEachUseZeroedOrReleased) {
  SecretBytes buffer;
  buffer.reserve(64);
  {
    // The wipe happens when this guard leaves the block, so the checks must come after the closing
    // brace. 48 bytes stay within the limit of 64, so the storage is kept.
    const ReusedBufferWipe wipe(buffer, 64);
    buffer.assign(48, 0xaa);
  }
  EXPECT_TRUE(buffer.empty());
  ASSERT_GE(buffer.capacity(), 48u);
  for (std::size_t i = 0; i < 48; ++i) ASSERT_EQ(buffer.data()[i], 0) << i;
  {
    const ReusedBufferWipe wipe(buffer, 64);
    // 65 is one past the limit, so this allocation is given up instead of kept.
    buffer.assign(65, 0xbb);
  }
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 0u);
}

TEST(SecretString, MovingLeavesNothingBehindInAShortText) {
  SecretString source("short");  // fits in the object's own buffer
  // Moving such a short text has to copy its characters, as there is no heap pointer to hand over,
  // so the source's own copy needs zeroing.
  const char* inline_data = source.data();
  SecretString target(std::move(source));
  EXPECT_EQ(target.view(), "short");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(inline_data[i], '\0');
}

TEST(SecretString, WipeEmptiesAndZeroes) {
  SecretString text(std::string(100, 'k'));
  const char* data = text.data();
  text.wipe();
  EXPECT_TRUE(text.empty());
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(data[i], '\0') << i;
  text.append("again");
  EXPECT_EQ(text.view(), "again");
}

TEST(WipeJson, ZeroesStringsAndLeavesNull) {
  std::string text(64, 's');
  const char* data = text.data();
  wipe_string(text);
  EXPECT_TRUE(text.empty());
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(data[i], '\0') << i;

  Json record = {{"secret", std::string(64, 's')}, {"nested", {{"list", {std::string(40, 't'), 1}}}}};
  wipe_json(record);
  EXPECT_TRUE(record.is_null());
}

TEST(CompactSecret, WritesTheSameTextAsCompact) {
  Json value = Json::parse(R"({"z":1,"a":[true,null,-2.5,"é\u0001/\u007f\n"],"long":")" +
                           std::string(2000, 'x') + R"("})");
  SecretBytes text = compact_secret(value);
  EXPECT_EQ(as_text(view(text)), compact(value));
  // The byte 0xff never occurs in valid UTF-8, so the text cannot be written as JSON.
  EXPECT_THROW(compact_secret(Json(std::string("\xff"))), Json::type_error);

  // Appended after what the buffer holds, whatever the value's depth.
  Json deep = "leaf";
  // Each pass wraps the last value in a two-element array: "leaf", then ["leaf",""], then
  // [["leaf",""],"d"], until it is 300 levels deep.
  for (int i = 0; i < 300; ++i) deep = Json::array({std::move(deep), std::string(i, 'd')});
  for (const Json* appended : {&value, &deep}) {
    SecretBytes out(3, 'p');
    compact_secret_into(*appended, out);
    EXPECT_EQ(as_text(view(out)), "ppp" + compact(*appended));
  }
}

}  // namespace
}  // namespace morvel
