// The emoji service on the content port. services.json names it as "emojiServiceBase".
#include "sim.h"

namespace morvel::sim {
namespace {

const ContentServiceRegistration emoji_service{
    {"emoji", [](ContentHost&, SimContext&) {},
     [](Json& services, const std::string& origin) { services["emojiServiceBase"] = origin; }}};

}  // namespace
}  // namespace morvel::sim
