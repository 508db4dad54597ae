// Events toward the front end as the shell delivers them: the one operation every module that reports to the
// page needs of the webview shell. The shell backends implement it; tests record what reaches it.
#pragma once
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends the shell event `event` with `payload` to the front end. Answers the shell's message when it cannot
  // deliver it (for instance while no window exists). Callers hold no application lock while they emit, and
  // it never waits for the main thread.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace morvel
