// libFuzzer target: an update archive (any bytes, a tar with or without gzip) installed over a bundle in a
// scratch folder. Invariants: a refused archive leaves the bundle and its surroundings exactly as they were;
// an installed bundle holds no link that resolves outside it, no device, pipe or socket, nothing set-id or
// writable by others, and nothing beside it changed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "control/bundle_install.h"

namespace {

namespace fs = std::filesystem;

// Every entry under `root` (links not followed) with its type and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[name] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[name] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[name] = "other";
    }
  }
  return out;
}

// Names the broken invariant and what differs, then stops as a fuzz finding.
[[noreturn]] void fail(const char* why, const std::map<std::string, std::string>& expected,
                       const std::map<std::string, std::string>& found) {
  std::fprintf(stderr, "bundle_archive: %s\n", why);
  for (const auto& [name, value] : expected)
    if (!found.contains(name) || found.at(name) != value)
      std::fprintf(stderr, "  changed or gone: %s\n", name.c_str());
  for (const auto& [name, value] : found)
    if (!expected.contains(name)) std::fprintf(stderr, "  new: %s\n", name.c_str());
  __builtin_trap();
}

bool inside(const fs::path& root, const fs::path& path) {
  auto [end, rest] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  (void)rest;
  return end == root.end();
}

bool bundle_is_sound(const fs::path& bundle) {
  const fs::path root = fs::canonical(bundle);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) {
      std::error_code error;
      const fs::path resolved = fs::weakly_canonical(it->path(), error);
      if (error || !inside(root, resolved)) return false;
      continue;
    }
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return false;
    if ((info.st_mode & (S_ISUID | S_ISGID | S_IWOTH)) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  // In memory when the system offers it: every input writes, swaps and syncs a whole folder tree. Removed
  // when the run ends.
  struct Scratch {
    Scratch() {
      std::error_code error;
      const fs::path base =
          fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
      std::string pattern = (base / "morvel-bundle-fuzz-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
      path = pattern;
    }
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    fs::path path;
  };
  static const Scratch folder;
  const fs::path& scratch = folder.path;
  const fs::path apps = scratch / "Applications";
  fs::remove_all(apps);
  fs::create_directories(apps / "Ro Kalmet.app/Contents/MacOS");
  std::ofstream(apps / "Ro Kalmet.app/Contents/MacOS/morvel-desktop") << "old program";
  std::ofstream(apps / "beside.txt") << "beside";
  std::ofstream(scratch / "outside.txt") << "outside";
  const std::map<std::string, std::string> before = snapshot(scratch);

  Result<void> installed = install_bundle_archive(ByteView(data, size), apps / "Ro Kalmet.app");
  std::map<std::string, std::string> after = snapshot(scratch);
  if (!installed) {
    if (after != before) fail("a refused archive changed the folder", before, after);
    return 0;
  }
  if (!bundle_is_sound(apps / "Ro Kalmet.app")) fail("the installed bundle is not sound", {}, {});
  // Outside the bundle nothing changed.
  std::erase_if(after,
                [](const auto& entry) { return entry.first.starts_with("Applications/Ro Kalmet.app"); });
  std::map<std::string, std::string> around = before;
  std::erase_if(around,
                [](const auto& entry) { return entry.first.starts_with("Applications/Ro Kalmet.app"); });
  if (after != around) fail("something beside the bundle changed", around, after);
  return 0;
}
