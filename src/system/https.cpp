#include "system/https.h"

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "morvel/guarded.h"
#include "system/recovery.h"

namespace morvel {
namespace {

namespace asio = boost::asio;

Guarded<std::shared_ptr<const NativeHttpHook>>& hook_slot() {
  static Guarded<std::shared_ptr<const NativeHttpHook>> slot;
  return slot;
}

// The threads that run transfers. Made after curl (and with it OpenSSL) is initialised, so that at exit this
// object goes first: it tells running transfers to stop and joins them before OpenSSL cleans up.
class TransferThreads {
 public:
  static TransferThreads& instance() {
    static TransferThreads threads;
    return threads;
  }
  ~TransferThreads() {
    stopping_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (Running& running : running_) running.thread.join();
  }
  bool stopping() const { return stopping_.load(); }
  void start(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished threads are joined here, so the list stays as long as the transfers in flight.
    std::erase_if(running_, [](Running& running) {
      if (!running.done->load()) return false;
      running.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
      work();
      done->store(true);
    });
    running_.push_back(Running{std::move(thread), std::move(done)});
  }

 private:
  TransferThreads() { http_global_init(); }
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Running> running_;
};

// The in-process client: one transfer, run to the end on the calling thread. Zero seconds still ends.
Result<HttpAnswer> perform(const HttpRequest& request, const std::atomic<bool>& abandoned) {
  const std::chrono::milliseconds limit(std::min<std::uint64_t>(request.timeout_seconds, 86'400) * 1000 +
                                        (request.timeout_seconds == 0 ? 1 : 0));
  HttpTransfer transfer(request, limit);
  return transfer.perform(
      [&abandoned] { return abandoned.load() || TransferThreads::instance().stopping(); });
}

// One transfer on its own thread; its completion reaches the awaiting coroutine exactly once, either with the
// transfer's result or, when the coroutine is cancelled first, with kHttpNotCompleted.
struct Transfer {
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::move_only_function<void(Result<HttpAnswer>)> complete;

  // Runs the completion under the lock: it only posts to the run time and lets its work go, and the run
  // time's shutdown (TransferRegistry) takes the same lock, so the two never meet halfway.
  void finish(Result<HttpAnswer> result) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!complete) return;
    auto taken = std::move(complete);
    complete = nullptr;
    taken(std::move(result));
  }

  // The run time is going away: the completion is dropped unrun and the transfer told to stop, so its thread
  // never reaches a run time that no longer exists.
  void forget() {
    abandoned = true;
    std::move_only_function<void(Result<HttpAnswer>)> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      dropped = std::move(complete);
      complete = nullptr;
    }
  }
};

// The transfers whose completion goes to one run time. A transfer's thread can outlive the awaiting coroutine
// and the run time itself (a run time stopped and destroyed while a request is in flight, as at exit); when
// the run time shuts down, every transfer still waiting is forgotten first.
class TransferRegistry : public asio::execution_context::service {
 public:
  using key_type = TransferRegistry;
  static inline asio::execution_context::id id;
  explicit TransferRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(transfers_, [](const std::weak_ptr<Transfer>& weak) { return weak.expired(); });
    transfers_.push_back(transfer);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Transfer>> transfers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      transfers.swap(transfers_);
    }
    for (const std::weak_ptr<Transfer>& weak : transfers) {
      if (std::shared_ptr<Transfer> transfer = weak.lock()) transfer->forget();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Transfer>> transfers_;
};

template <class Token>
auto async_perform(HttpRequest request, Token&& token) {
  return asio::async_initiate<Token, void(Result<HttpAnswer>)>(
      [](auto handler, HttpRequest request) {
        auto transfer = std::make_shared<Transfer>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(handler);
        asio::use_service<TransferRegistry>(asio::query(work.get_executor(), asio::execution::context))
            .add(transfer);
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
        TransferThreads::instance().start([transfer, request = std::move(request)] {
          transfer->finish(perform(request, transfer->abandoned));
        });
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
  if (!http_request_well_formed(request)) co_return err_text(kHttpRequestInvalid);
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
