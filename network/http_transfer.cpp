/*
 * Configures one libcurl easy handle for a bounded HTTPS request and turns its outcome into an
 * answer or a fixed error text. The constructor sets all options and points the callbacks at one
 * Receiving record; while the transfer runs, they collect the body there and note why it was cut
 * short. finish() reads that record together with libcurl's result code. perform() runs the
 * transfer itself and then calls finish(), while an outside driver takes handle(), runs it and
 * calls finish() on its own.
 */
#include "network/http_transfer.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "morvel/deployment.h"

namespace morvel {
namespace {

// The development override's test CA, read once; none in a release build or without an override.
X509* extra_trusted_ca() {
  // Initialised once even when several threads arrive together. A file that can't be read or
  // parsed gives null, which is remembered as well, so no CA is added.
  static X509* certificate = []() -> X509* {
    const std::string& path = extra_trusted_ca_file();
    if (path.empty()) return nullptr;
    std::ifstream in(path, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The BIO reads from `pem` in place, so the string has to live until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    X509* read = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return read;
  }();
  return certificate;
}

// Adds the test CA beside the trust store curl has already loaded; verification stays on.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void*) {
  // The store takes its own reference, so the one certificate can be added to the context of every
  // later connection.
  if (X509* ca = extra_trusted_ca())
    X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), ca);
  return CURLE_OK;
}

struct Receiving {
  std::uint64_t limit = 0;
  std::string body;
  bool too_large = false;
  bool head_complete = false;
  bool abandoned = false;
  std::function<bool()> stop;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& receiving = *static_cast<Receiving*>(user);
  const std::size_t n = size * count;
  // With limit 10 and 8 bytes held, a chunk of 2 fits exactly, while one of 3 is refused whole.
  // Returning 0 makes libcurl fail with a write error, and the flag lets finish() tell the true
  // cause.
  if (receiving.body.size() + n > receiving.limit) {
    receiving.too_large = true;
    return 0;
  }
  receiving.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& receiving = *static_cast<Receiving*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx head is followed by the real one.
    const bool interim = line.size() > 9 && line.substr(line.find(' ') + 1).starts_with("1");
    receiving.head_complete = false;
    if (interim) return size * count;
  }
  // The blank line ends a head; the next status line clears the flag again.
  if (line == "\r\n" || line == "\n") receiving.head_complete = true;
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& receiving = *static_cast<Receiving*>(user);
  // Once set, `abandoned` stays set, and the non-zero return makes libcurl abort. `stop` is empty
  // unless perform() supplied one.
  if (receiving.stop && receiving.stop()) receiving.abandoned = true;
  return receiving.abandoned ? 1 : 0;
}

}  // namespace

bool http_request_well_formed(const HttpRequest& request) {
  return request.url.size() >= 8 && request.url.starts_with("https://") &&
         (request.method == "GET" || request.method == "POST") && request.limit <= kMaxHttpResponseLimit;
}

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpTransfer::Impl {
  CURL* handle = curl_easy_init();
  // libcurl does not copy the header list, so it is kept here until the transfer is over.
  curl_slist* headers = nullptr;
  Receiving receiving;
  ~Impl() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

HttpTransfer::HttpTransfer(const HttpRequest& request, std::chrono::milliseconds time_limit)
    : impl_(std::make_unique<Impl>()) {
  CURL* curl = impl_->handle;
  if (curl == nullptr) return;
  Receiving& receiving = impl_->receiving;
  receiving.limit = request.limit;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A 3xx reply therefore comes back as an ordinary answer with its status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals, which matters as transfers may run on threads other than the
  // main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Zero would mean "no time-out" to curl; the request must still end.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(time_limit.count(), 1)));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
  // Stops a body whose announced length is over the limit; on_body catches one that was not
  // announced. libcurl takes 0 as no limit, but on_body still refuses the first byte then.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiving);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &receiving);
  // Without this libcurl would not call on_progress, and `stop` would not be asked.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &receiving);
  if (request.method == "POST") {
    impl_->headers = curl_slist_append(impl_->headers, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, impl_->headers);
    const std::string& body = request.body ? *request.body : std::string();
    // The size must be set before COPYPOSTFIELDS, which otherwise measures up to the first zero
    // byte. The body is copied, so `request` need not outlive the constructor.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
}

HttpTransfer::~HttpTransfer() = default;

bool HttpTransfer::valid() const { return impl_->handle != nullptr; }

void* HttpTransfer::handle() const { return impl_->handle; }

Result<HttpAnswer> HttpTransfer::perform(std::function<bool()> stop) {
  if (!valid()) return err_text(kNetworkUnavailable);
  impl_->receiving.stop = std::move(stop);
  return finish(curl_easy_perform(impl_->handle));
}

Result<HttpAnswer> HttpTransfer::finish(int result) {
  if (!valid()) return err_text(kNetworkUnavailable);
  const auto code = static_cast<CURLcode>(result);
  Receiving& receiving = impl_->receiving;
  // Checked before the general failure: a refusal by on_body arrives as a write error after a
  // complete head and would otherwise be reported as interrupted.
  if (code == CURLE_FILESIZE_EXCEEDED || receiving.too_large) return err_text(kHttpResponseTooLarge);
  if (code != CURLE_OK) {
    if (receiving.head_complete && !receiving.abandoned) return err_text(kHttpResponseInterrupted);
    return err_text(kHttpNotCompleted);
  }
  long status = 0;
  curl_easy_getinfo(impl_->handle, CURLINFO_RESPONSE_CODE, &status);
  // Any HTTP status counts as success here, 404 or 500 included. The body is moved out, so
  // finish() can deliver it once.
  return HttpAnswer{static_cast<std::uint16_t>(status), std::move(receiving.body)};
}

}  // namespace morvel
