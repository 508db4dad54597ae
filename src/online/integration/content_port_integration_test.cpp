// The publisher double's content port: content services answer only there, entry services only on the entry
// ports, and the request log counts the answers a client held open at once.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "control/integration/publisher_sim_process.h"

namespace morvel {
namespace {

using fakes::fetch_all;
using fakes::sim;

// Initialising this constant registers the environment during static initialisation, before
// RUN_ALL_TESTS; gtest then owns the object, so nothing here deletes it. The tests below all use
// the same double, so a knob or log entry left by one is still there for the next.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::SharedSim);

// The same two paths are asked on both kinds of port. A 404 on the wrong port therefore means the
// port refused the service, because the identical path gets 200 on the right one.
TEST(ContentPort, ContentAndEntryServicesAnswerOnlyOnTheirOwnPorts) {
  const std::string admin_path = "/admin/" + sim->admin_token() + "/knobs";
  struct Case {
    const char* name;
    std::string url;
    long status;
  };
  const Case cases[] = {
      {"content service on the content port", sim->content_origin() + "/probe", 200},
      {"content service on an entry port", sim->origin() + "/probe", 404},
      {"entry service on the content port", sim->content_origin() + admin_path, 404},
      {"entry service on an entry port", sim->origin() + admin_path, 200},
      {"unknown path on the content port", sim->content_origin() + "/nothing", 404},
  };
  std::vector<std::string> urls;
  for (const Case& c : cases) urls.push_back(c.url);
  // Answers are matched to cases by index, so urls must keep the order of the table.
  const auto answers = fetch_all(urls, sim->ca_file());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i].status, cases[i].status);
  }
}

TEST(ContentPort, ServicesConfigurationNamesTheContentOrigin) {
  std::ifstream in(sim->services_config());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto services = parse_json(text);
  ASSERT_TRUE(services.has_value());
  EXPECT_EQ((*services)["emojiServiceBase"], sim->content_origin());
  EXPECT_NE(sim->ready_line()["contentPort"], sim->ready_line()["entryPorts"][0]);
}

TEST(ContentPort, LogListsEachRequestAndTheMostHeldAtOnce) {
  sim->set_knobs(Json::object({{"probe", Json::object({{"delayMs", 2000}})}}));
  // The log must start empty here: the count of 4 below is the three held requests plus the single
  // one after them.
  sim->clear_content_requests();
  const std::vector<std::string> urls(3, sim->content_origin() + "/probe?n=1");
  for (const auto& answer : fetch_all(urls, sim->ca_file())) EXPECT_EQ(answer.status, 200);
  // The delay goes before the fourth request. That request starts after the three have ended, so
  // it is entry 3 in the log and leaves the peak at 3.
  sim->set_knobs(Json::object({{"probe", Json::object()}}));
  (void)fetch_all({sim->content_origin() + "/probe?after"}, sim->ca_file());

  const Json log = sim->content_requests();
  ASSERT_EQ(log["requests"].size(), 4u);
  for (const Json& entry : log["requests"]) {
    EXPECT_EQ(entry["status"], 200);
    EXPECT_EQ(entry["service"], "probe");
    // An assertion, because reading a missing or null end time as an integer would throw.
    ASSERT_TRUE(entry["endedMs"].is_number());
    EXPECT_GE(entry["endedMs"].get<std::int64_t>(), entry["startedMs"].get<std::int64_t>());
  }
  EXPECT_EQ(log["requests"][0]["path"], "/probe?n=1");
  EXPECT_EQ(log["requests"][3]["path"], "/probe?after");
  // The three held answers overlapped whatever the machine's load: none was written before its delay ended.
  EXPECT_EQ(log["maxInFlight"]["probe"], 3);

  // Clearing must also reset the peak, or an earlier test's peak would hide a lower one later.
  sim->clear_content_requests();
  EXPECT_EQ(sim->content_requests()["requests"].size(), 0u);
  EXPECT_EQ(sim->content_requests()["maxInFlight"]["probe"], 0);
}

}  // namespace
}  // namespace morvel
