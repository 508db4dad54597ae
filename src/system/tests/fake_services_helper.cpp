// A stand-in for the native services helper in the client's tests. It speaks the helper's JSON lines and does
// what a script says per command; the script is the JSON file named by MORVEL_FAKE_HELPER_SCRIPT:
//   {"record": file that receives every line read, "starts": file that receives one line per start,
//    "startup": [steps], "commands": {name: [steps] | {"calls": [[steps], ...], "rest": [steps]}}}
// Steps: {"reply": object} (written with the request's `id` first), {"write": value}, {"raw": text},
// {"padded": n} (a reply whose line is n bytes with its line feed; "broken": true puts a byte that is not
// UTF-8 into it), {"notUtf8": true}, {"sleepMs": n},
// {"exit": status}, {"stopReading": true}, {"descriptors": true} (answers its open descriptors), {"hold":
// true} (SIGUSR1 later answers the oldest held request with the value "released"). Text values "$id",
// "$socketId" and "$requestId" become the request's. A command without a script answers {"id", "value":
// null}.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "morvel/json.h"

namespace {

using morvel::Json;

Json script;
std::map<std::string, std::size_t> calls;
std::deque<Json> held;  // ids of requests held by {"hold": true}, oldest first
volatile std::sig_atomic_t release_requested = 0;

void on_release(int) { release_requested = 1; }

void append_to(const char* key, const std::string& text) {
  if (!script.contains(key)) return;
  const std::string path = script[key].get<std::string>();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(0);
    done += static_cast<std::size_t>(n);
  }
}

Json substitute(const Json& value, const Json& request) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const Json& payload = request.value("payload", Json::object());
    if (text == "$id") return request.value("id", Json());
    if (text == "$socketId" && payload.is_object()) return payload.value("socketId", Json());
    if (text == "$requestId" && payload.is_object()) return payload.value("requestId", Json());
    if (text == "$payload") return payload;
    return value;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = substitute(it.value(), request);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(substitute(item, request));
    return out;
  }
  return value;
}

void run_steps(const Json& steps, const Json& request) {
  for (const Json& step : steps) {
    if (step.contains("reply")) {
      Json reply = Json::object();
      reply["id"] = request.value("id", Json());
      for (auto it = step["reply"].begin(); it != step["reply"].end(); ++it) {
        reply[it.key()] = substitute(it.value(), request);
      }
      write_out(morvel::compact(reply) + "\n");
    } else if (step.contains("write")) {
      write_out(morvel::compact(substitute(step["write"], request)) + "\n");
    } else if (step.contains("raw")) {
      write_out(step["raw"].get<std::string>() + "\n");
    } else if (step.contains("padded")) {
      const std::string head = "{\"id\":" + morvel::compact(request.value("id", Json())) + ",\"value\":\"";
      const std::size_t total = step["padded"].get<std::size_t>();
      std::string line = head + std::string(total - head.size() - 3, 'a') + "\"}\n";
      // {"broken": true}: one byte near the end is not UTF-8.
      if (step.value("broken", false)) line[line.size() - 10] = '\xff';
      write_out(line);
    } else if (step.contains("notUtf8")) {
      write_out("{\"event\":\"\xff\xfe\"}\n");
    } else if (step.contains("sleepMs")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleepMs"].get<int>()));
    } else if (step.contains("exit")) {
      std::_Exit(step["exit"].get<int>());
    } else if (step.contains("descriptors")) {
      // Answers the numbers of its open descriptors (the directory being read left out).
      Json open = Json::array();
      DIR* listing = ::opendir("/proc/self/fd");
      while (listing != nullptr) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(listing)) open.push_back(fd);
      }
      if (listing != nullptr) ::closedir(listing);
      write_out(morvel::compact(Json{{"id", request.value("id", Json())}, {"value", open}}) + "\n");
    } else if (step.contains("hold")) {
      held.push_back(request.value("id", Json()));
    } else if (step.contains("stopReading")) {
      for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(0);
    }
  }
}

void handle(const std::string& line) {
  append_to("record", line);
  std::optional<Json> request = morvel::parse_json(line);
  if (!request || !request->is_object()) return;
  const std::string command = request->value("command", "");
  const Json& commands = script.contains("commands") ? script["commands"] : Json::object();
  if (!commands.contains(command)) {
    write_out(morvel::compact(Json{{"id", request->value("id", Json())}, {"value", nullptr}}) + "\n");
    return;
  }
  const Json& plan = commands[command];
  const std::size_t call = calls[command]++;
  if (plan.is_array()) {
    run_steps(plan, *request);
  } else if (plan.contains("calls") && call < plan["calls"].size()) {
    run_steps(plan["calls"][call], *request);
  } else {
    run_steps(plan.value("rest", Json::array()), *request);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--service") != 0) return 2;
  const char* script_path = std::getenv("MORVEL_FAKE_HELPER_SCRIPT");
  if (script_path != nullptr) {
    std::ifstream file(script_path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    script = morvel::parse_json(text).value_or(Json::object());
  } else {
    script = Json::object();
  }
  append_to("starts", std::to_string(::getpid()));
  run_steps(script.value("startup", Json::array()), Json::object());
  // SIGUSR1 answers the oldest held request with "released"; it interrupts the read below.
  struct sigaction release {};
  release.sa_handler = on_release;
  ::sigaction(SIGUSR1, &release, nullptr);
  // The signal is let in only while waiting for input (ppoll), so none slips between the check and the wait.
  sigset_t blocked;
  sigset_t waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGUSR1);
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  char buffer[65536];
  for (;;) {
    if (release_requested != 0) {
      release_requested = 0;
      if (!held.empty()) {
        write_out(morvel::compact(Json{{"id", held.front()}, {"value", "released"}}) + "\n");
        held.pop_front();
      }
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::ppoll(&input, 1, nullptr, &waiting) < 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t feed = pending.find('\n', std::max(start, scanned));
      if (feed == std::string::npos) break;
      handle(pending.substr(start, feed - start));
      start = feed + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
}
