// The real installer fetching through real proxies started on loopback: tinyproxy (plain
// http, CONNECT for https, Basic authentication) and microsocks (socks5h), with ZEMBRANT_PROXY
// set to a proxy URL or to "env", and without it while the environment names a proxy.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tests/support/e2e.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_proxies.h"

namespace zb::test {
namespace {

using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
constexpr char kPassword[] = "s3cret";
const ProxyLogin kLogin{"alice", kPassword};
const std::string kInstalled = "libmysqlclient.so: installed\nreports: installed 201020.0\n";

// The proxy URL with a login written into it: "http://user:password@host:port".
std::string WithLogin(const std::string& url, const ProxyLogin& login) {
  const size_t host = url.find("://") + 3;
  return url.substr(0, host) + login.user + ":" + login.password + "@" + url.substr(host);
}

// The lines of a silent run whose version check and manifest both failed for reason.
std::string NotFetched(const std::string& reason) {
  return "version_zmb.html: not fetched: " + reason +
         "; the installer was not checked for a newer version\n"
         "version_zmb.ini: not fetched: " +
         reason + "\n";
}

class ProxyRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TinyProxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
    for (TestHttpServer* server : {&http_, &https_}) {
      server->SetFile(std::string(kBase) + "version_zmb.html", "201031.0\n");
      server->SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
      server->SetFile(std::string(kBase) + "version_zmb.ini",
                      "[VERSION]\nmoduls=reports\nreports=201020.0\n");
      server->SetFile(std::string(kBase) + "reports", "reports module");
    }
  }

  // A silent run in a fresh folder with these settings; every proxy variable of the test's
  // own environment is removed unless env sets it.
  struct Run {
    std::optional<int> status;
    std::string out, err;
    AppFolder app;
  };
  void RunInstaller(Run& run, const std::string& server,
                    const std::map<std::string, std::string>& settings) {
    std::map<std::string, std::string> env = {
        {"DISPLAY", ""},    {"ZEMBRANT_SERVER", server}, {"ZEMBRANT_CA_FILE", pki_.CaFile()},
        {"http_proxy", ""}, {"https_proxy", ""},         {"all_proxy", ""},
        {"no_proxy", ""},   {"HTTPS_PROXY", ""},         {"ALL_PROXY", ""},
        {"NO_PROXY", ""},   {"ZEMBRANT_PROXY", ""}};
    for (const auto& [name, value] : settings) env[name] = value;
    Process installer(run.app.Installer(), {"-x", "1"}, run.app.Path(), env);
    run.status = installer.WaitExit(seconds(60));
    run.out = installer.Stdout();
    run.err = installer.Stderr();
  }
  std::string Port(const TestHttpServer& server) const { return std::to_string(server.Port()); }

  TestPki pki_;
  TestHttpServer http_;
  TestHttpServer https_{pki_.Localhost()};
};

// Through tinyproxy, with and without a login: an http download is asked for by its whole
// URL, an https one goes through a CONNECT tunnel whose requests are the program's own and
// carry no proxy login; the password is never shown.
TEST_F(ProxyRunTest, FilesComeThroughAnHttpProxyPlainAndByConnect) {
  for (bool https : {false, true}) {
    for (bool login : {false, true}) {
      SCOPED_TRACE(std::string(https ? "https" : "http") + (login ? ", with a login" : ""));
      TinyProxy proxy(login ? std::optional(kLogin) : std::nullopt);
      TestHttpServer& server = https ? https_ : http_;
      const size_t before = server.Requests().size();
      Run run;
      RunInstaller(run, server.Url(),
                   {{"ZEMBRANT_PROXY", login ? WithLogin(proxy.Url(), kLogin) : proxy.Url()}});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, kInstalled);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.app.Read("reports"), "reports module");
      const std::vector<std::string> seen = proxy.Requests();
      std::vector<std::string> requests = server.Requests();
      requests.erase(requests.begin(), requests.begin() + before);
      ASSERT_FALSE(requests.empty());
      if (https) {
        ASSERT_FALSE(seen.empty());
        for (const std::string& line : seen)
          EXPECT_EQ(line, "CONNECT localhost:" + Port(server) + " HTTP/1.1");
        for (const std::string& request : requests) {
          EXPECT_EQ(request.rfind("GET /download/linux/", 0), 0) << request;
          EXPECT_NE(request.find(" HTTP/1.0\r\nHost: localhost:" + Port(server) + "\r\n"),
                    std::string::npos)
              << request;
          EXPECT_EQ(request.find("Proxy-"), std::string::npos) << request;
        }
      } else {
        const std::string manifest =
            "GET http://127.0.0.1:" + Port(server) + "/download/linux/version_zmb.ini HTTP/1.0";
        EXPECT_NE(std::find(seen.begin(), seen.end(), manifest), seen.end())
            << ::testing::PrintToString(seen);
        for (const std::string& request : requests)
          EXPECT_NE(request.find("(tinyproxy/"), std::string::npos) << "not by the proxy:\n"
                                                                    << request;
      }
    }
  }
}

// Through an https proxy (tinyproxy behind TLS), whose certificate is checked like a
// server's, against the system's CAs and ZEMBRANT_CA_FILE: one from an unknown CA is refused
// before anything is asked of it.
TEST_F(ProxyRunTest, FilesComeThroughAnHttpsProxyWhoseCertificateIsChecked) {
  if (!TlsFront::Available()) GTEST_SKIP() << "socat is not installed";
  TinyProxy proxy;
  TlsFront front(pki_.Localhost(), proxy.Port());
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    TestHttpServer& server = https ? https_ : http_;
    const size_t before = proxy.Requests().size();
    Run run;
    RunInstaller(run, server.Url(), {{"ZEMBRANT_PROXY", front.Url()}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kInstalled);
    std::vector<std::string> seen = proxy.Requests();
    seen.erase(seen.begin(), seen.begin() + before);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].rfind(https ? "CONNECT localhost:" : "GET http://127.0.0.1:", 0), 0)
        << seen[0];
  }
  TlsFront unknown(pki_.SelfSigned(), proxy.Port());
  const size_t before = proxy.Requests().size();
  Run run;
  RunInstaller(run, https_.Url(), {{"ZEMBRANT_PROXY", unknown.Url()}});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("version_zmb.ini: not fetched: the secure connection failed ("),
            std::string::npos)
      << run.err;
  EXPECT_EQ(proxy.Requests().size(), before);
}

// A proxy that wants a login and gets none: 407, told as the proxy's refusal, not tried
// again, the manifest not fetched (status 3); nothing reaches the server. To a wrong password
// tinyproxy answers 401 (a proxy of the standard answers 407): the proxy's answer to CONNECT
// is told as its refusal, while a plain request's answer may be the server's as well.
TEST_F(ProxyRunTest, AProxyRefusingTheLoginIsTold) {
  TinyProxy proxy(kLogin);
  const std::string wrong = WithLogin(proxy.Url(), {"alice", "wrong-s3cret"});
  const struct {
    bool https;
    std::string setting, err;
  } rows[] = {
      {false, proxy.Url(), NotFetched("the proxy refused: 407")},
      {true, proxy.Url(), NotFetched("the proxy refused: 407")},
      {true, wrong, NotFetched("the proxy refused: 401")},
      {false, wrong, "version_zmb.ini: not fetched: the server answered 401\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.https ? "https, " : "http, ") + row.setting);
    TestHttpServer& server = row.https ? https_ : http_;
    const size_t before = server.Requests().size();
    Run run;
    RunInstaller(run, server.Url(), {{"ZEMBRANT_PROXY", row.setting}});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(server.Requests().size(), before);
    EXPECT_FALSE(run.app.Exists("reports"));
  }
}

// The tunnel changes nothing about the certificate: one for another name fails the
// download as it does without a proxy.
TEST_F(ProxyRunTest, TheServersCertificateIsCheckedThroughTheTunnel) {
  TinyProxy proxy;
  TestHttpServer wrong(pki_.WrongHost());
  Run run;
  RunInstaller(run, "https://localhost:" + Port(wrong), {{"ZEMBRANT_PROXY", proxy.Url()}});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("version_zmb.ini: not fetched: the secure connection failed ("),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(proxy.Requests().empty());
  EXPECT_TRUE(wrong.Requests().empty());
  EXPECT_FALSE(run.app.Exists("libmysqlclient.so"));
}

// A proxy that is down is named by host and port, never by its password, after the tries
// of a connection that fails; so is the one the environment names with "env".
TEST_F(ProxyRunTest, AProxyThatIsDownIsNamed) {
  const RefusingLoopbackPort refusing;
  const std::string down = refusing.Address();
  const std::map<std::string, std::string> rows[] = {
      {{"ZEMBRANT_PROXY", WithLogin("http://" + down, kLogin)}},
      {{"ZEMBRANT_PROXY", "env"}, {"http_proxy", WithLogin("http://" + down, kLogin)}},
  };
  for (const auto& settings : rows) {
    SCOPED_TRACE(::testing::PrintToString(settings));
    Run run;
    RunInstaller(run, http_.Url(), settings);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, NotFetched("the proxy " + down + " could not be reached after 4 tries"));
    EXPECT_TRUE(http_.Requests().empty());
  }
}

// "env" takes the standard variables as libcurl does, no_proxy too; without the setting the
// environment's proxy is not used.
TEST_F(ProxyRunTest, TheEnvironmentsProxyIsUsedWithEnvOnly) {
  TinyProxy proxy;
  const struct {
    const char* name;
    bool https;
    std::map<std::string, std::string> settings;
    bool through_proxy;
  } rows[] = {
      {"http_proxy", false, {{"ZEMBRANT_PROXY", "env"}, {"http_proxy", proxy.Url()}}, true},
      {"https_proxy", true, {{"ZEMBRANT_PROXY", "env"}, {"https_proxy", proxy.Url()}}, true},
      {"all_proxy", true, {{"ZEMBRANT_PROXY", "env"}, {"ALL_PROXY", proxy.Url()}}, true},
      {"no_proxy",
       false,
       {{"ZEMBRANT_PROXY", "env"},
        {"http_proxy", proxy.Url()},
        {"no_proxy", "example.com,127.0.0.1"}},
       false},
      {"no setting",
       true,
       {{"http_proxy", proxy.Url()}, {"https_proxy", proxy.Url()}, {"all_proxy", proxy.Url()}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = proxy.Requests().size();
    Run run;
    RunInstaller(run, (row.https ? https_ : http_).Url(), row.settings);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kInstalled);
    EXPECT_EQ(proxy.Requests().size() > before, row.through_proxy)
        << ::testing::PrintToString(proxy.Requests());
  }
}

// With no proxy set, a connection that fails while the environment names a proxy says how
// to use it.
TEST_F(ProxyRunTest, AFailedConnectionTellsOfTheEnvironmentsProxy) {
  TinyProxy proxy;
  Run run;
  const RefusingLoopbackPort down;
  RunInstaller(run, "http://" + down.Address(), {{"http_proxy", proxy.Url()}});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, NotFetched("the download server could not be reached after 4 tries (the "
                                "environment names a proxy; set ZEMBRANT_PROXY=env to use it)"));
  EXPECT_TRUE(proxy.Requests().empty());
}

// Through a SOCKS5 proxy that resolves the server's name, with and without a login; a wrong
// password is the proxy's refusal.
TEST_F(ProxyRunTest, FilesComeThroughASocksProxy) {
  if (!SocksProxy::Available()) GTEST_SKIP() << "microsocks is not installed";
  for (bool https : {false, true}) {
    for (bool login : {false, true}) {
      SCOPED_TRACE(std::string(https ? "https" : "http") + (login ? ", with a login" : ""));
      SocksProxy proxy(login ? std::optional(kLogin) : std::nullopt);
      TestHttpServer& server = https ? https_ : http_;
      const std::string address = "127.0.0.1:" + Port(server);
      Run run;
      RunInstaller(run, (https ? "https://" : "http://") + address,
                   {{"ZEMBRANT_PROXY", login ? WithLogin(proxy.Url(), kLogin) : proxy.Url()}});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, kInstalled);
      EXPECT_EQ(run.err, "");
      EXPECT_FALSE(proxy.Connections().empty());
      for (const std::string& connection : proxy.Connections()) EXPECT_EQ(connection, address);
    }
  }
  SocksProxy proxy(kLogin);
  Run run;
  RunInstaller(run, http_.Url(),
               {{"ZEMBRANT_PROXY", WithLogin(proxy.Url(), {"alice", "wrong-s3cret"})}});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, NotFetched("the proxy refused: the user name or password"));
}

// A proxy setting that cannot be used stops the run at start, naming the setting; a
// password in it is never shown.
TEST_F(ProxyRunTest, AProxySettingThatCannotBeUsedStopsTheRunAtStart) {
  const struct {
    std::string proxy, problem;
  } rows[] = {
      {"proxy.example:3128",
       "\"proxy.example:3128\" cannot be used: it names no scheme: write http://, https:// or "
       "socks5h:// before the host, or env for the proxy that http_proxy, https_proxy, "
       "all_proxy and no_proxy name."},
      {"socks4://h:1080",
       "\"socks4://h:1080\" cannot be used: the scheme must be http, https or socks5h, not "
       "\"socks4\"."},
      {"http://u:s3cret@proxy.example",
       "\"http://u:***@proxy.example\" cannot be used: it names no port: write the proxy's port "
       "after the host (host:3128)."},
      {"http://[::1]",
       "\"http://[::1]\" cannot be used: it names no port: write the proxy's port after the host "
       "(host:3128)."},
      {"http://h:0",
       "\"http://h:0\" cannot be used: the port must be a number from 1 to 65535, not \"0\"."},
      {"http://h:3128/path",
       "\"http://h:3128/path\" cannot be used: it holds a path, query or fragment, but only the "
       "scheme, user name and password, host and port belong there."},
      {"http://u:p@s3cret@h:3128",
       "\"http://u:***@h:3128\" cannot be used: an @ in the user name or password must be "
       "written as %40."},
      {"http://h :3128",
       "\"http://h :3128\" cannot be used: it holds a blank or a control character."},
      {"ENV",
       "\"ENV\" cannot be used: it names no scheme: write http://, https:// or socks5h:// before "
       "the host, or env for the proxy that http_proxy, https_proxy, all_proxy and no_proxy "
       "name."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proxy);
    Run run;
    RunInstaller(run, http_.Url(), {{"ZEMBRANT_PROXY", row.proxy}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ZEMBRANT_PROXY " + row.problem + "\n");
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << "the password is shown";
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(http_.Requests().empty());
  }
}

}  // namespace
}  // namespace zb::test
