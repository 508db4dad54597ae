/*
 * Turns minisign key and signature texts into fixed-size structures and back, and checks or makes
 * the two Ed25519 signatures they carry. Both parsers split the text into lines, demand an exact
 * line count and decode the base64 lines to an exact length before reading fields at fixed
 * offsets. Verification and signing build the second signature's input with the same helper, so
 * the two sides agree byte for byte. Nothing here keeps state between calls.
 */
#include "control/minisign.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "morvel/encoding.h"
#include "morvel/random.h"

namespace morvel {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits at "\n", dropping one "\r" before each line end and a single empty line after the final line end.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // "a\n\n" gives "a" and an empty line, and empty text gives no lines, so the callers' count
  // checks refuse stray blank lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The exact size is what lets callers index and copy at fixed offsets without further bounds
// checks.
std::optional<Bytes> decode_line(std::string_view line, std::size_t size) {
  auto bytes = decode_base64_canonical(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// The raw 64 signature bytes come first, then the comment without its prefix or line end. Changing
// this order would invalidate existing signatures.
Bytes global_message(const Signature& signature, std::string_view trusted_comment) {
  Bytes message(signature.begin(), signature.end());
  message.insert(message.end(), trusted_comment.begin(), trusted_comment.end());
  return message;
}

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  const auto bytes = decode_line(lines[1], 42);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  if (!is_valid_ed25519_point(key.key)) return std::nullopt;
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature. The global signature
  // line carries its 64 bytes bare.
  const auto body = decode_line(lines[1], 74);
  const auto global = decode_line(lines[3], 64);
  if (!body || !global) return std::nullopt;
  MinisignSignature signature;
  if ((*body)[0] == 'E' && (*body)[1] == 'd') {
    signature.algorithm = MinisignAlgorithm::legacy;
  } else if ((*body)[0] == 'E' && (*body)[1] == 'D') {
    signature.algorithm = MinisignAlgorithm::prehashed;
  } else {
    return std::nullopt;
  }
  std::copy_n(body->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(body->begin() + 10, 64, signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, ByteView message) {
  // The key id is only a label for picking the key; a match proves nothing until both signatures
  // hold.
  if (key.key_id != signature.key_id) return false;
  bool body_holds = false;
  if (signature.algorithm == MinisignAlgorithm::prehashed) {
    const auto digest = blake2b_512(message);
    body_holds = ed25519_verify(key.key, digest, signature.signature);
  } else {
    body_holds = ed25519_verify(key.key, message, signature.signature);
  }
  if (!body_holds) return false;
  // Binds the trusted comment to this body signature, so a comment taken from another signature
  // fails here.
  return ed25519_verify(key.key, global_message(signature.signature, signature.trusted_comment),
                        signature.global_signature);
}

// The seed must be 32 bytes: the return type has no way to report a failed derivation.
MinisignSecretKey minisign_from_seed(ByteView seed32, const MinisignKeyId& key_id) {
  MinisignSecretKey key;
  key.key_id = key_id;
  key.seed.assign(seed32.begin(), seed32.end());
  key.key = ed25519_public_from_seed(seed32).value();
  return key;
}

MinisignSecretKey minisign_generate() {
  const SecretBytes seed = random_secret(32);
  MinisignKeyId key_id{};
  fill_random(key_id);
  return minisign_from_seed(seed, key_id);
}

std::string minisign_public_key_text(const MinisignSecretKey& key) {
  Bytes bytes{'E', 'd'};
  bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
  bytes.insert(bytes.end(), key.key.begin(), key.key.end());
  std::string id_hex;
  // The id is printed last byte first: bytes 01 02 ... 08 read 0807060504030201. This is for
  // people only, since the parser takes the id from the base64 line.
  for (auto it = key.key_id.rbegin(); it != key.key_id.rend(); ++it) id_hex += hex_lower(ByteView(&*it, 1));
  std::ranges::transform(id_hex, id_hex.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::string(kUntrustedPrefix) + "minisign public key " + id_hex + "\n" + encode_base64(bytes) + "\n";
}

// The trusted comment must hold no line break: "a\nb" would make five lines, which the parser
// refuses.
std::string minisign_sign(const MinisignSecretKey& key, ByteView message, std::string_view trusted_comment,
                          MinisignAlgorithm algorithm) {
  Signature signature{};
  if (algorithm == MinisignAlgorithm::prehashed) {
    signature = ed25519_sign(key.seed, blake2b_512(message)).value();
  } else {
    signature = ed25519_sign(key.seed, message).value();
  }
  // Signed second because its input contains the finished body signature.
  const Signature global = ed25519_sign(key.seed, global_message(signature, trusted_comment)).value();
  Bytes body{'E', static_cast<std::uint8_t>(algorithm == MinisignAlgorithm::prehashed ? 'D' : 'd')};
  body.insert(body.end(), key.key_id.begin(), key.key_id.end());
  body.insert(body.end(), signature.begin(), signature.end());
  return std::string(kUntrustedPrefix) + "signature from minisign secret key\n" + encode_base64(body) + "\n" +
         std::string(kTrustedPrefix) + std::string(trusted_comment) + "\n" + encode_base64(global) + "\n";
}

}  // namespace morvel
