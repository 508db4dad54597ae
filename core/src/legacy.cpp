/*
 * Opens data stored in an older format: protection settings, sealed JSON records and an identity
 * file. The settings must be read first, because they yield the LegacyKeys that the other readers
 * take. Wrapped values then go through one dispatcher, which picks either AES-GCM with the
 * protection key or the password-based keychain scheme by looking at the leading bytes. A record
 * has two layers, a wrapped key and a body sealed with that key, while the identity file has one
 * layer around JSON. Failures come back as error results, and nothing here writes the old format.
 */
#include "morvel/legacy.h"

#include <algorithm>
#include <array>
#include <string>

#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/text.h"

namespace morvel {
namespace {

// The fixed constants of the old keychain wrapping; the password is its only secret.
constexpr std::string_view kKeychainPrefix = "v10";
// Salt, round count, key size and IV all feed the decryption, so changing one makes existing
// keychain values unreadable.
constexpr std::string_view kKeychainSalt = "saltysalt";
constexpr unsigned kKeychainIterations = 1'003;
constexpr std::size_t kKeychainKeySize = 16;
constexpr std::array<std::uint8_t, 16> kKeychainIv = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                                      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

constexpr std::size_t kGcmKeySize = 32;
constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;
// Serves as the decoding limit for the protection key and for record keys alike; both end up as
// 32-byte GCM keys.
constexpr std::size_t kProtectionKeySize = 32;

// PKCS #8 (RFC 8410) form of an Ed25519 private key: this prefix, then the 32-byte seed.
constexpr std::array<std::uint8_t, 16> kEd25519Pkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                              0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// 16 prefix bytes plus the 32-byte seed make 48.
constexpr std::size_t kEd25519Pkcs8Size = 48;

// The length test has to come first, because taking the first n bytes of a shorter view is
// undefined.
bool starts_with(ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && as_text(bytes.first(prefix.size())) == prefix;
}

// The old version fields are the integer 1; 1.0 and "1" are other versions.
bool is_version_one(const Json* value) {
  // A missing member arrives as a null pointer and counts as a wrong version. Comparing with a
  // filled optional makes an empty conversion result unequal too.
  return value != nullptr && safe_unsigned(*value) == std::optional<std::uint64_t>{1};
}

// Both names are bound into a record's associated data, so each must be one path component.
bool is_single_component(std::string_view name) {
  // Without the separator ban, folder "a/b" with file "c" and folder "a" with file "b/c" would
  // both join to "a/b/c" and share their associated data.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// The plaintext of a wrapped key is the standard base64 text of the key itself.
Result<SecretBytes> decode_wrapped_key_text(const SecretBytes& plaintext, std::string_view not_utf8_text) {
  // The caller supplies this error text, so a protection key and a record key fail with their own
  // messages. The decoding below limits the length to 32 bytes but accepts shorter keys, so the
  // exact length remains for the callers or the cipher to check.
  if (!is_valid_utf8(as_text(view(plaintext)))) return err_text(not_utf8_text);
  return decode_legacy_base64_secret(as_text(view(plaintext)), kProtectionKeySize);
}

}  // namespace

// Decodes standard base64 of at most max bytes. The text limit rounds up to whole groups of four
// characters: for max 32 it is 4 * 11 = 44.
Result<Bytes> decode_legacy_base64(std::string_view text, std::size_t max) {
  // Checked before decoding, so an oversized text never reaches the decoder.
  if (text.size() > 4 * ((max + 2) / 3)) return err_text(kLegacyTooLarge);
  std::optional<Bytes> decoded = decode_base64_canonical(text);
  // The text limit alone is not exact: 44 characters can hold 33 bytes, which passes above for max
  // 32 and is refused here.
  if (!decoded || decoded->size() > max) return err_text(kLegacyEncodingInvalid);
  return std::move(*decoded);
}

// Applies the same two limits as decode_legacy_base64, but the result is held in SecretBytes
// because callers use it for key material.
Result<SecretBytes> decode_legacy_base64_secret(std::string_view text, std::size_t max) {
  if (text.size() > 4 * ((max + 2) / 3)) return err_text(kLegacyTooLarge);
  std::optional<SecretBytes> decoded = decode_base64_canonical_secret(text);
  if (!decoded || decoded->size() > max) return err_text(kLegacyEncodingInvalid);
  return std::move(*decoded);
}

// Obtains the 32-byte protection key in one of two ways. In basic mode the settings hold it as
// base64. In keychain mode base64 is undone twice: once for the sealed value, and again for the
// text that decrypting it with the password yields.
Result<LegacyKeys> read_legacy_protection(const Json& settings,
                                          std::optional<SecretBytes> keychain_password) {
  if (!is_version_one(get_member(settings, "v"))) return err_text(kLegacySettingsVersion);
  std::optional<std::string_view> mode = get_string(settings, "mode");
  LegacyKeys keys;
  // A missing mode is an empty optional, matches neither name and ends in the mode error.
  if (mode == "basic") {
    std::optional<std::string_view> key = get_string(settings, "key");
    if (!key) return err_text(kLegacyProtectionKeyMissing);
    Result<SecretBytes> decoded = decode_legacy_base64_secret(*key, kProtectionKeySize);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // The decoder refuses more than 32 bytes but lets 31 through, so the exact size is tested
    // here.
    if (decoded->size() != kProtectionKeySize) return err_text(kLegacyProtectionKeyInvalid);
    keys.protection_key = std::move(*decoded);
  } else if (mode == "keychain") {
    if (!keychain_password) return err_text(kLegacyKeychainNotAuthorised);
    std::optional<std::string_view> sealed_text = get_string(settings, "sealed");
    if (!sealed_text) return err_text(kLegacyProtectionKeyMissing);
    Result<Bytes> sealed = decode_legacy_base64(*sealed_text, kLegacyWrappedKeyMax);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    Result<SecretBytes> plaintext = unlock_legacy_keychain_value(*sealed, view(*keychain_password));
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    Result<SecretBytes> key = decode_wrapped_key_text(*plaintext, kLegacyProtectionKeyInvalid);
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->size() != kProtectionKeySize) return err_text(kLegacyProtectionKeyInvalid);
    keys.protection_key = std::move(*key);
  } else {
    return err_text(kLegacyProtectionMode);
  }
  // Moved last, since the keychain branch still views the password. It is kept in basic mode too,
  // so that unwrap_legacy_key can open keychain values there.
  keys.keychain_password = std::move(keychain_password);
  return keys;
}

// Derives an AES-128 key from the password and decrypts what follows the prefix. CBC carries no
// authentication tag, so roughly 1 in 256 wrong passwords still gives valid padding. The garbage
// then has to be caught by the callers' UTF-8, base64 or JSON checks.
Result<SecretBytes> unlock_legacy_keychain_value(ByteView value, ByteView password) {
  // The prefix test precedes the subtraction, which would wrap for a value shorter than 3 bytes.
  // The rest must be whole 16-byte blocks: 35 bytes leave 32 and pass, 36 leave 33 and fail.
  if (value.size() < kLegacyKeychainValueMin || value.size() > kLegacyKeychainValueMax ||
      !starts_with(value, kKeychainPrefix) || password.size() > kLegacyKeychainPasswordMax ||
      (value.size() - kKeychainPrefix.size()) % 16 != 0) {
    return err_text(kLegacyKeychainValueInvalid);
  }
  SecretBytes key =
      pbkdf2_hmac_sha1(password, as_bytes(kKeychainSalt), kKeychainIterations, kKeychainKeySize);
  // The decryption checks that the last byte n is 1 to 16 and that the last n bytes all equal n; a wrong
  // password almost always fails there.
  std::optional<SecretBytes> plaintext =
      aes128_cbc_decrypt(view(key), kKeychainIv, value.subspan(kKeychainPrefix.size()));
  if (!plaintext) return err_text(kLegacyKeychainMismatch);
  return std::move(*plaintext);
}

// Chooses the scheme by header alone and does not fall back: a value with the local header that
// fails to open is not tried with the keychain password.
Result<SecretBytes> unwrap_legacy_key(const LegacyKeys& keys, ByteView value) {
  if (starts_with(value, kLegacyLocalHeader)) {
    if (!keys.protection_key) return err_text(kLegacyLocalKeyMissing);
    // This minimum must cover the header and the 12-byte nonce, or the subspans below would run
    // past the end.
    if (value.size() < kLegacyLocalValueMin) return err_text(kLegacyWrappedKeyInvalid);
    const std::size_t nonce_end = kLegacyLocalHeader.size() + kGcmNonceSize;
    return legacy_gcm_open(view(*keys.protection_key),
                           value.subspan(kLegacyLocalHeader.size(), kGcmNonceSize), value.subspan(nonce_end),
                           as_bytes(kLegacyLocalHeader));
  }
  // Anything without the local header is treated as a keychain value, whose own prefix is checked
  // by the callee.
  if (!keys.keychain_password) return err_text(kLegacyNeedsKeychain);
  return unlock_legacy_keychain_value(value, view(*keys.keychain_password));
}

// Expects the tag as the last 16 bytes of sealed: 48 bytes split into 32 of ciphertext and 16 of
// tag. The size test also stops record keys and nonces of the wrong length, which their decoders
// only limit from above.
Result<SecretBytes> legacy_gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (key.size() != kGcmKeySize || nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize) {
    return err_text(kLegacyRecordFormat);
  }
  std::optional<RecordCipher> cipher = record_cipher(key);
  if (!cipher) return err_text(kLegacyRecordFormat);
  const std::size_t body_size = sealed.size() - kGcmTagSize;
  std::optional<SecretBytes> plaintext =
      cipher->open(nonce, aad, sealed.first(body_size), sealed.subspan(body_size));
  // A wrong key, a different nonce or associated data and altered bytes all end here and cannot be
  // told apart.
  if (!plaintext) return err_text(kLegacyRecordUnlock);
  return std::move(*plaintext);
}

// Unwraps the record's own key with the LegacyKeys, then opens the body with that key and parses
// the plaintext as JSON.
Result<Json> open_legacy_record(const LegacyKeys& keys, std::string_view folder, std::string_view file,
                                const Json& record) {
  if (!is_version_one(get_member(record, "v")) || !is_single_component(folder) ||
      !is_single_component(file)) {
    return err_text(kLegacyRecordPlace);
  }

  std::optional<std::string_view> key_text = get_string(record, "key");
  if (!key_text) return err_text(kLegacyRecordKeyMissing);
  Result<Bytes> wrapped = decode_legacy_base64(*key_text, kLegacyWrappedKeyMax);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  Result<SecretBytes> key_plaintext = unwrap_legacy_key(keys, *wrapped);
  if (!key_plaintext) return std::unexpected(std::move(key_plaintext.error()));
  Result<SecretBytes> record_key = decode_wrapped_key_text(*key_plaintext, kLegacyRecordKeyInvalid);
  if (!record_key) return std::unexpected(std::move(record_key.error()));

  std::optional<std::string_view> iv_text = get_string(record, "iv");
  if (!iv_text) return err_text(kLegacyRecordNonceMissing);
  Result<Bytes> iv = decode_legacy_base64(*iv_text, kLegacyNonceMax);
  if (!iv) return std::unexpected(std::move(iv.error()));

  std::optional<std::string_view> body_text = get_string(record, "body");
  if (!body_text) return err_text(kLegacyRecordBodyMissing);
  Result<Bytes> sealed = decode_legacy_base64(*body_text, kLegacyBodyMax);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  std::optional<std::string_view> tag_text = get_string(record, "tag");
  if (!tag_text) return err_text(kLegacyRecordTagMissing);
  Result<Bytes> tag = decode_legacy_base64(*tag_text, kLegacyTagSize);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // A short tag must not pass: once joined to the body, the split at the last 16 bytes would take
  // body bytes as part of the tag.
  if (tag->size() != kLegacyTagSize) return err_text(kLegacyRecordTagInvalid);

  // The folder and file names are bound in, so a record moved elsewhere no longer opens.
  std::string aad;
  aad.reserve(folder.size() + 1 + file.size());
  aad.append(folder).append("/").append(file);
  // The record stores body and tag apart, while legacy_gcm_open wants them joined in this order.
  sealed->insert(sealed->end(), tag->begin(), tag->end());
  Result<SecretBytes> plaintext = legacy_gcm_open(view(*record_key), *iv, *sealed, as_bytes(aad));
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));

  std::optional<Json> parsed = parse_json(as_text(view(*plaintext)));
  if (!parsed) return err_text(kLegacyRecordContent);
  return std::move(*parsed);
}

// Returns the 32-byte Ed25519 seed. After the file header comes a value in either wrapping scheme,
// and its plaintext is the identity JSON itself, with no second key inside.
Result<SecretBytes> read_legacy_identity(const LegacyKeys& keys, ByteView file) {
  if (file.size() < kLegacyIdentityHeader.size() || file.size() > kLegacyIdentityFileMax ||
      !starts_with(file, kLegacyIdentityHeader)) {
    return err_text(kLegacyIdentityVersion);
  }
  Result<SecretBytes> plaintext = unwrap_legacy_key(keys, file.subspan(kLegacyIdentityHeader.size()));
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));

  std::optional<Json> identity = parse_json(as_text(view(*plaintext)));
  if (!identity) return err_text(kLegacyIdentityInvalid);
  // Declared after identity, so it is destroyed first and wipes the JSON while it still exists, on
  // the error returns below as well.
  struct WipeOnExit {
    Json& value;
    ~WipeOnExit() { wipe_json(value); }
  } wipe_identity{*identity};

  std::optional<std::string_view> private_key_text = get_string(*identity, "privateKey");
  if (!private_key_text) return err_text(kLegacyPrivateKeyMissing);
  Result<SecretBytes> private_key = decode_base64url_secret(*private_key_text);
  if (!private_key) return err_text(kLegacyPrivateKeyInvalid);
  // The size test comes before the prefix comparison, which reads 16 bytes of the key.
  if (!is_version_one(get_member(*identity, "version")) || private_key->size() != kEd25519Pkcs8Size ||
      !std::equal(kEd25519Pkcs8Prefix.begin(), kEd25519Pkcs8Prefix.end(), private_key->begin())) {
    return err_text(kLegacyPrivateKeyFormat);
  }
  return SecretBytes(private_key->begin() + kEd25519Pkcs8Prefix.size(), private_key->end());
}

}  // namespace morvel
