// A scripted stand-in for the native services helper: each request takes the next scripted answer, may run an
// action while it "waits" (the screen locking during a dialog), and may wait on a timer or until the test
// releases it. Requests are recorded for inspection. Single-threaded: drive it on one io_context.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "system/services.h"

namespace morvel::fakes {

class ScriptedNativeServices final : public NativeServices {
 public:
  enum class Wait { none, until_released, timer };

  struct Answer {
    Result<Json> outcome;
    Wait wait = Wait::none;
    std::chrono::milliseconds delay{0};
    // Runs when the request arrives, before the wait.
    std::function<void()> while_waiting = {};
  };

  struct Request {
    std::string command;
    Json payload;
  };

  explicit ScriptedNativeServices(boost::asio::io_context& io) : gate_(io) {}

  void script(Answer answer) { answers_.push_back(std::move(answer)); }
  void answer(Json value) { script({.outcome = std::move(value)}); }
  void fail(std::string_view message) { script({.outcome = err_text(message)}); }

  // Lets a request waiting `until_released` go on with its scripted outcome.
  void release() { gate_.cancel(); }
  bool waiting() const { return waiting_; }
  const std::vector<Request>& requests() const { return requests_; }

  boost::asio::awaitable<Result<Json>> native_request(std::string command, Json payload) override {
    requests_.push_back({command, payload});
    if (answers_.empty()) {
      ADD_FAILURE() << "unscripted native request " << command;
      co_return err_text(kNativeServiceClosed);
    }
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    if (answer.while_waiting) answer.while_waiting();
    boost::system::error_code ignored;
    if (answer.wait == Wait::until_released) {
      waiting_ = true;
      gate_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await gate_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      waiting_ = false;
    } else if (answer.wait == Wait::timer) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    co_return std::move(answer.outcome);
  }

 private:
  boost::asio::steady_timer gate_;
  bool waiting_ = false;
  std::deque<Answer> answers_;
  std::vector<Request> requests_;
};

}  // namespace morvel::fakes
