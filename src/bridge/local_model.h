// The front end's local text model channels. The model is described but switched off: nothing is downloaded
// or run. The channels answer a fixed "disabled" state built from the model record compiled into the program,
// hand the model's documentation page to the system, and hand out the publisher's terms compiled in beside
// it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "bridge/router.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kModelRecordUnreadable = "模型说明无法读取";
inline constexpr std::string_view kModelSourceNotOpened = "无法打开模型来源";
// The length of the `revision` the state shows.
inline constexpr std::size_t kModelRevisionShown = 12;

// The build configuration's texts: config/local-model.json and config/local-model-terms.txt.
std::string_view compiled_local_model_record();
std::string_view compiled_local_model_terms();

// The model state object (keys in the front end's order) from a record's text, parsed now. Errors:
// kModelRecordUnreadable (the text does not parse as a JSON object).
Result<Json> local_model_state(std::string_view record_text);

// "local-ai-source": hands the record's `source` to the shell's opener on the blocking pool; true / false as
// it answers. Errors: kModelRecordUnreadable, kModelSourceNotOpened (no text address, or the opener did not
// start).
boost::asio::awaitable<Result<Json>> local_model_source(BridgeApp app, std::string record_text);

// Puts the five channels into `table` over the compiled-in record and terms.
void connect_local_model_channels(ChannelTable& table);
// The same over another record text (a test seam: a record that does not parse).
void connect_local_model_channels(ChannelTable& table, std::string_view record_text);

}  // namespace morvel
