// The line protocol of TovraNearby: its limits, the names of its events and codes, and the small checks that
// every command and the network service share (user-perceived characters, the "start" rules, network codes,
// generated ids). Pure functions; any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/json.h"

namespace tovra::nearby {

using morvel::Json;

// Limits.
inline constexpr std::size_t kMaxCommand = 2'097'152;  // longest input or output line, without its line feed
inline constexpr std::size_t kMaxWrite = 786'436;      // largest decoded payload of one "send"
inline constexpr std::size_t kMaxSendText = kMaxWrite * 4 / 3 + 8;  // longest `data` text of a "send"
inline constexpr std::size_t kMaxConnections = 128;
inline constexpr std::int64_t kMaxPendingPerConnection = 2'097'152;
inline constexpr std::int64_t kMaxPendingTotal = 16'777'216;
inline constexpr std::size_t kMaxEndpoints = 256;
inline constexpr std::size_t kMaxRead = 65'536;
inline constexpr std::size_t kInputChunk = 65'536;
inline constexpr std::size_t kMaxIdBytes = 64;       // `connectionId`
inline constexpr std::size_t kMaxIdCharacters = 64;  // `windowId`, `requestId`
inline constexpr std::size_t kMaxTxtValue = 128;
inline constexpr std::int64_t kDiscoveryWindowMs = 60'000;
inline constexpr int kProtocolVersion = 1;

// The advertised service.
inline constexpr std::string_view kServiceType = "_tovrakeli._tcp";
inline constexpr std::string_view kServiceDomain = "local.";

// Event names.
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventStopped = "stopped";
inline constexpr std::string_view kEventStatus = "status";
inline constexpr std::string_view kEventReady = "ready";
inline constexpr std::string_view kEventDiscoveryWindow = "discovery-window";
inline constexpr std::string_view kEventFound = "found";
inline constexpr std::string_view kEventLost = "lost";
inline constexpr std::string_view kEventConnectionReady = "connection-ready";
inline constexpr std::string_view kEventConnectionWaiting = "connection-waiting";
inline constexpr std::string_view kEventConnectionClosed = "connection-closed";
inline constexpr std::string_view kEventData = "data";
inline constexpr std::string_view kEventSent = "sent";

// Command names.
inline constexpr std::string_view kCommandStart = "start";
inline constexpr std::string_view kCommandStop = "stop";
inline constexpr std::string_view kCommandDiscovery = "discovery";
inline constexpr std::string_view kCommandConnect = "connect";
inline constexpr std::string_view kCommandClose = "close";
inline constexpr std::string_view kCommandSend = "send";

// Components and their states in "status" events.
inline constexpr std::string_view kComponentListener = "listener";
inline constexpr std::string_view kComponentBrowser = "browser";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

// Codes of "error" events.
inline constexpr std::string_view kInvalidJson = "INVALID_JSON";
inline constexpr std::string_view kInvalidCommand = "INVALID_COMMAND";
inline constexpr std::string_view kInvalidStart = "INVALID_START";
inline constexpr std::string_view kListenerStartFailed = "LISTENER_START_FAILED";
inline constexpr std::string_view kNotStarted = "NOT_STARTED";
inline constexpr std::string_view kInvalidConnection = "INVALID_CONNECTION";

// Codes of "connection-closed" events besides the network codes.
inline constexpr std::string_view kEndpointUnavailable = "ENDPOINT_UNAVAILABLE";
inline constexpr std::string_view kQueueFull = "QUEUE_FULL";
inline constexpr std::string_view kInvalidWrite = "INVALID_WRITE";

// Network codes.
inline constexpr std::string_view kCodeEperm = "EPERM";
inline constexpr std::string_view kCodeEacces = "EACCES";
inline constexpr std::string_view kCodeEnetdown = "ENETDOWN";
inline constexpr std::string_view kCodeEnetunreach = "ENETUNREACH";
inline constexpr std::string_view kCodeEtimedout = "ETIMEDOUT";
inline constexpr std::string_view kCodeEconnrefused = "ECONNREFUSED";
inline constexpr std::string_view kCodePosixPrefix = "POSIX_";
inline constexpr std::string_view kCodeDnsPrefix = "DNS_";
inline constexpr std::string_view kCodeNetworkError = "NETWORK_ERROR";

// The four TXT keys of an advertisement.
using TxtEntries = std::map<std::string, std::string>;
inline constexpr std::string_view kTxtKeys[] = {"m", "p", "r", "v"};

// A failure reported by the system: an errno value of this machine, an error of the DNS-SD daemon (negative
// numbers as the daemon gives them), or anything else.
struct NetError {
  enum class Kind { posix, dns, other };
  Kind kind = Kind::other;
  int number = 0;
};

// The number of user-perceived characters (extended grapheme clusters) of a UTF-8 text, counting no further
// than `stop_after + 1`. Caller passes valid UTF-8 (every text parse_json returns is).
std::size_t count_user_characters(std::string_view text, std::size_t stop_after);

// True for 8 to 63 characters, each an ASCII letter, digit, "_" or "-".
bool is_valid_service_name(std::string_view name);

// The four TXT entries of a "start" command's `txt`: an object with exactly `v`, `r`, `p`, `m`, each a text
// of 1 to 128 UTF-8 bytes; nullopt otherwise.
std::optional<TxtEntries> start_txt(const Json& txt);

// The TXT entries a browse result is reported with: exactly `v`, `r`, `p`, `m` taken from `record`, each at
// most 128 bytes of UTF-8 (empty passes); nullopt when one is missing, too long or not UTF-8.
std::optional<TxtEntries> reported_txt(const TxtEntries& record);

// The network code of a system error: EPERM, EACCES, ENETDOWN, ENETUNREACH, ETIMEDOUT, ECONNREFUSED by
// meaning, "POSIX_<n>" for another errno value, "DNS_<n>" for a daemon error, "NETWORK_ERROR" otherwise.
std::string network_code(const NetError& error);

// A fresh random UUID text: 36 characters, upper-case hexadecimal digits in the 8-4-4-4-12 layout.
std::string new_uuid_text();

// The `txt` object of events, keys in a stable order.
Json txt_object(const TxtEntries& entries);

}  // namespace tovra::nearby
