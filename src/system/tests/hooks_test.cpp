// The process-wide slots are filled once per process, so this program holds the one test that fills them.
#include "system/hooks.h"

#include "fake_helper_fixture.h"
#include "morvel/deployment.h"
#include "system/https.h"
#include "system/recovery.h"

namespace morvel {
namespace {

using fakes::FakeHelper;

TEST(NativeHooks, HttpAndSocketsGoThroughTheHelperOnceInstalled) {
  FakeHelper helper(*parse_json(R"({"http": [{"reply": {"value": {"status": 503,
                                      "body": "Q29udHJvbCB1bmF2YWlsYWJsZQ=="}}}]})"));
  // Before set-up: the in-process client (nothing listens on port 1) and no socket path.
  EXPECT_EQ(helper.run(http_get_json("https://127.0.0.1:1/v1/control", "GET", std::nullopt, 100, 5)).error(),
            kHttpNotCompleted);
  EXPECT_EQ(native_socket_hook(), nullptr);
  EXPECT_EQ(native_http_hook(), nullptr);
  EXPECT_EQ(helper.run(native_socket_open("wss://relay.example/r")).error(), kNativeNetworkNotReady);
  EXPECT_EQ(helper.starts(), 0u);

  install_native_hooks(helper.services);
  // A later attempt changes nothing.
  install_native_hooks(Services::create());
  EXPECT_EQ(native_services_handle(), helper.services);
  ASSERT_NE(native_socket_hook(), nullptr);
  ASSERT_NE(native_http_hook(), nullptr);

  ASSERT_FALSE(control_entry_hosts().empty());
  const std::string url = control_entry_hosts()[0] + "/v1/control";
  const std::vector<std::string> urls{url};
  ASSERT_EQ(service_backoff_remaining(urls).count(), 0);
  Result<HttpAnswer> answer = helper.run(http_get_json(url, "GET", std::nullopt, 100, 5));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "Control unavailable");
  // The answer through the helper reached the service back-off.
  EXPECT_GT(service_backoff_remaining(urls).count(), 0);
  const std::vector<Json> sent = helper.received("http");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"]["url"], url);
  EXPECT_EQ(sent[0]["payload"]["timeout"], 5);
  EXPECT_EQ(helper.starts(), 1u);
  // The socket hook opens through the installed client.
  Result<NativeSocket> socket = helper.run((*native_socket_hook())("wss://relay.example/r"));
  ASSERT_TRUE(socket.has_value()) << socket.error();
  socket = err_text("dropped");
  EXPECT_TRUE(FakeHelper::eventually([&] { return helper.received("socket-close").size() == 1; }));
}

}  // namespace
}  // namespace morvel
