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

// The bytes of standard base64 text with padding. Unused bits of the last character need not be zero (the
// protocol asks only that the text decode as standard base64): they are cleared, and the text must otherwise
// be the canonical one of its bytes.
std::optional<morvel::Bytes> decode_standard_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0 || !text.ends_with('=')) return morvel::decode_base64_canonical(text);
  std::string cleared(text);
  const std::size_t last = cleared.size() - (text.ends_with("==") ? 3 : 2);
  const std::size_t index = kAlphabet.find(cleared[last]);
  if (index == std::string_view::npos) return std::nullopt;
  const std::size_t unused_mask = text.ends_with("==") ? 0x0f : 0x03;
  cleared[last] = kAlphabet[index & ~unused_mask];
  return morvel::decode_base64_canonical(cleared);
}

// Steps of "send" that refuse the write; nullopt when the payload is acceptable.
std::optional<morvel::Bytes> send_payload(const Json& command) {
  if (!text_of_at_most_characters(command, "requestId")) return std::nullopt;
  const auto data = morvel::get_string(command, "data");
  if (!data || data->size() > kMaxSendText) return std::nullopt;
  auto bytes = decode_standard_base64(*data);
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
