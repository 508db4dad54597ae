// Build tool: compresses the front end's files with brotli and writes them as one C++ source, sorted by path,
// for embedded_assets(). Usage: morvel-embed-assets <output.cpp> <root> <file>...
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct File {
  std::string path;
  std::vector<unsigned char> compressed;
  std::size_t size = 0;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "morvel-embed-assets: %s\n", text.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: morvel-embed-assets <output.cpp> <root> <file>...");
  std::filesystem::path root = std::filesystem::canonical(argv[2]);
  std::vector<File> files;
  for (int i = 3; i < argc; ++i) {
    std::filesystem::path source = std::filesystem::canonical(argv[i]);
    std::ifstream in(source, std::ios::binary);
    if (!in) fail("cannot read " + source.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    File file;
    file.path = std::filesystem::relative(source, root).generic_string();
    if (file.path.starts_with("..")) fail(source.string() + " is outside " + root.string());
    file.size = bytes.size();
    std::size_t bound = BrotliEncoderMaxCompressedSize(bytes.size());
    file.compressed.resize(bound == 0 ? bytes.size() + 1024 : bound);
    std::size_t out_size = file.compressed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                               file.compressed.data())) {
      fail("cannot compress " + source.string());
    }
    file.compressed.resize(out_size);
    files.push_back(std::move(file));
  }
  std::ranges::sort(files, {}, &File::path);
  std::ostringstream out;
  out << "// Written by morvel-embed-assets from web/; do not edit.\n"
      << "#include \"asset_server.h\"\n\nnamespace morvel {\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "constexpr std::uint8_t kAsset" << i << "[] = {";
    for (std::size_t j = 0; j < files[i].compressed.size(); ++j) {
      if (j % 24 == 0) out << "\n";
      out << static_cast<unsigned>(files[i].compressed[j]) << ",";
    }
    out << "\n};\n";
  }
  out << "constexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {\"" << files[i].path << "\", kAsset" << i << ", " << files[i].size << "},\n";
  }
  if (files.empty()) out << "    {\"\", {}, 0},\n";
  out << "};\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() {\n"
      << "  return std::span<const EmbeddedAsset>(kAssets).first(" << files.size() << ");\n}\n\n"
      << "}  // namespace morvel\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) fail(std::string("cannot write ") + argv[1]);
  return 0;
}
