/*
 * Checks the update channels against update state that the fixture writes directly into updates_,
 * so no release has to be looked up first. Requests carry a reference with version and revision,
 * which must match the held availability before a download, an install or opening the file goes
 * ahead. The open-file tests then stage an archive with its recorded digest, alter the file or the
 * shell's reply, and compare the answer. The background check test runs its own io_context by hand
 * to see exactly when work was started.
 */
#include "bridge/update_channels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/updates.h"
#include "morvel/crypto.h"
#include "router_fixture.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Serves as both version and revision of the held release, so a test makes a reference stale by
// changing just one of them.
constexpr std::string_view kVersion = "9.9.9";

class UpdateChannelsTest : public fakes::RouterFixture {
 protected:
  // Fills the availability that references are compared with, and the held release beside it. In
  // the lock expressions the first dereference opens the lock result and the second reaches the
  // guarded value; the guard ends with the statement.
  UpdateChannelsTest() {
    Json release = Json::object();
    release["version"] = kVersion;
    release["revision"] = kVersion;
    Json availability = Json::object();
    availability["available"] = true;
    availability["version"] = kVersion;
    availability["release"] = release;
    **updates_.held_availability.lock("busy") = availability;
    UpdateRelease held;
    held.version = std::string(kVersion);
    **updates_.held_release.lock("busy") = held;
  }

  // With the defaults this matches the held release; passing another version or revision makes it
  // stale.
  static Json reference(std::string_view version = kVersion, std::string_view revision = kVersion) {
    Json out = Json::object();
    out["version"] = version;
    out["revision"] = revision;
    return out;
  }

  Result<Json> call(std::string channel, Json argument = Json()) {
    return dispatch(legacy_channels(), std::move(channel), Json::array({std::move(argument)}));
  }

  // Writes `content` as the verified archive, recorded with its digest.
  fs::path stage_archive(const std::string& content) {
    const fs::path path = directory_.path() / "update.zip";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the archive is recorded. The digest comes from the string, not from reading the file back.
    std::ofstream(path, std::ios::binary) << content;
    **updates_.prepared_archive.lock("busy") = PreparedArchive{path, sha256_hex(as_bytes(content))};
    return path;
  }
};

TEST_F(UpdateChannelsTest, AStaleReferenceStartsNothing) {
  struct Case {
    std::string name;
    Json reference;
    bool available;
  };
  const std::vector<Case> cases = {
      {"another revision", reference(kVersion, "9.9.8"), true},
      {"another version", reference("9.9.8", kVersion), true},
      {"a missing revision", Json::object({{"version", kVersion}}), true},
      {"not an object", Json("9.9.9"), true},
      {"no update available", reference(), false},
  };
  // With an archive in place, a refusal can only come from the reference or the availability, not
  // from a missing file.
  stage_archive("archive");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (**updates_.held_availability.lock("busy"))->operator[]("available") = c.available;
    // Five cases on three channels make fifteen refused calls, after which the phase must still be
    // idle with no shell call and no event.
    for (const std::string channel : {"update-download", "update-install", "update-open-file"}) {
      EXPECT_EQ(call(channel, c.reference).error(), kUpdateChanged) << channel;
    }
  }
  EXPECT_EQ(updates_.phase.load(), UpdatePhase::idle);
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(UpdateChannelsTest, StateChannelsAnswerTheHeldState) {
  EXPECT_EQ(compact(call("update-state").value()), compact(update_availability(update_host_)));
  EXPECT_EQ(compact(call("update-transfer-state").value()), R"({"stage":"idle"})");
}

TEST_F(UpdateChannelsTest, RepeatedChecksStartTheBackgroundTaskOnce) {
  // A download in progress: the check answers the held availability without asking the network.
  updates_.phase.store(UpdatePhase::preparing);
  // Nothing runs this context except the test itself, so tasks posted to it wait until run() is
  // called below.
  boost::asio::io_context background;
  BridgeApp handle = app();
  handle.executor = background.get_executor();
  std::size_t started = 0;
  for (int round = 0; round < 2; ++round) {
    // The check runs on the pool while the background context stands still, so an answer within
    // the time limit shows that it does not wait for the background task.
    auto answer = boost::asio::co_spawn(
        pool_, dispatch_legacy_channel(handle, legacy_channels(), "update-check", Json::array()),
        boost::asio::use_future);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Result<Json> availability = answer.get();
    ASSERT_TRUE(availability.has_value()) << availability.error();
    EXPECT_EQ((*availability)["available"], true);
    // Whatever the first round started runs to its end before the second check.
    started += background.run() > 0 ? 1 : 0;
    // run() leaves the context stopped once its work is gone, and without restart() the next
    // round's run() would return 0 at once, whether or not something had been posted.
    background.restart();
    EXPECT_FALSE(updates_.background.load());
  }
  // run() reports how many handlers it executed: above zero in one round and zero in the other
  // gives 1, so the second check started nothing although the first task had already ended.
  EXPECT_EQ(started, 1u);
}

TEST_F(UpdateChannelsTest, OpenFileWithoutAVerifiedArchive) {
  EXPECT_EQ(call("update-open-file", reference()).error(), kUpdateNotVerified);
}

TEST_F(UpdateChannelsTest, OpenFileRefusesAnArchiveThatChanged) {
  const fs::path path = stage_archive("the verified archive");
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "another archive body"; }
  // Both texts are 20 bytes long, so the size cannot reveal the change and the digest comparison
  // has to.
  ASSERT_EQ(fs::file_size(path), std::string("the verified archive").size());
  EXPECT_EQ(call("update-open-file", reference()).error(), kUpdateFileChanged);

  // A missing file gets its own error, distinct from one whose content differs; the symbolic link
  // put in its place next is answered as changed.
  fs::remove(path);
  EXPECT_EQ(call("update-open-file", reference()).error(), kUpdateFileUnavailable);

  fs::create_symlink(directory_.path() / "chat.sqlite", path);
  EXPECT_EQ(call("update-open-file", reference()).error(), kUpdateFileChanged);
  EXPECT_EQ(shell_.count("reveal_file"), 0u);
}

TEST_F(UpdateChannelsTest, OpenFileRefusesAnArchiveAboveTheLimit) {
  // An empty archive is recorded first and then stretched to 129 * 1024 * 1024 = 135266304 bytes.
  // The refusal uses the same text as a changed file.
  const fs::path path = stage_archive("");
  // Sparse: 129 MiB of holes; its recorded digest is that of the empty file.
  ASSERT_EQ(::truncate(path.c_str(), 129 * 1024 * 1024), 0);
  EXPECT_EQ(call("update-open-file", reference()).error(), kUpdateFileChanged);
  EXPECT_EQ(shell_.count("reveal_file"), 0u);
}

TEST_F(UpdateChannelsTest, OpenFileAnswersWhatTheFileManagerSaid) {
  const fs::path path = stage_archive("the verified archive");
  struct Case {
    std::string name;
    Result<bool> opener;
    std::string answer;
  };
  // The opener's true or false becomes the channel's answer, so an exit code of 1 is not an error.
  // When the opener cannot start, its own text is replaced by the fixed message.
  const std::vector<Case> cases = {
      {"exit 0", true, "true"},
      {"exit 1", false, "false"},
      {"not started", err_text("spawn failed"), "error: " + std::string(kUpdateFileNotShown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.opener_hook = [&c] { return c.opener; };
    Result<Json> got = call("update-open-file", reference());
    EXPECT_EQ(got ? compact(*got) : "error: " + got.error(), c.answer);
  }
  // The shell is reached in all three cases with the staged path, since the archive stays
  // unchanged between them.
  EXPECT_EQ(shell_.calls(), std::vector<std::string>(3, "reveal_file " + path.string()));
}

}  // namespace
}  // namespace morvel
