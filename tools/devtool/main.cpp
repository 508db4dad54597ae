// morvel-devtool (development builds only): prepares profiles for running the program by hand or from
// scripts, through the program's own record and room-code functions.
//   profile-init [--data DIR]                       a fresh profile in basic protection, or the one there
//                                                   kept (DIR: the data directory itself; default the
//                                                   program's own); prints the data directory
//   room-code --mode auto|internet                  a fresh lasting room code for the configured relay
//   room-join [--data DIR] --code CODE --alias NAME joins the profile to the room; prints the room id
// Each prints one line on standard output; a failure prints "morvel-devtool: <text>" on standard error and
// ends with 1 (2 for a usage fault).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/bytes.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/random.h"
#include "records/model.h"
#include "records/protection.h"
#include "records/records_open.h"
#include "secret_service_store.h"

namespace morvel::devtool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: morvel-devtool profile-init [--data DIR]\n"
    "       morvel-devtool room-code --mode auto|internet\n"
    "       morvel-devtool room-join [--data DIR] --code CODE --alias NAME\n";
constexpr std::string_view kProfileNotBasic = "the profile keeps its key in the credential store, not basic";

struct Options {
  std::string command;
  std::map<std::string, std::string, std::less<>> values;
};

// `<command> (--name value)*` with only the names `allowed`; nullopt on anything else.
std::optional<Options> read_options(int argc, char** argv, const std::vector<std::string_view>& allowed) {
  Options options{.command = argv[1], .values = {}};
  for (int i = 2; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc || !name.starts_with("--") ||
        std::ranges::find(allowed, name.substr(2)) == allowed.end() ||
        options.values.contains(name.substr(2))) {
      return std::nullopt;
    }
    options.values.emplace(std::string(name.substr(2)), argv[i + 1]);
  }
  return options;
}

int fail(std::string_view text) {
  std::cerr << "morvel-devtool: " << text << "\n";
  return 1;
}

int usage() {
  std::cerr << kUsage;
  return 2;
}

Result<fs::path> data_directory(const Options& options) {
  if (auto given = options.values.find("data"); given != options.values.end()) {
    return fs::absolute(given->second);
  }
  return application_data_directory();
}

// The records open as the program opens them at start-up (a profile without records is created in basic
// protection, the opening's own choice for a new one). The credential store is the system's, reached only
// when the profile's settings say keychain.
int profile_init(const Options& options) {
  Result<fs::path> dir = data_directory(options);
  if (!dir) return fail(dir.error());
  // A profile already there is kept as it is (whatever its protection), so a script may prepare it each run.
  std::error_code failed;
  if (fs::exists(*dir / kRecordDatabaseFileName, failed)) {
    std::cout << dir->string() << "\n";
    return 0;
  }
  SecretServiceStore credentials;
  Result<SharedRecords> records = open_records_in(*dir, credentials);
  if (!records) return fail(records.error());
  const ProtectionStatus status = protection_status(*dir);
  if (status.mode != kModeBasic) return fail(kProfileNotBasic);
  std::cout << dir->string() << "\n";
  return 0;
}

// A lasting room (retention "room", no expiry) with a fresh 32-byte secret at the configured relay: version 4
// for "auto", version 3 for "internet". Checked by the program's own decoder before it is printed.
Result<std::string> mint_room_code(std::string_view mode) {
  if (mode != "auto" && mode != "internet")
    return std::unexpected(std::string("mode must be auto or internet"));
  const int version = mode == "auto" ? 4 : 3;
  Json rules = Json::object();
  rules["v"] = version;
  rules["mode"] = mode;
  rules["retention"] = "room";
  rules["expiresAt"] = 0;
  rules["relayUrl"] = default_relay_url();
  rules["secret"] = encode_base64url(view(random_secret(32)));
  std::string code = "HM" + std::to_string(version) + "-" + encode_base64url(as_bytes(compact(rules)));
  wipe_json(rules);
  Result<RoomInvite> decoded = decode_room_code(code, std::nullopt);
  if (!decoded) return std::unexpected(decoded.error());
  wipe_room_invite(*decoded);
  return code;
}

int room_code(const Options& options) {
  auto mode = options.values.find("mode");
  if (mode == options.values.end()) return usage();
  Result<std::string> code = mint_room_code(mode->second);
  if (!code) return fail(code.error());
  std::cout << *code << "\n";
  return 0;
}

int room_join(const Options& options) {
  auto code = options.values.find("code");
  auto alias = options.values.find("alias");
  if (code == options.values.end() || alias == options.values.end()) return usage();
  Result<fs::path> dir = data_directory(options);
  if (!dir) return fail(dir.error());
  SecretServiceStore credentials;
  Result<SharedRecords> records = open_records_in(*dir, credentials);
  if (!records) return fail(records.error());
  auto locked = (*records)->lock(kRecordsBusy);
  if (!locked) return fail(locked.error());
  Result<std::string> room = add_room(**locked, code->second, alias->second, "");
  if (!room) return fail(room.error());
  std::cout << *room << "\n";
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "profile-init") {
    std::optional<Options> options = read_options(argc, argv, {"data"});
    return options ? profile_init(*options) : usage();
  }
  if (command == "room-code") {
    std::optional<Options> options = read_options(argc, argv, {"mode"});
    return options ? room_code(*options) : usage();
  }
  if (command == "room-join") {
    std::optional<Options> options = read_options(argc, argv, {"data", "code", "alias"});
    return options ? room_join(*options) : usage();
  }
  return usage();
}

}  // namespace
}  // namespace morvel::devtool

int main(int argc, char** argv) { return morvel::devtool::run(argc, argv); }
