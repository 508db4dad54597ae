/*
 * Checks the readers for data left by an older installation: protection settings, wrapped keys,
 * sealed records and the device identity. The helpers at the top play the older writer: they wrap
 * a key under a keychain password or a local protection key and seal records, so the tables can
 * damage one property at a time. The tests go from the inner layers, base64 and the two wrappings,
 * outward to whole records and identity files, and many rows expect an exact message, which pins
 * down which check answers first. The last two tests use a committed sample tree, regenerating it
 * with a script and then opening it.
 */
#include "morvel/legacy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "test_support.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Different fill bytes for each role, so that a key used in the wrong place cannot match by
// accident.
const Bytes kProtectionKey(32, 0x11);
const Bytes kRecordKey(32, 0x22);
const Bytes kNonce(12, 0x33);
const std::string kPassword = "keychain password";

SecretBytes secret(ByteView bytes) { return secret_bytes(bytes); }

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The "v10" wrapping of a plaintext. With `pad` false the plaintext is encrypted as it is, by taking a padded
// encryption of it and dropping the final padding block, so broken padding can be built.
Bytes wrap_keychain(ByteView plaintext, std::string_view password = kPassword, bool pad = true) {
  // The salt, the 1003 rounds, the 16-byte key and the vector of 16 spaces are part of the format.
  // The reader must derive the same values, so changing one here makes the wrapped values
  // unreadable.
  SecretBytes key = pbkdf2_hmac_sha1(as_bytes(password), as_bytes("saltysalt"), 1003, 16);
  const Bytes iv(16, ' ');
  Bytes ciphertext = aes128_cbc_encrypt(view(key), iv, plaintext);
  // Needs a plaintext of whole 16-byte blocks. 16 bytes encrypt to 32, the second block being pure
  // padding, and cutting back to 16 leaves the block the caller chose with its own last bytes read
  // as padding.
  if (!pad) ciphertext.resize(plaintext.size());
  return concat(as_bytes("v10"), ciphertext);
}

Bytes wrap_local(ByteView plaintext, ByteView protection_key = kProtectionKey) {
  // The header is authenticated as well as written in front, so the value opens only if the reader
  // passes the same header as associated data.
  GcmSealed sealed = record_cipher(protection_key)->seal(kNonce, as_bytes(kLegacyLocalHeader), plaintext);
  // Layout: header, 12-byte nonce, ciphertext, 16-byte tag.
  Bytes out = concat(as_bytes(kLegacyLocalHeader), kNonce);
  out = concat(out, sealed.ciphertext);
  return concat(out, sealed.tag);
}

Json seal_record(ByteView wrapped_key, std::string_view aad, std::string_view plaintext) {
  // The body is sealed with kRecordKey whatever `wrapped_key` holds, so a test can pair a good
  // body with a bad key field. `aad` is the folder and file name joined by a slash.
  GcmSealed sealed = record_cipher(kRecordKey)->seal(kNonce, as_bytes(aad), as_bytes(plaintext));
  Json record = Json::object();
  record["v"] = 1;
  record["key"] = encode_base64(wrapped_key);
  record["iv"] = encode_base64(kNonce);
  record["body"] = encode_base64(sealed.ciphertext);
  record["tag"] = encode_base64(sealed.tag);
  return record;
}

// The three sets of keys a reader can be given: the protection key alone, the password alone, or
// both. Many rows below depend on which one is absent.
LegacyKeys basic_keys() { return LegacyKeys{secret(kProtectionKey), std::nullopt}; }
LegacyKeys password_keys() { return LegacyKeys{std::nullopt, secret(as_bytes(kPassword))}; }
LegacyKeys both_keys() { return LegacyKeys{secret(kProtectionKey), secret(as_bytes(kPassword))}; }

// Inside its wrapping a record key is base64 text, so 44 bytes are wrapped and not the 32 raw
// ones.
Bytes record_key_text() { return to_bytes(encode_base64(kRecordKey)); }

TEST(LegacyBase64, BoundIsCheckedBeforeDecoding) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    const char* error;  // nullptr: decodes
  };
  // The bound on the text is four characters for every started group of three bytes: 16 characters
  // for 12 bytes, 24 for 16, 44 for 32. 17 bytes also take 24 characters, so they pass the length
  // check for 16 and are refused after decoding, with the other message. In "AB==" the two letters
  // carry 12 bits, 8 make the byte and the 4 left over are 0001, which the canonical form forbids.
  const Case cases[] = {
      {"empty", "", 12, nullptr},
      {"12 bytes in 16 characters", encode_base64(Bytes(12, 1)), 12, nullptr},
      // Garbage one character over the bound is "too large", not "invalid": nothing was decoded.
      {"17 characters of garbage for 12", std::string(17, '!'), 12, "旧记录过大"},
      {"16 characters of garbage for 12", std::string(16, '!'), 12, "旧记录编码无效"},
      {"13 bytes for 12", encode_base64(Bytes(13, 1)), 12, "旧记录过大"},
      {"15 bytes for 16", encode_base64(Bytes(15, 1)), 16, nullptr},
      {"17 bytes for 16 (same length bound)", encode_base64(Bytes(17, 1)), 16, "旧记录编码无效"},
      {"32 bytes in 44 characters", encode_base64(Bytes(32, 7)), 32, nullptr},
      {"45 characters for 32", encode_base64(Bytes(32, 7)) + "A", 32, "旧记录过大"},
      {"missing padding", "AAA", 32, "旧记录编码无效"},
      {"extra padding", "AAA==", 32, "旧记录编码无效"},
      {"padding group only", "====", 32, "旧记录编码无效"},
      {"non-zero trailing bits", "AB==", 32, "旧记录编码无效"},
      {"url-safe alphabet", "-_-_", 32, "旧记录编码无效"},
      {"white space", "AAAA\n", 32, "旧记录编码无效"},
      {"max 0, empty", "", 0, nullptr},
      {"max 0, one group", "AA==", 0, "旧记录过大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> decoded = decode_legacy_base64(c.text, c.max);
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      // Encoding the result again must give the input back, which shows that no second spelling
      // was accepted.
      EXPECT_EQ(encode_base64(*decoded), c.text);
    } else {
      EXPECT_EQ(error_of(decoded), c.error);
    }
  }
  // The variant that returns secret memory must give the same bytes.
  Result<SecretBytes> secret_key = decode_legacy_base64_secret(encode_base64(kRecordKey), 32);
  ASSERT_TRUE(secret_key.has_value());
  EXPECT_EQ(Bytes(secret_key->begin(), secret_key->end()), kRecordKey);
}

TEST(LegacyKeychain, SizeAndPasswordTable) {
  // An empty plaintext still gets a full padding block: 3 bytes of prefix and 16 of ciphertext.
  const Bytes one_block = wrap_keychain({});
  ASSERT_EQ(one_block.size(), 19u);
  // The largest accepted value is the prefix and 16,383 blocks; 262,144 bytes is not a whole number of blocks
  // and 262,147 bytes is, but lies over the cap.
  const Bytes largest = wrap_keychain(Bytes(16 * 16383 - 1, 'x'));
  ASSERT_EQ(largest.size(), 262'131u);
  const Bytes over_cap = wrap_keychain(Bytes(16 * 16384 - 1, 'x'));
  ASSERT_EQ(over_cap.size(), 262'147u);
  const std::string long_password(4096, 'p');
  const std::string too_long_password(4097, 'p');

  struct Case {
    const char* name;
    Bytes value;
    std::string password;
    std::optional<std::size_t> plaintext_size;
    const char* error;
  };
  // After the 3-byte prefix the rest must be whole blocks: 20 bytes leave 17 and 262,144 leave
  // 262,141, and neither divides by 16. These faults, a wrong prefix and an overlong password are
  // answered as a format error, while bad padding is answered as a password that does not match.
  // In the row with differing bytes the last byte says 3, so the last three bytes, 02 03 03, would
  // all have to be 3. A count of 0 or 17 is impossible, and 16 leaves an empty plaintext.
  const Case cases[] = {
      {"19 bytes", one_block, kPassword, 0, nullptr},
      {"18 bytes", Bytes(one_block.begin(), one_block.end() - 1), kPassword, {}, "旧钥匙串记录格式无效"},
      {"20 bytes", concat(one_block, Bytes{0}), kPassword, {}, "旧钥匙串记录格式无效"},
      {"262,131 bytes", largest, kPassword, 262'127, nullptr},
      {"262,144 bytes", concat(largest, Bytes(13, 0)), kPassword, {}, "旧钥匙串记录格式无效"},
      {"262,145 bytes", concat(largest, Bytes(14, 0)), kPassword, {}, "旧钥匙串记录格式无效"},
      {"262,147 bytes, whole blocks", over_cap, kPassword, {}, "旧钥匙串记录格式无效"},
      {"prefix v11",
       concat(as_bytes("v11"), Bytes(one_block.begin() + 3, one_block.end())),
       kPassword,
       {},
       "旧钥匙串记录格式无效"},
      {"password of 4,096 bytes", wrap_keychain(as_bytes("k"), long_password), long_password, 1, nullptr},
      {"password of 4,097 bytes",
       wrap_keychain(as_bytes("k"), too_long_password),
       too_long_password,
       {},
       "旧钥匙串记录格式无效"},
      {"wrong password",
       wrap_keychain(as_bytes("secret text")),
       "another password",
       {},
       "旧钥匙串授权不匹配"},
      {"padding bytes differ",
       wrap_keychain(as_bytes("0123456789ab\x03\x02\x03\x03"), kPassword, false),
       kPassword,
       {},
       "旧钥匙串授权不匹配"},
      {"padding byte zero",
       wrap_keychain(Bytes(16, 0), kPassword, false),
       kPassword,
       {},
       "旧钥匙串授权不匹配"},
      {"padding byte 17",
       wrap_keychain(Bytes(16, 17), kPassword, false),
       kPassword,
       {},
       "旧钥匙串授权不匹配"},
      {"full padding block", wrap_keychain(Bytes(16, 16), kPassword, false), kPassword, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SecretBytes> opened = unlock_legacy_keychain_value(c.value, as_bytes(c.password));
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      // Rows without an error must give a size, since it is dereferenced here.
      EXPECT_EQ(opened->size(), *c.plaintext_size);
    } else {
      EXPECT_EQ(error_of(opened), c.error);
    }
  }
}

TEST(LegacyUnwrap, LocalSizesAndWhichKeyIsNeeded) {
  // 15 bytes of header, 12 of nonce, no ciphertext and 16 of tag make 43, the shortest local value
  // there can be.
  const Bytes empty_local = wrap_local({});
  ASSERT_EQ(empty_local.size(), 43u);
  const Bytes local = wrap_local(as_bytes("wrapped"));
  const Bytes keychain = wrap_keychain(as_bytes("wrapped"));
  const Bytes short_value = to_bytes("MORVEL-LOCAL-2");  // 14 bytes, no line feed: taken for keychain-wrapped

  struct Case {
    const char* name;
    LegacyKeys keys;
    Bytes value;
    const char* plaintext;
    const char* error;
  };
  // The header decides which wrapping a value has, and that decides which key is needed. The
  // header alone is already taken for local and fails as too short, while 14 bytes or none are
  // taken for keychain-wrapped. For those a missing password is answered before the format is
  // looked at, so the same 14 bytes give two different messages.
  const Case cases[] = {
      {"local, 43 bytes", basic_keys(), empty_local, "", nullptr},
      {"local, 42 bytes", basic_keys(), Bytes(empty_local.begin(), empty_local.end() - 1), nullptr,
       "旧密钥封装无效"},
      {"local header only", basic_keys(), to_bytes(kLegacyLocalHeader), nullptr, "旧密钥封装无效"},
      {"local", basic_keys(), local, "wrapped", nullptr},
      {"local, password only", password_keys(), local, nullptr, "原本机保护密钥缺失，不能覆盖原记录"},
      {"local, other protection key", LegacyKeys{secret(Bytes(32, 0x44)), std::nullopt}, local, nullptr,
       "旧记录无法解锁或已损坏"},
      {"keychain", password_keys(), keychain, "wrapped", nullptr},
      {"keychain with both keys", both_keys(), keychain, "wrapped", nullptr},
      {"keychain, basic keys only", basic_keys(), keychain, nullptr, "旧记录需要钥匙串授权"},
      {"14 bytes, no password", basic_keys(), short_value, nullptr, "旧记录需要钥匙串授权"},
      {"14 bytes, password", both_keys(), short_value, nullptr, "旧钥匙串记录格式无效"},
      {"empty, no password", LegacyKeys{}, {}, nullptr, "旧记录需要钥匙串授权"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SecretBytes> opened = unwrap_legacy_key(c.keys, c.value);
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      // Rows that open must carry a plaintext, even an empty one; null stands for a refusal.
      EXPECT_EQ(as_text(view(*opened)), c.plaintext);
    } else {
      EXPECT_EQ(error_of(opened), c.error);
    }
  }
}

TEST(LegacyGcm, FormatChecks) {
  GcmSealed sealed = record_cipher(kRecordKey)->seal(kNonce, as_bytes("a/b"), as_bytes("x"));
  // The function takes the ciphertext with the tag at its end, whereas GcmSealed keeps the two
  // apart.
  const Bytes whole = concat(sealed.ciphertext, sealed.tag);
  EXPECT_EQ(as_text(view(*legacy_gcm_open(kRecordKey, kNonce, whole, as_bytes("a/b")))), "x");
  // Different associated data is an unlock error, because all sizes are right and authentication
  // is what fails. The calls after it have a wrong key, nonce or data size and are format errors;
  // 15 bytes cannot even hold the tag.
  EXPECT_EQ(error_of(legacy_gcm_open(kRecordKey, kNonce, whole, as_bytes("a/c"))), kLegacyRecordUnlock);
  EXPECT_EQ(error_of(legacy_gcm_open(Bytes(31, 0x22), kNonce, whole, as_bytes("a/b"))), kLegacyRecordFormat);
  EXPECT_EQ(error_of(legacy_gcm_open(kRecordKey, Bytes(16, 0x33), whole, as_bytes("a/b"))),
            kLegacyRecordFormat);
  EXPECT_EQ(error_of(legacy_gcm_open(kRecordKey, kNonce, Bytes(15, 0), as_bytes("a/b"))),
            kLegacyRecordFormat);
}

TEST(LegacyProtection, ModesAndPasswordPassThrough) {
  // In basic mode the protection key stands in the settings as plain base64 and no password is
  // needed.
  Json basic = {{"v", 1}, {"mode", "basic"}, {"key", encode_base64(kProtectionKey)}};
  Result<LegacyKeys> keys = read_legacy_protection(basic, std::nullopt);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(Bytes(keys->protection_key->begin(), keys->protection_key->end()), kProtectionKey);
  EXPECT_FALSE(keys->keychain_password.has_value());

  // A password given along with basic settings is kept, since single records may still be
  // keychain-wrapped.
  keys = read_legacy_protection(basic, secret(as_bytes("given")));
  ASSERT_TRUE(keys.has_value());
  ASSERT_TRUE(keys->keychain_password.has_value());
  EXPECT_EQ(as_text(view(*keys->keychain_password)), "given");

  // Two layers of base64: the key's text is wrapped with the password, and the wrapped bytes are
  // encoded again for the settings.
  Json keychain = {{"v", 1},
                   {"mode", "keychain"},
                   {"sealed", encode_base64(wrap_keychain(as_bytes(encode_base64(kProtectionKey))))}};
  keys = read_legacy_protection(keychain, secret(as_bytes(kPassword)));
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(Bytes(keys->protection_key->begin(), keys->protection_key->end()), kProtectionKey);
  // The password stays with the keys after it has opened the settings, for values that are wrapped
  // with it directly.
  EXPECT_EQ(as_text(view(*keys->keychain_password)), kPassword);
  EXPECT_EQ(error_of(read_legacy_protection(keychain, std::nullopt)), kLegacyKeychainNotAuthorised);

  struct Case {
    const char* name;
    Json settings;
    const char* error;
  };
  // The version must be the integer 1, and an array is refused with the same message. The sealed
  // value may have 16,384 bytes, which is 21,848 characters; 21,849 are too large by length alone.
  // 16,385 bytes also encode to 21,848 characters, so that row passes the length check and is
  // refused after decoding. The last row wraps 44 bytes, the length of a proper key text, so its
  // content is what fails.
  const Case cases[] = {
      {"v 1.0",
       {{"v", 1.0}, {"mode", "basic"}, {"key", encode_base64(kProtectionKey)}},
       "旧保护设置版本不支持"},
      {"v \"1\"",
       {{"v", "1"}, {"mode", "basic"}, {"key", encode_base64(kProtectionKey)}},
       "旧保护设置版本不支持"},
      {"not an object", Json::array({1}), "旧保护设置版本不支持"},
      {"mode missing", {{"v", 1}}, "旧保护方式不支持"},
      {"key missing", {{"v", 1}, {"mode", "basic"}}, "旧保护密钥缺失"},
      {"key of 16 bytes",
       {{"v", 1}, {"mode", "basic"}, {"key", encode_base64(Bytes(16, 1))}},
       "旧保护密钥无效"},
      {"sealed missing", {{"v", 1}, {"mode", "keychain"}}, "旧保护密钥缺失"},
      {"sealed one character over",
       {{"v", 1}, {"mode", "keychain"}, {"sealed", std::string(21'849, 'A')}},
       "旧记录过大"},
      {"sealed of 16,385 bytes",
       {{"v", 1}, {"mode", "keychain"}, {"sealed", encode_base64(Bytes(16'385, 0))}},
       "旧记录编码无效"},
      {"sealed key text not UTF-8",
       {{"v", 1}, {"mode", "keychain"}, {"sealed", encode_base64(wrap_keychain(Bytes(44, 0xff)))}},
       "旧保护密钥无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read_legacy_protection(c.settings, secret(as_bytes(kPassword)))), c.error);
  }
}

// Holds one valid record under fixed names. The test framework builds a new fixture object for
// each test, so a change to the record in one test cannot reach another.
class LegacyRecordTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kFolder = "0123abcd";
  static constexpr std::string_view kFile = "room.bin";
  // Written in the compact form already, so that compact() of the opened value can be compared
  // with it directly. It must stay declared before record_, whose initializer reads it.
  const std::string plaintext_ = R"({"roomCode":"HM3-x","n":[1,2.5]})";
  Json record_ = seal_record(wrap_local(record_key_text()), "0123abcd/room.bin", plaintext_);

  Result<Json> open(const Json& record, std::string_view folder = kFolder, std::string_view file = kFile) {
    return open_legacy_record(basic_keys(), folder, file, record);
  }
};

TEST_F(LegacyRecordTest, OpensWithBothWrappings) {
  Result<Json> opened = open(record_);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(compact(*opened), plaintext_);

  Json keychain_record = seal_record(wrap_keychain(record_key_text()), "0123abcd/room.bin", plaintext_);
  opened = open_legacy_record(password_keys(), kFolder, kFile, keychain_record);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(compact(*opened), plaintext_);
  // Each kind of record is now opened with the keys for the other kind, and the message names what
  // is lacking.
  EXPECT_EQ(error_of(open(keychain_record)), kLegacyNeedsKeychain);
  EXPECT_EQ(error_of(open_legacy_record(password_keys(), kFolder, kFile, record_)), kLegacyLocalKeyMissing);
}

TEST_F(LegacyRecordTest, NamesAreBoundIn) {
  // The names are part of the associated data, so one changed letter makes authentication fail.
  // The names in the loop below get another message, since they are refused as names and could
  // otherwise lead out of the folder.
  EXPECT_EQ(error_of(open(record_, "0123abce")), "旧记录无法解锁或已损坏");
  EXPECT_EQ(error_of(open(record_, kFolder, "other.bin")), "旧记录无法解锁或已损坏");
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(error_of(open(record_, bad)), "旧记录位置或版本无效");
    EXPECT_EQ(error_of(open(record_, kFolder, bad)), "旧记录位置或版本无效");
  }
}

TEST_F(LegacyRecordTest, FieldTable) {
  const std::string tag = record_["tag"].get<std::string>();
  const Bytes tag_bytes = *decode_base64_canonical(tag);
  // Both helpers work on a copy of the valid record, so a row has exactly one fault and its
  // message can be traced to it.
  auto with = [&](std::string_view key, Json value) {
    Json changed = record_;
    changed[std::string(key)] = std::move(value);
    return changed;
  };
  auto without = [&](std::string_view key) {
    Json changed = record_;
    changed.erase(std::string(key));
    return changed;
  };
  struct Case {
    const char* name;
    Json record;
    const char* error;
  };
  // A field is checked for presence, then for length, then for encoding, then for size. The tag of
  // 16 bytes has 24 characters: one more is too large, dropping its two padding signs is a bad
  // encoding, and 15 bytes decode well but have the wrong size. The 9-byte iv and the 31-byte
  // record key also decode, and fail as a format error. The last two rows are sealed correctly, so
  // their fault can only appear after decryption.
  const Case cases[] = {
      {"v 1.0", with("v", 1.0), "旧记录位置或版本无效"},
      {"v missing", without("v"), "旧记录位置或版本无效"},
      {"key missing", without("key"), "旧记录密钥缺失"},
      {"iv missing", without("iv"), "旧记录随机数缺失"},
      {"body missing", without("body"), "旧记录内容缺失"},
      {"tag missing", without("tag"), "旧记录认证缺失"},
      {"tag of 15 bytes", with("tag", encode_base64(ByteView(tag_bytes).first(15))), "旧记录认证无效"},
      {"tag one character over", with("tag", tag + "A"), "旧记录过大"},
      {"tag without padding", with("tag", tag.substr(0, tag.size() - 2)), "旧记录编码无效"},
      {"iv one character over", with("iv", std::string(17, 'A')), "旧记录过大"},
      {"iv of 9 bytes", with("iv", encode_base64(Bytes(9, 0x33))), "旧记录格式无效"},
      {"body with non-zero trailing bits", with("body", "AB=="), "旧记录编码无效"},
      {"key one character over", with("key", std::string(21'849, 'A')), "旧记录过大"},
      {"record key text not UTF-8", with("key", encode_base64(wrap_local(Bytes{0xc0, 0xaf}))),
       "旧记录密钥无效"},
      {"record key of 31 bytes",
       with("key", encode_base64(wrap_local(to_bytes(encode_base64(Bytes(31, 0x22)))))), "旧记录格式无效"},
      {"plaintext not JSON", seal_record(wrap_local(record_key_text()), "0123abcd/room.bin", "{nope"),
       "旧记录内容无效"},
      {"plaintext with a duplicate key",
       seal_record(wrap_local(record_key_text()), "0123abcd/room.bin", R"({"a":1,"a":1})"), "旧记录内容无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(open(c.record)), c.error);
  }
}

Bytes identity_file(std::string_view json_text, bool keychain = false) {
  // The JSON is wrapped first and the identity header put in front, outside the wrapping, so the
  // version can be judged without a key.
  Bytes wrapped = keychain ? wrap_keychain(as_bytes(json_text)) : wrap_local(as_bytes(json_text));
  return concat(as_bytes(kLegacyIdentityHeader), wrapped);
}

std::string identity_json(ByteView private_key, std::string_view version = "1") {
  // The version is inserted as raw text, which lets a row write 1.0 and have it read as a float.
  // The private key is base64url without padding.
  return R"({"version":)" + std::string(version) + R"(,"privateKey":")" + encode_base64url(private_key) +
         "\"}";
}

TEST(LegacyIdentity, SeedAndRefusals) {
  const Bytes prefix = *decode_hex_lower("302e020100300506032b657004220420");
  const Bytes seed(32, 0x5a);
  // 16 bytes of prefix and 32 of seed make 48. The reader must check the prefix and hand back the
  // seed alone.
  const Bytes pkcs8 = concat(prefix, seed);

  Result<SecretBytes> read = read_legacy_identity(basic_keys(), identity_file(identity_json(pkcs8)));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(Bytes(read->begin(), read->end()), seed);
  read = read_legacy_identity(password_keys(), identity_file(identity_json(pkcs8), true));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(Bytes(read->begin(), read->end()), seed);

  Bytes valid = identity_file(identity_json(pkcs8));
  // Zeros fill the valid file up to 8,193 bytes, one more than is accepted.
  Bytes oversized = concat(valid, Bytes(8193 - valid.size(), 0));
  Bytes other_prefix = pkcs8;
  other_prefix[11] = 0x6e;  // the X25519 algorithm identifier
  struct Case {
    const char* name;
    LegacyKeys keys;
    Bytes file;
    const char* error;
  };
  // At 8,192 bytes the size passes, but the added zeros now stand where the tag is expected, so
  // unlocking fails instead. The header has 18 bytes: 17 are an unknown version, while exactly 18
  // leave an empty wrapped value, which counts as keychain-wrapped and asks for the password. Rows
  // with a broken private key are wrapped correctly, so they get as far as the check of its
  // contents.
  const Case cases[] = {
      {"8,193 bytes", basic_keys(), oversized, "旧设备身份版本无效"},
      {"8,192 bytes", basic_keys(), Bytes(oversized.begin(), oversized.end() - 1), "旧记录无法解锁或已损坏"},
      {"17 bytes", basic_keys(), Bytes(valid.begin(), valid.begin() + 17), "旧设备身份版本无效"},
      {"header only", basic_keys(), Bytes(valid.begin(), valid.begin() + 18), "旧记录需要钥匙串授权"},
      {"other header", basic_keys(),
       concat(as_bytes("MORVEL-IDENTITY-0\n"), Bytes(valid.begin() + 18, valid.end())), "旧设备身份版本无效"},
      {"locally wrapped, password only", password_keys(), valid, "原本机保护密钥缺失，不能覆盖原记录"},
      {"bare seed", basic_keys(), identity_file(identity_json(seed)), "旧设备私钥格式无效"},
      {"other algorithm", basic_keys(), identity_file(identity_json(other_prefix)), "旧设备私钥格式无效"},
      {"49 bytes", basic_keys(), identity_file(identity_json(concat(pkcs8, Bytes{0}))), "旧设备私钥格式无效"},
      {"version 1.0", basic_keys(), identity_file(identity_json(pkcs8, "1.0")), "旧设备私钥格式无效"},
      {"version 2", basic_keys(), identity_file(identity_json(pkcs8, "2")), "旧设备私钥格式无效"},
      {"private key missing", basic_keys(), identity_file(R"({"version":1})"), "旧设备私钥缺失"},
      {"private key padded", basic_keys(),
       identity_file(R"({"version":1,"privateKey":")" + encode_base64url(pkcs8) + "=\"}"), "旧设备私钥无效"},
      {"not JSON", basic_keys(), identity_file("identity"), "旧设备身份无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read_legacy_identity(c.keys, c.file)), c.error);
  }
}

// ---- the generated older installation ----

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string and
  // no error here.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> tree_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths relative to the root make two trees in different places comparable. Directories get no
    // entry of their own.
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  }
  return files;
}

const fs::path kFixture = fs::path(MORVEL_SOURCE_DIR) / "tests" / "vectors" / "legacy";

TEST(LegacyFixture, GeneratorReproducesCommittedTree) {
  // The random name keeps runs that happen at the same time out of each other's way.
  const fs::path out = fs::temp_directory_path() / ("morvel-legacy-" + random_token(9));
  // The tree and the summary go side by side under one directory, the same layout as the committed
  // fixture, so both can be listed from their root. The quotes allow for spaces in the paths.
  const std::string command =
      std::string(MORVEL_PYTHON) + " \"" MORVEL_SOURCE_DIR "/tools/oracle/legacy.py\" tree \"" +
      (out / "tree").string() + "\" --mode keychain --record-wrap mixed --summary \"" +
      (out / "summary.json").string() + "\" > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto generated = tree_files(out);
  const auto committed = tree_files(kFixture);
  // Both trees are in memory by now, so removing the output before the comparisons leaves nothing
  // behind when one of them fails.
  fs::remove_all(out);
  // With equal counts, finding each committed name among the generated ones is enough to show that
  // the generator wrote no extra file.
  ASSERT_EQ(generated.size(), committed.size());
  for (const auto& [name, bytes] : committed) {
    SCOPED_TRACE(name);
    auto found = generated.find(name);
    ASSERT_NE(found, generated.end());
    // Compared inside EXPECT_TRUE so that a failure does not print the binary contents; the trace
    // gives the file's name.
    EXPECT_TRUE(found->second == bytes);
  }
}

TEST(LegacyFixture, ReadersOpenTheCommittedTree) {
  // The summary holds the password and the expected keys, seed and room list in the open, so the
  // readers' results can be checked against it.
  const Json summary = *parse_json(read_file(kFixture / "summary.json"));
  const fs::path root = kFixture / "tree";
  SecretBytes password = secret(*decode_base64_canonical(summary["password"].get<std::string>()));

  // These settings are of the keychain kind, so the result holds the protection key and the
  // password, and the reads below can open either wrapping with the same keys.
  Result<LegacyKeys> keys =
      read_legacy_protection(*parse_json(read_file(root / "local-protection.json")), std::move(password));
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(encode_base64url(view(*keys->protection_key)), summary["protectionKey"].get<std::string>());

  std::string identity = read_file(root / "Identity" / "device-identity.bin");
  Result<SecretBytes> seed = read_legacy_identity(*keys, as_bytes(identity));
  ASSERT_TRUE(seed.has_value()) << seed.error();
  EXPECT_EQ(encode_base64url(view(*seed)), summary["identitySeed"].get<std::string>());

  std::string verified = read_file(root / "Identity" / "verified-devices.bin");
  // This file has no header of its own before the wrapping, so it is unwrapped directly and then
  // parsed.
  Result<SecretBytes> devices = unwrap_legacy_key(*keys, as_bytes(verified));
  ASSERT_TRUE(devices.has_value()) << devices.error();
  EXPECT_EQ((*parse_json(as_text(view(*devices))))["fingerprints"].size(), 2u);

  ASSERT_EQ(summary["rooms"].size(), 2u);
  for (const Json& room : summary["rooms"]) {
    const std::string folder = room["folder"].get<std::string>();
    SCOPED_TRACE(folder);
    // A room's folder is named by the SHA-256 of its code in hex, which ties the folder name to
    // the code stored inside the record.
    EXPECT_EQ(sha256_hex(as_bytes(room["code"].get<std::string>())), folder);
    Result<Json> record = open_legacy_record(*keys, folder, "room.bin",
                                             *parse_json(read_file(root / "Rooms" / folder / "room.bin")));
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_TRUE(json_equal((*record)["roomCode"], room["code"]));
    for (const Json& id : room["messages"]) {
      const std::string name = id.get<std::string>() + ".bin";
      Result<Json> message =
          open_legacy_record(*keys, folder, name, *parse_json(read_file(root / "Rooms" / folder / name)));
      ASSERT_TRUE(message.has_value()) << message.error();
      // The id inside the message must match the file name it was opened under.
      EXPECT_TRUE(json_equal((*message)["messageId"], id));
      // A message file copied under another message's name does not open.
      EXPECT_EQ(error_of(open_legacy_record(*keys, folder, "room.bin",
                                            *parse_json(read_file(root / "Rooms" / folder / name)))),
                kLegacyRecordUnlock);
    }
  }
}

}  // namespace
}  // namespace morvel
