// The system network of TovraNearby on Linux: the listener's advertisement is an Avahi entry group publishing
// "_tovrakeli._tcp" in "local." with the TXT record, a service browser and resolvers find the others, and
// connections are TCP sockets. Needs a running avahi-daemon; used by the program entry.
#pragma once
#include <boost/asio/io_context.hpp>
#include <memory>

#include "network.h"

namespace tovra::nearby {

// The Avahi network. Avahi's own thread delivers its reports to `io`, where everything else runs.
std::unique_ptr<Network> make_avahi_network(boost::asio::io_context& io);

}  // namespace tovra::nearby
