// Downloads asked of several loopback servers in turn (mirrors): which failures move a file on
// to the next server, the run's order that every file shares, resuming on another server,
// what an installation run tells of the server each file came from; and the cap on the rate
// that all transfers of a run share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/support/scoped_current_directory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "update/installation_run.h"
#include "update/rules/update_files.h"
#include "update/transport/download.h"
#include "update/trust/sha256.h"

namespace zb {
namespace {

using std::chrono::milliseconds;
using test::ReadFile;
using test::TestHttpServer;
using Fault = TestHttpServer::Fault;

constexpr char kBase[] = "/download/linux/";
using Clock = std::chrono::steady_clock;

// Two tries per server, with no time lost between them.
HttpSettings QuickSettings() {
  HttpSettings settings{milliseconds(5000)};
  settings.retry_pauses = {milliseconds(1)};
  return settings;
}

std::vector<std::string> OrderOf(const DownloadServers& servers) {
  std::vector<std::string> names;
  for (const DownloadServers::Server& server : servers.InOrder()) names.push_back(server.name);
  return names;
}

int RequestsFor(const TestHttpServer& server, const std::string& path) {
  return static_cast<int>(server.RequestsFor(path).size());
}

// A body that is no repetition of a short text, so that a piece in the wrong place shows.
std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return body;
}

TEST(Mirrors, AFileTheFirstServerDoesNotGiveComesFromTheNextWhichGoesFirstFromThenOn) {
  const std::string body = "reports module 201106.0";
  const ExpectedContent expected{body.size(), Sha256Hex(body)};
  const struct {
    const char* what;
    std::vector<Fault> faults;    // of the first server, for every try there
    bool served = true;           // the first server has the file at all
    std::string served_as = "";   // else its bytes there
    bool signed_content = false;  // the expected digest is known
    int tries_on_first;
  } rows[] = {
      {"404", {}, false, "", false, 1},
      {"503 on every try", {Fault::Status(503), Fault::Status(503)}, true, "", false, 2},
      {"500 then 502", {Fault::Status(500), Fault::Status(502)}, true, "", false, 2},
      {"cut off on every try", {Fault::CutAfter(5), Fault::CutAfter(5)}, true, "", true, 2},
      {"403", {Fault::Status(403)}, true, "", false, 1},
      {"the wrong bytes", {}, true, "reports module 201020.0", true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TestHttpServer first, second;
    const std::string path = std::string(kBase) + "reports";
    if (row.served) first.SetFile(path, row.served_as.empty() ? body : row.served_as);
    first.AddFaults(path, row.faults);
    second.SetFile(path, body);
    test::TempDir dir;
    const DownloadServers servers({first.Url(), second.Url()}, kBase);
    DownloadOptions options;
    if (row.signed_content) options.expected = &expected;
    const Downloaded downloaded =
        DownloadFile(servers, "reports", dir.Path("reports"), QuickSettings(), options);
    ASSERT_TRUE(downloaded) << downloaded.reason();
    EXPECT_EQ(downloaded->server, second.Url());
    EXPECT_EQ(ReadFile(dir.Path("reports")), body);
    EXPECT_EQ(RequestsFor(first, path), row.tries_on_first);
    EXPECT_EQ(OrderOf(servers), (std::vector<std::string>{second.Url(), first.Url()}));
  }
}

TEST(Mirrors, ADeadServerIsAskedOnceAndThenLastByEveryFileOfTheRun) {
  test::RefusingLoopbackPort dead;
  TestHttpServer good;
  for (const std::string name : {"a", "b", "c"}) good.SetFile(kBase + name, "file " + name);
  const std::string dead_url = "http://" + dead.Address();
  const DownloadServers servers({dead_url, good.Url()}, kBase);
  test::TempDir dir;
  HttpSettings settings = QuickSettings();
  settings.parallel = 1;
  for (const std::string name : {"a", "b", "c"}) {
    const Downloaded downloaded = DownloadFile(servers, name, dir.Path(name), settings);
    ASSERT_TRUE(downloaded) << downloaded.reason();
    EXPECT_EQ(downloaded->server, good.Url());
    EXPECT_EQ(ReadFile(dir.Path(name)), "file " + name);
  }
  // An answer in memory takes the same order, and tells where it came from.
  good.SetFile(std::string(kBase) + "version_zmb.html", "201106.0\n");
  const HttpAnswer answer = HttpGet(servers, "version_zmb.html", settings);
  ASSERT_TRUE(answer) << answer.reason();
  EXPECT_EQ(answer->body, "201106.0\n");
  EXPECT_EQ(answer->server, good.Url());
  EXPECT_EQ(OrderOf(servers), (std::vector<std::string>{good.Url(), dead_url}));
}

TEST(Mirrors, WhenEveryServerFailsEachIsNamedWithWhyAndTheTargetIsUntouched) {
  test::RefusingLoopbackPort dead;
  TestHttpServer missing, busy;
  const std::string path = std::string(kBase) + "reports";
  busy.SetFile(path, "x");
  busy.AddFaults(path, {Fault::Status(503), Fault::Status(503)});
  const std::string dead_url = "http://" + dead.Address();
  const DownloadServers servers({missing.Url(), busy.Url(), dead_url}, kBase);
  test::TempDir dir;
  test::WriteFile(dir.Path("reports"), "old");
  const Downloaded downloaded =
      DownloadFile(servers, "reports", dir.Path("reports"), QuickSettings());
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.reason(), missing.Url() + ": the server answered 404; " + busy.Url() +
                                     ": the server answered 503 after 2 tries; " + dead_url +
                                     ": the download server could not be reached after 2 tries");
  EXPECT_FALSE(downloaded.failure().unverified);
  EXPECT_EQ(ReadFile(dir.Path("reports")), "old");
  // A server's user name and password are never shown: it is named by its address without.
  const Downloaded with_login =
      DownloadFile(DownloadServers({missing.Url(), "http://alice:s3cret@" + dead.Address()}, kBase),
                   "reports", dir.Path("reports"), QuickSettings());
  EXPECT_EQ(with_login.reason(), missing.Url() + ": the server answered 404; " + dead_url +
                                     ": the download server could not be reached after 2 tries");
  // A server that gave bytes other than the signed ones makes the failure one of those.
  const std::string body = "reports module 201106.0";
  const ExpectedContent expected{body.size(), Sha256Hex(body)};
  missing.SetFile(path, "reports module 201020.0");
  DownloadOptions options;
  options.expected = &expected;
  const Downloaded unverified =
      DownloadFile(DownloadServers({missing.Url(), dead_url}, kBase), "reports",
                   dir.Path("reports"), QuickSettings(), options);
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(unverified.failure().unverified);
  EXPECT_EQ(unverified.reason(),
            missing.Url() + ": its bytes are not the ones the manifest was signed for; " +
                dead_url + ": the download server could not be reached after 2 tries");
}

// What arrived from a server that broke off is continued by the next only where the
// validator of If-Range says that the file is the same; else it starts anew.
TEST(Mirrors, AFileCutOffOnOneServerIsContinuedOnTheNextOnlyWhereItIsTheSameBody) {
  const std::string body = Body(300000);
  const std::string path = std::string(kBase) + "reports";
  const ExpectedContent expected{body.size(), Sha256Hex(body)};
  const struct {
    const char* what;
    bool signed_content;
    bool same_validator;  // the second server's validator is the first one's
    bool resumed;
  } rows[] = {
      {"signed, same validator", true, true, true},
      {"unsigned, same validator", false, true, true},
      {"unsigned, another validator", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TestHttpServer first, second;
    first.SetFile(path, body);
    first.AddFaults(path, {Fault::CutAfter(100000), Fault::CutAfter(100000)});
    if (!row.same_validator) second.SetFile(path, "an earlier version");
    second.SetFile(path, body);
    test::TempDir dir;
    DownloadOptions options;
    options.resume_as = "version 201106.0";
    if (row.signed_content) options.expected = &expected;
    const Downloaded downloaded =
        DownloadFile(DownloadServers({first.Url(), second.Url()}, kBase), "reports",
                     dir.Path("reports"), QuickSettings(), options);
    ASSERT_TRUE(downloaded) << downloaded.reason();
    EXPECT_EQ(ReadFile(dir.Path("reports")), body);
    // Two tries on the first server held 200000 bytes; the second sent the rest, or all.
    ASSERT_EQ(RequestsFor(second, path), 1);
    EXPECT_NE(second.RequestsFor(path)[0].find("Range: bytes=200000-"), std::string::npos);
    EXPECT_EQ(second.BytesSent() < body.size(), row.resumed) << second.BytesSent();
  }
}

// The installation run asks every file of the servers in the run's order, and its outcomes
// name the server each file came from; the manifest's server is kept too.
TEST(Mirrors, ARunTellsTheServerOfTheManifestAndOfEachFile) {
  test::TempDir app;
  test::ScopedCurrentDirectory cwd(app.Path());
  TestHttpServer lagging, full;
  for (TestHttpServer* server : {&lagging, &full}) {
    server->SetFile(std::string(kBase) + "libmysqlclient.so", "client library");
    server->SetFile(std::string(kBase) + kManifestFile,
                    "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.2\nreports=201106.0\n");
    server->SetFile(std::string(kBase) + "Zembrant", "application");
  }
  full.SetFile(std::string(kBase) + "reports", "reports module");
  TIniPropStorage installed(kInstalledVersionsFile, kVersionSection);
  TIniPropStorage manifest;
  struct : InstallationProgress {
    void SetMax(int) override {}
    void SetPosition(int) override {}
    void ProcessMessages() override {}
  } progress;
  RunReport report;
  HttpSettings settings = QuickSettings();
  settings.parallel = 1;  // one file after the other: the order is the run's
  const DownloadServers servers({lagging.Url(), full.Url()}, kBase);
  RunInstallation(servers, installed, manifest, progress, report, settings);
  EXPECT_TRUE(report.AllInstalled());
  EXPECT_EQ(report.manifest_server, lagging.Url());
  std::vector<std::pair<std::string, std::string>> told;
  for (const FileOutcome& file : report.files) told.emplace_back(file.name, file.server);
  EXPECT_EQ(told,
            (std::vector<std::pair<std::string, std::string>>{{"libmysqlclient.so", lagging.Url()},
                                                              {"Zembrant", lagging.Url()},
                                                              {"reports", full.Url()}}));
  EXPECT_EQ(ReadFile("reports"), "reports module");
  EXPECT_EQ(OrderOf(servers), (std::vector<std::string>{full.Url(), lagging.Url()}));
}

// The cap: a lower bound of time only, which no load on the machine can break.
TEST(RateCap, OneDownloadTakesAtLeastItsSizeOverTheCap) {
  TestHttpServer server;
  const std::string body = Body(3 << 20);
  server.SetFile("/big", body);
  test::TempDir dir;
  HttpSettings settings;
  settings.rate_limit = std::make_shared<RateLimit>(1 << 20);
  const Clock::time_point start = Clock::now();
  const Downloaded downloaded = DownloadFile(server.Url() + "/big", dir.Path("big"), settings);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(downloaded) << downloaded.reason();
  EXPECT_EQ(ReadFile(dir.Path("big")), body);
  EXPECT_GE(seconds, 2.5);
}

// Parallel transfers, and transfers on two threads (the manifest asked for ahead), share one
// cap: three of 1 MiB under 1 MiB/s take about three seconds, not one.
TEST(RateCap, ParallelTransfersAndTransfersOnAnotherThreadShareTheCap) {
  TestHttpServer server;
  for (const std::string name : {"a", "b", "c"}) server.SetFile("/" + name, Body(1 << 20));
  test::TempDir dir;
  HttpSettings settings;
  settings.rate_limit = std::make_shared<RateLimit>(1 << 20);
  for (const bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "on two threads" : "in parallel");
    const Clock::time_point start = Clock::now();
    std::future<Downloaded> other;
    Downloads downloads(settings);
    std::vector<Downloads::Id> ids;
    if (threads) {
      other = std::async(std::launch::async, [&] {
        return DownloadFile(server.Url() + "/a", dir.Path("a"), settings);
      });
    } else {
      ids.push_back(downloads.Add(server.Url() + "/a", dir.Path("a"), {}));
    }
    for (const std::string name : {"b", "c"})
      ids.push_back(downloads.Add(server.Url() + "/" + name, dir.Path(name), {}));
    for (Downloads::Id id : ids) EXPECT_TRUE(downloads.Wait(id));
    if (threads) {
      EXPECT_TRUE(other.get());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 2.5);
    for (const std::string name : {"a", "b", "c"})
      EXPECT_EQ(ReadFile(dir.Path(name)), Body(1 << 20)) << name;
  }
}

}  // namespace
}  // namespace zb
