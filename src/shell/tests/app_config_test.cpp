// The application configuration as the program is built with it.
#include "shell/app_config.h"

#include <gtest/gtest.h>

#include "asset_server.h"
#include "morvel/deployment.h"
#include "test_support.h"

namespace morvel {
namespace {

// The version is checked both as text and as its parsed parts, so a version change has to be made
// in both places here.
TEST(AppConfigTest, Identity) {
  const AppIdentity& identity = app_config().identity;
  EXPECT_EQ(identity.product_name, "Ro Kalmet");
  EXPECT_EQ(identity.version, "0.3.69");
  EXPECT_EQ(identity.semantic_version.major, 0u);
  EXPECT_EQ(identity.semantic_version.minor, 3u);
  EXPECT_EQ(identity.semantic_version.patch, 69u);
  EXPECT_EQ(identity.identifier, "com.morvel.app.development");
  EXPECT_EQ(identity.executable, "morvel-desktop");
}

// The refused texts are an empty one, one with too few parts, one with too many, one with a
// leading letter and one with a leading zero in a part.
TEST(AppConfigTest, AVersionThatDoesNotParseEndsTheBuild) {
  for (const char* version : {"", "0.3", "0.3.69.1", "v0.3.69", "0.03.69"}) {
    EXPECT_EQ(error_of(build_app_config(version)), "应用版本号无效") << version;
  }
  // The prerelease text is split at its dot, so "beta.2" counts as the two identifiers "beta" and
  // "2".
  EXPECT_EQ(value_of(build_app_config("1.0.0-beta.2")).identity.semantic_version.prerelease.size(), 2u);
}

TEST(AppConfigTest, MainWindowTemplate) {
  // This has to stop the test on failure, because windows[0] is read next.
  ASSERT_EQ(app_config().windows.size(), 1u);
  const WindowTemplate& main = app_config().windows[0];
  // The template takes the navigation rule from its caller. The rule given here accepts a single
  // address, so the two filter calls at the end show that the spec really consults it.
  WindowSpec spec =
      main.spec([](std::string_view url) { return url == "morvel-app://localhost/index.html"; });
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.page, "index.html");
  EXPECT_EQ(spec.title, "Ro Kalmet");
  EXPECT_EQ(spec.size.width, 960);
  EXPECT_EQ(spec.size.height, 640);
  EXPECT_EQ(spec.min_size.width, 460);
  EXPECT_EQ(spec.min_size.height, 480);
  EXPECT_EQ(spec.background.red, 0xF7);
  EXPECT_EQ(spec.background.green, 0xF7);
  EXPECT_EQ(spec.background.blue, 0xF7);
  EXPECT_EQ(spec.background.alpha, 0xFF);
  EXPECT_TRUE(spec.resizable);
  EXPECT_FALSE(spec.center);
  EXPECT_FALSE(spec.position.has_value());
  EXPECT_TRUE(spec.visible);
  // Calling an empty std::function throws, so the filter's presence is asserted before its use.
  ASSERT_TRUE(spec.navigation_filter);
  EXPECT_TRUE(spec.navigation_filter("morvel-app://localhost/index.html"));
  EXPECT_FALSE(spec.navigation_filter("https://example.invalid/"));
}

TEST(AppConfigTest, PolicyCapabilityAndUpdates) {
  const AppConfig& config = app_config();
  // The configuration keeps the nonce placeholder as it is; serve_asset puts a page's own nonce in
  // its place.
  EXPECT_EQ(config.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' "
            "'nonce-__MORVEL_STYLE_NONCE__'; img-src 'self' data: blob:; media-src 'self' blob: data:; "
            "connect-src 'none'");
  // The page the shell serves with it: the nonce lands in style-src and nowhere else of the policy.
  AssetResponse page = serve_asset("/", config.content_security_policy);
  EXPECT_EQ(page.csp, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" +
                          page.nonce +
                          "'; img-src 'self' data: blob:; media-src 'self' blob: data:; connect-src 'none'");
  // Whole lists are compared, so an added window or command fails here just as a missing one does.
  EXPECT_EQ(config.capability.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(
      config.capability.commands,
      (std::vector<std::string>{"shell:event.listen", "shell:event.unlisten", "shell:window.beginDrag"}));
  // Endpoint and key are compared with the deployment functions and not with literals, so this
  // test follows a change of deployment values.
  EXPECT_EQ(config.updates.endpoints, std::vector<std::string>{update_endpoint()});
  EXPECT_EQ(config.updates.pubkey, update_public_key());
  EXPECT_TRUE(config.updates.require_signed_version);
}

}  // namespace
}  // namespace morvel
