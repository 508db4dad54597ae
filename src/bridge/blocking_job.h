// Blocking work of a channel (a keychain prompt, an import, hashing a file) run on the blocking pool while
// the channel's coroutine waits without holding a worker of the run time.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

// Runs `job` on `pool` and answers its result; none when the job threw or was dropped without running (the
// pool stopped), which the caller answers with its own "interrupted" text. The job is copied before the
// wait; pass a named function (g++ 12 destroys closures that are temporaries of a co_await expression twice).
boost::asio::awaitable<std::optional<Result<Json>>> run_blocking_job(
    boost::asio::any_io_executor pool, const std::function<Result<Json>()>& job);

}  // namespace morvel
