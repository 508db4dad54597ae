// The download's rules that need no server: the Content-Range table, validators, redirects, the side record,
// progress throttling, the cleaning of other releases' files, a complete partial that needs no request, and
// the proxy address curl is given.
#include "control/update_download.h"

#include <gtest/gtest.h>

#include "control/minisign.h"
#include "control/update_verify.h"
#include "morvel/encoding.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::TemporaryDirectory;
using fakes::write_file;

TEST(UpdateDownload, ContentRangeTable) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t offset;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"bytes 100-199/200", 100, std::nullopt},
      {"bytes 0-0/1", 0, std::nullopt},
      {"bytes 100-134217727/134217728", 100, std::nullopt},
      {std::nullopt, 100, kRangeMissing},
      {"bytes 100-199/200\x7f", 100, kRangeMissing},
      {"bytes 100-199/200\xc3\xa9", 100, kRangeMissing},
      {"", 100, kRangeInvalid},
      {"bytes=100-199/200", 100, kRangeInvalid},
      {"Bytes 100-199/200", 100, kRangeInvalid},
      {"bytes 100-199/*", 100, kRangeInvalid},
      {"bytes */200", 100, kRangeInvalid},
      {"bytes 100-/200", 100, kRangeInvalid},
      {"bytes +100-199/200", 100, kRangeInvalid},
      {"bytes 100-199/200 ", 100, kRangeInvalid},
      {"bytes  100-199/200", 100, kRangeInvalid},
      {"bytes 99-199/200", 100, kRangeMismatch},
      {"bytes 100-99/200", 100, kRangeMismatch},
      {"bytes 100-200/200", 100, kRangeMismatch},
      {"bytes 100-134217728/134217729", 100, kRangeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("<none>")));
    auto range = check_content_range(c.header, c.offset);
    if (c.error) {
      ASSERT_FALSE(range);
      EXPECT_EQ(range.error(), *c.error);
    } else {
      ASSERT_TRUE(range) << range.error();
      EXPECT_EQ(range->first, c.offset);
    }
  }
  auto good = check_content_range("bytes 100-199/200", 100);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->last, 199u);
  EXPECT_EQ(good->complete, 200u);
}

TEST(UpdateDownload, ValidatorChoice) {
  EXPECT_EQ(choose_validator("\"abc\"", "Wed, 01 Jan 2025 00:00:00 GMT"), "\"abc\"");
  EXPECT_EQ(choose_validator("W/\"abc\"", "Wed, 01 Jan 2025 00:00:00 GMT"), "Wed, 01 Jan 2025 00:00:00 GMT");
  EXPECT_EQ(choose_validator("W/\"abc\"", std::nullopt), "");
  EXPECT_EQ(choose_validator("\"caf\xc3\xa9\"", std::nullopt), "");
  EXPECT_EQ(choose_validator(std::nullopt, std::nullopt), "");
  EXPECT_EQ(choose_validator(std::string(513, 'a'), "x"), "");
  EXPECT_EQ(choose_validator(std::string(512, 'a'), "x"), std::string(512, 'a'));
}

TEST(UpdateDownload, RedirectPolicy) {
  EXPECT_TRUE(update_redirect_policy(1, "https://a/x"));
  EXPECT_TRUE(update_redirect_policy(4, "https://a/x"));   // the fourth redirect
  EXPECT_FALSE(update_redirect_policy(5, "https://a/x"));  // the fifth
  EXPECT_FALSE(update_redirect_policy(1, "http://a/x"));
  EXPECT_FALSE(update_redirect_policy(1, "HTTPS://a/x"));
  EXPECT_FALSE(update_redirect_policy(1, "ftp://a/x"));
}

TEST(UpdateDownload, SideRecordFields) {
  struct Case {
    const char* text;
    std::uint64_t partial;
    std::optional<std::string> validator;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {R"({"validator":"\"v1\"","total":300})", 100, "\"v1\"", 300},
      {R"({"validator":"\"v1\"","total":5.0})", 100, "\"v1\"", std::nullopt},
      {R"({"validator":"\"v1\"","total":-1})", 100, "\"v1\"", std::nullopt},
      {R"({"validator":"\"v1\"","total":50})", 100, "\"v1\"", std::nullopt},
      {R"({"validator":"\"v1\"","total":134217729})", 100, "\"v1\"", std::nullopt},
      {R"({"validator":"\"v1\"","total":134217728})", 100, "\"v1\"", 134217728},
      {R"({"validator":"a\nb","total":null})", 0, std::nullopt, std::nullopt},
      {R"({"validator":7})", 0, std::nullopt, std::nullopt},
      {R"(not json)", 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PartialRecord record = parse_partial_download_record(as_bytes(c.text), c.partial);
    EXPECT_EQ(record.validator, c.validator);
    EXPECT_EQ(record.total, c.total);
  }
}

TEST(UpdateDownload, KeyAndProgressTotalWithoutNetwork) {
  const std::string key = partial_download_key("https://u/a", "sig", "0.4.0");
  EXPECT_EQ(key, sha256_hex(as_bytes(R"(["https://u/a","sig","0.4.0"])")));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(partial_download_key("https://u/\"a\"", "s", "v"),
            sha256_hex(as_bytes(R"(["https://u/\"a\"","s","v"])")));

  TemporaryDirectory dir;
  write_file(dir.path() / (key + ".part"), std::string(100, 'x'));
  write_file(dir.path() / (key + ".json"), R"({"validator":"","total":300})");
  ProgressTotal total = update_progress_total("https://u/a", "sig", "0.4.0", dir.path());
  EXPECT_EQ(total.received, 100u);
  EXPECT_TRUE(total.total_known);
  EXPECT_EQ(total.total, 300u);
  write_file(dir.path() / (key + ".json"), std::string(4'097, ' '));  // too large: no record
  total = update_progress_total("https://u/a", "sig", "0.4.0", dir.path());
  EXPECT_FALSE(total.total_known);
}

TEST(UpdateDownload, ProgressIsThrottledExceptAtCompletion) {
  FakeClock clock;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> emitted;
  DownloadProgress progress(
      clock, [&](std::uint64_t r, std::optional<std::uint64_t> t) { emitted.emplace_back(r, t); });
  progress.report(0, 300);  // the first is never held back
  progress.report(10, 300);
  clock.advance(99ms);
  progress.report(20, 300);
  clock.advance(1ms);
  progress.report(30, 300);
  progress.report(300, 300);  // completion
  EXPECT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted.back().first, 300u);
  EXPECT_EQ(progress.received(), 300u);
}

struct SignedRelease {
  MinisignSecretKey key = minisign_generate();
  Bytes archive = to_bytes(std::string(5'000, 'z'));
  std::string version = "0.4.0";
  std::string pubkey = encode_base64(as_bytes(minisign_public_key_text(key)));
  std::string signature = encode_base64(as_bytes(minisign_sign(key, archive, "version:0.4.0")));
};

TEST(UpdateDownload, CompleteValidPartialNeedsNoRequest) {
  TemporaryDirectory dir;
  const SignedRelease release;
  DownloadJob job;
  job.url = "https://127.0.0.1:1/never-asked";  // nothing listens: any request would fail
  job.signature = release.signature;
  job.public_key = release.pubkey;
  job.version = release.version;
  job.partials_folder = dir.path() / "update-partials";
  FakeClock clock;
  job.progress = std::make_shared<DownloadProgress>(clock, nullptr);
  fs::create_directories(job.partials_folder);
  const std::string key = partial_download_key(job.url, job.signature, job.version);
  write_file(job.partials_folder / (key + ".part"),
             std::string(release.archive.begin(), release.archive.end()));
  write_file(job.partials_folder / (key + ".json"), R"({"validator":"\"e\"","total":5000})");
  const std::string other(64, 'a');
  for (const std::string& name : {other + ".part", other + ".json", "A" + other.substr(1) + ".x.part",
                                  other.substr(1) + ".part", std::string("notes.part"), other + ".txt"}) {
    write_file(job.partials_folder / name, "x");
  }

  const DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
  EXPECT_EQ(*outcome.archive, release.archive);
  EXPECT_EQ(job.progress->received(), 5'000u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(job.partials_folder))
    left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{other.substr(1) + ".part", other + ".txt", "notes.part"}));
}

TEST(UpdateDownload, RefusesInsecureAddressesBeforeAnyWork) {
  TemporaryDirectory dir;
  struct Case {
    const char* url;
    std::string_view error;
  };
  for (const Case& c :
       {Case{"http://127.0.0.1/a", kDownloadInsecureUrl}, Case{"HTTPS://127.0.0.1/a", kDownloadInsecureUrl},
        Case{"https://user@127.0.0.1/a", kDownloadUrlHasAccount},
        Case{"https://user:pw@127.0.0.1/a", kDownloadUrlHasAccount}}) {
    SCOPED_TRACE(c.url);
    DownloadJob job;
    job.url = c.url;
    job.partials_folder = dir.path() / "update-partials";
    const DownloadOutcome outcome = download_update_archive(job);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(fs::exists(job.partials_folder));
  }
}

TEST(UpdateDownload, ProxyAddressesCurlIsGiven) {
  struct Case {
    const char* proxy;
    const char* given;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://proxy.example:443/", "https://proxy.example:443"},
      {"http://proxy.example", "http://proxy.example"},
      // A SOCKS address without a port means the SOCKS port.
      {"socks5h://127.0.0.1", "socks5h://127.0.0.1:1080"},
      {"socks5://localhost/", "socks5://localhost:1080"},
      {"socks4://10.0.0.1", "socks4://10.0.0.1:1080"},
      {"socks4a://user:secret@proxy.example", "socks4a://user:secret@proxy.example:1080"},
      {"socks5h://[::1]", "socks5h://[::1]:1080"},
      {"socks5h://[::1]:9050", "socks5h://[::1]:9050"},
      {"http://user:p%40ss@127.0.0.1:3128", "http://user:p%40ss@127.0.0.1:3128"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    const auto given = usable_proxy(c.proxy);
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, c.given);
  }
}

TEST(UpdateDownload, UnusableProxyAddresses) {
  for (const char* proxy : {
           "",
           "127.0.0.1:8080",              // no scheme
           "//127.0.0.1:8080",            // no scheme
           "ftp://127.0.0.1:8080",        // unknown scheme
           "socks6://127.0.0.1:1080",     // unknown scheme
           "HTTP://127.0.0.1:8080",       // kinds are lower case
           "http://127.0.0.1:8080/path",  // a path after the host
           "http://127.0.0.1:8080//",     // more than one trailing slash
           "http://127.0.0.1:8080?x=1",   // a query
           "http://127.0.0.1:8080#top",   // a fragment
           "http://127.0.0.1:8080 ",      // a blank after the host
           "http://127.0.0.1 :8080",      // a blank inside
           "http://127.0.0.1:8080\n",     // a control character
           "http://127.0.0.1:\t8080",     // a control character
           "http://pro\x01xy:8080",       // a control character
           "http://127.0.0.1:",           // an empty port
           "http://127.0.0.1:0",          // port 0
           "http://127.0.0.1:65536",      // beyond the port range
           "http://127.0.0.1:99999",      // beyond the port range
           "http://127.0.0.1:000080",     // longer than any port
           "http://127.0.0.1:80a",        // not a number
           "http://127.0.0.1:-1",         // not a number
           "http://127.0.0.1:+80",        // not a number
           "http://127.0.0.1:80:81",      // two ports
           "http://",                     // an empty host
           "socks5h://",                  // an empty host
           "http://:8080",                // an empty host
           "socks5h://user:pw@:1080",     // an empty host after the account
           "socks5h://user:pw@",          // an empty host after the account
           "http://[]:8080",              // an empty IPv6 literal
           "http://[::1:8080",            // an unclosed IPv6 literal
           "http://[::1]8080",            // a port without its colon
           "http://::1:8080",             // an IPv6 address without brackets
           "http://a]b:8080",             // a bracket in a name
       }) {
    SCOPED_TRACE(proxy);
    EXPECT_FALSE(usable_proxy(proxy));
  }
}

TEST(UpdateDownload, UnusableProxyAndUnreachableHost) {
  TemporaryDirectory dir;
  DownloadJob job;
  job.url = "https://127.0.0.1:1/a";
  job.partials_folder = dir.path();
  job.proxy = "gopher://127.0.0.1:70";
  DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed);
  EXPECT_EQ(outcome.error, kDownloadProxyInvalid);
  job.proxy.reset();
  job.no_proxy = true;
  outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed);
  EXPECT_EQ(outcome.error, kDownloadInterrupted);
}

}  // namespace
}  // namespace morvel
