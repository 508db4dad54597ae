// The update download through proxies, over real sockets on loopback: every request of a download (redirects
// included) is a tunnel through the configured proxy, HTTP CONNECT and SOCKS alike; a refused or dropped
// tunnel fails like any connection lost before the answer; `no_proxy` ignores the environment's proxy, which
// applies otherwise; and an unusable address fails before any request. TLS to the update host is checked end
// to end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "control/update_download.h"
#include "loopback_proxy.h"
#include "publisher_sim_process.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::LoopbackProxy;
using fakes::TemporaryDirectory;
using Form = LoopbackProxy::Form;
using Request = LoopbackProxy::Request;

using fakes::sim;
const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::SharedSim);

constexpr std::uint64_t kSize = 262'144;

// The proxy variables curl reads from the environment. Each test starts without any and gets the process's
// own back when it ends, so no other test (nor the double's own requests) sees what a test set.
constexpr std::array<const char*, 8> kProxyVariables = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                        "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                        "no_proxy",    "NO_PROXY"};

// A loopback port where nothing listens: bound, never listening, so no one else takes it while the test runs.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::string address(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class ProxiedDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* value = ::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Sets the update host's knobs and builds the job from the manifest the double then serves; `host` replaces
  // the address's 127.0.0.1 (the double's certificate also names localhost). Proxies are the test's to set.
  void serve(Json knobs = Json::object(), std::string_view host = "127.0.0.1") {
    sim->update_knobs(std::move(knobs));
    const Json manifest = sim->get_json("/v1/update/manifest");
    job = DownloadJob{};
    job.url = manifest["url"].get<std::string>();
    job.url.replace(job.url.find("127.0.0.1"), 9, host);
    job.signature = manifest["signature"].get<std::string>();
    job.version = "0.4.0";
    job.public_key = sim->update_key();
    job.partials_folder = dir.path() / "update-partials";
    job.extra_ca_file = sim->ca_file();
    job.read_timeout = 20s;
    key = partial_download_key(job.url, job.signature, job.version);
    const std::string origin = sim->origin();
    update_port = origin.substr(origin.rfind(':') + 1);
    proxy.forget();
  }
  fs::path part() const { return job.partials_folder / (key + ".part"); }
  fs::path record() const { return job.partials_folder / (key + ".json"); }
  std::uint64_t archive_requests() {
    return sim->get_json("/v1/update/requests")["archive"].get<std::uint64_t>();
  }
  // The tunnel a download asks for to reach the update host under `host`.
  Request tunnel(Form form, std::string_view host = "127.0.0.1") const {
    return {form, std::string(host) + ":" + update_port};
  }

  std::vector<std::pair<std::string, std::string>> saved_;
  LoopbackProxy proxy;
  TemporaryDirectory dir;
  DownloadJob job;
  std::string key;
  std::string update_port;
};

TEST_F(ProxiedDownload, EveryRequestIsATunnelThroughTheProxy) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* host;     // of the update address
    const char* account;  // in the proxy address
    Form form;            // how the proxy is asked for it
    int redirects;        // each to the double's own origin, 127.0.0.1
    Form hop_form;        // how the proxy is asked for a redirect's target
  };
  const Case cases[] = {
      {"http CONNECT", "http", "127.0.0.1", "", Form::http_connect, 0, Form::http_connect},
      {"http CONNECT by name", "http", "localhost", "", Form::http_connect, 0, Form::http_connect},
      {"http CONNECT through redirects", "http", "localhost", "", Form::http_connect, 2, Form::http_connect},
      {"socks5 with an address", "socks5", "127.0.0.1", "", Form::socks5_ipv4, 0, Form::socks5_ipv4},
      {"socks5h with a name", "socks5h", "localhost", "", Form::socks5_name, 0, Form::socks5_ipv4},
      {"socks5h with an address", "socks5h", "127.0.0.1", "", Form::socks5_ipv4, 0, Form::socks5_ipv4},
      {"socks5h through redirects", "socks5h", "localhost", "", Form::socks5_name, 3, Form::socks5_ipv4},
      {"socks5 through redirects", "socks5", "127.0.0.1", "", Form::socks5_ipv4, 4, Form::socks5_ipv4},
      {"http CONNECT with an account", "http", "127.0.0.1", "user:secret@", Form::http_connect, 0,
       Form::http_connect},
      {"socks5h with an account", "socks5h", "localhost", "user:secret@", Form::socks5_name, 0,
       Form::socks5_ipv4},
      {"socks4 with an address", "socks4", "127.0.0.1", "", Form::socks4, 0, Form::socks4},
      {"socks4a with a name", "socks4a", "localhost", "", Form::socks4a, 0, Form::socks4a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{"redirects", c.redirects}}, c.host);
    job.proxy = proxy.address(c.scheme, c.account);
    const std::uint64_t before = archive_requests();
    const DownloadOutcome outcome = download_update_archive(job);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
    EXPECT_EQ(outcome.archive->size(), kSize);
    std::vector<Request> expected{tunnel(c.form, c.host)};
    expected.insert(expected.end(), c.redirects, tunnel(c.hop_form));
    EXPECT_EQ(proxy.requests(), expected);
    EXPECT_EQ(archive_requests(), before + 1);
    EXPECT_FALSE(fs::exists(part()));
  }
}

TEST_F(ProxiedDownload, AResumeGoesThroughTheProxyToo) {
  for (const auto& [scheme, form] :
       {std::pair{"http", Form::http_connect}, std::pair{"socks5h", Form::socks5_ipv4}}) {
    SCOPED_TRACE(scheme);
    serve({{"cutAfter", 100'000}});
    job.proxy = proxy.address(scheme);
    DownloadOutcome outcome = download_update_archive(job);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed);
    EXPECT_EQ(outcome.error, kDownloadInterrupted);
    EXPECT_EQ(fs::file_size(part()), 100'000u);
    outcome = download_update_archive(job);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
    EXPECT_EQ(outcome.archive->size(), kSize);
    EXPECT_EQ(sim->get_json("/v1/update/requests")["ranges"].back(), "bytes=100000-");
    EXPECT_EQ(proxy.requests(), std::vector<Request>(2, tunnel(form)));
  }
}

TEST_F(ProxiedDownload, AnHttpsProxyIsReachedOverVerifiedTls) {
  // The proxy shows a certificate of its own; the download trusts it only when it is among the extra CAs.
  LoopbackProxy tls_proxy(/*tls=*/true);
  const fs::path trusted = dir.path() / "trusted.pem";
  fakes::write_file(trusted, fakes::read_file(sim->ca_file()) + tls_proxy.certificate_pem());
  struct Case {
    const char* name;
    bool proxy_trusted;
  };
  for (const Case& c : {Case{"trusted", true}, Case{"not trusted", false}}) {
    SCOPED_TRACE(c.name);
    serve();
    tls_proxy.forget();
    if (c.proxy_trusted) job.extra_ca_file = trusted;
    job.proxy = tls_proxy.address("https");
    const std::uint64_t before = archive_requests();
    const DownloadOutcome outcome = download_update_archive(job);
    if (c.proxy_trusted) {
      ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
      EXPECT_EQ(outcome.archive->size(), kSize);
      EXPECT_EQ(tls_proxy.requests(), std::vector<Request>{tunnel(Form::http_connect)});
      EXPECT_EQ(archive_requests(), before + 1);
    } else {
      ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed);
      EXPECT_EQ(outcome.error, kDownloadInterrupted);
      EXPECT_TRUE(tls_proxy.requests().empty());  // nothing is asked of a proxy that is not trusted
      EXPECT_EQ(archive_requests(), before);
    }
  }
}

TEST_F(ProxiedDownload, TheTunnelCarriesVerifiedTls) {
  // Without the double's test CA the update host is not trusted, proxy or not: the proxy only carries bytes.
  serve();
  job.extra_ca_file.reset();
  job.proxy = proxy.address("http");
  const std::uint64_t before = archive_requests();
  const DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed);
  EXPECT_EQ(outcome.error, kDownloadInterrupted);
  EXPECT_EQ(proxy.requests(), std::vector<Request>{tunnel(Form::http_connect)});
  EXPECT_EQ(archive_requests(), before);
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(ProxiedDownload, ARefusedOrDroppedTunnelFailsBeforeTheHeadAndKeepsThePartial) {
  struct Case {
    const char* name;
    const char* scheme;
    LoopbackProxy::Answer answer;
    Form form;
  };
  const Case cases[] = {
      {"http refused", "http", LoopbackProxy::Answer::refuse, Form::http_connect},
      {"http dropped", "http", LoopbackProxy::Answer::drop, Form::http_connect},
      {"socks5h refused", "socks5h", LoopbackProxy::Answer::refuse, Form::socks5_ipv4},
      {"socks5h dropped", "socks5h", LoopbackProxy::Answer::drop, Form::socks5_ipv4},
      {"socks5 refused", "socks5", LoopbackProxy::Answer::refuse, Form::socks5_ipv4},
      {"socks4 refused", "socks4", LoopbackProxy::Answer::refuse, Form::socks4},
  };
  const std::string side = R"({"validator":"\"abc\"","total":262144})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve();
    fs::create_directories(job.partials_folder);
    fakes::write_file(part(), std::string(1'000, 'x'));
    fakes::write_file(record(), side);
    job.proxy = proxy.address(c.scheme);
    proxy.answer_with(c.answer);
    const std::uint64_t before = archive_requests();
    const DownloadOutcome outcome = download_update_archive(job);
    proxy.answer_with(LoopbackProxy::Answer::tunnel);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed);
    EXPECT_EQ(outcome.error, kDownloadInterrupted);
    EXPECT_EQ(proxy.requests(), std::vector<Request>{tunnel(c.form)});
    EXPECT_EQ(archive_requests(), before);
    // Nothing arrived, so both files stay as they were for the next attempt.
    EXPECT_EQ(fakes::read_file(part()), std::string(1'000, 'x'));
    EXPECT_EQ(fakes::read_file(record()), side);
  }
}

TEST_F(ProxiedDownload, AnUnusableAddressFailsWithoutARequest) {
  serve();
  const std::string port = std::to_string(proxy.port());
  const std::string addresses[] = {
      "127.0.0.1:" + port,                  // no scheme
      "ftp://127.0.0.1:" + port,            // unknown scheme
      "http://127.0.0.1:" + port + "/x",    // a path after the host
      "http://127.0.0.1:" + port + "?x=1",  // a query after the host
      "http://127.0.0.1:" + port + " ",     // a blank after the host
      "http://127.0.0.1:" + port + "0000",  // a bad port
      "http://127.0.0.1:0",                 // a bad port
      "http://:" + port,                    // an empty host
      "socks5h://user:pw@:" + port,         // an empty host
  };
  const std::uint64_t before = archive_requests();
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    job.proxy = address;
    const DownloadOutcome outcome = download_update_archive(job);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed);
    EXPECT_EQ(outcome.error, kDownloadProxyInvalid);
  }
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(archive_requests(), before);
}

TEST_F(ProxiedDownload, NoProxyIgnoresTheEnvironmentAndTheReleasesProxy) {
  DeadPort dead;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, dead.address("http").c_str(), 1);
  }
  serve();
  // The environment's proxy is what a plain download uses: nothing listens there.
  DownloadOutcome outcome = download_update_archive(job);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::failed);
  EXPECT_EQ(outcome.error, kDownloadInterrupted);

  struct Case {
    const char* name;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"no release proxy", std::nullopt},
      {"a release proxy", proxy.address("http")},
      {"an unusable release proxy", "gopher://127.0.0.1:70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve();
    job.no_proxy = true;
    job.proxy = c.proxy;
    outcome = download_update_archive(job);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
    EXPECT_EQ(outcome.archive->size(), kSize);
    EXPECT_TRUE(proxy.requests().empty());
  }
}

TEST_F(ProxiedDownload, WithoutAProxyTheEnvironmentsProxyApplies) {
  struct Case {
    const char* variable;
    const char* scheme;
    Form form;
  };
  const Case cases[] = {
      {"https_proxy", "http", Form::http_connect},
      {"HTTPS_PROXY", "http", Form::http_connect},
      {"all_proxy", "socks5h", Form::socks5_ipv4},
      {"ALL_PROXY", "socks5", Form::socks5_ipv4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    ::setenv(c.variable, proxy.address(c.scheme).c_str(), 1);
    serve();
    const DownloadOutcome outcome = download_update_archive(job);
    ::unsetenv(c.variable);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
    EXPECT_EQ(proxy.requests(), std::vector<Request>{tunnel(c.form)});
  }
}

TEST_F(ProxiedDownload, TheReleasesProxyCarriesEveryRequestWhateverTheEnvironment) {
  // The environment names another proxy, where nothing listens, and exempts the update host from proxies:
  // neither may take a request away from the release's proxy.
  DeadPort dead;
  ::setenv("https_proxy", dead.address("http").c_str(), 1);
  ::setenv("all_proxy", dead.address("socks5h").c_str(), 1);
  for (const char* exempt : {"no_proxy", "NO_PROXY"}) {
    SCOPED_TRACE(exempt);
    ::setenv(exempt, "127.0.0.1,localhost", 1);
    for (const auto& [scheme, form] :
         {std::pair{"http", Form::http_connect}, std::pair{"socks5h", Form::socks5_ipv4}}) {
      SCOPED_TRACE(scheme);
      serve();
      job.proxy = proxy.address(scheme);
      const DownloadOutcome outcome = download_update_archive(job);
      ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::verified) << outcome.error;
      EXPECT_EQ(proxy.requests(), std::vector<Request>{tunnel(form)});
    }
    ::unsetenv(exempt);
  }
}

}  // namespace
}  // namespace morvel
