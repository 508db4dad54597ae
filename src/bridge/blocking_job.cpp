#include "bridge/blocking_job.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <tuple>
#include <utility>

namespace morvel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

using JobOutcome = std::optional<Result<Json>>;
using JobChannel = asio::experimental::concurrent_channel<void(error_code, JobOutcome)>;

// Delivers the job's outcome exactly once: its result, or none when the job threw or was dropped unrun.
class JobCompletion {
 public:
  explicit JobCompletion(std::shared_ptr<JobChannel> channel) : channel_(std::move(channel)) {}
  JobCompletion(JobCompletion&& other) noexcept : channel_(std::move(other.channel_)) {}
  JobCompletion(const JobCompletion&) = delete;
  JobCompletion& operator=(const JobCompletion&) = delete;
  JobCompletion& operator=(JobCompletion&&) = delete;
  ~JobCompletion() { deliver(std::nullopt); }

  void deliver(JobOutcome outcome) {
    if (!channel_) return;
    (void)channel_->try_send(error_code{}, std::move(outcome));
    channel_.reset();
  }

 private:
  std::shared_ptr<JobChannel> channel_;
};

}  // namespace

asio::awaitable<std::optional<Result<Json>>> run_blocking_job(asio::any_io_executor pool,
                                                              const std::function<Result<Json>()>& job) {
  auto channel = std::make_shared<JobChannel>(co_await asio::this_coro::executor, 1);
  asio::post(pool, [job, completion = JobCompletion(channel)]() mutable {
    try {
      completion.deliver(job());
    } catch (...) {
      completion.deliver(std::nullopt);
    }
  });
  auto [error, outcome] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return std::move(outcome);
}

}  // namespace morvel
