// Test helper: runs the local publisher double as a child process for one test program, reads its ready line,
// and talks to it (admin knobs, plain GETs) with libcurl, trusting only its test CA. `SharedSim` starts one
// double for a whole test program.
#pragma once
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvel/json.h"
#include "temporary_directory.h"

extern char** environ;

namespace morvel::fakes {

class PublisherSim {
 public:
  PublisherSim() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = MORVEL_PUBLISHER_SIM;
    const std::string dir = directory_.path().string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--dir"),
                    const_cast<char*>(dir.c_str()), nullptr};
    const int started = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (started != 0) throw std::runtime_error("cannot start the publisher double");
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{out[0], POLLIN, 0};
      if (::poll(&entry, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    const std::size_t json = line.find('{');
    auto parsed =
        json == std::string::npos ? std::nullopt : parse_json(line.substr(0, line.find('\n')).substr(json));
    if (!parsed) throw std::runtime_error("the publisher double did not get ready: " + line);
    ready_ = *parsed;
  }
  ~PublisherSim() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PublisherSim(const PublisherSim&) = delete;
  PublisherSim& operator=(const PublisherSim&) = delete;

  std::string origin() const {
    return "https://127.0.0.1:" + std::to_string(ready_["entryPorts"][0].get<int>());
  }
  // The content services' origin (the double's fifth port).
  std::string content_origin() const {
    return "https://127.0.0.1:" + std::to_string(ready_["contentPort"].get<int>());
  }
  std::string admin_token() const { return ready_["adminToken"].get<std::string>(); }
  const Json& ready_line() const { return ready_; }
  // Replaces the top-level members of the knobs (for content services: {"emoji": {...}}).
  void set_knobs(const Json& patch) { request("/admin/" + admin_token() + "/knobs", compact(patch)); }
  // The content port's request log, and forgetting it.
  Json content_requests() { return get_json("/admin/" + admin_token() + "/content/requests"); }
  void clear_content_requests() { request("/admin/" + admin_token() + "/content/clear", std::string()); }
  std::string ca_file() const { return ready_["caFile"].get<std::string>(); }
  std::string services_config() const { return ready_["servicesConfig"].get<std::string>(); }
  std::string update_key() const { return ready_["updateKey"].get<std::string>(); }

  // Replaces the update host's knobs.
  void update_knobs(Json knobs) {
    Json patch = Json::object();
    knobs["epoch"] = ++epoch_;  // a fresh cut count every time
    patch["update"] = std::move(knobs);
    request("/admin/" + ready_["adminToken"].get<std::string>() + "/knobs", compact(patch));
  }
  Json get_json(const std::string& path) { return parse_json(request(path, std::nullopt)).value_or(Json()); }

 private:
  std::string request(const std::string& path, std::optional<std::string> body) {
    CURL* curl = curl_easy_init();
    std::string answer;
    const std::string url = origin() + path;
    const std::string ca = ca_file();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
          static_cast<std::string*>(out)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) throw std::runtime_error("request to the publisher double failed: " + path);
    return answer;
  }

  TemporaryDirectory directory_;
  pid_t pid_ = 0;
  Json ready_;
  int epoch_ = 0;
};

// One answer of `fetch_all`: the HTTP status (0 when the transfer failed) and the body.
struct Fetched {
  long status = 0;
  std::string body;
};

// GETs every URL at once over separate connections (trusting only `ca_file`) and answers in the same order.
// Each transfer is limited to 30 s.
inline std::vector<Fetched> fetch_all(const std::vector<std::string>& urls, const std::string& ca_file) {
  std::vector<Fetched> answers(urls.size());
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
          static_cast<std::string*>(out)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answers[i].body);
    curl_multi_add_handle(multi, curl);
    handles.push_back(curl);
  }
  int running = 1;
  for (int round = 0; running > 0 && round < 100000; ++round) {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &answers[i].status);
    curl_multi_remove_handle(multi, handles[i]);
    curl_easy_cleanup(handles[i]);
  }
  curl_multi_cleanup(multi);
  return answers;
}

// The test program's one double, set while its tests run (between the environment's SetUp and TearDown).
inline PublisherSim* sim = nullptr;

// A test program registers it once: `AddGlobalTestEnvironment(new SharedSim)`. With `point_services` the
// program's services configuration (the development override) points at the double too.
class SharedSim : public ::testing::Environment {
 public:
  explicit SharedSim(bool point_services = false) : point_services_(point_services) {}
  void SetUp() override {
    sim = new PublisherSim();
    if (point_services_) ::setenv("MORVEL_SERVICES_CONFIG", sim->services_config().c_str(), 1);
  }
  void TearDown() override {
    delete sim;
    sim = nullptr;
  }

 private:
  bool point_services_;
};

}  // namespace morvel::fakes
