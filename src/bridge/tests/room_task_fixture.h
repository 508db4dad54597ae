// The bench of the bridge's two room tasks: the router's bench with its room also the records' current room,
// and messages stored in a room as the room domain stores them (marked pending for the front end). Test code
// only.
#pragma once
#include <string>

#include "router_fixture.h"

namespace morvel::fakes {

class RoomTaskFixture : public RouterFixture {
 protected:
  RoomTaskFixture() { (*records_->lock(kRecordsBusy))->current_room = room_; }

  // Stores `record` in `room` under the row "<from>:<id>" (an own message without `from`: "me").
  void store(const std::string& room, const Json& record) {
    auto locked = records_->lock(kRecordsBusy);
    const std::string row = std::string(get_string(record, "from").value_or("me")) + ":" +
                            std::string(get_string(record, "id").value_or(""));
    ASSERT_TRUE(
        persist_room(**locked, room, (*locked)->rooms.find(room)->second.meta, MessageToSave{row, record})
            .has_value());
  }
  // "message-000001" for 1: message ids that sort like their numbers.
  static std::string id_of(int n) {
    std::string digits = std::to_string(n);
    return "message-" + std::string(6 - digits.size(), '0') + digits;
  }
};

}  // namespace morvel::fakes
