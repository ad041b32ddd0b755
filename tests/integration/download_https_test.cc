// DownloadFile and HttpGet over HTTPS against the loopback test server with the test CA's
// certificates: only a certificate for the URL's host from a trusted CA lets a request out,
// and that request is byte for byte the one sent over plain HTTP. Every refusal looks like
// network trouble: false, nothing written.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_pki.h"
#include "update/transport/download.h"

namespace zb {
namespace {

using std::chrono::milliseconds;
using test::ReadFile;
using test::TempDir;
using test::TestHttpServer;
using test::TestPki;
using test::TlsConfig;
using test::WriteFile;

constexpr char kPath[] = "/download/linux/reports";
constexpr char kPrevious[] = "previous content";

// The request the program sends for kPath to host_port, over either scheme.
std::string ProgramRequest(const std::string& host_port) {
  return std::string("GET ") + kPath + " HTTP/1.0\r\nHost: " + host_port +
         "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
         "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n";
}

class DownloadHttpsTest : public testing::Test {
 protected:
  // One CA for all tests here: making it is the slow part.
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  static HttpSettings Trusting(const std::string& ca_file) {
    HttpSettings settings{milliseconds(2000)};
    settings.ca_file = ca_file;
    settings.retry_pauses.clear();  // one try: each answer is judged alone
    return settings;
  }

  static inline std::unique_ptr<TestPki> pki_;
  TempDir dir_;
};

TEST_F(DownloadHttpsTest, OnlyAValidCertificateForTheHostFromATrustedCaLetsTheRequestOut) {
  enum class Ca { kTest, kSystemOnly, kMissingFile };
  struct Case {
    const char* name;
    const TlsConfig& (TestPki::*certificate)() const;
    const char* host;
    Ca ca;
    bool ok;
  };
  const Case cases[] = {
      {"by name", &TestPki::Localhost, "localhost", Ca::kTest, true},
      {"by address", &TestPki::Localhost, "127.0.0.1", Ca::kTest, true},
      {"test CA unknown: system store only", &TestPki::Localhost, "localhost", Ca::kSystemOnly,
       false},
      {"configured CA file missing", &TestPki::Localhost, "localhost", Ca::kMissingFile, false},
      {"wrong host name", &TestPki::WrongHost, "localhost", Ca::kTest, false},
      {"wrong host address", &TestPki::WrongHost, "127.0.0.1", Ca::kTest, false},
      {"expired", &TestPki::Expired, "localhost", Ca::kTest, false},
      {"self-signed", &TestPki::SelfSigned, "localhost", Ca::kTest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig tls = ((*pki_).*c.certificate)();
    tls.host = c.host;
    TestHttpServer server(tls);
    server.SetFile(kPath, "reports module");
    const std::string ca_file = c.ca == Ca::kTest          ? pki_->CaFile()
                                : c.ca == Ca::kMissingFile ? dir_.Path("no-such-ca.pem")
                                                           : "";
    const std::string target = dir_.Path("reports");
    WriteFile(target, kPrevious);

    EXPECT_EQ(DownloadFile(server.Url() + kPath, target, Trusting(ca_file)).ok(), c.ok);
    EXPECT_EQ(ReadFile(target), c.ok ? "reports module" : kPrevious);
    HttpResponse response = AnswerOf(HttpGet(server.Url() + kPath, Trusting(ca_file)));
    EXPECT_EQ(response.complete, c.ok);
    EXPECT_EQ(response.body, c.ok ? "reports module" : "");

    if (c.ok) {
      const std::string request = ProgramRequest(c.host + (":" + std::to_string(server.Port())));
      EXPECT_EQ(server.Requests(), std::vector<std::string>(2, request));
    } else {
      // Refused before a single request line went out.
      EXPECT_TRUE(server.Requests().empty());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("no-such-ca.pem")));
}

TEST_F(DownloadHttpsTest, APlainHttpServerOnTheHttpsPortIsNetworkTrouble) {
  TestHttpServer plain;
  plain.SetFile(kPath, "reports module");
  const std::string url = "https://localhost:" + std::to_string(plain.Port()) + kPath;
  const std::string target = dir_.Path("reports");
  WriteFile(target, kPrevious);

  EXPECT_FALSE(DownloadFile(url, target, Trusting(pki_->CaFile())));
  EXPECT_EQ(ReadFile(target), kPrevious);
  EXPECT_FALSE(AnswerOf(HttpGet(url, Trusting(pki_->CaFile()))).complete);
  // What arrived was a TLS handshake, never a request for the file.
  EXPECT_TRUE(plain.Requests().empty());
}

// A server that takes the connection and never answers the handshake: the kernel accepts
// connections on a listening socket that nobody serves. Closing it resets them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length)) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { Close(); }
  int Port() const { return port_; }
  void Close() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(DownloadHttpsTest, AServerSilentInTheHandshakeIsNetworkTroubleAfterTheTimeOut) {
  SilentListener silent;
  const std::string url = "https://localhost:" + std::to_string(silent.Port()) + kPath;
  const std::string target = dir_.Path("reports");
  // Should the download wait for the server for good, the connection is reset after a minute
  // and the test fails instead of hanging.
  std::promise<void> done;
  std::atomic<bool> cut_off = false;
  std::thread watchdog([&, finished = done.get_future()] {
    if (finished.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
      cut_off = true;
      silent.Close();
    }
  });
  const bool downloaded = DownloadFile(url, target, Trusting(pki_->CaFile())).ok();
  const bool got = AnswerOf(HttpGet(url, Trusting(pki_->CaFile()))).complete;
  done.set_value();
  watchdog.join();

  EXPECT_FALSE(cut_off) << "the download waited for the handshake until the connection was reset";
  EXPECT_FALSE(downloaded);
  EXPECT_FALSE(got);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(DownloadHttpsTest, ARedirectToPlainHttpIsNotFollowed) {
  TestHttpServer plain;
  plain.SetFile(kPath, "reports module from plain http");
  TestHttpServer tls(pki_->Localhost());
  tls.SetRaw(kPath, "HTTP/1.0 302 Found\r\nLocation: " + plain.Url() + kPath +
                        "\r\nContent-Length: 0\r\n\r\n");
  const std::string target = dir_.Path("reports");

  EXPECT_FALSE(DownloadFile(tls.Url() + kPath, target, Trusting(pki_->CaFile())));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(tls.RequestedPaths(), std::vector<std::string>{kPath});
  EXPECT_TRUE(plain.Requests().empty());
}

// Each HTTP version's request lines, and the application protocols its TLS handshake
// offers: only what the request speaks. A server that chooses no protocol (as this one)
// gets HTTP/1.1 from a run that asks for HTTP/2, and so does a plain http server.
TEST_F(DownloadHttpsTest, EachHttpVersionOffersOnlyTheProtocolsItsRequestsSpeak) {
  const std::string agent = "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n";
  struct Case {
    HttpVersion version;
    const char* offered;
    std::string request_lines;  // after the Host line
  };
  const Case cases[] = {
      {HttpVersion::k1_0, "", " HTTP/1.0|Keep-Alive: 300\r\nConnection: keep-alive\r\n" + agent},
      {HttpVersion::k1_1, "http/1.1", " HTTP/1.1|" + agent},
      {HttpVersion::k2, "h2,http/1.1", " HTTP/1.1|" + agent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    TestHttpServer secure(pki_->Localhost());
    TestHttpServer plain;
    HttpSettings settings = Trusting(pki_->CaFile());
    settings.version = c.version;
    for (TestHttpServer* server : {&secure, &plain}) {
      server->SetFile(kPath, "reports module");
      const HttpAnswer answer = HttpGet(server->Url() + kPath, settings);
      const HttpResponse& response = AnswerOf(answer);
      EXPECT_EQ(response.body, "reports module");
      const std::string host = server == &secure ? "localhost" : "127.0.0.1";
      std::string expected = c.request_lines;
      expected.replace(expected.find('|'), 1,
                       "\r\nHost: " + host + ":" + std::to_string(server->Port()) + "\r\n");
      EXPECT_EQ(server->Requests(),
                std::vector<std::string>{std::string("GET ") + kPath + expected});
    }
    EXPECT_EQ(secure.OfferedProtocols(), std::vector<std::string>{c.offered});
  }
}

}  // namespace
}  // namespace zb
