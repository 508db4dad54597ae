// The application scheme: embedded files by path, content types, the policy with a fresh nonce on every
// HTML answer, and refused paths.
#include "asset_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "headless_fixture.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using testing_shell::kTestPolicy;

// The root, the absolute name, the bare name and a path with a query and fragment must all yield
// the same page. Each pass keeps its nonce so that the four can be compared after the loop.
TEST(AssetServerTest, PagesCarryThePolicyWithAFreshNonce) {
  std::vector<std::string> nonces;
  for (const char* path : {"/", "/index.html", "index.html", "/index.html?x=1#top"}) {
    SCOPED_TRACE(path);
    AssetResponse answer = serve_asset(path, kTestPolicy);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(answer.nonce.size(), 22u);
    // The whole policy is compared, not searched: it must be kTestPolicy with its placeholder
    // replaced by this answer's nonce and nothing else changed.
    EXPECT_EQ(answer.csp, "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + answer.nonce +
                              "'; connect-src 'none'");
    // The page's one inline style element carries the same nonce; no placeholder is left.
    EXPECT_NE(answer.body.find("<style nonce=\"" + answer.nonce + "\">"), std::string::npos);
    EXPECT_EQ(answer.body.find(kStyleNoncePlaceholder), std::string::npos);
    nonces.push_back(answer.nonce);
  }
  // unique only drops equal neighbours, so the nonces are sorted first. The range it returns
  // starts at the new logical end, which equals end() only when no nonce was repeated.
  std::ranges::sort(nonces);
  EXPECT_EQ(std::ranges::unique(nonces).begin(), nonces.end());
}

TEST(AssetServerTest, OtherFilesHaveTheirTypeAndNoPolicy) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The policy is passed in for these files too; the empty csp and nonce below show that it is
  // applied by content type.
  for (const Case& c : std::vector<Case>{{"/interface-1.js", "text/javascript; charset=utf-8"},
                                         {"/experience.css", "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(c.path);
    AssetResponse answer = serve_asset(c.path, kTestPolicy);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(answer.csp, "");
    EXPECT_EQ(answer.nonce, "");
  }
  // content_type_of works from the name alone, so these files need not be embedded. "A.PNG" shows
  // that case is ignored, and "dir.v/file" that a dot in a directory name is not taken for an
  // extension.
  for (const auto& [name, type] :
       std::vector<std::pair<const char*, const char*>>{{"a.svg", "image/svg+xml"},
                                                        {"fonts/a.woff2", "font/woff2"},
                                                        {"A.PNG", "image/png"},
                                                        {"sound.mp3", "audio/mpeg"},
                                                        {"noext", "application/octet-stream"},
                                                        {"dir.v/file", "application/octet-stream"},
                                                        {"a.exe", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_of(name), type) << name;
  }
}

TEST(AssetServerTest, MissingAndRefusedPaths) {
  struct Case {
    const char* path;
    int status;
  };
  // A well-formed path that names nothing gives 404, while a path of a refused form gives 400 even
  // where it would resolve to a real page, as "/a/../index.html" would. Escapes as such are
  // allowed: "%2e" inside "/experience%2ecss" decodes to a plain dot and is served.
  const std::vector<Case> cases = {
      {"/missing", 404},
      {"/missing.html", 404},
      {"/web/index.html", 404},
      {"/../x", 400},
      {"%2e%2e/x", 400},
      {"/%2e%2e/index.html", 400},
      {"/./index.html", 400},
      {"/a/../index.html", 400},
      {"/a%2fb", 400},
      {"/a%2Fb", 400},
      {"/a%5cb", 400},
      {"/a\\b", 400},
      {"/index.html%00", 400},
      {"/%zz", 400},
      {"/%2", 400},
      {"/experience%2ecss", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AssetResponse answer = serve_asset(c.path, kTestPolicy);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(answer.body, "");
      EXPECT_EQ(answer.csp, "");
    }
  }
}

TEST(AssetServerTest, EveryFileOfTheFrontEndIsEmbeddedAsWritten) {
  std::filesystem::path root = std::filesystem::path(MORVEL_SOURCE_DIR) / "web";
  std::vector<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
    // Test files, at the top or in any nested tests directory, stay out of the list. Were one
    // embedded, the comparison of the two lists below would fail.
    if (relative.starts_with("tests/") || relative.find("/tests/") != std::string::npos) continue;
    on_disk.push_back(relative);
    std::optional<std::string> embedded = embedded_asset(relative);
    ASSERT_TRUE(embedded.has_value()) << relative;
    EXPECT_EQ(*embedded, fakes::read_file(entry.path())) << relative;
  }
  // Directory iteration has no fixed order, so the disk list is sorted. The embedded list is
  // compared as it comes, so the table itself must be in sorted order, with no extra or repeated
  // path.
  std::ranges::sort(on_disk);
  std::vector<std::string> paths;
  for (const EmbeddedAsset& asset : embedded_assets()) paths.emplace_back(asset.path);
  EXPECT_EQ(paths, on_disk);
  EXPECT_FALSE(embedded_asset("../web/index.html").has_value());
}

// The pages are written to the policy: no inline script, no style attribute, one inline style element.
TEST(AssetServerTest, ThePageKeepsToThePolicy) {
  std::string page = *embedded_asset("index.html");
  EXPECT_EQ(page.find(" style="), std::string::npos);
  EXPECT_EQ(page.find("javascript:"), std::string::npos);
  // Each opening tag is cut out from "<script" up to its first ">" and must hold a src attribute,
  // so a script written into the page fails here.
  for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    EXPECT_NE(page.substr(at, page.find('>', at) - at).find(" src="), std::string::npos);
  }
  std::size_t styles = 0;
  for (std::size_t at = page.find("<style"); at != std::string::npos; at = page.find("<style", at + 1))
    ++styles;
  EXPECT_EQ(styles, 1u);
  std::string script = *embedded_asset("native-bridge.js");
  for (const char* forbidden :
       {"innerHTML", "fetch(", "XMLHttpRequest", "WebSocket", "setAttribute(\"style\""}) {
    EXPECT_EQ(script.find(forbidden), std::string::npos) << forbidden;
  }
}

}  // namespace
}  // namespace morvel
