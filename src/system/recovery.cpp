/*
 * Remembers how relay entry hosts have behaved and decides which to try next and how long to wait.
 * URLs are first reduced to a host key, so different spellings of one endpoint share one record.
 * Failure and success reports update those records under one mutex, and the ordering and
 * remaining-time queries read them back against the same monotonic clock. The generation counter
 * and the wake signal sit outside that mutex, so waiters are woken only after it is released. The
 * free functions at the end forward to a single shared instance.
 */
#include "system/recovery.h"

#include <algorithm>
#include <cctype>

#include "common/signals.h"
#include "morvel/deployment.h"

namespace morvel {
namespace {

// Expects a scheme already in lower case; 0 stands for a scheme with no known default.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view body, std::string_view marker) {
  return body.find(marker) != std::string_view::npos;
}

}  // namespace

std::string endpoint_host_port(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const std::string scheme = lower(url.substr(0, scheme_end));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Searches for the last '@', so user info that itself contains an '@' is dropped whole.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_text;
  // A bracketed IPv6 address is split off first because its own colons would otherwise be taken
  // for the port separator. After the closing bracket only a port or nothing may follow.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return {};
      port_text = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return {};
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c))) return {};
  }
  std::uint32_t port = 0;
  if (!port_text.empty()) {
    // Five digits at most keeps the sum within 99999, so it cannot overflow before the range
    // check.
    if (port_text.size() > 5) return {};
    for (char c : port_text) {
      if (c < '0' || c > '9') return {};
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return {};
  }
  if (port_text.empty() || port == default_port(scheme)) port = 443;
  return lower(host) + ":" + std::to_string(port);
}

std::chrono::seconds endpoint_failure_backoff(std::uint32_t failures) {
  // The lower bound of 1 keeps the shift below from going negative when 0 is passed. The delays
  // run 5, 10, 20, 40, 80 seconds, and the sixth step, 160, is cut to 120.
  const std::uint32_t n = std::clamp<std::uint32_t>(failures, 1, kMaxEndpointFailures);
  return std::min(std::chrono::seconds(5LL << (n - 1)), std::chrono::seconds(120));
}

// Keeps only a reference to the clock, which must outlive this object. The URLs are turned into
// keys here and not retained; the key list is not changed afterwards, so the built-in checks read
// it without the lock.
ServiceRecovery::ServiceRecovery(std::span<const std::string> builtin_urls, const Clock& clock)
    : clock_(clock), nudge_(std::make_unique<VersionSignal>()) {
  for (const std::string& url : builtin_urls) builtin_keys_.push_back(endpoint_host_port(url));
}

ServiceRecovery::~ServiceRecovery() = default;

// The returned lock is held until the caller drops the result. The mutex is not recursive, so the
// same thread must not call a method that locks it in the meantime.
ServiceRecovery::Locked ServiceRecovery::lock_recovery_state() {
  return Locked{std::unique_lock<std::mutex>(mutex_), state_};
}

bool ServiceRecovery::is_builtin_key(std::string_view key) const {
  return std::find(builtin_keys_.begin(), builtin_keys_.end(), key) != builtin_keys_.end();
}

bool ServiceRecovery::is_builtin_endpoint(std::string_view url) const {
  return is_builtin_key(endpoint_host_port(url));
}

// Reads the shared state without locking, so the caller must already hold the mutex. A deadline
// equal to `now` counts as expired.
bool ServiceRecovery::builtin_and_backed_off(std::string_view key, MonoInstant now) const {
  return is_builtin_key(key) && state_.service_backoff_until && *state_.service_backoff_until > now;
}

bool ServiceRecovery::note_service_overload(std::string_view url, std::uint16_t status,
                                            std::string_view body) {
  std::chrono::seconds backoff{0};
  if (status == 429 && contains(body, kQuotaMarker)) backoff = kQuotaBackoff;
  if (status == 503 && contains(body, kControlUnavailableMarker)) backoff = kOverloadBackoff;
  // Zero doubles as "not an overload answer", so an ordinary 429 or 503 without its marker leaves
  // before the lock is taken.
  if (backoff.count() == 0 || !is_builtin_endpoint(url)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  state_.service_backoff_until = clock_.monotonic() + backoff;
  return true;
}

std::chrono::milliseconds ServiceRecovery::service_backoff_remaining(std::span<const std::string> urls) {
  if (urls.empty()) return std::chrono::milliseconds(0);
  // One host outside the built-in set is enough to answer zero, since that host can be tried
  // regardless of the service back-off.
  for (const std::string& url : urls) {
    if (!is_builtin_endpoint(url)) return std::chrono::milliseconds(0);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const MonoInstant now = clock_.monotonic();
  if (!state_.service_backoff_until || *state_.service_backoff_until <= now)
    return std::chrono::milliseconds(0);
  // Rounds up, so a remainder of 0.4 ms becomes 1 ms; rounding down would report 0, which means no
  // back-off, before the deadline is reached.
  return std::chrono::ceil<std::chrono::milliseconds>(*state_.service_backoff_until - now);
}

// The candidates point into the caller's list and into the host map, which stays valid because the
// lock is held to the end. The result holds copies of the URLs.
std::vector<std::string> ServiceRecovery::order_relay_endpoints(std::span<const std::string> urls) {
  std::lock_guard<std::mutex> lock(mutex_);
  const MonoInstant now = clock_.monotonic();
  struct Candidate {
    const std::string* url;
    std::string key;
    const EndpointRecovery* record;
  };
  std::vector<Candidate> all;
  for (const std::string& url : urls) {
    std::string key = endpoint_host_port(url);
    const auto found = state_.hosts.find(key);
    all.push_back({&url, std::move(key), found == state_.hosts.end() ? nullptr : &found->second});
  }
  std::vector<Candidate> free;
  for (const Candidate& c : all) {
    const bool host_free = c.record == nullptr || !c.record->retry_at || !(*c.record->retry_at > now);
    if (host_free && !builtin_and_backed_off(c.key, now)) free.push_back(c);
  }
  std::vector<std::string> out;
  if (!free.empty()) {
    const auto failures = [](const Candidate& c) { return c.record == nullptr ? 0u : c.record->failures; };
    const auto preferred = [&](const Candidate& c) {
      return state_.preferred_host.has_value() && c.key == *state_.preferred_host;
    };
    std::stable_sort(free.begin(), free.end(), [&](const Candidate& a, const Candidate& b) {
      // The preferred host wins even when it has more failures than the others; the failure count
      // decides only among the rest, and ties keep the caller's order.
      if (preferred(a) != preferred(b)) return preferred(a);
      return failures(a) < failures(b);
    });
    for (const Candidate& c : free) out.push_back(*c.url);
    return out;
  }
  // Reached when each host is held back, or none was given. A non-empty list still yields exactly
  // one URL, so the caller has something to try.
  if (all.empty()) return out;
  const Candidate* first = &all.front();
  const auto retry_at = [](const Candidate& c) {
    // A host without a retry time is here only because of the service back-off, so it sorts before
    // each host that has its own retry time. The strict comparison below keeps the earlier entry
    // on a tie.
    return c.record == nullptr || !c.record->retry_at ? MonoInstant::min() : *c.record->retry_at;
  };
  for (const Candidate& c : all) {
    if (retry_at(c) < retry_at(*first)) first = &c;
  }
  out.push_back(*first->url);
  return out;
}

void ServiceRecovery::note_endpoint_failure(std::string_view url, std::string_view error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const MonoInstant now = clock_.monotonic();
  const bool refusal = error == kRelayRefusedCode;
  std::string key = endpoint_host_port(url);
  // Bounds the map: a new key arriving when 64 hosts are recorded drops all their records at once,
  // while a known key only updates its own.
  if (state_.hosts.size() >= kMaxRecoveryHosts && !state_.hosts.contains(key)) state_.hosts.clear();
  EndpointRecovery& record = state_.hosts[key];
  record.failures = std::min(record.failures + 1, kMaxEndpointFailures);
  record.retry_at = now + endpoint_failure_backoff(record.failures);
  if (refusal && is_builtin_key(key)) {
    // Expired refusals go first, so the size check counts distinct hosts within the window. Host A
    // at 0 s and host B at 14 s make two and start the back-off; with B at 15 s, A is already
    // gone. Repeats from one host overwrite a single entry.
    std::erase_if(state_.refusals, [&](const auto& entry) { return now - entry.second >= kRefusalWindow; });
    state_.refusals[key] = now;
    if (state_.refusals.size() >= 2) state_.service_backoff_until = now + kOverloadBackoff;
  }
}

// A service back-off already in force is left untouched; only the refusals that could start a new
// one are dropped.
void ServiceRecovery::note_endpoint_success(std::string_view url) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string key = endpoint_host_port(url);
  if (const auto found = state_.hosts.find(key); found != state_.hosts.end()) state_.hosts.erase(found);
  state_.preferred_host = std::move(key);
  state_.refusals.clear();
}

void ServiceRecovery::reset_service_recovery() {
  // Raised before the wake, so a task woken by it already sees the new generation. The preferred
  // host and the service back-off survive the reset.
  generation_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.hosts.clear();
  }
  // Called after the block above has released the mutex, because this method locks it again. The
  // nudge interval may suppress the wake, but the generation and the cleared records stand either
  // way.
  nudge_route_tasks();
}

void ServiceRecovery::nudge_route_tasks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const MonoInstant now = clock_.monotonic();
    if (state_.last_nudge && now - *state_.last_nudge < kNudgeInterval) return;
    // Check and update share one lock, so of two threads nudging together only one goes on to wake
    // the waiters.
    state_.last_nudge = now;
  }
  wake_waiters();
}

void ServiceRecovery::clear_service_backoff() {
  bool had_backoff = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also true for a deadline that has already passed, since expiry does not reset the field.
    had_backoff = state_.service_backoff_until.has_value();
    state_.service_backoff_until.reset();
    state_.refusals.clear();
    // A host's own failures are not the service's: a verified control document says nothing about whether
    // that host answers, so its back-off stays.
  }
  if (had_backoff) wake_waiters();
}

std::uint64_t ServiceRecovery::network_generation() const { return generation_.load(); }

VersionSignal& ServiceRecovery::nudge_signal() { return *nudge_; }

void ServiceRecovery::wake_waiters() { nudge_->bump(); }

ServiceRecovery& service_recovery() {
  // Built on the first call, with initialisation that the language makes thread-safe; later calls
  // return the same object.
  static ServiceRecovery recovery(control_entry_hosts(), system_clock());
  return recovery;
}

ServiceRecovery::Locked lock_recovery_state() { return service_recovery().lock_recovery_state(); }
bool is_builtin_endpoint(std::string_view url) { return service_recovery().is_builtin_endpoint(url); }
bool note_service_overload(std::string_view url, std::uint16_t status, std::string_view body) {
  return service_recovery().note_service_overload(url, status, body);
}
std::chrono::milliseconds service_backoff_remaining(std::span<const std::string> urls) {
  return service_recovery().service_backoff_remaining(urls);
}
std::vector<std::string> order_relay_endpoints(std::span<const std::string> urls) {
  return service_recovery().order_relay_endpoints(urls);
}
void note_endpoint_failure(std::string_view url, std::string_view error) {
  service_recovery().note_endpoint_failure(url, error);
}
void note_endpoint_success(std::string_view url) { service_recovery().note_endpoint_success(url); }
void reset_service_recovery() { service_recovery().reset_service_recovery(); }
void nudge_route_tasks() { service_recovery().nudge_route_tasks(); }
void clear_service_backoff() { service_recovery().clear_service_backoff(); }
std::uint64_t network_generation() { return service_recovery().network_generation(); }

}  // namespace morvel
