// The helper's line protocol through its real standard streams: ignored and refused lines, the request size
// limit, and a clean stop at the end of input.
#include <gtest/gtest.h>

#include "line_protocol.h"
#include "services_fixture.h"

namespace morvel::services {
namespace {

using namespace fakes;

TEST(ServicesProtocol, IgnoredLinesGiveNoOutput) {
  ServicesProcess helper(service_arguments());
  // An array, a number, an object without an id and one whose id is a number: none has a text id
  // that a reply could name.
  helper.write("[]\n5\n{\"command\":\"http\",\"payload\":{}}\n{\"id\":7,\"command\":\"x\",\"payload\":{}}\n");
  helper.request("after", "nothing-like-this", Json::object());
  // Takes the first line of output whatever its id, so output for the four lines before would show
  // up here instead of the reply to "after".
  std::optional<Json> first = helper.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(compact(*first), R"({"id":"after","error":"此系统暂不支持该操作"})");
}

TEST(ServicesProtocol, RefusedRequestsAnswerTheirTexts) {
  struct Case {
    const char* name;
    std::string line;
    std::string_view error;
  };
  // A payload of the wrong kind is refused as an invalid request even with the command "http"; the
  // unsupported text needs a well-formed request whose command is unknown.
  const Case cases[] = {
      {"no command", R"({"id":"r","payload":{}})", kRequestInvalid},
      {"payload not an object", R"({"id":"r","command":"http","payload":"x"})", kRequestInvalid},
      {"unknown command", R"({"id":"r","command":"clipboard-teleport","payload":{}})", kCommandUnsupported},
  };
  ServicesProcess helper(service_arguments());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper.write(c.line + "\n");
    std::optional<Json> reply = helper.reply("r");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("error", ""), c.error);
  }
}

// A request line of `size` bytes before its line feed: an unknown command padded out.
std::string request_of_size(std::string_view id, std::size_t size) {
  const std::string head = R"({"id":")" + std::string(id) + R"(","command":"padded","payload":{"pad":")";
  const std::string tail = "\"}}";
  // `size` must be at least the length of head and tail together, or the unsigned subtraction
  // wraps round to a huge count. For the id "over" they take 50 and 3 bytes, so a size of 100
  // leaves 47 of padding.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ServicesProtocol, RequestOfTheLimitIsAnsweredAndOneByteMoreSkipped) {
  ServicesProcess helper(service_arguments());
  // The line feed comes on top of the limit. The unsupported-command answer shows that the whole
  // line was read and parsed.
  helper.write(request_of_size("largest", kRequestLimit) + "\n");
  std::optional<Json> answered = helper.reply("largest");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->value("error", ""), kCommandUnsupported);
  helper.write(request_of_size("over", kRequestLimit + 1) + "\n");
  helper.request("next", "padded", Json::object());
  // Uses next() and not reply("next"): an answer to the oversized line would be taken first and
  // fail the id check.
  std::optional<Json> next = helper.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value("id", ""), "next");
}

TEST(ServicesProtocol, ClosedInputEndsTheHelperAndItsSockets) {
  sim().set_knobs(Json::object());
  ServicesProcess helper(service_arguments());
  helper.request("open", "socket-open",
                 Json::object({{"socketId", "s1"}, {"url", relay_url("closing-room")}}));
  std::optional<Json> opened = helper.reply("open");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->contains("value")) << compact(*opened);
  helper.request("join", "socket-send",
                 Json::object({{"socketId", "s1"}, {"data", join_text("closing-room", "member-one")}}));
  ASSERT_TRUE(helper.reply("join"));
  helper.request("receive", "socket-receive", Json::object({{"socketId", "s1"}}));
  // Waiting for the relay's first message makes sure that it has handled the join before the
  // room's members are listed.
  ASSERT_TRUE(helper.event("socket-message", "s1"));
  EXPECT_EQ(admin_request(admin_url("relay/rooms"))["closing-room"], Json::array({"member-one"}));

  const auto closed_at = std::chrono::steady_clock::now();
  helper.close_input();
  EXPECT_EQ(helper.exit_status(2s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2s);
  bool gone = false;
  // The relay notices the ended connection in its own time, so the room is polled for about 10 s
  // (200 tries, 50 ms apart). A room no longer listed counts as empty through the default.
  for (int attempt = 0; attempt < 200 && !gone; ++attempt) {
    gone = admin_request(admin_url("relay/rooms")).value("closing-room", Json::array()).empty();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ServicesProtocol, OutputThatCannotBeWrittenEndsTheHelper) {
  ServicesProcess helper(service_arguments(), /*read_output=*/false);
  // The input stays open: the failed write of this reply alone ends the helper.
  helper.request("unanswerable", "nothing-like-this", Json::object());
  EXPECT_EQ(helper.exit_status(10s), 0);
}

}  // namespace
}  // namespace morvel::services
