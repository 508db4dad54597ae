// The loopback network of TovraNearby: advertisements are small files in a rendezvous directory (named by
// TOVRA_NEARBY_LOOPBACK), found by watching that directory, and connections are TCP on 127.0.0.1. Two helpers
// on one machine find each other as they would on a local network. Used by tests and by the program entry.
#pragma once
#include <filesystem>

#include "tcp.h"

namespace tovra::nearby {

inline constexpr std::string_view kLoopbackVariable = "TOVRA_NEARBY_LOOPBACK";

class LoopbackNetwork final : public Network {
 public:
  LoopbackNetwork(boost::asio::io_context& io, std::filesystem::path directory);
  std::expected<std::unique_ptr<Listener>, NetError> listen() override;
  std::unique_ptr<Browser> browse() override;
  std::shared_ptr<Connection> connect(const Endpoint& endpoint) override;

 private:
  boost::asio::io_context& io_;
  std::filesystem::path directory_;
};

// The advertisement file's text for a listener on `port` of the process `pid`, as the loopback browser reads
// it. The browser skips a file whose process is gone, so a helper that was killed is not found again. Tests
// write their own advertisements with it.
std::string loopback_advertisement_text(std::uint16_t port, const TxtEntries& txt, int pid);

}  // namespace tovra::nearby
