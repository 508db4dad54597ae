// "http" and "http-cancel" through the real helper against the publisher double's control and update hosts.
#include <gtest/gtest.h>

#include "morvel/encoding.h"
#include "network/http_transfer.h"
#include "services_fixture.h"

namespace morvel::services {
namespace {

using namespace fakes;

// The defaults make a valid GET, so a test changes only the field it is about. `body` is null for
// no body, otherwise canonical base64 text. The request id is fixed at "req", so two requests that
// overlap need one of them changed.
Json http_payload(std::string url, std::string method = "GET", std::uint64_t max_bytes = 4096,
                  std::uint64_t timeout = 30, Json body = nullptr) {
  return Json::object({{"url", std::move(url)},
                       {"method", std::move(method)},
                       {"body", std::move(body)},
                       {"maxBytes", max_bytes},
                       {"timeout", timeout},
                       {"requestId", "req"}});
}

// googletest builds a new fixture for each test, so `helper_` starts anew every time. The double
// is reached through `sim()` instead of a member, which is why `SetUp` clears its knobs before
// each test sets its own.
class ServicesHttp : public ::testing::Test {
 protected:
  void SetUp() override { sim().set_knobs(Json::object()); }
  void control_answers(Json control) { sim().set_knobs(Json::object({{"control", std::move(control)}})); }
  std::string control_url(std::size_t host = 0) { return sim().origin(host) + "/v1/control"; }
  // Sends one "http" request and answers its reply.
  Json ask(const Json& payload) {
    // Reusing the id "h" works because `ask` waits for the reply before it returns. Overlapping
    // requests go through `helper_.request` with ids of their own.
    helper_.request("h", "http", payload);
    std::optional<Json> reply = helper_.reply("h");
    // A fatal googletest assertion needs a void function, so a missing reply ends the test by
    // exception.
    if (!reply) throw std::runtime_error("no reply");
    return *reply;
  }
  static std::string body_of(const Json& reply) {
    // `at` throws on an error reply, so tests check for "value" first when they want the whole
    // reply in the failure message.
    std::optional<Bytes> body = decode_base64_canonical(reply.at("value").at("body").get<std::string>());
    return body ? std::string(as_text(*body)) : "<not base64>";
  }
  ServicesProcess helper_{service_arguments()};
};

TEST_F(ServicesHttp, GetAnswersStatusAndExactBody) {
  control_answers(Json::object({{"status", 200}, {"body", "exactly this"}}));
  const Json reply = ask(http_payload(control_url(1)));
  ASSERT_TRUE(reply.contains("value")) << compact(reply);
  EXPECT_EQ(reply["value"]["status"], 200);
  EXPECT_EQ(body_of(reply), "exactly this");
  // The update host's manifest, on another port.
  const Json manifest = ask(http_payload(sim().origin(0) + "/v1/update/manifest", "GET", 1 << 20));
  ASSERT_TRUE(manifest.contains("value")) << compact(manifest);
  EXPECT_EQ(manifest["value"]["status"], 200);
  EXPECT_TRUE(parse_json(body_of(manifest)));
}

TEST_F(ServicesHttp, HostNameIsResolvedAndChecked) {
  control_answers(Json::object({{"status", 200}, {"body", "by name"}}));
  // Only the port comes from the double; the URL itself carries the name `localhost`.
  const std::string port = std::to_string(sim().entry_ports().at(2));
  const Json reply = ask(http_payload("https://localhost:" + port + "/v1/control"));
  ASSERT_TRUE(reply.contains("value")) << compact(reply);
  EXPECT_EQ(body_of(reply), "by name");
}

TEST_F(ServicesHttp, PostCarriesJsonContentTypeAndBody) {
  const std::string body = R"({"action":"list"})";
  const Json reply = ask(http_payload(admin_url("echo"), "POST", 4096, 30, encode_base64(as_bytes(body))));
  ASSERT_TRUE(reply.contains("value")) << compact(reply);
  const std::optional<Json> echoed = parse_json(body_of(reply));
  ASSERT_TRUE(echoed);
  // The payload has no content type field, so the one echoed here was added by the helper.
  EXPECT_EQ((*echoed)["contentType"], "application/json");
  EXPECT_EQ((*echoed)["body"], body);
}

TEST_F(ServicesHttp, RedirectIsAnAnswer) {
  // Following the Location would bring back the manifest instead of status 302 and "moved".
  control_answers(Json::object({{"status", 302},
                                {"body", "moved"},
                                {"headers", Json::object({{"Location", "/v1/update/manifest"}})}}));
  const Json reply = ask(http_payload(control_url()));
  ASSERT_TRUE(reply.contains("value")) << compact(reply);
  EXPECT_EQ(reply["value"]["status"], 302);
  EXPECT_EQ(body_of(reply), "moved");
}

TEST_F(ServicesHttp, BodyOfTheLimitPassesAndOneByteMoreIsTooLarge) {
  const std::string body(1000, 'b');
  // A chunked answer announces no total length, so the limit has to hold while the body arrives,
  // not just against a header.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    control_answers(Json::object({{"status", 200}, {"body", body}, {"chunked", chunked}}));
    const Json fits = ask(http_payload(control_url(), "GET", 1000));
    ASSERT_TRUE(fits.contains("value")) << compact(fits);
    EXPECT_EQ(body_of(fits), body);
    const Json over = ask(http_payload(control_url(), "GET", 999));
    // `value` with a default turns a reply without "error" into an empty string, so an unexpected
    // success fails the comparison instead of throwing.
    EXPECT_EQ(over.value("error", ""), kHttpResponseTooLarge);
  }
}

TEST_F(ServicesHttp, MalformedRequestsAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    Json payload;
  };
  Json no_limit = http_payload(control_url());
  no_limit.erase("maxBytes");
  // 12 MiB is 12 * 1024 * 1024 = 12,582,912 bytes, so the limit case is one byte above it.
  const Case cases[] = {
      {"http scheme", http_payload("http://127.0.0.1:1/v1/control")},
      {"PUT", http_payload(control_url(), "PUT")},
      {"limit above 12 MiB", http_payload(control_url(), "GET", 12'582'913)},
      {"body not base64", http_payload(control_url(), "POST", 10, 10, "*not base64*")},
      {"no maxBytes", no_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.payload).value("error", ""), kHttpRequestInvalid);
  }
}

TEST_F(ServicesHttp, BodyCutShortIsInterrupted) {
  // The cut comes at 1000 bytes, far below the 1,048,576 the request allows, so the size limit
  // cannot be what ends it.
  sim().set_knobs(Json::object({{"update", Json::object({{"cutAfter", 1000}, {"cutRequests", 1}})}}));
  const Json reply = ask(http_payload(sim().origin(0) + "/v1/update/archive", "GET", 1 << 20));
  EXPECT_EQ(reply.value("error", ""), kHttpResponseInterrupted);
}

TEST_F(ServicesHttp, UntrustedCertificateLeavesTheRequestUnfinished) {
  morvel::fakes::PublisherSim stranger;  // its own CA, which the helper does not trust
  const Json reply = ask(http_payload(stranger.origin(0) + "/v1/control"));
  EXPECT_EQ(reply.value("error", ""), kHttpNotCompleted);
}

TEST_F(ServicesHttp, StalledAnswerEndsAtTheTimeLimit) {
  control_answers(Json::object({{"delayMs", 20'000}}));
  const auto started = std::chrono::steady_clock::now();
  const Json reply = ask(http_payload(control_url(), "GET", 4096, 2));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.value("error", ""), kHttpNotCompleted);
  // `kHttpNotCompleted` also stands for a failed TLS handshake, so the lower bound rules out an
  // early failure. The upper bound shows that the 2 second limit ended the wait, not the answer
  // due after 20 seconds.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
}

TEST_F(ServicesHttp, RequestsRunSideBySide) {
  // The first host holds its answers back; a request to another host started later answers first.
  control_answers(
      Json::object({{"status", 200}, {"body", "late"}, {"delayMs", 3000}, {"hosts", Json::array({1})}}));
  Json slow = http_payload(control_url(1));
  slow["requestId"] = "slow-request";
  helper_.request("slow", "http", slow);
  helper_.request("quick", "http", http_payload(control_url(2)));
  // Takes whichever reply comes first. Asking for "quick" by id would not show the order.
  std::optional<Json> first = helper_.take([](const Json& line) { return line.contains("id"); }, kLineWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("id", ""), "quick");
  std::optional<Json> second = helper_.reply("slow");
  ASSERT_TRUE(second);
  EXPECT_EQ(body_of(*second), "late");
}

TEST_F(ServicesHttp, CancelledRequestGetsNoReplyAndTheDoubleSeesItAbandoned) {
  // The test looks for a rise over this count, so requests abandoned earlier do not matter.
  const std::uint64_t before = admin_request(admin_url("http/abandoned"))["abandoned"].get<std::uint64_t>();
  control_answers(Json::object({{"delayMs", 20'000}}));
  helper_.request("slow", "http", http_payload(control_url()));
  // Cancelled once the double holds the request.
  std::this_thread::sleep_for(1s);
  // The cancel names the payload's `requestId`, "req", not the message id "slow".
  helper_.request("cancel", "http-cancel", Json::object({{"requestId", "req"}}));
  bool counted = false;
  // The pauses add up to 200 * 50 ms = 10 seconds, so with the second already waited the loop
  // normally ends before the 20 second answer is due.
  for (int attempt = 0; attempt < 200 && !counted; ++attempt) {
    counted = admin_request(admin_url("http/abandoned"))["abandoned"].get<std::uint64_t>() > before;
    if (!counted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(counted);
  // Neither the request nor the cancel is answered; the next request is.
  sim().set_knobs(Json::object());
  // An unknown command still gets a reply, which makes it a marker: `next` takes the next line
  // whatever its id, so a stray reply to "slow" or "cancel" sent earlier would show up in its
  // place.
  helper_.request("later", "nothing-like-this", Json::object());
  std::optional<Json> next = helper_.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value("id", ""), "later");
}

}  // namespace
}  // namespace morvel::services
