/*
 * Sends real HTTPS requests through http_get_json to a simulated publisher on this machine and
 * checks which ones are refused, which answers come back and how failures are reported. The tests
 * share one PublisherSim, whose configuration has to be in the environment before the client first
 * reads it, so the fixture goes through sim() before anything else. A test sets knobs on the
 * double to shape its answer, then calls get(), which runs one request to its end on an event loop
 * of its own. Knobs and the service back-off outlive a test, so they are reset between tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morvel/deployment.h"
#include "publisher_sim.h"
#include "system/https.h"
#include "system/recovery.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using fakes::PublisherSim;

// One double for the whole program; the process reads its services override before anything else does.
PublisherSim& sim() {
  // Built before the variable below is set, because services_config() describes this running
  // instance.
  static PublisherSim shared;
  // A static initializer runs once, so later calls to sim() leave the environment alone.
  static const bool configured =
      ::setenv(std::string(kServicesConfigVariable).c_str(), shared.services_config().c_str(), 1) == 0;
  EXPECT_TRUE(configured);
  return shared;
}

// A sanitizer build on a busy machine may take seconds to load the trust store and shake hands.
constexpr std::uint64_t kSlowRunTimeoutSeconds = 20;

// Blocks until the request has finished. The default limit of 4096 bytes is ample for the short
// bodies used here.
Result<HttpAnswer> get(std::string url, std::string method = "GET", std::uint64_t limit = 4096,
                       std::optional<std::string> body = std::nullopt) {
  asio::io_context io;
  std::optional<Result<HttpAnswer>> out;
  asio::co_spawn(
      io, http_get_json(std::move(url), std::move(method), std::move(body), limit, kSlowRunTimeoutSeconds),
      [&](std::exception_ptr error, Result<HttpAnswer> answer) {
        // Thrown out of the handler, the exception leaves io.run() and fails the calling test
        // instead of being lost.
        if (error) std::rethrow_exception(error);
        out = std::move(answer);
      });
  io.run();
  // run() returns only when no work is left, so the handler has filled the slot by now.
  return std::move(*out);
}

Json control_knobs(Json control) {
  Json knobs = Json::object();
  knobs["control"] = std::move(control);
  return knobs;
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empty knobs undo the status, body or delay that an earlier test set on the shared double.
    sim().set_knobs(Json::object());
    // Proves that the client trusts the double's CA. If the configuration had been read before
    // sim() set it, the failure would show here and not as an unexplained handshake error.
    ASSERT_EQ(Json(extra_trusted_ca_file()), sim().ready()["caFile"]);
  }
  std::string control_url(std::size_t host = 0) { return sim().origin(host) + "/v1/control"; }
};

TEST_F(HttpsTest, RequestsThatAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"http scheme", "http://127.0.0.1:1/v1/control", "GET", 100},
      {"upper-case scheme", "HTTPS://127.0.0.1:1/v1/control", "GET", 100},
      {"too short", "https:/", "GET", 100},
      {"lower-case method", control_url(), "get", 100},
      {"PUT", control_url(), "PUT", 100},
      {"limit above 12 MiB", control_url(), "GET", 12'582'913},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HttpAnswer> answer = get(c.url, c.method, c.limit);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kHttpRequestInvalid);
  }
  // 12 × 1,048,576 is 12,582,912, so this is the highest limit taken; the last row above asks for
  // one byte more.
  Result<HttpAnswer> largest = get(control_url(), "GET", 12'582'912);
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->status, 200);
}

TEST_F(HttpsTest, BodyLimitWithAndWithoutContentLength) {
  // A chunked answer announces no total length, so the limit must also hold while the body is
  // being read. In both forms 100 bytes pass a limit of 100 and fail a limit of 99.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    Json control = Json::object();
    control["status"] = 200;
    control["body"] = std::string(100, 'x');
    control["chunked"] = chunked;
    sim().set_knobs(control_knobs(control));
    Result<HttpAnswer> exact = get(control_url(), "GET", 100);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->body, std::string(100, 'x'));
    Result<HttpAnswer> over = get(control_url(), "GET", 99);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), kHttpResponseTooLarge);
  }
}

TEST_F(HttpsTest, RedirectIsAnAnswerAndNotFollowed) {
  Json control = Json::object();
  control["status"] = 302;
  control["body"] = "moved";
  control["headers"] = Json::parse(R"({"Location": "/elsewhere"})");
  // Replaces the parsed placeholder with an absolute address on another of the double's origins.
  control["headers"]["Location"] = sim().origin(1) + "/v1/control";
  sim().set_knobs(control_knobs(control));
  Result<HttpAnswer> answer = get(control_url());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->body, "moved");
}

TEST_F(HttpsTest, EveryStatusIsAnAnswerAndPostCarriesItsBody) {
  Result<HttpAnswer> missing = get(sim().origin(0) + "/nothing");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  // The control path takes no POST: the double answers 405, which is still an answer.
  Result<HttpAnswer> posted = get(control_url(), "POST", 4096, std::string("{}"));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->status, 405);
}

TEST_F(HttpsTest, OverloadAnswerReachesTheServiceBackoff) {
  Json control = Json::object();
  control["status"] = 503;
  control["body"] = "Control unavailable";
  sim().set_knobs(control_knobs(control));
  // The wait has to be zero here, or the check after the request would prove nothing.
  EXPECT_EQ(service_backoff_remaining(control_entry_hosts()).count(), 0);
  // Only the third host is asked, yet the wait is then found by asking for the whole host list.
  Result<HttpAnswer> answer = get(control_url(2));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 503);
  EXPECT_GT(service_backoff_remaining(control_entry_hosts()).count(), 25'000);
  // The back-off is not tied to this fixture and would still be running in the tests that follow.
  clear_service_backoff();
}

TEST_F(HttpsTest, CertificateFromAnUnknownCaIsRefused) {
  PublisherSim stranger;  // its own, untrusted CA
  Result<HttpAnswer> answer =
      get("https://127.0.0.1:" + std::to_string(stranger.entry_ports()[0]) + "/v1/control");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kHttpNotCompleted);
  // A name the certificate does not carry is refused as well.
  Result<HttpAnswer> renamed =
      get("https://127.0.0.2:" + std::to_string(sim().entry_ports()[0]) + "/v1/control");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), kHttpNotCompleted);
}

// The answer is held for 3000 ms while the request allows 1 second. The loop is written out here
// because get() fixes its timeout at 20 seconds.
TEST_F(HttpsTest, SlowAnswerHitsTheTimeout) {
  Json control = Json::object();
  control["delayMs"] = 3000;
  sim().set_knobs(control_knobs(control));
  asio::io_context io;
  std::optional<Result<HttpAnswer>> out;
  asio::co_spawn(io, http_get_json(control_url(), "GET", std::nullopt, 4096, 1),
                 [&](std::exception_ptr, Result<HttpAnswer> answer) { out = std::move(answer); });
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error(), kHttpNotCompleted);
}

}  // namespace
}  // namespace morvel
