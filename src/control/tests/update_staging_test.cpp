// Staging a verified archive with its marker, and finding it again on the next launch.
#include "control/update_staging.h"

#include <gtest/gtest.h>

#include "control/minisign.h"
#include "control/update_verify.h"
#include "control/updates.h"
#include "morvel/encoding.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using fakes::TemporaryDirectory;
using fakes::write_file;

class Staging : public ::testing::Test {
 protected:
  Staging() {
    release.version = "0.4.0";
    release.url = "https://updates.example/Morvel-0.4.0.app.tar.gz";
    release.signature = encode_base64(as_bytes(minisign_sign(key, archive, "version:0.4.0")));
  }
  fs::path folder() const { return dir.path() / kVerifiedUpdatesFolder; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  Result<std::optional<StagedArchive>> read() const {
    return read_staged_update(Result<fs::path>(dir.path()), release, pubkey);
  }

  TemporaryDirectory dir;
  MinisignSecretKey key = minisign_generate();
  std::string pubkey = encode_base64(as_bytes(minisign_public_key_text(key)));
  Bytes archive = to_bytes("a verified archive");
  UpdateRelease release;
};

TEST_F(Staging, StagesOnceAndFindsItAgain) {
  auto staged = stage_update_archive(folder(), archive, release, [] { return true; });
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(is_update_archive_name(staged->filename().string()));
  EXPECT_EQ(staged->filename().string().size(), std::string("Ro-Kalmet-").size() + 16 + 11);
  EXPECT_EQ((fs::status(*staged).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  const auto marker = parse_json(fakes::read_file(folder() / kStagedMarker));
  ASSERT_TRUE(marker);
  EXPECT_EQ(compact(*marker), R"({"schema":1,"file":")" + staged->filename().string() +
                                  R"(","version":"0.4.0","url":")" + release.url + R"(","signature":")" +
                                  release.signature + R"("})");
  auto found = read();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ(*(*found)->bytes, archive);

  // Another release staged later replaces it: one archive and the marker remain.
  UpdateRelease newer = release;
  newer.version = "0.4.1";
  auto again = stage_update_archive(folder(), archive, newer, [] { return true; });
  ASSERT_TRUE(again);
  EXPECT_EQ(names(), (std::vector<std::string>{again->filename().string(), std::string(kStagedMarker)}));
  // The marker now names 0.4.1: for 0.4.0 there is no staged update, and no error.
  found = read();
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(Staging, TheFolderAndAMissingDataDirectoryAreOwnerOnly) {
  const fs::path data = dir.path() / "data";
  const fs::path staging = data / kVerifiedUpdatesFolder;
  auto staged = stage_update_archive(staging, archive, release, [] { return true; });
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  // A folder left wider by an earlier version is narrowed.
  fs::permissions(staging, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(stage_update_archive(staging, archive, release, [] { return true; }));
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Staging, SkippedAfterWritingDeletesTheNewArchive) {
  auto staged = stage_update_archive(folder(), archive, release, [] { return false; });
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), kUpdateSkipped);
  EXPECT_TRUE(names().empty());
}

TEST_F(Staging, MarkerTable) {
  fs::create_directories(folder());
  write_file(folder() / "Ro-Kalmet-AAAAAAAAAAAAAAAA.app.tar.gz", as_text(archive));
  const std::string good_tail =
      R"(","version":"0.4.0","url":")" + release.url + R"(","signature":")" + release.signature + R"("})";
  struct Case {
    const char* name;
    std::string marker;
    std::optional<std::string_view> error;  // nullopt: no staged update
    bool found;
  };
  const Case cases[] = {
      {"good", R"({"schema":1,"file":"Ro-Kalmet-AAAAAAAAAAAAAAAA.app.tar.gz)" + good_tail, std::nullopt,
       true},
      {"schema 2", R"({"schema":2,"file":"Ro-Kalmet-AAAAAAAAAAAAAAAA.app.tar.gz)" + good_tail, std::nullopt,
       false},
      {"schema 1.0", R"({"schema":1.0,"file":"Ro-Kalmet-AAAAAAAAAAAAAAAA.app.tar.gz)" + good_tail,
       std::nullopt, false},
      {"file with dot dot", R"({"schema":1,"file":"../Ro-Kalmet-x.app.tar.gz)" + good_tail,
       kStagedPathInvalid, false},
      {"file of another prefix", R"({"schema":1,"file":"Other-x.app.tar.gz)" + good_tail, kStagedPathInvalid,
       false},
      {"missing archive", R"({"schema":1,"file":"Ro-Kalmet-BBBBBBBBBBBBBBBB.app.tar.gz)" + good_tail,
       kUpdateCacheUnreadable, false},
      {"not JSON", "{", kStagedStateInvalid, false},
      {"too large", std::string(16'385, ' '), kUpdateCacheInvalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(folder() / kStagedMarker, c.marker);
    auto found = read();
    if (c.error) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), *c.error);
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->has_value(), c.found);
    }
  }
  // An archive that no longer verifies (another key configured) is an error, not "nothing staged".
  write_file(folder() / kStagedMarker,
             R"({"schema":1,"file":"Ro-Kalmet-AAAAAAAAAAAAAAAA.app.tar.gz)" + good_tail);
  pubkey = encode_base64(as_bytes(minisign_public_key_text(minisign_generate())));
  auto refused = read();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUpdateSignatureFailed);
  auto no_directory = read_staged_update(err_text("no home"), release, pubkey);
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error(), kStagedCacheUnreadable);
}

TEST(BackgroundUpdates, RetryDelays) {
  EXPECT_EQ(background_retry_delay(1, "下载连接中断，重试可继续已有进度"), std::chrono::seconds(2));
  EXPECT_EQ(background_retry_delay(2, "更新服务暂不可用，重试可继续已有进度"), std::chrono::seconds(5));
  EXPECT_EQ(background_retry_delay(3, "下载尚未完成，重试可继续已有进度"), std::chrono::seconds(10));
  EXPECT_EQ(background_retry_delay(4, "下载超时"), std::chrono::seconds(20));
  EXPECT_EQ(background_retry_delay(5, "下载连接中断"), std::chrono::seconds(30));
  EXPECT_EQ(background_retry_delay(6, "下载连接中断"), std::nullopt);
  EXPECT_EQ(background_retry_delay(1, "更新包签名校验失败"), std::nullopt);
}

}  // namespace
}  // namespace morvel
