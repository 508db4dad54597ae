#include "system/https.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "morvel/deployment.h"
#include "morvel/guarded.h"
#include "system/recovery.h"

namespace morvel {
namespace {

namespace asio = boost::asio;

Guarded<std::shared_ptr<const NativeHttpHook>>& hook_slot() {
  static Guarded<std::shared_ptr<const NativeHttpHook>> slot;
  return slot;
}

bool request_well_formed(const HttpRequest& request) {
  return request.url.size() >= 8 && request.url.starts_with("https://") &&
         (request.method == "GET" || request.method == "POST") && request.limit <= kMaxHttpResponseLimit;
}

// The development override's test CA, read once; none in a release build or without an override.
X509* extra_trusted_ca() {
  static X509* certificate = []() -> X509* {
    const std::string& path = extra_trusted_ca_file();
    if (path.empty()) return nullptr;
    std::ifstream in(path, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  if (X509* ca = extra_trusted_ca())
    X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), ca);
  return CURLE_OK;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Receiving {
  std::uint64_t limit = 0;
  std::string body;
  bool too_large = false;
  bool head_complete = false;
  const std::atomic<bool>* abandoned = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& receiving = *static_cast<Receiving*>(user);
  const std::size_t n = size * count;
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
  if (line == "\r\n" || line == "\n") receiving.head_complete = true;
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Receiving*>(user)->abandoned->load() ? 1 : 0;
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

// The in-process client: one easy handle per request, run to the end on the calling thread.
Result<HttpAnswer> perform(const HttpRequest& request, const std::atomic<bool>& abandoned) {
  global_init();
  Easy easy;
  if (easy.handle == nullptr) return std::unexpected(network_unavailable_error());
  CURL* curl = easy.handle;
  Receiving receiving;
  receiving.limit = request.limit;
  receiving.abandoned = &abandoned;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Zero seconds would mean "no time-out" to curl; the request must still end.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::min<std::uint64_t>(request.timeout_seconds, 86'400) * 1000 +
                                     (request.timeout_seconds == 0 ? 1 : 0)));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiving);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &receiving);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &receiving);
  if (request.method == "POST") {
    easy.headers = curl_slist_append(easy.headers, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_FILESIZE_EXCEEDED || receiving.too_large) return err_text(kHttpResponseTooLarge);
  if (code != CURLE_OK) {
    if (receiving.head_complete && !abandoned.load()) return err_text(kHttpResponseInterrupted);
    return err_text(kHttpNotCompleted);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return HttpAnswer{static_cast<std::uint16_t>(status), std::move(receiving.body)};
}

// One transfer on its own thread; its completion reaches the awaiting coroutine exactly once, either with the
// transfer's result or, when the coroutine is cancelled first, with kHttpNotCompleted.
struct Transfer {
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::move_only_function<void(Result<HttpAnswer>)> complete;

  void finish(Result<HttpAnswer> result) {
    std::move_only_function<void(Result<HttpAnswer>)> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken = std::move(complete);
      complete = nullptr;
    }
    if (taken) taken(std::move(result));
  }
};

template <class Token>
auto async_perform(HttpRequest request, Token&& token) {
  return asio::async_initiate<Token, void(Result<HttpAnswer>)>(
      [](auto handler, HttpRequest request) {
        auto transfer = std::make_shared<Transfer>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(handler);
        transfer->complete = [handler = std::move(handler),
                              work = std::move(work)](Result<HttpAnswer> r) mutable {
          asio::post(work.get_executor(), asio::append(std::move(handler), std::move(r)));
          work.reset();
        };
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type_t type) {
            if (type == asio::cancellation_type::none) return;
            if (std::shared_ptr<Transfer> alive = weak.lock()) {
              alive->abandoned = true;
              alive->finish(err_text(kHttpNotCompleted));
            }
          });
        }
        std::thread([transfer, request = std::move(request)] {
          transfer->finish(perform(request, transfer->abandoned));
        }).detach();
      },
      token, std::move(request));
}

}  // namespace

std::string network_unavailable_error() { return std::string(kNetworkUnavailable); }

void set_native_http_hook(std::shared_ptr<const NativeHttpHook> hook) {
  if (auto slot = hook_slot().lock(kNetworkUnavailable)) **slot = std::move(hook);
}

asio::awaitable<Result<HttpAnswer>> http_get_json(std::string url, std::string method,
                                                  std::optional<std::string> body, std::uint64_t limit,
                                                  std::uint64_t timeout_seconds) {
  HttpRequest request{std::move(url), std::move(method), std::move(body), limit, timeout_seconds};
  if (!request_well_formed(request)) co_return err_text(kHttpRequestInvalid);
  if (request.method == "GET") request.body.reset();
  std::shared_ptr<const NativeHttpHook> hook;
  if (auto slot = hook_slot().lock(kNetworkUnavailable)) hook = **slot;
  const std::string url_copy = request.url;
  // (Not a conditional expression: g++ 12 destroys the temporaries of a co_await inside one twice.)
  Result<HttpAnswer> answer = err_text(kHttpNotCompleted);
  if (hook && *hook) {
    answer = co_await (*hook)(std::move(request));
  } else {
    answer = co_await async_perform(std::move(request), asio::use_awaitable);
  }
  if (answer) note_service_overload(url_copy, answer->status, answer->body);
  co_return answer;
}

}  // namespace morvel
