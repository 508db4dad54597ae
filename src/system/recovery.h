// Endpoint recovery and service back-off: the one process-wide memory of how the service's entry hosts
// behaved (the preferred host, each host's back-off, the service back-off after overload answers), the
// network generation that route and mailbox tasks stamp on their statuses, and the nudge signal that wakes
// them. Used by the relay route and connections, the mailbox task and commands, the HTTPS request and the
// control task. Free of Asio: waiters reach the nudge signal through common/signals.h.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/clock.h"

namespace morvel {

class VersionSignal;  // common/signals.h

// The relay connection's failure code that counts as a refusal of a built-in host.
inline constexpr std::string_view kRelayRefusedCode = "RELAY_HTTP_503";
// The overload answers: status 429 with this in its body (the daily quota) and 503 with the other.
inline constexpr std::string_view kQuotaMarker = "1027";
inline constexpr std::string_view kControlUnavailableMarker = "Control unavailable";

inline constexpr std::chrono::seconds kQuotaBackoff{300};
inline constexpr std::chrono::seconds kOverloadBackoff{30};
inline constexpr std::chrono::seconds kRefusalWindow{15};
inline constexpr std::chrono::seconds kNudgeInterval{3};
inline constexpr std::uint32_t kMaxEndpointFailures = 6;
inline constexpr std::size_t kMaxRecoveryHosts = 64;

// One entry host's record.
struct EndpointRecovery {
  std::optional<MonoInstant> retry_at;  // before this instant the host is left alone
  std::uint32_t failures = 0;           // consecutive failed attempts, at most 6
};

// What the recovery lock guards.
struct RecoveryState {
  std::optional<std::string> preferred_host;         // host key of the last successful connection
  std::optional<MonoInstant> service_backoff_until;  // while in the future, built-in hosts wait
  std::optional<MonoInstant> last_nudge;
  std::map<std::string, EndpointRecovery, std::less<>> hosts;  // at most 64 entries
  std::map<std::string, MonoInstant, std::less<>> refusals;    // built-in host -> last HTTP 503 refusal
};

// The host key of a URL: its host (lower case; an IPv6 address in brackets), a colon and its port, which is
// 443 whenever the URL names none or the default port of its scheme. The empty text for a URL that does not
// parse or has no host.
std::string endpoint_host_port(std::string_view url);

// The back-off of the n-th consecutive failure (n ≥ 1): 5 s doubled per failure, at most 120 s.
std::chrono::seconds endpoint_failure_backoff(std::uint32_t failures);

// The process-wide recovery state with its clock, its built-in hosts, the network generation and the nudge
// signal. The application has one (`service_recovery()`); tests build their own with a fake clock.
class ServiceRecovery {
 public:
  // `builtin_urls`: the four built-in entry hosts (any URL form; only their host keys are kept).
  ServiceRecovery(std::span<const std::string> builtin_urls, const Clock& clock);
  ~ServiceRecovery();
  ServiceRecovery(const ServiceRecovery&) = delete;
  ServiceRecovery& operator=(const ServiceRecovery&) = delete;

  // The state under its lock. Hold it only for a few synchronous steps, never across a wait; wake the
  // waiters (`wake_waiters`) after releasing it. A lock left by an exception is taken over with its contents.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    RecoveryState& state;
  };
  Locked lock_recovery_state();

  // True when the URL's host key is one of the built-in hosts' keys.
  bool is_builtin_endpoint(std::string_view url) const;
  // Sets the service back-off (300 s after a 429 whose body holds "1027", 30 s after a 503 whose body holds
  // "Control unavailable") when the URL is a built-in host, replacing an earlier deadline, and answers true;
  // any other answer or host changes nothing and answers false.
  bool note_service_overload(std::string_view url, std::uint16_t status, std::string_view body);
  // Zero for an empty list, a list naming any host that is not built-in, or no back-off in force; otherwise
  // the time left of the service back-off.
  std::chrono::milliseconds service_backoff_remaining(std::span<const std::string> urls);
  // The hosts to try, in order: the free ones (no service back-off for a built-in host, no host retry in the
  // future), the preferred host first and then by fewer failures, stable; when none is free, the one whose
  // retry comes first.
  std::vector<std::string> order_relay_endpoints(std::span<const std::string> urls);
  // After a failed relay connection attempt with its failure code. Two "RELAY_HTTP_503" refusals from
  // different built-in hosts within 15 s set a service back-off of 30 s.
  void note_endpoint_failure(std::string_view url, std::string_view error);
  // After a relay connection was established and joined: the host becomes preferred, its record and all
  // refusals are cleared.
  void note_endpoint_success(std::string_view url);
  // The network may have changed: raises the generation, forgets every host's failures, nudges the waiters.
  void reset_service_recovery();
  // Wakes every task waiting on the nudge signal, at most once every 3 whole seconds.
  void nudge_route_tasks();
  // After the control task applied a verified control document: clears the service back-off, the refusals
  // and every host's failure record; when a back-off had been set, wakes the waiters at once (not counted
  // against the nudge interval).
  void clear_service_backoff();

  // The network generation: 0 at start, raised only by reset_service_recovery. Lock-free.
  std::uint64_t network_generation() const;
  // The wake-all signal route and mailbox tasks wait on while they back off; every wake bumps its version.
  VersionSignal& nudge_signal();
  // Wakes every waiter of the nudge signal now. Call it without the recovery lock held.
  void wake_waiters();

 private:
  bool is_builtin_key(std::string_view key) const;
  bool builtin_and_backed_off(std::string_view key, MonoInstant now) const;

  const Clock& clock_;
  std::vector<std::string> builtin_keys_;
  std::mutex mutex_;
  RecoveryState state_;
  std::atomic<std::uint64_t> generation_{0};
  std::unique_ptr<VersionSignal> nudge_;
};

// The application's recovery state: the configured entry hosts (control_entry_hosts) and the system clock.
ServiceRecovery& service_recovery();

// The operations of the application's recovery state, by the names every caller uses.
ServiceRecovery::Locked lock_recovery_state();
bool is_builtin_endpoint(std::string_view url);
bool note_service_overload(std::string_view url, std::uint16_t status, std::string_view body);
std::chrono::milliseconds service_backoff_remaining(std::span<const std::string> urls);
std::vector<std::string> order_relay_endpoints(std::span<const std::string> urls);
void note_endpoint_failure(std::string_view url, std::string_view error);
void note_endpoint_success(std::string_view url);
void reset_service_recovery();
void nudge_route_tasks();
void clear_service_backoff();
std::uint64_t network_generation();

}  // namespace morvel
