// `scripts/run --pair --headless` on this build tree, after the build: two fresh profiles joined to one fresh
// room code, two headless programs against the publisher double. Both rooms reach one member online, the
// double's relay holds both members in the room, and once both programs quit everything the script started
// ends and the script with 0.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "desktop_process.h"
#include "morvel/json.h"
#include "temporary_directory.h"

extern char** environ;

namespace morvel {
namespace {

#ifdef MORVEL_RUN_SCRIPT

using namespace std::chrono_literals;
using testing_desktop::ControlConnection;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The script, started in a process group of its own so that a failing test can end all it started.
class RunScript {
 public:
  RunScript(const fs::path& run) : run_(run) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables["MORVEL_RUN_PREBUILT"] = "1";
    variables["MORVEL_BUILD_DIR"] = MORVEL_BUILD_TREE;
    variables["MORVEL_RUN_DIR"] = run.string();
    variables["HOME"] = run.string();
    variables.erase("MORVEL_SERVICES_CONFIG");
    std::vector<std::string> texts;
    for (const auto& [key, value] : variables) texts.push_back(key + "=" + value);
    std::vector<char*> env;
    for (std::string& text : texts) env.push_back(text.data());
    env.push_back(nullptr);

    fs::create_directories(run);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (run.parent_path() / "script.out").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv = {const_cast<char*>("/bin/bash"), const_cast<char*>(MORVEL_RUN_SCRIPT),
                               const_cast<char*>("--pair"), const_cast<char*>("--headless"), nullptr};
    const int spawned = posix_spawn(&pid_, "/bin/bash", &actions, &attributes, argv.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start the run script");
    group_ = pid_;
  }
  ~RunScript() {
    if (group_ <= 0 || status_) return;
    // The script's own trap stops what it started; whatever is left of its group goes after it.
    ::kill(group_, SIGTERM);
    (void)exited(30s);
    ::kill(-group_, SIGKILL);
    (void)exited(30s);
  }
  RunScript(const RunScript&) = delete;
  RunScript& operator=(const RunScript&) = delete;

  std::optional<int> exited(std::chrono::milliseconds wait) {
    return testing_desktop::reap(pid_, status_, wait);
  }

  std::string output() const { return read_text(run_.parent_path() / "script.out"); }

 private:
  fs::path run_;
  pid_t pid_ = -1;
  pid_t group_ = -1;  // the script's process group (its first id), kept once the script is reaped
  std::optional<int> status_;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// GET on the double's admin interface (its test CA trusted); null when it cannot be reached.
Json admin_get(const Json& ready, const std::string& path) {
  CURL* curl = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(ready["entryPorts"][0].get<int>()) +
                          "/admin/" + ready["adminToken"].get<std::string>() + path;
  const std::string ca = ready["caFile"].get<std::string>();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode done = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return done == CURLE_OK ? parse_json(body).value_or(Json()) : Json();
}

// True once nothing holds the data directory's instance lock (its program has ended), within `wait`.
bool lock_free(const fs::path& lock, std::chrono::seconds wait) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!free && std::chrono::steady_clock::now() < deadline) {
    free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!free) std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  return free;
}

bool port_closed(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

Json first_room(ControlConnection& program) {
  const Json answer = program.request(
      Json{{"op", "invoke"}, {"window", "main"}, {"command", "snapshot"}, {"args", Json::object()}});
  const Json* rooms = answer.contains("ok") ? get_member(answer["ok"], "ok") : nullptr;
  if (rooms == nullptr || !rooms->is_object() || !(*rooms)["rooms"].is_array() || (*rooms)["rooms"].empty()) {
    return Json();
  }
  return (*rooms)["rooms"][0];
}

TEST(RunPair, TwoProgramsMeetInOneRoomThroughTheDoubleAndStopCleanly) {
  fakes::TemporaryDirectory root;
  const fs::path run = root.path() / "run";
  RunScript script(run);

  // The script has booted both programs once it says how to stop them.
  const auto started = std::chrono::steady_clock::now() + 180s;
  while (script.output().find("Ctrl-C stops") == std::string::npos &&
         std::chrono::steady_clock::now() < started) {
    ASSERT_FALSE(script.exited(200ms).has_value()) << script.output();
  }
  ASSERT_NE(script.output().find("Ctrl-C stops"), std::string::npos) << script.output();

  ControlConnection a((run / "pair-a.control").string());
  ControlConnection b((run / "pair-b.control").string());
  ASSERT_TRUE(a.connect(30s));
  ASSERT_TRUE(b.connect(30s));

  // Each room list shows its one other member online (bounded: the relay connection and the channel's
  // keying).
  Json room_a;
  Json room_b;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    room_a = first_room(a);
    room_b = first_room(b);
    if (room_a.value("online", 0) == 1 && room_b.value("online", 0) == 1) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(room_a.is_object() && room_b.is_object()) << script.output();
  EXPECT_EQ(room_a["online"], 1) << compact(room_a);
  EXPECT_EQ(room_b["online"], 1) << compact(room_b);
  EXPECT_EQ(room_a["id"], room_b["id"]);
  EXPECT_EQ(room_a["alias"], "Ana");
  EXPECT_EQ(room_b["alias"], "Bo");
  EXPECT_TRUE(room_a["members"].contains(room_b.value("peer", ""))) << compact(room_a);
  EXPECT_TRUE(room_b["members"].contains(room_a.value("peer", ""))) << compact(room_b);

  // The double's relay holds both members in one room.
  const std::string ready_line = read_text(run / "sim.out");
  const std::size_t at = ready_line.find(" ready ");
  ASSERT_NE(at, std::string::npos) << ready_line;
  const Json ready = parse_json(ready_line.substr(at + 7, ready_line.find('\n') - at - 7)).value_or(Json());
  ASSERT_TRUE(ready.is_object()) << ready_line;
  const Json rooms = admin_get(ready, "/relay/rooms");
  ASSERT_TRUE(rooms.is_object()) << compact(rooms);
  const std::set<std::string> both = {room_a.value("peer", ""), room_b.value("peer", "")};
  bool together = false;
  for (const auto& [relay_room, members] : rooms.items()) {
    std::set<std::string> held;
    for (const Json& member : members) held.insert(member.get<std::string>());
    together = together || held == both;
  }
  EXPECT_TRUE(together) << compact(rooms);

  // Both quit; the script then stops the double and ends with 0.
  EXPECT_TRUE(a.request(Json{{"op", "quit"}}).contains("ok"));
  EXPECT_TRUE(b.request(Json{{"op", "quit"}}).contains("ok"));
  EXPECT_EQ(script.exited(90s), 0) << script.output();
  const fs::path data = "data/com.morvel.app.development/instance.lock";
  EXPECT_TRUE(lock_free(run / "pair-a" / data, 30s));
  EXPECT_TRUE(lock_free(run / "pair-b" / data, 30s));
  const int port = ready["entryPorts"][0].get<int>();
  const auto stopping = std::chrono::steady_clock::now() + 30s;
  while (!port_closed(port) && std::chrono::steady_clock::now() < stopping)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(port_closed(port)) << "the publisher double still answers";
}

#else
TEST(RunPair, TwoProgramsMeetInOneRoomThroughTheDoubleAndStopCleanly) {
  GTEST_SKIP() << "the profile tool of scripts/run --pair is built in development builds only";
}
#endif

}  // namespace
}  // namespace morvel
