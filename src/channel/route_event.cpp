/*
 * Creates the shared bounded queues for links and route events.
 */
#include "channel/route_event.h"

namespace morvel {

std::pair<std::shared_ptr<BoundedQueue<LinkMessage>>, LinkHandle> make_link_queue(std::size_t capacity) {
  auto queue = std::make_shared<BoundedQueue<LinkMessage>>(capacity);
  // Copies the shared_ptr, so it must come before the queue is moved out.
  LinkHandle handle(queue);
  return {std::move(queue), std::move(handle)};
}

std::shared_ptr<RouteEventQueue> make_route_event_queue() {
  return std::make_shared<RouteEventQueue>(kRouteEventCapacity);
}

}  // namespace morvel
