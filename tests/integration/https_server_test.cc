// The loopback test server over TLS with the test CA's certificates, as the real curl sees
// it: which certificates it accepts, and that every kind of answer comes across as over
// plain HTTP, byte for byte, with the request recorded the same way.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_pki.h"

namespace zb::test {
namespace {

// Runs the real curl as a child process against loopback servers and compares its exit status,
// HTTP code, output and error text with tables of expected results. Curl() collects one transfer
// into a Fetched, while CurlRequest() builds the exact bytes the server should have recorded for
// it, so the two must agree on the user agent and headers. The fixture's certificates are shared
// by the whole suite, so tests change only copies of a TlsConfig.
struct Fetched {
  int status = -1;        // curl's exit status
  std::string http_code;  // "000" when no answer came
  std::string body;
  std::string errors;
};

// GET url with curl, trusting ca_file (none: the system's CA store only), ignoring any
// ~/.curlrc and proxy settings.
Fetched Curl(const std::string& url, const std::string& ca_file, int max_seconds = 20) {
  // A fresh folder for each call keeps one transfer's body from being taken for another's. It
  // outlives the ReadFile below, since locals are destroyed after the return value is built.
  TempDir dir;
  // curl honours -q only as the first option. The body goes to a file, so standard output holds
  // nothing but the code from --write-out. Without --fail, a 404 still ends with exit status 0.
  std::vector<std::string> arguments = {"curl",         "-q",
                                        "--silent",     "--show-error",
                                        "--noproxy",    "*",
                                        "--user-agent", "probe",
                                        "--max-time",   std::to_string(max_seconds),
                                        "--output",     dir.Path("body"),
                                        "--write-out",  "%{http_code}"};
  if (!ca_file.empty()) arguments.insert(arguments.end(), {"--cacert", ca_file});
  arguments.push_back(url);
  ProgramResult result = RunProgram(arguments);
  return {result.status, result.output, ReadFile(dir.Path("body")), result.errors};
}

// The request curl sends for path to a server reached as host_port.
std::string CurlRequest(const std::string& path, const std::string& host_port) {
  // The port belongs in Host because curl leaves it out only when it is the scheme's default.
  return "GET " + path + " HTTP/1.1\r\nHost: " + host_port +
         "\r\nUser-Agent: probe\r\nAccept: */*\r\n\r\n";
}

class HttpsServerTest : public ::testing::Test {
 protected:
  // One CA for all tests here: making it is the slow part.
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }
  static std::unique_ptr<TestPki> pki_;
};
std::unique_ptr<TestPki> HttpsServerTest::pki_;

TEST_F(HttpsServerTest, CurlAcceptsOnlyAValidCertificateForTheHostFromATrustedCa) {
  struct Case {
    const char* name;
    // A pointer to member lets the table name a certificate before any object is involved; the
    // loop applies it to the shared pki_.
    const TlsConfig& (TestPki::*certificate)() const;
    const char* host;
    bool trust_test_ca;
    int curl_status;
    std::string error;  // part of curl's message
  };
  const Case cases[] = {
      {"by name", &TestPki::Localhost, "localhost", true, 0, ""},
      {"by address", &TestPki::Localhost, "127.0.0.1", true, 0, ""},
      {"test CA not trusted, system store only", &TestPki::Localhost, "localhost", false, 60,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"wrong host name", &TestPki::WrongHost, "localhost", true, 60,
       "no alternative certificate subject name matches target host name 'localhost'"},
      {"wrong host address", &TestPki::WrongHost, "127.0.0.1", true, 60,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"expired", &TestPki::Expired, "localhost", true, 60,
       "SSL certificate problem: certificate has expired"},
      {"self-signed", &TestPki::SelfSigned, "localhost", true, 60,
       "SSL certificate problem: self-signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the accessor returns a const reference into the shared PKI and the next line
    // changes the host.
    TlsConfig tls = ((*pki_).*c.certificate)();
    tls.host = c.host;
    TestHttpServer server(tls);
    server.SetFile("/secret", "secret bytes");
    ASSERT_EQ(server.Url(), "https://" + std::string(c.host) + ":" + std::to_string(server.Port()));

    Fetched fetched = Curl(server.Url() + "/secret", c.trust_test_ca ? pki_->CaFile() : "");

    EXPECT_EQ(fetched.status, c.curl_status) << fetched.errors;
    if (c.curl_status == 0) {
      EXPECT_EQ(fetched.body, "secret bytes");
      EXPECT_EQ(server.Requests().size(), 1u);
    } else {
      // Every refusal ends with status 60, so only the message tells an expired certificate from a
      // wrong host or an unknown issuer.
      EXPECT_NE(fetched.errors.find("curl: (60) "), std::string::npos) << fetched.errors;
      EXPECT_NE(fetched.errors.find(c.error), std::string::npos) << fetched.errors;
      EXPECT_EQ(fetched.body, "");
      // The request never reaches a server whose certificate is refused.
      EXPECT_EQ(server.Requests().size(), 0u);
    }
  }
}

TEST_F(HttpsServerTest, EveryKindOfAnswerComesAcrossAsOverPlainHttp) {
  TempDir folder;
  // A TLS record carries at most 16384 bytes, so this takes at least 193 records: 192 full ones
  // and 7 bytes over.
  std::string big(3 * 1024 * 1024 + 7, '\0');  // many TLS records and sendfile rounds
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (char& byte : big) byte = static_cast<char>(random());
  WriteFile(folder.Path("big"), big);

  std::vector<TestHttpServer::Step> trickle = {
      {0, "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n"}};
  // Six pieces of two bytes make up the 12 promised by Content-Length, so curl sees a complete
  // body.
  for (const char* piece : {"sl", "ow", "ly", " i", "n ", "ok"}) trickle.push_back({100, piece});

  struct Case {
    const char* path;
    int curl_status;
    std::string http_code;
    std::string body;
    int max_seconds = 20;
  };
  const Case cases[] = {
      {"/file", 0, "200", "file body"},
      {"/folder/big", 0, "200", big},
      {"/folder/missing", 0, "404", "Not found\n"},
      {"/until-close", 0, "200", "to the end\n"},
      {"/cut-short", 18, "200", "hello"},  // CURLE_PARTIAL_FILE
      {"/trickle", 0, "200", "slowly in ok"},
      {"/stalled", 28, "200", "hello", 2},  // CURLE_OPERATION_TIMEDOUT mid-body
  };

  TestHttpServer plain;
  TestHttpServer tls(pki_->Localhost());
  for (TestHttpServer* server : {&plain, &tls}) {
    SCOPED_TRACE(server->Url());
    server->SetFile("/file", "file body");
    server->ServeFolder("/folder/", folder.Path());
    // With no Content-Length, the closing of the connection is the only sign that the body is
    // complete.
    server->SetRaw("/until-close",
                   "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end\n");
    server->SetRaw("/cut-short", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    server->SetSteps("/trickle", trickle);
    // The same bytes as /cut-short, 5 of the 10 promised, but the connection must still be open
    // when curl's 2-second limit passes; an earlier close would give 18 instead of 28.
    server->SetRaw("/stalled", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", 6000);
    const std::string host_port = server->Url().substr(server->Url().find("://") + 3);

    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      Fetched fetched = Curl(server->Url() + c.path, pki_->CaFile(), c.max_seconds);
      EXPECT_EQ(fetched.status, c.curl_status) << fetched.errors;
      EXPECT_EQ(fetched.http_code, c.http_code);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes; the
      // size is reported instead.
      EXPECT_TRUE(fetched.body == c.body) << fetched.body.size() << " bytes";
      // Stops here if nothing was recorded, because back() on an empty vector is undefined.
      ASSERT_FALSE(server->Requests().empty());
      EXPECT_EQ(server->Requests().back(), CurlRequest(c.path, host_port));
      EXPECT_EQ(server->RequestedPaths().back(), c.path);
    }
    // Checking only the last request would miss a repeated one; the total shows that each case
    // sent exactly one.
    EXPECT_EQ(server->Requests().size(), std::size(cases));
  }
}

TEST_F(HttpsServerTest, ACertificateWithAnotherKeyIsRefusedAtOnce) {
  TlsConfig mismatched = pki_->Localhost();
  mismatched.key_file = pki_->WrongHost().key_file;
  // The constructor itself must throw, before any client connects. The variable needs its name:
  // "TestHttpServer(mismatched);" would declare a new variable called mismatched.
  EXPECT_THROW(TestHttpServer server(mismatched), std::runtime_error);
}

TEST_F(HttpsServerTest, TheExpiredCertificateWasValidOnlyInThePast) {
  // Pins the validity period, so that the "expired" case above is refused for its end date and not
  // for a start still to come.
  ProgramResult dates =
      RunProgram({"openssl", "x509", "-noout", "-dates", "-in", pki_->Expired().cert_file});
  EXPECT_EQ(dates.output,
            "notBefore=Jan  1 00:00:00 2020 GMT\nnotAfter=Feb  1 00:00:00 2020 GMT\n");
}

}  // namespace
}  // namespace zb::test
