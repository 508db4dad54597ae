// libFuzzer target: the import of an older installation over any file tree. An input is a JSON object
// {"password": standard base64 or null, "files": {relative path: text, or {"base64": bytes}, or null for a
// folder}}; the tree is written to a fresh folder and imported into fresh local records at a fixed time.
// Paths are plain names joined by "/" (no "." or ".." parts), so the tree stays inside its folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "morvel/encoding.h"
#include "morvel/record_store.h"
#include "records/importer.h"
#include "records/model.h"

namespace {

namespace fs = std::filesystem;

bool plain_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 200 || path.front() == '/' || path.back() == '/') return false;
  std::size_t parts = 0;
  for (std::size_t start = 0; start <= path.size(); ++parts) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || parts == 8) return false;
    for (char c : part) {
      if (c == '\0') return false;
    }
    start = end + 1;
  }
  return true;
}

const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "morvel-import-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  std::optional<Json> input = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_object()) return 0;
  const Json* files = get_member(*input, "files");
  if (files == nullptr || !files->is_object() || files->size() > 64) return 0;
  std::optional<SecretBytes> password;
  if (const Json* given = get_member(*input, "password"); given != nullptr && given->is_string()) {
    std::optional<Bytes> bytes = decode_base64_canonical(given->get_ref<const std::string&>());
    if (!bytes) return 0;
    password = secret_bytes(*bytes);
  }

  const fs::path root = work_folder() / "old";
  const fs::path records_folder = work_folder() / "records";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(records_folder, ignored);
  fs::create_directories(root);
  fs::create_directories(records_folder);
  for (const auto& [path, content] : files->items()) {
    if (!plain_relative_path(path)) return 0;
    const fs::path target = root / path;
    fs::create_directories(target.parent_path(), ignored);
    if (content.is_null()) {
      fs::create_directories(target, ignored);
      continue;
    }
    std::string bytes;
    if (content.is_string()) {
      bytes = content.get<std::string>();
    } else if (const Json* encoded = content.is_object() ? get_member(content, "base64") : nullptr;
               encoded != nullptr && encoded->is_string()) {
      std::optional<Bytes> decoded = decode_base64_canonical(encoded->get_ref<const std::string&>());
      if (!decoded) return 0;
      bytes.assign(decoded->begin(), decoded->end());
    } else {
      return 0;
    }
    std::ofstream(target, std::ios::binary) << bytes;
  }

  Result<RecordStore> store = open_record_store((records_folder / "chat.sqlite").string(), Bytes(32, 0x42));
  if (!store) std::abort();
  LocalRecords records(std::move(*store), SecretBytes(32, 0x07));
  const FakeClock clock(1'800'000'000'000);
  Result<Json> report = import_legacy_records(root, std::move(password), records, clock);
  if (report) (void)compact(*report);
  return 0;
}
