/*
 * Turns a DownloadJob into a signature-checked archive in memory, reusing the bytes an earlier
 * attempt left on disk. `download_update_archive` vets the address, clears out other releases'
 * cache files, tries the partial file as it stands and otherwise hands over to `Download`, whose
 * `run` makes one `perform` call per hop. While a transfer runs, curl calls back into
 * `header_line` and `body_chunk` on the same thread. These share `stage_`, `error_` and the byte
 * counts with `run`, which reads them before curl's result code to learn why a transfer stopped. A
 * response head must be accepted before a body byte is stored.
 */
#include "control/update_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "common/file_read.h"
#include "control/update_verify.h"
#include "morvel/crypto.h"
#include "morvel/json.h"
#include "records/records_open.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Digits alone are accepted: no sign, blank or empty text. A value past 64 bits, such as
// "18446744073709551616", is nullopt rather than wrapped, so callers can compare the result with
// their limits directly.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Visible ASCII or tab.
bool visible_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The cast matters: passing a negative char to isxdigit is undefined.
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Regular-file size (following links) when at most the archive limit, else 0.
std::uint64_t resume_offset(const fs::path& part) {
  // Zero means "start over": no Range is sent then, and the 200 answer truncates whatever the file
  // held. An oversized file is therefore replaced rather than continued.
  struct stat info {};
  if (::stat(part.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kUpdateArchiveLimit) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// Sole owner of a descriptor, -1 when it holds none. Copying is deleted because two owners would
// close the same number twice, the second time perhaps a file opened since.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  // Closes the held descriptor before taking the new one. Without an argument it leaves -1 behind,
  // so the destructor after an early reset closes nothing.
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// A write may take fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left. An interrupted call is repeated; a result of zero counts as failure, which keeps the loop
// from spinning. On false, part of the data may already be in the file.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Shared by all downloads of the process, since curl's global setup must not be repeated for each
// one.
std::once_flag curl_ready;

// Called by curl while it prepares the TLS context. The certificates are added to the store the
// context already has, so those present stay trusted. A result other than CURLE_OK makes the
// transfer fail, which is what happens when the file yields no certificate at all.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const fs::path*>(user);
  auto pem = read_bounded_bytes(*file, 1 << 20);
  if (!pem) return CURLE_SSL_CACERT_BADFILE;
  // The BIO reads straight from `pem` without copying, so `pem` has to outlive it. The 1 MiB read
  // limit keeps the size within int.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  // A file may hold several certificates; reading stops at the end or at the first block that does
  // not parse. The store takes its own reference, so ours is released on each round.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// One download: the files, the state of the response being read and the outcome.
class Download {
 public:
  // `job` is kept by reference and must outlive the object. `offset` is the size of the partial
  // file as seen before the request; `accept_head` compares it with the opened file again.
  Download(const DownloadJob& job, fs::path part, fs::path record, std::uint64_t offset,
           std::string validator, std::optional<std::uint64_t> record_total)
      : job_(job),
        part_(std::move(part)),
        record_(std::move(record)),
        offset_(offset),
        old_validator_(std::move(validator)),
        old_total_(record_total) {}

  DownloadOutcome run();

 private:
  // `head` lasts until a final response head is judged, `body` means both cache files were
  // prepared and bytes may be stored, `redirect` means `location_` holds the next address. Each
  // `perform` starts again at `head`.
  enum class Stage { head, body, redirect };

  // curl takes plain function pointers, so the object travels as `self`. Returning 0 for a
  // non-empty piece differs from the size offered and makes curl abort the transfer; the reason is
  // then in `error_` or `stage_`, not in curl's code.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Download*>(self)->header_line(std::string_view(data, size * count)) ? size * count : 0;
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Download*>(self)->body_chunk(data, size * count) ? size * count : 0;
  }

  // `name` must be lower case, as `header_line` stores it. The first of several equal headers
  // wins. The view points into `headers_` and dies when that is cleared.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
      if (key == name) return std::string_view(value);
    }
    return std::nullopt;
  }

  bool header_line(std::string_view line);
  bool accept_head(long status);
  bool body_chunk(const char* data, std::size_t size);
  // The constant false lets a callback path record its message and abort the transfer in one
  // return statement.
  bool fail(std::string_view message) {
    error_ = std::string(message);
    return false;
  }
  void report(std::uint64_t received, std::optional<std::uint64_t> total) const {
    if (job_.progress) job_.progress->report(received, total);
  }
  bool cancelled() const { return job_.cancelled && job_.cancelled->load(); }
  // One request to `url`; false when no response head was accepted (redirect or failure).
  CURLcode perform(const std::string& url);

  const DownloadJob& job_;
  fs::path part_, record_;
  // Where the request resumes; `accept_head` sets it back to 0 when the server sends the whole
  // archive.
  std::uint64_t offset_;
  std::string old_validator_;
  // Serves the first progress report alone; limits on the body come from the response's own total.
  std::optional<std::uint64_t> old_total_;

  CURL* easy_ = nullptr;
  std::string url_;  // the address of the request in flight
  std::chrono::steady_clock::time_point last_data_;
  Stage stage_ = Stage::head;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string location_;
  std::optional<std::string> error_;
  FileDescriptor part_fd_;
  // Length of the partial file, resumed bytes included, not the bytes of this response.
  std::uint64_t received_ = 0;
  // File length at which this response should end. It is below `total_` when a 206 covers less
  // than the rest of the archive.
  std::optional<std::uint64_t> expected_end_;
  // Absent when a 200 came without a usable Content-Length; the archive limit then remains the one
  // bound on the body.
  std::optional<std::uint64_t> total_;
};

// curl delivers the head line by line. Fields are collected until the blank line, which triggers
// the decision on the whole head; returning false there ends the transfer.
bool Download::header_line(std::string_view line) {
  last_data_ = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {  // a new response (after 1xx, or the next hop)
    headers_.clear();
    return true;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line ends one head. An interim 1xx head decides nothing, as the real response is
    // still to come. A 3xx without a Location is no redirect here and falls through to
    // `accept_head`, which refuses it.
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;
    if (const auto location = header("location"); status >= 300 && status < 400 && location) {
      // The target, resolved against the address just requested (a Location may be relative).
      CURLU* resolved = curl_url();
      char* target = nullptr;
      // Setting a relative target on a handle that already holds the base address resolves it:
      // base path "/v1/a" with Location "b" gives "/v1/b". Unsupported schemes are let through the
      // parser so that `update_redirect_policy` judges them.
      const bool ok = curl_url_set(resolved, CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK &&
                      curl_url_set(resolved, CURLUPART_URL, std::string(*location).c_str(),
                                   CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                      curl_url_get(resolved, CURLUPART_URL, &target, 0) == CURLUE_OK;
      // Copied before curl's own buffer is freed below.
      if (ok) location_ = target;
      curl_free(target);
      curl_url_cleanup(resolved);
      if (!ok) return fail(kDownloadInterrupted);
      stage_ = Stage::redirect;
      return false;  // the redirect's body is not read
    }
    return accept_head(status);
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  std::string name(line.substr(0, colon));
  std::ranges::transform(name, name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Line ending first, then blanks on both sides: "Content-Length:  42 \r\n" is stored as
  // "content-length" with "42". `decimal` would refuse the value with a blank left in it.
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers_.emplace_back(std::move(name), std::string(value));
  return true;
}

// Judges the final response head and readies both files before the first body byte. The status
// picks the write mode: 200 replaces the partial file, 206 continues it, and other answers fail.
// Setting `stage_` to `body` comes last, so a failure on the way leaves body data refused.
bool Download::accept_head(long status) {
  if (status == 200) {
    // A 200 carries the whole archive, even if a range was requested, for instance because the
    // If-Range validator no longer matches. A Content-Length that does not parse is treated as
    // unknown.
    offset_ = 0;
    const auto length = header("content-length");
    const auto exact = length ? decimal(*length) : std::nullopt;
    if (exact && *exact > kUpdateArchiveLimit) return fail(kDownloadTooLarge);
    expected_end_ = exact;
    total_ = exact;
  } else if (status == 206) {
    auto range = check_content_range(header("content-range"), offset_);
    if (!range) return fail(range.error());
    // `last` is inclusive: "bytes 500-999/1000" ends the file at 1000 bytes.
    expected_end_ = range->last + 1;
    total_ = range->complete;
  } else if (status == 416) {
    // The server cannot serve a range from this offset, so the same request would keep failing.
    // With both files gone, the next attempt starts from zero.
    remove_partial_download(part_, record_);
    return fail(kDownloadRefetch);
  } else {
    return fail(kDownloadServiceUnavailable);
  }
  const std::string validator = choose_validator(header("etag"), header("last-modified"));

  // O_NOFOLLOW refuses a symbolic link at the path, and O_NONBLOCK keeps the open from hanging on
  // a FIFO. Both hold for the side record below too.
  const int mode =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (status == 206 ? O_APPEND : O_TRUNC);
  part_fd_.reset(::open(part_.c_str(), mode, 0600));
  if (part_fd_.fd < 0) return fail(kDownloadSaveFailed);
  struct stat info {};
  if (::fstat(part_fd_.fd, &info) != 0) return fail(kDownloadProgressUnreadable);
  // After truncation the size must be 0, and for a 206 it must still equal the offset asked for.
  // Had the file grown from 500 to 700 bytes meanwhile, appending would put byte 500 at position
  // 700.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != offset_) {
    return fail(kDownloadProgressChanged);
  }
  // A partial file left with wider permissions (an older version's) is narrowed before more is added.
  if ((info.st_mode & 07777) != 0600 && ::fchmod(part_fd_.fd, 0600) != 0) return fail(kDownloadSaveFailed);

  // Written before the body arrives, so that a transfer cut off midway leaves a validator to
  // resume with. It replaces the earlier record, since this response's validator and total now
  // describe the partial file.
  FileDescriptor record_fd(
      ::open(record_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (record_fd.fd < 0) return fail(kDownloadRecordSaveFailed);
  if (::fstat(record_fd.fd, &info) != 0 || !S_ISREG(info.st_mode)) return fail(kDownloadRecordInvalid);
  Json record = Json::object();
  record["validator"] = validator;
  record["total"] = total_ ? Json(*total_) : Json(nullptr);
  const std::string text = compact(record);
  if (!write_all(record_fd.fd, text.data(), text.size())) return fail(kDownloadRecordSaveFailed);

  received_ = offset_;
  report(received_, total_);
  stage_ = Stage::body;
  return true;
}

// Checks the size before writing, so the file does not grow past the announced total or the
// archive limit.
bool Download::body_chunk(const char* data, std::size_t size) {
  last_data_ = std::chrono::steady_clock::now();
  if (stage_ != Stage::body) return false;
  // With a total of 1000 and 900 bytes held, a piece of 101 bytes is too much. The file cannot be
  // a beginning of the announced archive then, so both cache files go instead of being offered for
  // a resume.
  if (received_ + size > kUpdateArchiveLimit || (total_ && *total_ < received_ + size)) {
    part_fd_.reset();
    remove_partial_download(part_, record_);
    return fail(kDownloadSizeMismatch);
  }
  // Nothing is deleted on a write error. `received_` may then lag behind the file, but the next
  // attempt takes its offset from the file size.
  if (!write_all(part_fd_.fd, data, size)) return fail(kDownloadWriteFailed);
  received_ += size;
  report(received_, total_);
  return true;
}

// Makes a single request and leaves redirects to `run`. The returned code is not the whole
// outcome: a redirect, or a head that was turned down, also comes back as an error because the
// callback aborted.
CURLcode Download::perform(const std::string& url) {
  url_ = url;
  stage_ = Stage::head;
  headers_.clear();
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    error_ = std::string(kDownloadClientFailed);
    return CURLE_FAILED_INIT;
  }
  curl_slist* request_headers = nullptr;
  // Open-ended, "bytes=500-" for 500 bytes held. If-Range makes it conditional: the server sends
  // the rest if the validator still matches and the full archive otherwise, so a replaced archive
  // is not joined to old bytes.
  const std::string range = "Range: bytes=" + std::to_string(offset_) + "-";
  const std::string if_range = "If-Range: " + old_validator_;
  request_headers = curl_slist_append(request_headers, "Accept: application/octet-stream");
  // Offsets, totals and the signature all refer to the archive's own bytes; a compressed transfer
  // would make the counts disagree.
  request_headers = curl_slist_append(request_headers, "Accept-Encoding: identity");
  if (offset_ > 0) {
    request_headers = curl_slist_append(request_headers, range.c_str());
    if (!old_validator_.empty()) request_headers = curl_slist_append(request_headers, if_range.c_str());
  }
  const std::string user_agent(kUpdaterUserAgent);
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, by update_redirect_policy
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, request_headers);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(job_.connect_timeout.count()));
  // Downloads run on a worker thread, and curl's signal-based time-outs do not suit a
  // multi-threaded process.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // An HTTP proxy's answer to CONNECT is not the update host's response head: judged as one, a tunnel that
  // opened would read as a failed status and a refused one would not read as a lost connection.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Download::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Download::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (job_.no_proxy) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  } else if (job_.proxy) {
    // `run` has already refused an unusable proxy under the same condition, so the optional holds
    // a value here. curl copies the string, which lets the temporary go at the end of the
    // statement.
    curl_easy_setopt(easy_, CURLOPT_PROXY, usable_proxy(*job_.proxy)->c_str());
    // An explicit proxy carries every request: the environment's no_proxy list would let some go direct.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
  }
  if (job_.extra_ca_file) {
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    // curl keeps this pointer without copying the path, so `job_` has to stay alive and unchanged
    // during the transfer.
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &*job_.extra_ca_file);
  }

  // The multi interface lets the skip flag stop the transfer within 100 ms, wherever it is.
  last_data_ = std::chrono::steady_clock::now();
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy_);
  CURLcode result = CURLE_OK;
  bool skipped = false;
  // Each round moves the transfer on, then looks at the skip flag and the clock, then waits up to
  // 100 ms for network activity. A finished transfer leaves before those two checks, so a late
  // time-out does not override its result.
  for (int running = 1; running > 0;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (cancelled()) {
      skipped = true;
      break;
    }
    // The read time-out counts from the last bytes that arrived, head or body; the whole transfer has none.
    if (std::chrono::steady_clock::now() - last_data_ > job_.read_timeout) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  // The transfer's own result arrives as a message once it is done. After a time-out or a skip
  // there is normally none, and the code set in the loop stands.
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  if (skipped) result = CURLE_ABORTED_BY_CALLBACK;
  // The easy handle is detached before the multi handle is destroyed. The header list is freed
  // last because curl uses it by pointer for as long as the easy handle may need it.
  curl_multi_remove_handle(multi, easy_);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  curl_slist_free_all(request_headers);
  return result;
}

// Follows redirects hop by hop, then checks length and signature. Failures of connection or length
// keep the partial file for a retry, while a completed file is removed whatever the signature
// check says.
DownloadOutcome Download::run() {
  if (job_.proxy && !job_.no_proxy && !usable_proxy(*job_.proxy)) {
    return {DownloadOutcome::Kind::failed, nullptr, std::string(kDownloadProxyInvalid)};
  }
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Shows the progress already on disk before the connection is made, with the total remembered
  // from the earlier attempt.
  report(offset_, old_total_);
  std::string url = job_.url;
  std::size_t visited = 1;
  while (true) {
    const CURLcode result = perform(url);
    // The order of these checks matters. A skip wins over the errors it may have caused, and a
    // specific message wins over the general one. The redirect check must precede the one on
    // `result`, since a redirect ends its transfer with an error code.
    if (cancelled()) return {DownloadOutcome::Kind::skipped, nullptr, {}};
    if (error_) return {DownloadOutcome::Kind::failed, nullptr, *error_};
    if (stage_ == Stage::redirect) {
      if (!update_redirect_policy(visited, location_)) {
        return {DownloadOutcome::Kind::failed, nullptr, std::string(kDownloadInterrupted)};
      }
      ++visited;
      url = location_;
      continue;
    }
    if (result != CURLE_OK || stage_ != Stage::body) {
      return {DownloadOutcome::Kind::failed, nullptr, std::string(kDownloadInterrupted)};
    }
    break;
  }
  // Write errors the system held back surface here, before the file is closed and read again.
  if (::fsync(part_fd_.fd) != 0)
    return {DownloadOutcome::Kind::failed, nullptr, std::string(kDownloadWriteFailed)};
  part_fd_.reset();
  // The two ends can differ: a 206 for "bytes 100-199/1000" that arrives whole meets its own end
  // of 200 but not the total of 1000. The file is kept, and a retry continues at 200.
  if ((expected_end_ && received_ != *expected_end_) || (total_ && received_ != *total_)) {
    return {DownloadOutcome::Kind::failed, nullptr, std::string(kDownloadIncomplete)};
  }
  // Read back from disk because the signature covers the whole archive, including bytes stored by
  // earlier attempts.
  auto bytes = read_partial_download_record(part_, kUpdateArchiveLimit);
  if (!bytes) return {DownloadOutcome::Kind::failed, nullptr, bytes.error()};
  auto verified = verify_update_signature(*bytes, job_.signature, job_.public_key, job_.version);
  // Done before the result is looked at: a full-length file with a bad signature would otherwise
  // be picked up again by the next attempt.
  remove_partial_download(part_, record_);
  if (!verified) return {DownloadOutcome::Kind::failed, nullptr, verified.error()};
  return {DownloadOutcome::Kind::verified, std::make_shared<const Bytes>(std::move(*bytes)), {}};
}

}  // namespace

// Setting the last report one second back lets the first one through the 100 ms limit. `clock` is
// kept by reference and must outlive this object.
DownloadProgress::DownloadProgress(const Clock& clock, Emit emit)
    : clock_(clock), emit_(std::move(emit)), last_report_(clock.monotonic() - 1s) {}

// The cells are updated even when the report is held back, so `received` and `total` stay current
// between emits. `emit_` runs after the lock is released; a callback that reads those two would
// deadlock otherwise.
void DownloadProgress::report(std::uint64_t received, std::optional<std::uint64_t> total) {
  {
    std::lock_guard lock(mutex_);
    received_ = received;
    total_ = total;
    const bool complete = total && *total == received;
    const MonoInstant now = clock_.monotonic();
    if (now - last_report_ < 100ms && !complete) return;
    last_report_ = now;
  }
  if (emit_) emit_(received, total);
}

std::uint64_t DownloadProgress::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<std::uint64_t> DownloadProgress::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

// JSON quoting keeps the borders between the parts: "ab","c" and "a","bc" give different keys. A
// changed signature gives a new key too, so bytes of a re-signed release are not continued.
std::string partial_download_key(std::string_view url, std::string_view signature, std::string_view version) {
  Json key = Json::array({std::string(url), std::string(signature), std::string(version)});
  return sha256_hex(as_bytes(compact(key)));
}

// Reads both kinds of cache file, the side record and the archive itself, each under its own
// limit. Callers reading the side record ignore the error and carry on as if there were none.
Result<Bytes> read_partial_download_record(const fs::path& path, std::size_t limit) {
  auto bytes = read_bounded_bytes(path, limit);
  if (bytes) return std::move(*bytes);
  switch (bytes.error()) {
    case FileReadFault::not_regular:
    case FileReadFault::declared_too_large:
      return err_text(kPartialCacheInvalid);
    case FileReadFault::too_large:
      return err_text(kPartialCacheTooLarge);
    default:
      return err_text(kPartialCacheUnreadable);
  }
}

// Fields are judged one by one, so a bad total does not cost the validator. Input that is not a
// JSON object gives a record with both absent.
PartialRecord parse_partial_download_record(ByteView bytes, std::uint64_t partial_size) {
  PartialRecord record;
  auto parsed = parse_json(as_text(bytes));
  if (!parsed || !parsed->is_object()) return record;
  // The validator is later placed in the If-Range request line, where a line break would start
  // another header.
  if (auto validator = get_string(*parsed, "validator");
      validator && validator->size() <= kValidatorLimit &&
      validator->find_first_of("\r\n") == std::string_view::npos) {
    record.validator = std::string(*validator);
  }
  if (const Json* total = get_member(*parsed, "total"); total != nullptr && is_unsigned_integer(*total)) {
    const auto value = total->get<std::uint64_t>();
    // A total below what is already held cannot be right: with 500 bytes on disk, 400 is dropped
    // while 500 is kept.
    if (value <= kUpdateArchiveLimit && value >= partial_size) record.total = value;
  }
  return record;
}

ProgressTotal update_progress_total(std::string_view url, std::string_view signature,
                                    std::string_view version, const fs::path& partials_folder) {
  // Key and file names must be formed exactly as in `download_update_archive`, or the progress of
  // an existing partial file is not found.
  const std::string key = partial_download_key(url, signature, version);
  ProgressTotal out;
  out.received = resume_offset(partials_folder / (key + ".part"));
  if (auto bytes = read_partial_download_record(partials_folder / (key + ".json"), kSideRecordLimit)) {
    const PartialRecord record = parse_partial_download_record(*bytes, out.received);
    if (record.total) {
      out.total_known = true;
      out.total = *record.total;
    }
  }
  return out;
}

void remove_partial_download(const fs::path& part, const fs::path& record) {
  // Failures of either removal are swallowed; callers go on as if both files were gone.
  std::error_code ignored;
  fs::remove(part, ignored);
  fs::remove(record, ignored);
}

Result<ContentRange> check_content_range(std::optional<std::string_view> header, std::uint64_t offset) {
  if (!header || !visible_text(*header)) return err_text(kRangeMissing);
  std::string_view value = *header;
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return err_text(kRangeInvalid);
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return err_text(kRangeInvalid);
  }
  const auto first = decimal(value.substr(0, dash));
  const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  const auto complete = decimal(value.substr(slash + 1));
  if (!first || !last || !complete) return err_text(kRangeInvalid);
  // `last` is the index of a byte and so must stay below the complete length. A range starting
  // elsewhere than the offset would leave a gap or an overlap in the file.
  if (*complete > kUpdateArchiveLimit || *first != offset || *last < *first || *last >= *complete) {
    return err_text(kRangeMismatch);
  }
  return ContentRange{*first, *last, *complete};
}

std::string choose_validator(std::optional<std::string_view> etag,
                             std::optional<std::string_view> last_modified) {
  std::string_view chosen;
  // If-Range needs a strong comparison, which a weak ETag ("W/" in front) cannot give, so
  // Last-Modified is tried in its place.
  if (etag && visible_text(*etag) && !etag->starts_with("W/")) {
    chosen = *etag;
  } else if (last_modified && visible_text(*last_modified)) {
    chosen = *last_modified;
  }
  // The length is checked after the choice: an overlong ETag yields an empty validator, with no
  // second try at Last-Modified. `perform` then sends its range without If-Range.
  if (chosen.size() > kValidatorLimit || chosen.find_first_of("\r\n") != std::string_view::npos) return {};
  return std::string(chosen);
}

std::optional<std::string> usable_proxy(std::string_view proxy) {
  const std::size_t separator = proxy.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = proxy.substr(0, separator);
  static constexpr std::string_view kKinds[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::ranges::find(kKinds, scheme) == std::end(kKinds)) return std::nullopt;
  std::string_view rest = proxy.substr(separator + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Only an authority may follow the scheme: curl would otherwise read a path, a query or a blank its own
  // way.
  const auto blank_or_control = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  if (rest.empty() || rest.find_first_of("/?#") != std::string_view::npos ||
      std::ranges::any_of(rest, blank_or_control)) {
    return std::nullopt;
  }
  // The last "@" separates account and host, so one inside a password does not cut the host short.
  const std::size_t at = rest.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? rest : rest.substr(at + 1);
  std::string_view host = host_port;
  std::optional<std::string_view> port;
  if (host_port.starts_with('[')) {  // an IPv6 literal
    const std::size_t close = host_port.find(']');
    // Refuses a bracket that is not closed and an empty "[]".
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets fails in this branch: "fe80::1" splits into host "fe80" and
    // port ":1", which is no number.
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.empty() || (!host.starts_with('[') && host.find_first_of("[]") != std::string_view::npos)) {
    return std::nullopt;
  }
  // A colon with nothing after it counts as a port and is refused, as `decimal` rejects empty
  // text.
  if (port) {
    const auto number = port->size() <= 5 ? decimal(*port) : std::nullopt;
    if (!number || *number == 0 || *number > 65'535) return std::nullopt;
  }
  std::string out(proxy.substr(0, separator + 3 + rest.size()));
  if (!port && scheme.starts_with("socks")) out += ":1080";
  return out;
}

// `run` counts the first request as 1, so the fourth redirect is asked about with 4 and followed,
// and a fifth arrives with 5 and is refused.
bool update_redirect_policy(std::size_t visited, std::string_view target) {
  if (visited > kRedirectLimit) return false;
  return target.starts_with("https://");
}

// Checks and cleanup come first, then the cached file, then the network. The skip flag is not
// consulted before `run`.
DownloadOutcome download_update_archive(const DownloadJob& job) {
  auto failed = [](std::string_view message) {
    return DownloadOutcome{DownloadOutcome::Kind::failed, nullptr, std::string(message)};
  };
  if (!job.url.starts_with("https://")) return failed(kDownloadInsecureUrl);
  const std::string_view rest = std::string_view(job.url).substr(8);
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) {
    return failed(kDownloadUrlHasAccount);
  }
  std::error_code error;
  // Owner-only, as the data directory it lies in (made so here too when the download comes first).
  if (!create_private_directory(job.partials_folder.parent_path()) ||
      !create_private_directory(job.partials_folder))
    return failed(kDownloadCacheCreateFailed);

  const std::string key = partial_download_key(job.url, job.signature, job.version);
  const fs::path part = job.partials_folder / (key + ".part");
  const fs::path record = job.partials_folder / (key + ".json");
  // Files of other releases go: a name of 64 hex digits up to its first ".", ending ".part" or ".json".
  for (fs::directory_iterator it(job.partials_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    // The strict name test spares unrelated files in the folder, and `stem != key` spares this
    // release's own pair. Removal is best effort: a file that cannot be deleted does not stop the
    // download.
    if (stem.size() == 64 && std::ranges::all_of(stem, is_hex_digit) && stem != key &&
        (name.ends_with(".part") || name.ends_with(".json"))) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }

  // Taken before the side record is parsed, because a remembered total is checked against this
  // size.
  const std::uint64_t offset = resume_offset(part);
  PartialRecord side;
  if (auto bytes = read_partial_download_record(record, kSideRecordLimit)) {
    side = parse_partial_download_record(*bytes, offset);
  }
  if (offset > 0) {
    // A partial file that already holds the whole signed archive needs no request.
    if (auto bytes = read_partial_download_record(part, kUpdateArchiveLimit)) {
      // Covers an earlier run that ended after the last byte but before its check. Asking for a
      // range from the very end would draw a 416, and the complete file would be thrown away. If
      // the check fails, the file is treated as an ordinary partial one.
      if (verify_update_signature(*bytes, job.signature, job.public_key, job.version)) {
        if (job.progress) job.progress->report(offset, offset);
        remove_partial_download(part, record);
        return {DownloadOutcome::Kind::verified, std::make_shared<const Bytes>(std::move(*bytes)), {}};
      }
    }
  }
  Download download(job, part, record, offset, side.validator.value_or(""), side.total);
  return download.run();
}

}  // namespace morvel
