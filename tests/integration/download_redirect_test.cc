// Redirects against real loopback servers: followed only when the settings ask for it (the
// installer does with a public key), at most five in a row, to http or https and never from
// https to http, while the size cap and the signed digest judge the body wherever it comes
// from. A redirect that is refused fails the download with a reason that names its address.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_pki.h"
#include "update/transport/download.h"
#include "update/trust/sha256.h"

namespace zb {
namespace {

using std::chrono::milliseconds;
using test::ReadFile;
using test::TempDir;
using test::TestHttpServer;
using test::WriteFile;

constexpr char kPath[] = "/download/linux/reports";
constexpr char kPrevious[] = "previous content";
constexpr char kBody[] = "reports module";

HttpSettings Following(bool follow) {
  HttpSettings settings{milliseconds(5000)};
  settings.retry_pauses.clear();  // one try: a refusal is not a network failure anyway
  settings.follow_redirects = follow;
  return settings;
}

// One download of url into a fresh folder: its result, why it failed, the target afterwards.
struct Outcome {
  bool ok = false;
  DownloadFailure failure;
  std::string target;
};
Outcome Fetch(const std::string& url, const HttpSettings& settings,
              const ExpectedContent* expected = nullptr) {
  TempDir dir;
  WriteFile(dir.Path("reports"), kPrevious);
  Outcome outcome;
  DownloadOptions options;
  options.expected = expected;
  const Downloaded downloaded = DownloadFile(url, dir.Path("reports"), settings, options);
  outcome.ok = downloaded.ok();
  if (!downloaded) outcome.failure = downloaded.failure();
  outcome.target = ReadFile(dir.Path("reports"));
  return outcome;
}

std::string HostPort(const TestHttpServer& server) {
  return "127.0.0.1:" + std::to_string(server.Port());
}

// Every kind of redirect, five in a row, relative and absolute, across two servers: the
// file arrives, and the last server is asked with the request lines of its own address.
TEST(RedirectTest, EveryKindIsFollowedFiveInARowAcrossServers) {
  TestHttpServer origin, edge;
  origin.SetRedirect(kPath, 301, "/cdn/1");
  origin.SetRedirect("/cdn/1", 302, edge.Url() + "/edge/2");
  edge.SetRedirect("/edge/2", 303, "3");
  edge.SetRedirect("/edge/3", 307, "//" + HostPort(origin) + "/cdn/4");
  origin.SetRedirect("/cdn/4", 308, edge.Url() + "/edge/reports#part");
  edge.SetFile("/edge/reports", kBody);

  Outcome followed = Fetch(origin.Url() + kPath, Following(true));
  EXPECT_TRUE(followed.ok) << followed.failure.reason;
  EXPECT_EQ(followed.target, kBody);
  EXPECT_EQ(origin.RequestedPaths(), (std::vector<std::string>{kPath, "/cdn/1", "/cdn/4"}));
  EXPECT_EQ(edge.RequestedPaths(),
            (std::vector<std::string>{"/edge/2", "/edge/3", "/edge/reports"}));
  EXPECT_EQ(edge.RequestsFor("/edge/reports"),
            std::vector<std::string>{"GET /edge/reports HTTP/1.0\r\nHost: " + HostPort(edge) +
                                     "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
                                     "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n"});

  // Not asked to follow: the first answer is the outcome, as for any status outside 2xx.
  Outcome not_followed = Fetch(origin.Url() + kPath, Following(false));
  EXPECT_FALSE(not_followed.ok);
  EXPECT_EQ(not_followed.failure.reason, "the server answered 301");
  EXPECT_EQ(not_followed.target, kPrevious);
  EXPECT_EQ(origin.RequestedPaths().size(), 4u);
  EXPECT_EQ(edge.RequestedPaths().size(), 3u);
}

// A download that breaks at the redirect's address asks that address for the rest.
TEST(RedirectTest, ABrokenDownloadResumesWhereTheRedirectLed) {
  TestHttpServer origin, edge;
  origin.SetRedirect(kPath, 302, edge.Url() + "/edge/reports");
  edge.SetFile("/edge/reports", kBody);
  edge.AddFaults("/edge/reports", {TestHttpServer::Fault::CutAfter(5)});
  TempDir dir;
  HttpSettings settings = Following(true);
  settings.retry_pauses = {milliseconds(0)};
  DownloadOptions options;
  options.resume_as = "version 2";
  const Downloaded downloaded =
      DownloadFile(origin.Url() + kPath, dir.Path("reports"), settings, options);
  ASSERT_TRUE(downloaded) << downloaded.reason();
  EXPECT_EQ(ReadFile(dir.Path("reports")), kBody);
  EXPECT_EQ(origin.RequestsFor(kPath).size(), 2u);
  const std::vector<std::string> tries = edge.RequestsFor("/edge/reports");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_NE(tries[1].find("\r\nRange: bytes=5-\r\nIf-Range: \"v1\"\r\n"), std::string::npos)
      << tries[1];
}

// A redirect whose body never ends is followed without waiting for that body.
TEST(RedirectTest, AnEndlessBodyOfARedirectIsNotWaitedFor) {
  TestHttpServer server;
  server.SetSteps(kPath, {{0, "HTTP/1.0 302 Found\r\nLocation: /edge/reports\r\n\r\n"},
                          {0, std::string(4096, 'x'), TestHttpServer::kEndless}});
  server.SetFile("/edge/reports", kBody);
  Outcome outcome = Fetch(server.Url() + kPath, Following(true));
  EXPECT_TRUE(outcome.ok) << outcome.failure.reason;
  EXPECT_EQ(outcome.target, kBody);
}

// What is refused, and how the failure names the redirect's address; what it leads to is
// never asked for, and nothing is written.
TEST(RedirectTest, ALoopASixthInARowAndOtherSchemesAreRefusedByAddress) {
  TestHttpServer server;
  const std::string url = server.Url();
  for (int i = 1; i <= 6; ++i)
    server.SetRedirect("/six/" + std::to_string(i), 302, "/six/" + std::to_string(i + 1));
  server.SetFile("/six/7", kBody);
  server.SetRedirect("/loop/a", 301, "/loop/b");
  server.SetRedirect("/loop/b", 307, url + "/loop/a#again");
  server.SetRedirect("/ftp", 302, "ftp://user:secret@127.0.0.1/reports");
  server.SetRedirect("/nowhere", 302, "http://");
  server.SetRedirect("/large", 302, "/large-file");
  server.SetFile("/large-file", std::string(2000, 'x'));
  struct Case {
    const char* path;
    std::string reason;
    const char* never_asked;
  };
  const Case cases[] = {
      {"/six/1",
       "the redirect to " + url +
           "/six/7 is refused: it is redirect 6 in a row, and at most 5 are followed",
       "/six/7"},
      {"/loop/a",
       "the redirect to " + url +
           "/loop/a is refused: it leads back to an address asked for before (a loop)",
       nullptr},
      {"/ftp",
       "the redirect to ftp://user@127.0.0.1/reports is refused: only http and https addresses "
       "are followed",
       nullptr},
      {"/nowhere", "the redirect to \"http://\" is refused: it is no address", nullptr},
      // The cap of the settings holds for the body a redirect leads to.
      {"/large", "the file is larger than allowed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpSettings settings = Following(true);
    settings.max_body = 1000;
    Outcome outcome = Fetch(url + c.path, settings);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.failure.reason, c.reason);
    EXPECT_EQ(outcome.target, kPrevious);
    if (c.never_asked) {
      EXPECT_TRUE(server.RequestsFor(c.never_asked).empty());
    }
  }
  EXPECT_EQ(server.RequestsFor("/loop/a").size(), 1u);
}

// The body that a redirect leads to must still be the signed one.
TEST(RedirectTest, TheSignedDigestJudgesTheBodyARedirectLeadsTo) {
  TestHttpServer origin, edge;
  origin.SetRedirect("/download/linux/good", 302, edge.Url() + "/good");
  origin.SetRedirect("/download/linux/bad", 302, edge.Url() + "/bad");
  edge.SetFile("/good", kBody);
  edge.SetFile("/bad", "reports mOdule");
  const ExpectedContent signed_content{sizeof kBody - 1, Sha256Hex(kBody)};

  Outcome good = Fetch(origin.Url() + "/download/linux/good", Following(true), &signed_content);
  EXPECT_TRUE(good.ok) << good.failure.reason;
  EXPECT_EQ(good.target, kBody);

  Outcome bad = Fetch(origin.Url() + "/download/linux/bad", Following(true), &signed_content);
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.failure.unverified);
  EXPECT_EQ(bad.failure.reason, "its bytes are not the ones the manifest was signed for");
  EXPECT_EQ(bad.target, kPrevious);
}

// From http to https is followed, with the certificate checked as for any https download;
// from https to plain http never.
TEST(RedirectTest, HttpMayLeadToHttpsButHttpsNeverToHttp) {
  test::TestPki pki;
  TestHttpServer plain;
  TestHttpServer secure(pki.Localhost());
  plain.SetRedirect(kPath, 301, secure.Url() + "/secure/reports");
  secure.SetFile("/secure/reports", kBody);
  secure.SetRedirect("/download/linux/down", 302, plain.Url() + "/plain/reports");
  plain.SetFile("/plain/reports", kBody);
  HttpSettings settings = Following(true);
  settings.ca_file = pki.CaFile();

  Outcome up = Fetch(plain.Url() + kPath, settings);
  EXPECT_TRUE(up.ok) << up.failure.reason;
  EXPECT_EQ(up.target, kBody);
  EXPECT_EQ(secure.RequestedPaths(), std::vector<std::string>{"/secure/reports"});

  Outcome down = Fetch(secure.Url() + "/download/linux/down", settings);
  EXPECT_FALSE(down.ok);
  EXPECT_EQ(down.failure.reason, "the redirect to " + plain.Url() +
                                     "/plain/reports is refused: an https download never goes "
                                     "on over plain http");
  EXPECT_EQ(down.target, kPrevious);
  EXPECT_TRUE(plain.RequestsFor("/plain/reports").empty());

  // Without a CA for it, the redirect's https server is refused like any other.
  settings.ca_file.clear();
  Outcome untrusted = Fetch(plain.Url() + kPath, settings);
  EXPECT_FALSE(untrusted.ok);
  EXPECT_TRUE(untrusted.failure.reason.starts_with("the secure connection failed"))
      << untrusted.failure.reason;
}

}  // namespace
}  // namespace zb
