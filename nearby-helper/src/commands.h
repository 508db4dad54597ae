// The command dispatcher of TovraNearby: checks one command object of the line protocol and runs it on the
// service. Used by the program's input loop; runs on the service executor.
#pragma once
#include "nearby_bridge.h"

namespace tovra::nearby {

enum class AfterCommand { carry_on, exit_stopped };

// Handles one command object: answers refusals through `emit` ("INVALID_COMMAND", "NOT_STARTED",
// "INVALID_CONNECTION", "LISTENER_START_FAILED"; "INVALID_START" comes from the service) and runs the service
// operation. "stop" shuts the service down, emits "stopped" and answers `exit_stopped`.
AfterCommand handle(NearbyBridge& bridge, const Emit& emit, const Json& command);

}  // namespace tovra::nearby
