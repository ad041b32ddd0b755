// Downloads from the system's nginx (Debian's package nginx) over https with HTTP/2 on,
// started on a free loopback port with a configuration of its own: a download that breaks
// is resumed over HTTP/1.1 with Range and If-Range. Skipped where nginx is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_nginx.h"
#include "tests/support/test_pki.h"
#include "update/transport/download.h"

namespace zb {
namespace {

using std::chrono::milliseconds;
using test::NginxServer;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr char kPath[] = "/download/linux/reports";

std::string RandomBytes(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST(DownloadFromNginxTest, ABrokenDownloadResumesOverHttp11WithTheRestAlone) {
  if (!NginxServer::Installed()) GTEST_SKIP() << "nginx is not installed (package nginx)";
  test::TestPki pki;
  // A whole file comes slowly, so that the first download is still under way when it is
  // broken off; the rest comes at once.
  NginxServer nginx(pki.Localhost(),
                    "    set $rate 256k;\n    if ($http_range) { set $rate 0; }\n"
                    "    limit_rate $rate;");
  const std::string body = RandomBytes(1 << 20);
  std::filesystem::create_directories(nginx.Docs() + "/download/linux");
  WriteFile(nginx.Docs() + kPath, body);
  std::string log;
  ASSERT_TRUE(nginx.Ready(log)) << "nginx did not start:\n" << log;

  HttpSettings settings{milliseconds(10000)};
  settings.ca_file = pki.CaFile();
  settings.version = HttpVersion::k1_1;
  TempDir dir;
  const std::string target = dir.Path("reports");
  DownloadOptions options;
  options.resume_as = "version 2";
  options.progress = [](uint64_t received, std::optional<uint64_t>) { return received < 65536; };
  EXPECT_FALSE(DownloadFile(nginx.Url() + kPath, target, settings, options));
  struct stat partial;
  ASSERT_EQ(stat(PartialFileOf(target).c_str(), &partial), 0);
  const uint64_t held = partial.st_size;
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, body.size());

  options.progress = nullptr;
  const Downloaded resumed = DownloadFile(nginx.Url() + kPath, target, settings, options);
  ASSERT_TRUE(resumed) << resumed.reason();
  EXPECT_TRUE(ReadFile(target) == body);
  const std::vector<NginxServer::Request> requests = nginx.Log(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].protocol, "HTTP/1.1");
  EXPECT_EQ(requests[0].range, "-");
  EXPECT_EQ(requests[1].protocol, "HTTP/1.1");
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(held) + "-");
  EXPECT_EQ(requests[1].body_bytes, body.size() - held);
}

}  // namespace
}  // namespace zb
