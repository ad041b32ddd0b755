// Downloads over HTTPS from the real Apache httpd of the system (Debian's apache2 with
// mod_ssl), started on a free loopback port with a configuration of its own in a temporary
// folder and a certificate of the test CA. Skipped where apache2 is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_pki.h"
#include "update/transport/download.h"

namespace zb {
namespace {

using std::chrono::milliseconds;
using test::AcceptsOnLoopback;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr char kApache[] = "/usr/sbin/apache2";
constexpr char kModules[] = "/usr/lib/apache2/modules/";

// Apache in the foreground, serving folder Docs() over https://localhost:Port(); stopped by
// the destructor.
class ApacheServer {
 public:
  explicit ApacheServer(const test::TlsConfig& tls) : port_(test::UnusedLoopbackPort()) {
    // A root Apache serves as another user, who must be able to read the documents.
    chmod(dir_.Path().c_str(), 0755);
    std::filesystem::create_directories(Docs());
    const std::string user = geteuid() == 0 ? "User www-data\nGroup www-data\n" : "";
    WriteFile(dir_.Path("httpd.conf"),
              "ServerRoot \"" + dir_.Path() + "\"\n" + "DefaultRuntimeDir \"" + dir_.Path() +
                  "\"\n" + "PidFile \"" + dir_.Path("httpd.pid") + "\"\n" + "ErrorLog \"" +
                  dir_.Path("error.log") + "\"\n" + "LogLevel info\n" +
                  "LoadModule mpm_event_module " + kModules + "mod_mpm_event.so\n" +
                  "LoadModule authz_core_module " + kModules + "mod_authz_core.so\n" +
                  "LoadModule ssl_module " + kModules + "mod_ssl.so\n" + user +
                  "ServerName localhost\n"
                  "Listen 127.0.0.1:" +
                  std::to_string(port_) + " https\n" + "DocumentRoot \"" + Docs() + "\"\n" +
                  "<Directory \"" + Docs() + "\">\n  Require all granted\n</Directory>\n" +
                  "SSLEngine on\n"
                  "SSLCertificateFile \"" +
                  tls.cert_file + "\"\n" + "SSLCertificateKeyFile \"" + tls.key_file + "\"\n");
    pid_ = fork();
    if (pid_ == 0) {
      execl(kApache, kApache, "-d", dir_.Path().c_str(), "-f", dir_.Path("httpd.conf").c_str(),
            "-DFOREGROUND", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ApacheServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  // Waits until it takes connections; false (with its error log in log) when it ended
  // instead or took too long.
  bool Ready(std::string& log) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (AcceptsOnLoopback(port_)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    log = ReadFile(dir_.Path("error.log"));
    return false;
  }
  std::string Docs() const { return dir_.Path("htdocs"); }
  std::string Url() const { return "https://localhost:" + std::to_string(port_); }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(DownloadFromApacheTest, AFileComesOverHttpsWhole) {
  if (access(kApache, X_OK) != 0) GTEST_SKIP() << kApache << " is not installed (package apache2)";
  test::TestPki pki;
  ApacheServer apache(pki.Localhost());
  const std::string body(300000, 'a');
  std::filesystem::create_directories(apache.Docs() + "/download/linux");
  WriteFile(apache.Docs() + "/download/linux/reports", body);
  std::string log;
  ASSERT_TRUE(apache.Ready(log)) << "Apache did not start:\n" << log;

  HttpSettings settings{milliseconds(10000)};
  settings.ca_file = pki.CaFile();
  settings.retry_pauses.clear();
  TempDir dir;
  DownloadOptions options;
  options.resume_as = "version 2";
  const Downloaded downloaded = DownloadFile(apache.Url() + "/download/linux/reports",
                                             dir.Path("reports"), settings, options);
  ASSERT_TRUE(downloaded) << downloaded.reason();
  EXPECT_TRUE(ReadFile(dir.Path("reports")) == body);

  const HttpAnswer got = HttpGet(apache.Url() + "/download/linux/none", settings);
  ASSERT_FALSE(got);
  const HttpResponse& missing = AnswerOf(got);
  EXPECT_TRUE(missing.complete) << got.reason();
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace zb
