// The real installer's transfers as the settings shape them: redirects followed with the
// vendor's key only, and the HTTP version of ZEMBRANT_HTTP, judged by the system's nginx
// (its access log names each request's protocol and connection).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_nginx.h"
#include "tests/support/test_pki.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";
const std::vector<std::string> kModules = {"Zembrant", "reports", "charts"};

// A silent run of a fresh folder's installer with these settings; its status, and what it
// printed.
struct SilentRun {
  std::optional<int> status;
  std::string out, err;
};
SilentRun RunSilently(const std::map<std::string, std::string>& settings) {
  AppFolder app;
  std::map<std::string, std::string> env = settings;
  env["DISPLAY"] = "";
  Process installer(app.Installer(), {"-x", "1"}, app.Path(), env);
  SilentRun run;
  run.status = installer.WaitExit(seconds(60));
  run.out = installer.Stdout();
  run.err = installer.Stderr();
  return run;
}

// A release of three modules signed by a fresh key, in a folder that servers serve.
class SignedRelease {
 public:
  SignedRelease() {
    MakeMinisignKeyPair(keys_.Path("key.pub"), keys_.Path("key.key"));
    std::ifstream pub(keys_.Path("key.pub"));
    std::getline(pub, public_key_);  // the comment
    std::getline(pub, public_key_);
    fs::copy_file(BuiltInstaller(), Folder() + "/Zembrant_installer");
    if (RunProgram({ZB_PUBLISH, "stamp", Folder() + "/Zembrant_installer", "20.10.31.0"}).status)
      throw std::runtime_error("zembrant-publish stamp failed");
    WriteFile(Folder() + "/libmysqlclient.so", "client library");
    WriteFile(Folder() + "/version_zmb.ini",
              "[VERSION]\nmoduls=Zembrant;reports;charts\nZembrant=2\nreports=2\ncharts=2\n");
    for (const std::string& module : kModules) WriteFile(Folder() + "/" + module, module + " 2\n");
    const ProgramResult signed_ =
        RunProgram({ZB_PUBLISH, "sign", "--key", keys_.Path("key.key"), Folder()});
    if (signed_.status != 0) throw std::runtime_error("zembrant-publish sign: " + signed_.errors);
  }
  std::string Folder() const { return site_.Path(); }
  const std::string& PublicKey() const { return public_key_; }

 private:
  TempDir keys_, site_;
  std::string public_key_;
};

// A server that has moved its modules to a CDN: with the key the run follows it there (the
// signed digests decide); without, a redirect is an answer like any other outside 2xx.
TEST(RedirectedRunTest, ModulesMovedElsewhereAreFetchedThereOnlyWithTheKey) {
  SignedRelease release;
  TestHttpServer origin, cdn;
  origin.ServeFolder(kBase, release.Folder());
  cdn.ServeFolder("/edge/", release.Folder());
  for (const std::string& module : kModules) {
    const std::string served = ServedName(release.Folder(), module);
    origin.SetRedirect(kBase + served, 301, "/moved/" + served);
    origin.SetRedirect("/moved/" + served, 302, cdn.Url() + "/edge/" + served);
  }

  SilentRun with_key = RunSilently(
      {{"ZEMBRANT_SERVER", origin.Url()}, {"ZEMBRANT_PUBLIC_KEY", release.PublicKey()}});
  EXPECT_EQ(with_key.status, 0) << with_key.err;
  EXPECT_EQ(with_key.err, "");
  EXPECT_EQ(with_key.out,
            "libmysqlclient.so: installed\nZembrant: installed 2\nreports: installed 2\ncharts: "
            "installed 2\n");
  EXPECT_EQ(cdn.RequestedPaths().size(), kModules.size());

  SilentRun without_key = RunSilently({{"ZEMBRANT_SERVER", origin.Url()}});
  EXPECT_EQ(without_key.status, 2);
  EXPECT_EQ(without_key.out, "libmysqlclient.so: installed\n");
  EXPECT_EQ(without_key.err,
            "Zembrant: not installed: the server answered 301\nreports: not installed: the server "
            "answered 301\ncharts: not installed: the server answered 301\n");
  EXPECT_EQ(cdn.RequestedPaths().size(), kModules.size());
}

// A version that is none of the three stops the run before it asks the server anything.
TEST(HttpVersionTest, AnUnknownVersionStopsTheRunAtStart) {
  TestHttpServer server;
  for (const char* value : {"3", "1", "2.0", "HTTP/1.1", "1.1 "}) {
    SCOPED_TRACE(value);
    SilentRun run = RunSilently({{"ZEMBRANT_SERVER", server.Url()}, {"ZEMBRANT_HTTP", value}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              std::string("ZEMBRANT_HTTP must be 1.0, 1.1 or 2, not \"") + value + "\".\n");
  }
  EXPECT_TRUE(server.Requests().empty());
}

// Over HTTP/2 transfers are streams of one connection, and more of them may run at once.
TEST(HttpVersionTest, Http2TakesUpTo128TransfersAtOnce) {
  TestHttpServer server;  // answers 404 to everything: a run that starts ends with status 3
  struct Case {
    const char* http;
    const char* parallel;
    int status;
    std::string err;
  };
  const std::string refused = "ZEMBRANT_PARALLEL must be a number of transfers from 1 to ";
  const Case cases[] = {
      {"2", "128", 3, ""},
      {"2", "129", 1, refused + "128, not \"129\".\n"},
      {"1.1", "65", 1, refused + "64, not \"65\".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.http) + " " + c.parallel);
    SilentRun run = RunSilently({{"ZEMBRANT_SERVER", server.Url()},
                                 {"ZEMBRANT_HTTP", c.http},
                                 {"ZEMBRANT_PARALLEL", c.parallel}});
    EXPECT_EQ(run.status, c.status);
    if (c.status == 1) {
      EXPECT_EQ(run.err, c.err);
    }
  }
}

// A release of that many modules of 100 kB, without a key, in nginx's folder.
void PublishRun(const NginxServer& nginx, int modules) {
  const std::string folder = nginx.Docs() + kBase;
  fs::create_directories(folder);
  WriteFile(folder + "version_zmb.html", "201031.0\n");
  WriteFile(folder + "libmysqlclient.so", "client library");
  std::string list;
  for (int i = 1; i <= modules; ++i) {
    list += (i > 1 ? ";m" : "m") + std::to_string(i);
    WriteFile(folder + "m" + std::to_string(i), std::string(100000, 'a' + i % 26));
  }
  WriteFile(folder + "version_zmb.ini", "[VERSION]\nmoduls=" + list + "\n");
}

// A server without HTTP/2 is spoken to in HTTP/1.1, on at most eight connections however
// many transfers wait for one.
TEST(HttpVersionTest, Http2FallsBackToHttp11OnAtMostEightConnections) {
  if (!NginxServer::Installed()) GTEST_SKIP() << "nginx is not installed (package nginx)";
  TestPki pki;
  NginxServer nginx(pki.Localhost(), "", /*http2=*/false);
  PublishRun(nginx, 40);
  std::string log;
  ASSERT_TRUE(nginx.Ready(log)) << "nginx did not start:\n" << log;

  SilentRun run = RunSilently({{"ZEMBRANT_SERVER", nginx.Url()},
                               {"ZEMBRANT_CA_FILE", pki.CaFile()},
                               {"ZEMBRANT_HTTP", "2"}});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<NginxServer::Request> requests = nginx.Log(43);
  EXPECT_EQ(requests.size(), 43u);
  std::set<std::string> connections;
  for (const NginxServer::Request& request : requests) {
    EXPECT_EQ(request.protocol, "HTTP/1.1") << request.uri;
    connections.insert(request.connection);
  }
  EXPECT_LE(connections.size(), 8u);
}

// A whole run against nginx with HTTP/2 on: each version's requests speak it, and with 2
// every transfer of the run (the version check, the manifest, the library and twelve modules
// side by side) goes over one connection.
TEST(HttpVersionTest, EachVersionIsSpokenAndHttp2CarriesTheWholeRunOnOneConnection) {
  if (!NginxServer::Installed()) GTEST_SKIP() << "nginx is not installed (package nginx)";
  TestPki pki;
  NginxServer nginx(pki.Localhost());
  PublishRun(nginx, 12);
  std::string log;
  ASSERT_TRUE(nginx.Ready(log)) << "nginx did not start:\n" << log;

  struct Case {
    const char* setting;  // "": none
    const char* protocol;
  };
  size_t logged = 0;
  for (const Case& c : {Case{"", "HTTP/1.0"}, Case{"1.0", "HTTP/1.0"}, Case{"1.1", "HTTP/1.1"},
                        Case{"2", "HTTP/2.0"}}) {
    SCOPED_TRACE(c.setting);
    SilentRun run = RunSilently({{"ZEMBRANT_SERVER", nginx.Url()},
                                 {"ZEMBRANT_CA_FILE", pki.CaFile()},
                                 {"ZEMBRANT_HTTP", c.setting}});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<NginxServer::Request> requests = nginx.Log(logged + 15);
    ASSERT_EQ(requests.size(), logged + 15);
    std::set<std::string> connections;
    for (size_t i = logged; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].protocol, c.protocol) << requests[i].uri;
      EXPECT_EQ(requests[i].status, 200) << requests[i].uri;
      connections.insert(requests[i].connection);
    }
    if (std::string(c.setting) == "2") {
      EXPECT_EQ(connections.size(), 1u);
    }
    logged = requests.size();
  }
}

}  // namespace
}  // namespace zb::test
