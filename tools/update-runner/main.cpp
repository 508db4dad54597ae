// morvel-update-runner: a stand-in for the desktop program in the end-to-end update test. Placed in a bundle
// as Contents/MacOS/morvel-desktop, it reads its version from Contents/Resources/version.txt, then checks the
// configured update endpoint, downloads, verifies, stages and installs a newer release over its own bundle
// and hands over to the relaunch helper, as the program's update commands do. Environment: MORVEL_DATA_DIR
// (the application data directory), MORVEL_SERVICES_CONFIG (the publisher double's override),
// MORVEL_E2E_MARKER (a file it notes "started <version>" in). Exit 0 once the exit was requested after an
// installation.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "control/bundle_install.h"
#include "control/updates.h"
#include "morvel/deployment.h"

namespace {

using namespace morvel;
namespace asio = boost::asio;
namespace fs = std::filesystem;

class PrintingSink : public EventSink {
 public:
  Result<void> emit(std::string_view event, const Json& payload) override {
    std::cerr << "event " << event << " " << compact(payload) << "\n";
    return {};
  }
};

asio::awaitable<int> update_once(UpdateHost& host) {
  auto checked = co_await check_for_update(host);
  if (!checked) {
    std::cerr << "check failed: " << checked.error() << "\n";
    co_return 1;
  }
  if (get_bool(*checked, "available") != true) {
    std::cerr << "no update\n";
    co_return 1;
  }
  auto prepared = co_await prepare_update(host);
  if (!prepared) {
    std::cerr << "preparation failed: " << prepared.error() << "\n";
    co_return 1;
  }
  auto installed = co_await install_update_and_relaunch(host);
  if (!installed) {
    std::cerr << "installation failed: " << installed.error() << "\n";
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  auto bundle = bundle_of_executable(executable);
  const char* data = std::getenv("MORVEL_DATA_DIR");
  if (error || !bundle || data == nullptr) {
    std::cerr << "morvel-update-runner: needs a bundle and MORVEL_DATA_DIR\n";
    return 2;
  }
  std::string version;
  std::ifstream(*bundle / "Contents/Resources/version.txt") >> version;
  if (const char* marker = std::getenv("MORVEL_E2E_MARKER"))
    std::ofstream(marker, std::ios::app) << "started " << version << "\n";

  asio::io_context io;
  asio::thread_pool pool(2);
  PrintingSink sink;
  Updates updates;
  bool exit_requested = false;
  UpdateHost host{.updates = updates,
                  .events = sink,
                  .clock = system_clock(),
                  .blocking = pool.get_executor(),
                  .data_directory = [data]() -> Result<fs::path> { return fs::path(data); },
                  .public_key = update_public_key(),
                  .running_version = version,
                  .manifest_url = update_endpoint(),
                  .extra_ca_file = extra_trusted_ca_file().empty()
                                       ? std::nullopt
                                       : std::optional<fs::path>(extra_trusted_ca_file()),
                  .download_read_timeout = std::chrono::seconds(30),
                  .check_deadline = std::chrono::seconds(16),
                  .executable_path = [executable]() -> Result<fs::path> { return executable; },
                  .request_exit = [&] { exit_requested = true; },
                  .pid = ::getpid(),
                  .install = {}};
  auto done = asio::co_spawn(io, update_once(host), asio::use_future);
  io.run();
  pool.join();
  const int code = done.get();
  return code == 0 && exit_requested ? 0 : 1;
}
