#include "commands.h"

#include "morvel/encoding.h"

namespace tovra::nearby {

namespace {

void emit_error(const Emit& emit, std::string_view code) {
  emit(Json{{"event", kEventError}, {"code", code}});
}

std::optional<std::string> text_of_at_most_characters(const Json& command, std::string_view key) {
  const auto text = morvel::get_string(command, key);
  if (!text || count_user_characters(*text, kMaxIdCharacters) > kMaxIdCharacters) return std::nullopt;
  return std::string(*text);
}

// Steps of "send" that refuse the write; nullopt when the payload is acceptable.
std::optional<morvel::Bytes> send_payload(const Json& command) {
  if (!text_of_at_most_characters(command, "requestId")) return std::nullopt;
  const auto data = morvel::get_string(command, "data");
  if (!data || data->size() > kMaxSendText) return std::nullopt;
  auto bytes = morvel::decode_base64_canonical(*data);
  if (!bytes || bytes->empty() || bytes->size() > kMaxWrite) return std::nullopt;
  return bytes;
}

}  // namespace

AfterCommand handle(NearbyBridge& bridge, const Emit& emit, const Json& command) {
  const auto name = morvel::get_string(command, "command");
  if (command.empty() || !name) {
    emit_error(emit, kInvalidCommand);
    return AfterCommand::carry_on;
  }
  if (*name == kCommandStart) {
    if (bridge.start(command) == NearbyBridge::StartOutcome::listener_failed) {
      emit_error(emit, kListenerStartFailed);
    }
    return AfterCommand::carry_on;
  }
  if (*name == kCommandStop) {
    bridge.shutdown();
    emit(Json{{"event", kEventStopped}});
    return AfterCommand::exit_stopped;
  }
  if (!bridge.started()) {
    emit_error(emit, kNotStarted);
    return AfterCommand::carry_on;
  }
  if (*name == kCommandDiscovery) {
    const auto enabled = morvel::get_bool(command, "enabled");
    auto window_id = text_of_at_most_characters(command, "windowId");
    if (enabled && window_id) {
      bridge.set_window_id(std::move(*window_id));
      bridge.set_discovery(*enabled);
      return AfterCommand::carry_on;
    }
  }

  const auto connection_id = morvel::get_string(command, "connectionId");
  if (!connection_id || connection_id->size() > kMaxIdBytes) {
    emit_error(emit, kInvalidConnection);
    return AfterCommand::carry_on;
  }
  const std::string id(*connection_id);
  if (*name == kCommandConnect) {
    bridge.connect(id, morvel::get_member(command, "endpointId"));
  } else if (*name == kCommandClose) {
    bridge.close(id, std::nullopt);
  } else if (*name == kCommandSend) {
    auto payload = send_payload(command);
    if (!payload || !bridge.connection_ready(id)) {
      // Nothing at all happens for an id with no connection.
      bridge.close(id, std::string(kInvalidWrite));
    } else {
      bridge.send(id, std::string(*morvel::get_string(command, "requestId")), std::move(*payload));
    }
  } else {
    emit_error(emit, kInvalidCommand);
  }
  return AfterCommand::carry_on;
}

}  // namespace tovra::nearby
