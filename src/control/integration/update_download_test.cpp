// The resumable download against the local publisher double's update host, over real TLS on loopback: full
// downloads, resumption after a dropped connection, stalls, validators, 416, ranges, redirects and skipping.
#include "control/update_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "control/update_verify.h"
#include "publisher_sim_process.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::TemporaryDirectory;

using fakes::sim;
// Runs while the program's globals are initialised, so the environment is known before any test
// starts. GoogleTest owns the object, and its SetUp fills `sim` ahead of the first test. The
// default argument leaves the program's services configuration alone.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::SharedSim);

// Must equal the size of the archive the double serves. The Content-Range texts further down spell
// out the same number, so change them together.
constexpr std::uint64_t kSize = 262'144;

// Each test gets its own folder, job and key, but the double and its request log are shared by the
// whole program. Tests therefore look at the last log entry or at a difference between two counts,
// not at absolute counts.
class Download : public ::testing::Test {
 protected:
  // Sets the knobs and builds the job from the manifest the double then serves.
  void serve(Json knobs = Json::object()) {
    // Has to come before the manifest is fetched, because knobs can change what the manifest says.
    sim->update_knobs(std::move(knobs));
    const Json manifest = sim->get_json("/v1/update/manifest");
    job.url = manifest["url"].get<std::string>();
    job.signature = manifest["signature"].get<std::string>();
    job.version = "0.4.0";
    job.public_key = sim->update_key();
    // Only named here, not created; a test that plants a partial creates the folder first.
    job.partials_folder = dir.path() / "update-partials";
    job.extra_ca_file = sim->ca_file();
    job.no_proxy = true;
    job.connect_timeout = 10s;
    job.read_timeout = 20s;  // a loaded machine can be slow; the stall test sets its own
    job.progress = std::make_shared<DownloadProgress>(
        system_clock(), [this](std::uint64_t received, std::optional<std::uint64_t> total) {
          reports.emplace_back(received, total);
        });
    // Derived from the three job fields set above, so `part()` and `record()` name the right files
    // only after `serve` has run.
    key = partial_download_key(job.url, job.signature, job.version);
  }
  fs::path part() const { return job.partials_folder / (key + ".part"); }
  fs::path record() const { return job.partials_folder / (key + ".json"); }
  // The double's log: `archive` counts requests, while `ranges` and `ifRanges` hold the header
  // values in order, with an empty string where a request had no such header.
  Json archive_requests() { return sim->get_json("/v1/update/requests"); }
  Json record_json() const { return parse_json(fakes::read_file(record())).value_or(Json()); }

  TemporaryDirectory dir;
  DownloadJob job;
  std::string key;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
};

TEST_F(Download, FullDownloadIsVerifiedAndLeavesNoFiles) {
  serve();
  const DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
  EXPECT_EQ(outcome.archive->size(), kSize);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(record()));
  ASSERT_FALSE(reports.empty());
  // The last report has to reach the full size with the total known, 262,144 of 262,144.
  EXPECT_EQ(reports.back(), std::make_pair(kSize, std::optional<std::uint64_t>(kSize)));
}

TEST_F(Download, ResumesWithRangeAndIfRangeAfterADroppedConnection) {
  serve({{"cutAfter", 100'000}});
  // A baseline for the count checked at the end, where the cut attempt and the resumed one must
  // add exactly 2.
  const std::uint64_t before = archive_requests()["archive"].get<std::uint64_t>();
  DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed) << outcome.error;
  EXPECT_EQ(outcome.error, kDownloadInterrupted) << outcome.error;
  EXPECT_EQ(fs::file_size(part()), 100'000u);
  const Json saved = record_json();
  const std::string etag = saved["validator"].get<std::string>();
  // A strong ETag starts with a quote; a weak one would start with `W/` and cannot be used in
  // If-Range.
  EXPECT_TRUE(etag.starts_with("\""));
  EXPECT_EQ(saved["total"], kSize);
  EXPECT_EQ(update_progress_total(job.url, job.signature, job.version, job.partials_folder).total, kSize);
  // Masking with `perms::all` leaves out set-id and sticky bits, so only the rwx bits are
  // compared: 0700.
  EXPECT_EQ(fs::status(job.partials_folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // A partial left readable by others (as an older version made it) is narrowed when appended to: its mode
  // is read while the rest arrives.
  fs::permissions(part(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  // Filled from inside the transfer, because a verified download deletes the partial and its mode
  // could not be read afterwards.
  std::optional<fs::perms> appended_mode;
  job.progress = std::make_shared<DownloadProgress>(
      system_clock(), [this, &appended_mode](std::uint64_t received, std::optional<std::uint64_t>) {
        // The count includes the 100,000 bytes already on disk, so a larger value means this
        // attempt has received data of its own. Only the first such sighting is kept.
        if (!appended_mode && received > 100'000 && fs::exists(part()))
          appended_mode = fs::status(part()).permissions() & fs::perms::all;
      });

  outcome = download_update_archive(job);
  // Guards the dereference below: without a report past 100,000 bytes the optional would still be
  // empty.
  ASSERT_TRUE(appended_mode);
  EXPECT_EQ(*appended_mode, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
  EXPECT_EQ(outcome.archive->size(), kSize);
  const Json seen = archive_requests();
  ASSERT_EQ(seen["archive"].get<std::uint64_t>(), before + 2);
  EXPECT_EQ(seen["ranges"].back(), "bytes=100000-");
  EXPECT_EQ(seen["ifRanges"].back(), etag);
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, AStallHitsTheReadTimeoutAndKeepsWhatArrived) {
  serve({{"stallAfter", 50'000}, {"stallMs", 30'000}});
  // Set after `serve`, which would put it back to 20 s. At 4 s it expires long before the 30 s
  // stall is over.
  job.read_timeout = 4s;
  const auto started = std::chrono::steady_clock::now();
  const DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed) << outcome.error;
  EXPECT_EQ(outcome.error, kDownloadInterrupted) << outcome.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);  // well before the server's 30 s pause ends
  EXPECT_EQ(fs::file_size(part()), 50'000u);
}

TEST_F(Download, AChangedValidatorRefillsFromTheStart) {
  serve({{"cutAfter", 70'000}});
  ASSERT_EQ(download_update_archive(job).kind, DownloadOutcome::Kind::failed);
  // Calls the double directly instead of `serve`, so the job and its key stay the same and the
  // 70,000-byte partial is found again. With `cutRequests` at 0 the small `cutAfter` does not
  // interrupt this download.
  sim->update_knobs({{"etagValue", "\"another\""}, {"cutAfter", 10}, {"cutRequests", 0}});
  const DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
  const Json seen = archive_requests();
  EXPECT_EQ(seen["ranges"].back(), "bytes=70000-");  // asked to resume, answered with 200 from byte 0
  // Had the full answer been appended to the old partial, the size would be 70,000 + 262,144 =
  // 332,144.
  EXPECT_EQ(outcome.archive->size(), kSize);
}

TEST_F(Download, WeakETagIsNeverStored) {
  serve({{"etag", "weak"}, {"cutAfter", 1'000}});
  ASSERT_EQ(download_update_archive(job).kind, DownloadOutcome::Kind::failed);
  // With only a weak ETag on offer, the Last-Modified date is stored as the validator instead.
  EXPECT_EQ(record_json()["validator"], "Wed, 16 Dec 2026 00:00:00 GMT");
  // Makes the next download start at byte 0 rather than resume the 1,000 bytes left by the first
  // round.
  fs::remove(part());
  serve({{"etag", "weak"}, {"lastModified", nullptr}, {"cutAfter", 1'000}});
  ASSERT_EQ(download_update_archive(job).kind, DownloadOutcome::Kind::failed);
  EXPECT_EQ(record_json()["validator"], "");
  // Without a validator the resume sends Range alone.
  ASSERT_EQ(download_update_archive(job).kind, DownloadOutcome::Kind::verified);
  EXPECT_EQ(archive_requests()["ifRanges"].back(), "");
}

TEST_F(Download, ACompleteButCorruptPartialGets416ThenStartsOver) {
  serve();
  fs::create_directories(job.partials_folder);
  // With 262,144 bytes on disk the resume would start at offset 262,144, one past the last byte,
  // which no range can satisfy.
  fakes::write_file(part(), std::string(kSize, 'x'));
  DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed) << outcome.error;
  EXPECT_EQ(outcome.error, kDownloadRefetch);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(record()));
  outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
  // An empty range shows that the second attempt asked for the whole archive.
  EXPECT_EQ(archive_requests()["ranges"].back(), "");
}

// A 206 whose Content-Range does not fit the partial: from another offset the partial stays as it was; a
// body longer than the total it announced is never written, and the partial is forgotten.
TEST_F(Download, RangeAnswersThatDoNotFitThePartial) {
  struct Case {
    const char* name;
    std::string range;
    std::string_view error;
    bool partial_kept;
  };
  // Both cases start from a 1,000-byte partial, so the matching offset is 1000. The first answer
  // claims offset 5. The second has the right offset but announces 1000-1999 of 2000, room for
  // 1,000 bytes, while the body is longer.
  const Case cases[] = {
      {"another offset", "bytes 5-262143/262144", kRangeMismatch, true},
      {"body longer than the announced total", "bytes 1000-1999/2000", kDownloadSizeMismatch, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{"rangeOverride", c.range}});
    fs::create_directories(job.partials_folder);
    fakes::write_file(part(), std::string(1'000, 'x'));
    const DownloadOutcome outcome = download_update_archive(job);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed) << outcome.error;
    EXPECT_EQ(outcome.error, c.error);
    if (c.partial_kept) {
      EXPECT_EQ(fakes::read_file(part()), std::string(1'000, 'x'));
    } else {
      EXPECT_FALSE(fs::exists(part()));
      EXPECT_FALSE(fs::exists(record()));
    }
    // The first case keeps its partial, so both files are cleared before the next round.
    remove_partial_download(part(), record());
  }
}

// The partial grew between the request and its answer (another download of the same release wrote to it):
// nothing is appended at the wrong place, and the partial is left to the next check.
TEST_F(Download, APartialThatChangedSinceTheRequestIsNotAppendedTo) {
  serve({{"cutAfter", 100'000}});
  ASSERT_EQ(download_update_archive(job).kind, DownloadOutcome::Kind::failed);
  ASSERT_EQ(fs::file_size(part()), 100'000u);
  const fs::path partial = part();
  bool grown = false;
  // The first report comes after the partial's size was read and before the request goes out.
  job.progress =
      std::make_shared<DownloadProgress>(system_clock(), [&](std::uint64_t, std::optional<std::uint64_t>) {
        // Progress is reported many times; only the first report may write, or the file would grow
        // by more than the 12 bytes counted below.
        if (grown) return;
        grown = true;
        std::ofstream(partial, std::ios::binary | std::ios::app) << "someone else";
      });
  const DownloadOutcome outcome = download_update_archive(job);
  ASSERT_TRUE(grown);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed) << outcome.error;
  EXPECT_EQ(outcome.error, kDownloadProgressChanged);
  // 100,000 bytes from the cut download plus the 12 of "someone else"; nothing from the answer was
  // added.
  EXPECT_EQ(fs::file_size(part()), 100'012u);
  EXPECT_EQ(archive_requests()["ranges"].back(), "bytes=100000-");
}

TEST_F(Download, RedirectChains) {
  struct Case {
    const char* name;
    Json knobs;
    std::optional<std::string_view> error;
  };
  // An empty `error` means the download must succeed. Four redirects are the most that are
  // followed, and a refused redirect reports the same error as a lost connection.
  const Case cases[] = {
      {"four redirects", {{"redirects", 4}}, std::nullopt},
      {"fifth redirect refused", {{"redirects", 5}}, kDownloadInterrupted},
      {"https to http refused", {{"redirects", 1}, {"insecureRedirect", true}}, kDownloadInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.knobs);
    const DownloadOutcome outcome = download_update_archive(job);
    if (c.error) {
      ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed) << outcome.error;
      EXPECT_EQ(outcome.error, *c.error);
    } else {
      EXPECT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
    }
  }
}

TEST_F(Download, StatusAnswers) {
  serve({{"status", 503}});
  fs::create_directories(job.partials_folder);
  // A 503 says nothing about the bytes already held, so even this tiny partial must survive it.
  fakes::write_file(part(), "abc");
  DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed) << outcome.error;
  EXPECT_EQ(outcome.error, kDownloadServiceUnavailable);
  EXPECT_TRUE(fs::exists(part()));
}

TEST_F(Download, AnotherSignedVersionIsRefusedAndForgotten) {
  // The signature names 0.5.0 while `serve` puts 0.4.0 in the job, so the archive arrives but
  // fails the version check, and neither file is left behind.
  serve({{"signedVersion", "0.5.0"}});
  const DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed) << outcome.error;
  EXPECT_EQ(outcome.error, kUpdateVersionMismatch);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Download, SkippingStopsAtOnceAndKeepsThePartial) {
  serve({{"stallAfter", 30'000}, {"stallMs", 8'000}});
  // Longer than the 8 s stall, so the read timeout cannot be what ends the transfer; only the
  // cancel flag can end it early.
  job.read_timeout = 30s;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  job.cancelled = cancelled;
  // Copied before the thread starts, so the thread does not touch the fixture.
  const fs::path partial = part();
  std::chrono::steady_clock::time_point skipped_at;
  std::thread skipper([cancelled, partial, &skipped_at] {
    // Skip once the first bytes are on disk and the transfer hangs.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::error_code error;
    auto size = [&] {
      const auto bytes = fs::file_size(partial, error);
      // On an error such as a file that does not exist yet, `file_size` returns the largest
      // possible value, which would end the wait at once; it counts as 0 instead.
      return error ? std::uintmax_t{0} : bytes;
    };
    // The deadline lets the thread finish, and the join below return, even if the bytes never
    // arrive.
    while (size() < 30'000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    skipped_at = std::chrono::steady_clock::now();
    cancelled->store(true);
  });
  const DownloadOutcome outcome = download_update_archive(job);
  const auto ended = std::chrono::steady_clock::now();
  // Must precede the read of `skipped_at`, which the thread writes, and any early return, since
  // destroying a joinable thread terminates the program.
  skipper.join();
  EXPECT_EQ(outcome.kind, DownloadOutcome::Kind::skipped);
  // Under 3 s is well short of the 8 s stall, so the download did not wait for the server to
  // continue.
  EXPECT_LT(ended - skipped_at, 3s);
  EXPECT_EQ(fs::file_size(part()), 30'000u);
}

}  // namespace
}  // namespace morvel
