#include "routes/strand_task.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace morvel {
namespace {

namespace asio = boost::asio;

// A task that yields a few times on its strand, then answers; `aborted` is set when an abort stops it.
asio::awaitable<std::string> short_task(int yields, bool& aborted) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < yields; ++i) {
      timer.expires_after(std::chrono::milliseconds(0));
      co_await timer.async_wait(asio::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
    aborted = true;
    throw;
  }
  co_return "finished";
}

struct Outcome {
  std::optional<std::string> text;
  bool threw = false;
};

void start(asio::io_context& io, asio::cancellation_signal& abort, int yields, bool& aborted,
           Outcome& outcome) {
  auto strand = asio::make_strand(io);
  asio::co_spawn(
      io, run_on_strand(strand, short_task(yields, aborted)),
      asio::bind_cancellation_slot(abort.slot(), [&outcome](std::exception_ptr e, std::string text) {
        if (e) {
          outcome.threw = true;
        } else {
          outcome.text = std::move(text);
        }
      }));
}

TEST(RunOnStrand, AnswersTheTasksText) {
  asio::io_context io;
  asio::cancellation_signal abort;
  bool aborted = false;
  Outcome outcome;
  start(io, abort, 3, aborted, outcome);
  io.run();
  ASSERT_TRUE(outcome.text);
  EXPECT_EQ(*outcome.text, "finished");
  EXPECT_FALSE(aborted);
}

// An abort can arrive at any step: while the task runs, as it finishes, or after its answer is on its way.
// Each step is tried in turn; the waiter always ends, the task is stopped only when it had not finished, and
// nothing touches a finished task's state (the address sanitizer watches).
TEST(RunOnStrand, AnAbortAtAnyStepEndsTheWaiterAndStopsAnUnfinishedTask) {
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    asio::io_context io;
    asio::cancellation_signal abort;
    bool aborted = false;
    Outcome outcome;
    start(io, abort, 3, aborted, outcome);
    for (int i = 0; i < step && !outcome.text && !outcome.threw; ++i) io.run_one();
    abort.emit(asio::cancellation_type::all);
    io.run();
    EXPECT_TRUE(outcome.text.has_value() || outcome.threw);
    // Answered: the task finished before the abort and was never stopped. Aborted: the task either was
    // stopped or had already finished when the abort reached it.
    if (outcome.text) {
      EXPECT_EQ(*outcome.text, "finished");
      EXPECT_FALSE(aborted);
    }
    // Before the task has run at all, the abort must stop it.
    if (step <= 1) {
      EXPECT_TRUE(outcome.threw && aborted);
    }
  }
}

}  // namespace
}  // namespace morvel
