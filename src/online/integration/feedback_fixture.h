// What the feedback tests against the local publisher double share: one double per test program (the services
// override is read once), records of the test's own, a run time on one thread, and the double's admin view of
// its letters and of the requests it received.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "morvel/deployment.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "online/feedback_exchange.h"
#include "publisher_sim.h"
#include "system/https.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {

class FeedbackDoubleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static fakes::PublisherSim sim;
    if (sim_ == nullptr) ::setenv("MORVEL_SERVICES_CONFIG", sim.services_config().c_str(), 1);
    sim_ = &sim;
  }

  FeedbackDoubleTest() : work_(boost::asio::make_work_guard(io_)) {
    SharedRecords records = share_local_records(LocalRecords(
        open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32)));
    **slot_.lock(kRecordsBusy) = records;
    runner_ = std::thread([this] { io_.run(); });
    feedback_knobs(Json::object());
  }
  ~FeedbackDoubleTest() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  FeedbackContext context() { return FeedbackContext{slot_, lock_, console_service_base()}; }

  // Runs `task` on the run time and waits for it (a bounded wait: a hung exchange fails the test).
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::future<T> done = start(std::move(task));
    if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not finish";
      std::abort();
    }
    return done.get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

  // Replaces the double's "feedback" knobs at once (through its admin request, which a knob file written
  // twice within one tick of the file system's clock could not promise).
  void feedback_knobs(Json knobs) {
    const std::string url = sim_->origin(0) + "/admin/" + token() + "/knobs";
    Result<HttpAnswer> answer = run(
        http_get_json(url, "POST", compact(Json::object({{"feedback", knobs}})), kMaxHttpResponseLimit, 30));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

  // The double's admin view: {letters, requests, maxInFlight}.
  Json admin() { return admin_request("GET", "", std::nullopt); }
  Json admin_request(std::string method, std::string path, std::optional<std::string> body) {
    return fetch(content_origin() + "/admin/" + token() + "/feedback" + path, std::move(method),
                 std::move(body));
  }
  // The content port's request log: {requests, maxInFlight {service: n}}; and forgetting it.
  Json content_log() { return fetch(sim_->origin(0) + "/admin/" + token() + "/content/requests", "GET", {}); }
  void clear_content_log() {
    fetch(sim_->origin(0) + "/admin/" + token() + "/content/clear", "POST", std::string());
  }
  static std::string content_origin() {
    return "https://127.0.0.1:" + std::to_string(sim_->ready().at("contentPort").get<std::uint16_t>());
  }
  static std::string token() { return sim_->ready().at("adminToken").get<std::string>(); }
  Json fetch(std::string url, std::string method, std::optional<std::string> body) {
    Result<HttpAnswer> answer = run(http_get_json(url, method, std::move(body), kMaxHttpResponseLimit, 30));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!answer) return Json::object();
    EXPECT_EQ(answer->status, 200) << url << " " << answer->body;
    return parse_json(answer->body).value_or(Json::object());
  }
  // The team's reply to letter `id`.
  void reply(std::string_view id, std::string_view content) {
    admin_request("POST", "/reply", compact(Json::object({{"id", id}, {"content", content}})));
  }
  // The requests about letter `id` the double received, as "action" or "action:messageId".
  std::vector<std::string> requests_about(std::string_view id) {
    std::vector<std::string> out;
    const Json seen = admin();
    for (const Json& request : seen["requests"]) {
      if (request["id"] != id) continue;
      std::string line = request["action"].get<std::string>();
      if (request.contains("messageId")) line += ":" + request["messageId"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  // The position the next request of `action` will have among all of that action (what `fail` counts).
  std::uint64_t next_nth(std::string_view action) {
    std::uint64_t count = 0;
    const Json seen = admin();
    for (const Json& request : seen["requests"]) count += request["action"] == action ? 1 : 0;
    return count + 1;
  }
  void fail_next(std::string_view action, unsigned status, std::string body = "refused") {
    feedback_knobs(Json::object(
        {{"fail",
          Json::array({Json::object(
              {{"action", action}, {"nth", next_nth(action)}, {"status", status}, {"body", body}})})}}));
  }

  FeedbackTicket letter(std::string text = "The window flickers") {
    FeedbackTicket ticket;
    ticket.id = random_token(16);
    ticket.secret = SecretString(random_token(32));
    ticket.kind = "bug";
    ticket.text = std::move(text);
    ticket.contact = "";
    ticket.version = "0.3.69";
    ticket.created = now_ms();
    return ticket;
  }
  FeedbackTicket stored(std::string_view id) {
    std::vector<FeedbackTicket> tickets = read_feedback_tickets(slot_).value();
    for (FeedbackTicket& ticket : tickets) {
      if (ticket.id == id) return ticket;
    }
    ADD_FAILURE() << "no stored letter " << id;
    return {};
  }

  static inline fakes::PublisherSim* sim_ = nullptr;
  fakes::TemporaryDirectory directory_;
  RecordsSlot slot_;
  SessionLock lock_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
};

}  // namespace morvel
