// libFuzzer target: an update's minisign signature and public key as downloaded. An input is {"archive":
// standard base64, "signature": text, "key": text, "version": text}, as the oracle's vectors hold them.
// Invariants: a signature that passes stops passing when one byte of the archive changes or another version
// is expected.
#include <cstddef>
#include <cstdint>

#include "control/update_verify.h"
#include "morvel/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  std::optional<Json> input = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_object()) return 0;
  const Json* archive_text = get_member(*input, "archive");
  const Json* signature = get_member(*input, "signature");
  const Json* key = get_member(*input, "key");
  const Json* version = get_member(*input, "version");
  for (const Json* field : {archive_text, signature, key, version})
    if (field == nullptr || !field->is_string()) return 0;
  std::optional<Bytes> archive = decode_base64_canonical(archive_text->get_ref<const std::string&>());
  if (!archive) return 0;
  const std::string& signature_text = signature->get_ref<const std::string&>();
  const std::string& key_text = key->get_ref<const std::string&>();
  const std::string& expected = version->get_ref<const std::string&>();
  if (!verify_update_signature(*archive, signature_text, key_text, expected)) return 0;
  if (verify_update_signature(*archive, signature_text, key_text, expected + ".1")) __builtin_trap();
  if (!archive->empty()) {
    Bytes changed = *archive;
    changed[changed.size() / 2] ^= 0x01;
    if (verify_update_signature(changed, signature_text, key_text, expected)) __builtin_trap();
  }
  return 0;
}
