// The scripted services helper of the client's tests (fake_services_helper.cpp): a directory of its own with
// the script, the lines the helper received and one line per start; the client under test; and a run time of
// two threads that the test hands coroutines to. Waits are bounded.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvel/json.h"
#include "system/native_services.h"
#include "temporary_directory.h"

namespace morvel::fakes {

class FakeHelper {
 public:
  explicit FakeHelper(Json commands = Json::object(), NativeServiceOptions options = {})
      : work_(boost::asio::make_work_guard(io_)) {
    script(std::move(commands));
    ::setenv("MORVEL_SERVICES_HELPER", MORVEL_FAKE_SERVICES_HELPER, 1);
    ::setenv("MORVEL_FAKE_HELPER_SCRIPT", (dir_.path() / "script.json").c_str(), 1);
    services = Services::create(std::move(options));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Lets the coroutines the client's release ended finish before the run time stops.
  ~FakeHelper() {
    services.reset();
    work_.reset();
    eventually([&] { return io_.stopped(); });
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }

  // Replaces the script; a helper started later reads the new one.
  void script(Json commands, Json startup = Json::array()) {
    Json whole = Json::object();
    whole["record"] = (dir_.path() / "received").string();
    whole["starts"] = (dir_.path() / "starts").string();
    whole["startup"] = std::move(startup);
    whole["commands"] = std::move(commands);
    write_file(dir_.path() / "script.json", compact(whole));
  }

  // Every line the helpers received, parsed, in order (optionally only one command's).
  std::vector<Json> received(std::string_view command = {}) const {
    std::vector<Json> lines;
    std::istringstream text(read_file(dir_.path() / "received"));
    for (std::string line; std::getline(text, line);) {
      std::optional<Json> parsed = parse_json(line);
      if (!parsed) continue;
      if (command.empty() || parsed->value("command", "") == command) lines.push_back(std::move(*parsed));
    }
    return lines;
  }
  std::size_t starts() const {
    std::istringstream text(read_file(dir_.path() / "starts"));
    std::size_t count = 0;
    for (std::string line; std::getline(text, line);) ++count;
    return count;
  }

  // Polls `done` until it holds or 30 s pass.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::future<T> done = start(std::move(work));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the coroutine did not end within 60 s";
      std::abort();
    }
    return done.get();
  }
  boost::asio::awaitable<Result<Json>> request(std::string command, Json payload = Json::object()) {
    return services->native_request(std::move(command), std::move(payload));
  }

  const std::filesystem::path& directory() const { return dir_.path(); }
  boost::asio::io_context& io() { return io_; }

  std::shared_ptr<Services> services;

 private:
  TemporaryDirectory dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace morvel::fakes
