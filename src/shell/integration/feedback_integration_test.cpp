// The real program on the headless shell writes a letter to the console service of the publisher double,
// finds the team's reply with the reply check and records it as read, all through the commands the page
// calls.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <string>

#include "desktop_process.h"
#include "morvel/json.h"
#include "publisher_sim.h"
#include "system/https.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
using testing_desktop::DesktopProcess;

// The command's outcome as the page gets it: {"ok": value} or {"error": text}.
Json invoke(DesktopProcess& program, std::string_view command, Json args = Json::object()) {
  const Json reply =
      program.request(Json{{"op", "invoke"}, {"window", "main"}, {"command", command}, {"args", args}});
  return reply.is_object() && reply.contains("ok") ? reply["ok"] : Json{{"error", compact(reply)}};
}

// The double's admin request on its content port, from this process (which trusts the double's CA through
// the same services override).
Json admin(const fakes::PublisherSim& sim, std::string path, std::optional<std::string> body) {
  const std::string url = "https://127.0.0.1:" + std::to_string(sim.ready().at("contentPort").get<int>()) +
                          "/admin/" + sim.ready().at("adminToken").get<std::string>() + path;
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(
      io, http_get_json(url, body ? "POST" : "GET", std::move(body), kMaxHttpResponseLimit, 30),
      boost::asio::use_future);
  io.run();
  Result<HttpAnswer> got = answer.get();
  EXPECT_TRUE(got) << (got ? "" : got.error());
  if (!got) return nullptr;
  EXPECT_EQ(got->status, 200) << got->body;
  return parse_json(got->body).value_or(nullptr);
}

TEST(DesktopProgramFeedback, ALetterGetsAReplyThatIsReadOnce) {
  fakes::PublisherSim sim;
  ::setenv("MORVEL_SERVICES_CONFIG", sim.services_config().c_str(), 1);
  fakes::TemporaryDirectory root;
  DesktopProcess program(root.path(), {{"MORVEL_SERVICES_CONFIG", sim.services_config()}});
  ASSERT_TRUE(program.connect()) << program.standard_error();
  const Json booted = invoke(program, "boot");
  ASSERT_TRUE(booted.contains("ok")) << compact(booted);

  const Json submitted =
      invoke(program, "feedback_submit", Json{{"kind", "bug"}, {"text", "The tray icon is blank"}});
  ASSERT_TRUE(submitted.contains("ok")) << compact(submitted);
  const Json& letter = submitted["ok"];
  EXPECT_EQ(letter["pending"], false) << compact(letter);
  EXPECT_EQ(letter["error"], "") << compact(letter);
  EXPECT_EQ(letter.dump().find("secret"), std::string::npos);
  const std::string id = letter["id"].get<std::string>();

  const Json thread =
      admin(sim, "/feedback/reply", compact(Json{{"id", id}, {"content", "Fixed, thank you"}}));
  ASSERT_TRUE(thread.is_object());
  const Json letters = admin(sim, "/feedback", std::nullopt);
  EXPECT_EQ(letters["letters"][0]["messages"].size(), 2u) << compact(letters);

  const Json checked = invoke(program, "feedback_check");
  ASSERT_TRUE(checked.contains("ok")) << compact(checked);
  ASSERT_EQ(checked["ok"].size(), 1u) << compact(checked);
  const Json& view = checked["ok"][0];
  EXPECT_EQ(view["status"], "replied");
  EXPECT_EQ(view["unreadCount"], 1) << compact(view);
  const std::string reply = view["latestUnreadMessageId"].get<std::string>();

  const Json read =
      invoke(program, "feedback_mark_read", Json{{"id", id}, {"messageIds", Json::array({reply})}});
  ASSERT_TRUE(read.contains("ok")) << compact(read);
  EXPECT_EQ(read["ok"]["unreadCount"], 0) << compact(read);
  const Json listed = invoke(program, "feedback_list");
  ASSERT_TRUE(listed.contains("ok")) << compact(listed);
  EXPECT_EQ(listed["ok"][0]["unreadCount"], 0);
  EXPECT_EQ(listed["ok"][0]["messages"][1]["text"], "Fixed, thank you");

  EXPECT_TRUE(program.request(Json{{"op", "quit"}}).contains("ok"));
  EXPECT_EQ(program.exited(60s), 0) << program.standard_error();
}

}  // namespace
}  // namespace morvel
