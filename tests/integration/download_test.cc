// DownloadFile, HttpGet and CopyFileThroughMemory against a real loopback HTTP server that
// misbehaves on purpose.
#include "update/transport/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"
#include "update/file_copy.h"
#include "update/trust/sha256.h"

namespace zb {
namespace {

using std::chrono::milliseconds;
using test::ReadFile;
using test::TempDir;
using test::TestHttpServer;
using test::WriteFile;

// Short enough for quick tests, long enough for a busy machine; one try, so that each answer
// is judged alone (tries again have tests of their own).
HttpSettings OneTry(milliseconds timeout) {
  HttpSettings settings(timeout);
  // One pause lies between two tries, so an empty list leaves a single try.
  settings.retry_pauses.clear();
  return settings;
}
// A silence longer than this second fails a download. The cases depend on the gap between it and
// the delays of the scripted answers: 300 ms must stay well below it and kStallMs well above.
const HttpSettings kShortTimeout = OneTry(milliseconds(1000));
constexpr int kStallMs = 6000;
constexpr char kPrevious[] = "previous content";

// A limit on the size of the files this process writes, like a disk that fills up, for as
// long as it lives; writing past it fails with EFBIG rather than ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_limit_;
  sighandler_t old_handler_;
};

// One scripted answer and what DownloadFile must make of it. The steps are sent in order, each
// after its own delay in milliseconds.
struct DownloadCase {
  const char* name;
  std::vector<TestHttpServer::Step> answer;
  bool result;
  std::optional<std::string> target;  // nullopt: the previous content stays
};

// Sends the bytes as they stand, status line and headers included, so a case can also spell out an
// answer that breaks the protocol.
std::vector<TestHttpServer::Step> Raw(std::string bytes, int stall_ms = 0) {
  return {{0, std::move(bytes)}, {stall_ms, ""}};
}

TEST(DownloadFileTest, ResultAndTargetForEachKindOfAnswer) {
  std::vector<TestHttpServer::Step> trickle = {
      {0, "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n"}};
  for (const char* piece : {"sl", "ow", "ly", " i", "n ", "ok"}) trickle.push_back({300, piece});

  const DownloadCase cases[] = {
      {"200 with Content-Length", Raw("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"), true,
       "hello"},
      {"chunked",
       Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
       true, "hello world"},
      {"until close", Raw("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end\n"), true,
       "to the end\n"},
      {"204 gives an empty file", Raw("HTTP/1.0 204 No Content\r\n\r\n"), true, ""},
      {"interim 100 skipped",
       Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), true,
       "ok"},
      {"299 still success", Raw("HTTP/1.0 299 Odd\r\nContent-Length: 2\r\n\r\nok"), true, "ok"},
      {"body trickling in slower than the time-out in total", trickle, true, "slowly in ok"},
      {"302 not followed",
       Raw("HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved"), false,
       std::nullopt},
      {"304", Raw("HTTP/1.0 304 Not Modified\r\n\r\n"), false, std::nullopt},
      {"404", Raw("HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"), false, std::nullopt},
      {"500", Raw("HTTP/1.0 500 Oops\r\nContent-Length: 4\r\n\r\noops"), false, std::nullopt},
      {"body cut short by close", Raw("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello"), false,
       std::nullopt},
      {"broken chunk",
       Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nxx\r\n"),
       false, std::nullopt},
      {"chunked without the last chunk",
       Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"), false,
       std::nullopt},
      {"headers cut short", Raw("HTTP/1.0 200 OK\r\nContent-Len"), false, std::nullopt},
      {"no HTTP status line", Raw("hello\r\n\r\n"), false, std::nullopt},
      // The server would complete these answers, but only after a silence past the time-out.
      {"silent mid-body past the time-out",
       {{0, "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello"}, {kStallMs, "world"}},
       false,
       std::nullopt},
      {"silent before the status line",
       {{kStallMs, "HTTP/1.0 200 OK\r\n\r\nok"}},
       false,
       std::nullopt},
  };
  TestHttpServer server;
  int number = 0;
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.Path("module");
    WriteFile(target, kPrevious);
    const std::string path = "/download/linux/case" + std::to_string(++number);
    server.SetSteps(path, c.answer);
    const size_t requests_before = server.RequestedPaths().size();

    EXPECT_EQ(DownloadFile(server.Url() + path, target, kShortTimeout).ok(), c.result);
    EXPECT_EQ(ReadFile(target), c.target.value_or(kPrevious));
    EXPECT_EQ(server.RequestedPaths().size(), requests_before + 1);  // no redirect, no retry
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1)
        << "a temporary file is left beside the target";
  }
}

// An answer whose chunked body never ends, in pieces of 64 KiB.
std::vector<TestHttpServer::Step> Endless(const std::string& status = "200 OK") {
  return {{0, "HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n\r\n"},
          {0, "10000\r\n" + std::string(0x10000, 'e') + "\r\n", TestHttpServer::kEndless}};
}

// sha256sum of "hello".
constexpr char kHelloSha256[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// An answer judged under a size limit and, if expected is set, against a known size and SHA-256.
// The field written stands for both results: whether it has a value is the return value wanted,
// and its value is the content wanted.
struct LimitCase {
  const char* name;
  std::vector<TestHttpServer::Step> answer;
  uint64_t max_body;
  std::optional<ExpectedContent> expected;
  std::optional<std::string> written;  // nullopt: false, and the previous content stays
};

TEST(DownloadFileTest, ABodyPastTheLimitOrOtherThanSignedIsNeitherKeptNorWritten) {
  constexpr uint64_t kLimit = 1 << 20;
  const std::string at_limit(kLimit, 'a');
  const ExpectedContent hello{5, kHelloSha256};
  const LimitCase cases[] = {
      {"exactly the limit", Raw("HTTP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n" + at_limit),
       kLimit, std::nullopt, at_limit},
      {"one byte past the limit",
       Raw("HTTP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n" + at_limit + "a"), kLimit,
       std::nullopt, std::nullopt},
      {"past the limit, until close", Raw("HTTP/1.0 200 OK\r\n\r\n" + at_limit + "a"), kLimit,
       std::nullopt, std::nullopt},
      {"endless", Endless(), kLimit, std::nullopt, std::nullopt},
      {"the signed bytes", Raw("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"), kLimit, hello,
       "hello"},
      {"other bytes of the signed size", Raw("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhellO"),
       kLimit, hello, std::nullopt},
      {"the signed bytes and more", Raw("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello!"),
       kLimit, hello, std::nullopt},
      {"the signed bytes and more, until close", Raw("HTTP/1.0 200 OK\r\n\r\nhello!"), kLimit,
       hello, std::nullopt},
      {"fewer bytes than signed", Raw("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nhell"), kLimit,
       hello, std::nullopt},
      {"endless instead of the signed bytes", Endless(), kLimit, hello, std::nullopt},
      // Not kept, but not read for ever either.
      {"an endless answer that is no success", Endless("404 Not Found"), kLimit, std::nullopt,
       std::nullopt},
      {"an endless answer that is no success, signed file", Endless("503 Busy"), kLimit, hello,
       std::nullopt},
      {"signed bytes longer than the limit",
       Raw("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"), 4, hello, std::nullopt},
  };
  TestHttpServer server;
  int number = 0;
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.Path("module");
    WriteFile(target, kPrevious);
    const std::string path = "/download/linux/limit" + std::to_string(++number);
    server.SetSteps(path, c.answer);
    HttpSettings settings = kShortTimeout;
    settings.max_body = c.max_body;

    DownloadOptions options;
    if (c.expected) options.expected = &*c.expected;
    EXPECT_EQ(DownloadFile(server.Url() + path, target, settings, options).ok(),
              c.written.has_value());
    EXPECT_TRUE(ReadFile(target) == c.written.value_or(kPrevious));
    // No temporary is left beside it either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(HttpGetTest, ABodyPastTheLimitIsIncomplete) {
  TestHttpServer server;
  server.SetRaw("/at-limit", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  server.SetRaw("/past-limit", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello!");
  server.SetSteps("/endless", Endless());
  HttpSettings settings = kShortTimeout;
  settings.max_body = 5;

  HttpResponse at_limit = AnswerOf(HttpGet(server.Url() + "/at-limit", settings));
  EXPECT_TRUE(at_limit.complete);
  EXPECT_EQ(at_limit.body, "hello");
  EXPECT_FALSE(AnswerOf(HttpGet(server.Url() + "/past-limit", settings)).complete);
  settings.max_body = 1 << 20;
  const uint64_t sent_before = server.BytesSent();
  HttpResponse endless = AnswerOf(HttpGet(server.Url() + "/endless", settings));
  EXPECT_FALSE(endless.complete);
  EXPECT_LE(endless.body.size(), settings.max_body);
  EXPECT_GT(server.BytesSent() - sent_before, settings.max_body);  // the body did pass the limit
}

TEST(DownloadFileTest, WriteErrorWhileTheBodyArrivesEscapesAndLeavesTheTarget) {
  TestHttpServer server;
  server.SetFile("/download/linux/big", std::string(3 << 20, 'b'));
  TempDir dir;
  const std::string target = dir.Path("module");
  WriteFile(target, kPrevious);
  std::optional<std::string> error;
  try {
    const FileSizeLimit limit(1 << 20);  // the body passes it
    std::ignore = DownloadFile(server.Url() + "/download/linux/big", target);
  } catch (const FileError& e) {
    error = e.what();
  }
  ASSERT_TRUE(error) << "no FileError";
  EXPECT_NE(error->find(target), std::string::npos) << *error;
  EXPECT_EQ(ReadFile(target), kPrevious);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// The request is compared as a whole, so an added header, another order or a different HTTP
// version fails the test.
TEST(DownloadFileTest, SendsExactlyTheProgramsRequestLines) {
  TestHttpServer server;
  server.SetFile("/download/linux/a", "x");
  TempDir dir;
  ASSERT_TRUE(DownloadFile(server.Url() + "/download/linux/a", dir.Path("a")));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "GET /download/linux/a HTTP/1.0\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.Port()) +
                "\r\n"
                "Keep-Alive: 300\r\n"
                "Connection: keep-alive\r\n"
                "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n"
                "\r\n");
}

TEST(DownloadFileTest, NewFileFollowsTheMaskAndLargeBodiesArriveWhole) {
  TestHttpServer server;
  std::string body(3 * 1024 * 1024 + 12345, '\0');  // crosses several memory blocks
  std::mt19937 random(4);
  for (char& c : body) c = static_cast<char>(random());
  server.SetFile("/download/linux/big", body);
  TempDir dir;
  mode_t old_mask = umask(022);
  Downloaded result = DownloadFile(server.Url() + "/download/linux/big", dir.Path("big"));
  umask(old_mask);
  ASSERT_TRUE(result) << result.reason();
  EXPECT_TRUE(ReadFile(dir.Path("big")) == body);
  struct stat state;
  ASSERT_EQ(stat(dir.Path("big").c_str(), &state), 0);
  EXPECT_EQ(state.st_mode & 07777, 0644u);

  // An existing file is truncated and rewritten; its permission bits stay.
  const std::string existing = dir.Path("existing");
  WriteFile(existing, std::string(5 * 1024 * 1024, 'x'));
  chmod(existing.c_str(), 0755);
  server.SetFile("/download/linux/small", "small");
  ASSERT_TRUE(DownloadFile(server.Url() + "/download/linux/small", existing));
  EXPECT_EQ(ReadFile(existing), "small");
  ASSERT_EQ(stat(existing.c_str(), &state), 0);
  EXPECT_EQ(state.st_mode & 07777, 0755u);
}

// Runs with the default settings, and the single path in the log shows that a 404 is final for
// them too.
TEST(DownloadFileTest, FailureCreatesNoFile) {
  TestHttpServer server;
  TempDir dir;
  EXPECT_FALSE(DownloadFile(server.Url() + "/download/linux/none", dir.Path("none")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("none")));
  EXPECT_EQ(server.RequestedPaths(), std::vector<std::string>{"/download/linux/none"});
}

// The target's folder does not exist, so the file cannot be written. That matters only once there
// is content to write: the first URL succeeds and ends in FileError, the second gets a 404 and
// simply gives false.
TEST(DownloadFileTest, WriteErrorEscapesNamingTheFileButOnlyOnSuccess) {
  TestHttpServer server;
  server.SetFile("/download/linux/a", "body");
  TempDir dir;
  const std::string target = dir.Path("missing/a");
  try {
    std::ignore = DownloadFile(server.Url() + "/download/linux/a", target);
    // Reached only if the call returns, whatever its result; the return value itself is of no
    // interest here.
    ADD_FAILURE() << "no exception";
  } catch (const FileError& error) {
    EXPECT_NE(std::string(error.what()).find(target), std::string::npos) << error.what();
  }
  EXPECT_FALSE(DownloadFile(server.Url() + "/download/linux/b", target));  // 404: nothing to write
}

// Module names are appended to the URL as they are; the bytes sent do not depend on whether
// the loaded libcurl takes blanks in a URL itself.
TEST(DownloadFileTest, BlanksAndHashesInANameAreSentEncoded) {
  TestHttpServer server;
  // The server matches the path as it stands in the request line, so the file is registered under
  // the encoded form.
  server.SetFile("/download/linux/read%20me%23", "x");
  TempDir dir;
  // Sent as they are, the blank would split the request line, and everything from the # on would
  // count as a fragment and be dropped from the request.
  ASSERT_TRUE(DownloadFile(server.Url() + "/download/linux/read me#", dir.Path("a")));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].substr(0, server.Requests()[0].find('\r')),
            "GET /download/linux/read%20me%23 HTTP/1.0");
}

TEST(DownloadFileTest, NetworkTroubleAndOtherUrlsGiveFalse) {
  TestHttpServer server;
  server.SetFile("/a", "a");
  TempDir dir;
  const std::string target = dir.Path("a");
  const std::string port = std::to_string(server.Port());
  const test::RefusingLoopbackPort down;
  for (const std::string& url :
       {"http://" + down.Address() + "/a", "https://127.0.0.1:" + port + "/a",
        "ftp://127.0.0.1:" + port + "/a", "127.0.0.1:" + port + "/a", std::string("not a url"),
        std::string("")}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(DownloadFile(url, target, kShortTimeout));
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  EXPECT_TRUE(server.RequestedPaths().empty());
}

TEST(DownloadFileTest, ProxyVariablesAreIgnored) {
  TestHttpServer server;
  TestHttpServer proxy;
  server.SetFile("/a", "direct");
  proxy.SetFile("http://127.0.0.1:" + std::to_string(server.Port()) + "/a", "via proxy");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, proxy.Url().c_str(), 1);
  }
  TempDir dir;
  Downloaded result = DownloadFile(server.Url() + "/a", dir.Path("a"));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  EXPECT_TRUE(result);
  EXPECT_EQ(ReadFile(dir.Path("a")), "direct");
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(HttpGetTest, ReportsCompletenessAndStatusSeparately) {
  TestHttpServer server;
  server.SetRaw("/missing", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n");
  server.SetRaw("/cut", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n201031.0\n");
  server.SetRaw("/version", "HTTP/1.0 200 OK\r\n\r\n201031.0\r\nmore\r\n");

  HttpResponse missing = AnswerOf(HttpGet(server.Url() + "/missing", kShortTimeout));
  EXPECT_TRUE(missing.complete);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not here\n");

  EXPECT_FALSE(AnswerOf(HttpGet(server.Url() + "/cut", kShortTimeout)).complete);

  HttpResponse version = AnswerOf(HttpGet(server.Url() + "/version", kShortTimeout));
  EXPECT_TRUE(version.complete);
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "201031.0\r\nmore\r\n");

  const test::RefusingLoopbackPort down;
  EXPECT_FALSE(AnswerOf(HttpGet("http://" + down.Address() + "/", kShortTimeout)).complete);
}

// What a request asked for beyond the whole file: "" (nothing), or its Range value and
// whether an If-Range came with it ("bytes=500- If-Range").
std::string RangeAsked(const std::string& request) {
  // The search includes the line end before the name, so \"Range\" does not match inside
  // \"If-Range\". The value starts after the line end, the name, the colon and the blank, hence
  // the 4 added to the length of the name.
  auto field = [&request](const std::string& name) -> std::optional<std::string> {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
  };
  std::optional<std::string> range = field("Range");
  if (!range) return "";
  return *range + (field("If-Range") ? " If-Range" : "");
}

// The same seed always gives the same bytes, so contents made with different seeds can stand for
// two versions of one file.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A script of server faults together with the requests and the outcome they must lead to. The
// faults are used up one per request, across runs; requests beyond them get the normal answer.
struct ResumeCase {
  const char* name;
  std::vector<TestHttpServer::Fault> faults;  // for the first requests, in order
  int runs = 1;                               // DownloadFile calls, one after the other
  int tries = 4;                              // in each run
  TestHttpServer::Validators validators = TestHttpServer::Validators::kETagAndDate;
  bool signed_content = false;
  bool changed_after_first_run = false;  // the server's file is another one then
  std::vector<std::string> asked;        // per request, as RangeAsked tells it
  std::string failure;                   // of the last run; empty: it gave the file
  uint64_t partial_left = 0;             // bytes its partial file holds at the end
};

TEST(DownloadFileTest, TriesAgainAndResumesAsTheServersAnswersAllow) {
  using Fault = TestHttpServer::Fault;
  using Validators = TestHttpServer::Validators;
  const Fault cut_at_half = Fault::CutAfter(500);
  const Fault busy = Fault::Status(503);
  const ResumeCase cases[] = {
      {"cut at half, the next try asks for the rest",
       {cut_at_half},
       1,
       4,
       Validators::kETagAndDate,
       false,
       false,
       {"", "bytes=500- If-Range"},
       "",
       0},
      {"cut at half, the next run asks for the rest",
       {cut_at_half},
       2,
       1,
       Validators::kETagAndDate,
       false,
       false,
       {"", "bytes=500- If-Range"},
       "",
       0},
      {"Last-Modified serves as validator",
       {cut_at_half},
       1,
       4,
       Validators::kDateOnly,
       false,
       false,
       {"", "bytes=500- If-Range"},
       "",
       0},
      {"a server that ignores Range sends the whole file",
       {cut_at_half, Fault::IgnoringRange()},
       1,
       4,
       Validators::kETagAndDate,
       false,
       false,
       {"", "bytes=500- If-Range"},
       "",
       0},
      {"a file changed on the server comes whole",
       {cut_at_half},
       2,
       1,
       Validators::kETagAndDate,
       false,
       true,
       {"", "bytes=500- If-Range"},
       "",
       0},
      {"a resumed answer with a wrong Content-Range starts over",
       {cut_at_half, Fault::WithContentRange("bytes 400-999/1000")},
       1,
       4,
       Validators::kETagAndDate,
       false,
       false,
       {"", "bytes=500- If-Range", ""},
       "",
       0},
      {"without a validator an unsigned file starts over",
       {cut_at_half},
       2,
       1,
       Validators::kNone,
       false,
       false,
       {"", ""},
       "",
       0},
      {"a signed file resumes without a validator",
       {cut_at_half},
       2,
       1,
       Validators::kNone,
       true,
       false,
       {"", "bytes=500-"},
       "",
       0},
      {"503 then the file", {busy}, 1, 4, Validators::kETagAndDate, false, false, {"", ""}, "", 0},
      {"busy four times",
       {busy, busy, busy, busy},
       1,
       4,
       Validators::kETagAndDate,
       false,
       false,
       {"", "", "", ""},
       "the server answered 503 after 4 tries",
       0},
      {"cut four times: what came stays for the next run",
       {Fault::CutAfter(100), Fault::CutAfter(100), Fault::CutAfter(100), Fault::CutAfter(100)},
       1,
       4,
       Validators::kETagAndDate,
       false,
       false,
       {"", "bytes=100- If-Range", "bytes=200- If-Range", "bytes=300- If-Range"},
       "the connection was cut off after 4 tries",
       400},
      {"404 is not tried again",
       {Fault::Status(404)},
       1,
       4,
       Validators::kETagAndDate,
       false,
       false,
       {""},
       "the server answered 404",
       0},
      // The second run's server ignores If-Range and sends the rest of the changed file.
      {"a 206 with another ETag than asked for is not appended",
       {cut_at_half, Fault::CutAfter(0), Fault::IgnoringIfRange()},
       2,
       2,
       Validators::kETagAndDate,
       false,
       true,
       {"", "bytes=500- If-Range", "bytes=500- If-Range", ""},
       "",
       0},
      {"a 206 with another Last-Modified than asked for is not appended",
       {cut_at_half, Fault::CutAfter(0), Fault::IgnoringIfRange()},
       2,
       2,
       Validators::kDateOnly,
       false,
       true,
       {"", "bytes=500- If-Range", "bytes=500- If-Range", ""},
       "",
       0},
  };
  const std::string old_bytes = RandomBytes(1000, 1);
  const std::string new_bytes = RandomBytes(1000, 2);
  int number = 0;
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    const std::string path = "/download/linux/resume" + std::to_string(++number);
    server.SetFile(path, old_bytes, c.validators);
    server.AddFaults(path, c.faults);
    TempDir dir;
    const std::string target = dir.Path("module_upd");
    HttpSettings settings = OneTry(milliseconds(5000));
    settings.retry_pauses.assign(c.tries - 1, milliseconds(20));
    Downloaded result = DownloadFailure{{"not run"}};
    for (int run = 0; run < c.runs; ++run) {
      if (run == 1 && c.changed_after_first_run) server.SetFile(path, new_bytes, c.validators);
      const std::string& bytes = run > 0 && c.changed_after_first_run ? new_bytes : old_bytes;
      const ExpectedContent expected{bytes.size(), Sha256Hex(bytes)};
      DownloadOptions options;
      options.resume_as = c.signed_content ? expected.sha256 : "version 2";
      if (c.signed_content) options.expected = &expected;
      result = DownloadFile(server.Url() + path, target, settings, options);
    }
    std::vector<std::string> asked;
    for (const std::string& request : server.RequestsFor(path))
      asked.push_back(RangeAsked(request));
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(result.ok(), c.failure.empty());
    if (result) {
      EXPECT_TRUE(ReadFile(target) == (c.changed_after_first_run ? new_bytes : old_bytes));
    } else {
      EXPECT_EQ(result.reason(), c.failure);
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    const std::string partial = PartialFileOf(target);
    EXPECT_EQ(std::filesystem::exists(partial) ? std::filesystem::file_size(partial) : 0,
              c.partial_left);
    if (c.partial_left) {
      EXPECT_TRUE(ReadFile(partial) == old_bytes.substr(0, c.partial_left));
    }
  }
}

// The first half of a file of 1000 bytes left in target's partial file by a download cut off
// there, as a resumable download of resume_as.
void LeaveHalfInPartialFile(TestHttpServer& server, const std::string& path,
                            const std::string& bytes, const std::string& target,
                            const DownloadOptions& options) {
  server.SetFile(path, bytes);
  server.AddFaults(path, {TestHttpServer::Fault::CutAfter(500)});
  ASSERT_FALSE(DownloadFile(server.Url() + path, target, OneTry(milliseconds(5000)), options));
  ASSERT_EQ(std::filesystem::file_size(PartialFileOf(target)), 500u);
}

TEST(DownloadFileTest, AResumedFileThatFailsItsDigestIsFetchedAgainFromTheStart) {
  TestHttpServer server;
  const std::string bytes = RandomBytes(1000, 3);
  const ExpectedContent expected{bytes.size(), Sha256Hex(bytes)};
  TempDir dir;
  const std::string target = dir.Path("module_upd");
  DownloadOptions options;
  options.expected = &expected;
  options.resume_as = expected.sha256;
  LeaveHalfInPartialFile(server, "/download/linux/a", bytes, target, options);
  // The bytes held are damaged; the server's rest is right.
  WriteFile(PartialFileOf(target), std::string(500, 'x'));

  const Downloaded downloaded =
      DownloadFile(server.Url() + "/download/linux/a", target, OneTry(milliseconds(5000)), options);
  ASSERT_TRUE(downloaded) << downloaded.reason();
  EXPECT_TRUE(ReadFile(target) == bytes);
  std::vector<std::string> asked;
  for (const std::string& request : server.RequestsFor("/download/linux/a"))
    asked.push_back(RangeAsked(request));
  EXPECT_EQ(asked, (std::vector<std::string>{"", "bytes=500- If-Range", ""}));
  EXPECT_FALSE(std::filesystem::exists(PartialFileOf(target)));
}

// How many threads of this process hash a download's body now.
int HashingThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    if (ReadFile((task.path() / "comm").string()) == "zb-sha256\n") ++count;
  return count;
}

// Whether no thread hashes a body any more. One joined a moment ago may still be listed
// until the kernel has let it go, so it is looked for again for a while.
bool NoHashingThreadLeft() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (HashingThreads() > 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// A signed body large enough to be hashed on a thread of its own, in each way it can
// arrive: the digest is judged by what lands on disk, and no hashing thread outlives its
// download, although the downloads that ran it are still there.
TEST(DownloadFileTest, ALargeSignedBodyIsHashedRightWholeResumedOrRestarted) {
  using Fault = TestHttpServer::Fault;
  constexpr uint64_t kSize = 5 << 20;
  constexpr uint64_t kSmallPart = 512 << 10;  // less than is hashed before a thread starts
  constexpr uint64_t kLargePart = 3 << 20;
  const std::string bytes = RandomBytes(kSize, 6);
  std::string other = bytes;
  other[4 << 20] ^= 1;  // beyond what the receiving thread hashes itself
  const std::string rest_of_small = "bytes=" + std::to_string(kSmallPart) + "- If-Range";
  const std::string rest_of_large = "bytes=" + std::to_string(kLargePart) + "- If-Range";
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    int runs;                        // downloads, one after the other
    int tries;                       // of each
    bool damaged_held = false;       // the held bytes are overwritten before the last run
    bool served_other = false;       // the server holds other bytes of the signed size
    std::vector<std::string> asked;  // per request, as RangeAsked tells it
    std::string failure;             // of the last run; empty: it gave the file
  };
  const Case cases[] = {
      {"whole", {}, 1, 1, false, false, {""}, ""},
      {"cut, resumed by the next try",
       {Fault::CutAfter(kLargePart)},
       1,
       2,
       false,
       false,
       {"", rest_of_large},
       ""},
      {"cut, resumed by the next run",
       {Fault::CutAfter(kLargePart)},
       2,
       1,
       false,
       false,
       {"", rest_of_large},
       ""},
      {"cut early, resumed: hashing moves to its thread within the rest",
       {Fault::CutAfter(kSmallPart)},
       2,
       1,
       false,
       false,
       {"", rest_of_small},
       ""},
      {"wrong held bytes: fetched again from the start",
       {Fault::CutAfter(kLargePart)},
       2,
       1,
       true,
       false,
       {"", rest_of_large, ""},
       ""},
      {"other bytes than signed",
       {},
       1,
       1,
       false,
       true,
       {""},
       "its bytes are not the ones the manifest was signed for"},
  };
  const ExpectedContent expected{kSize, Sha256Hex(bytes)};
  DownloadOptions options;
  options.expected = &expected;
  options.resume_as = expected.sha256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    const std::string path = "/download/linux/big";
    server.SetFile(path, c.served_other ? other : bytes);
    server.AddFaults(path, c.faults);
    TempDir dir;
    const std::string target = dir.Path("module_upd");
    HttpSettings settings = OneTry(milliseconds(5000));
    settings.retry_pauses.assign(c.tries - 1, milliseconds(1));
    Downloaded result = DownloadFailure{{"not run"}};
    for (int run = 1; run <= c.runs; ++run) {
      if (run == c.runs && c.damaged_held)
        WriteFile(PartialFileOf(target), std::string(kLargePart, 'x'));
      Downloads downloads(settings);
      result = downloads.Wait(downloads.Add(server.Url() + path, target, options));
      EXPECT_TRUE(NoHashingThreadLeft()) << "after run " << run;
    }
    std::vector<std::string> asked;
    for (const std::string& request : server.RequestsFor(path))
      asked.push_back(RangeAsked(request));
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(result.ok() ? "" : result.reason(), c.failure);
    if (result) {
      EXPECT_TRUE(ReadFile(target) == bytes);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_FALSE(std::filesystem::exists(PartialFileOf(target)));
  }
}

// While a large signed body arrives it is hashed on another thread than the one that
// receives it; a write error or an abandoned download ends that thread too.
TEST(DownloadFileTest, AWriteErrorOrAnAbandonedLargeSignedBodyLeavesNoHashingThread) {
  constexpr uint64_t kSize = 5 << 20;
  constexpr uint64_t kArrived = 3 << 20;
  const std::string bytes = RandomBytes(kSize, 7);
  const ExpectedContent expected{kSize, Sha256Hex(bytes)};
  DownloadOptions options;
  options.expected = &expected;
  options.resume_as = expected.sha256;
  TestHttpServer server;
  {
    SCOPED_TRACE("a write error mid-body");
    server.SetFile("/download/linux/big", bytes);
    TempDir dir;
    const std::string target = dir.Path("module");
    WriteFile(target, kPrevious);
    Downloads downloads(kShortTimeout);
    std::optional<std::string> error;
    try {
      const FileSizeLimit limit(2 << 20);  // the body passes it
      std::ignore =
          downloads.Wait(downloads.Add(server.Url() + "/download/linux/big", target, options));
    } catch (const FileError& e) {
      error = e.what();
    }
    ASSERT_TRUE(error) << "no FileError";
    EXPECT_NE(error->find(target), std::string::npos) << *error;
    EXPECT_EQ(ReadFile(target), kPrevious);
    EXPECT_TRUE(NoHashingThreadLeft());
  }
  {
    SCOPED_TRACE("abandoned mid-body");
    server.SetRaw("/download/linux/stalled",
                  "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" +
                      bytes.substr(0, kArrived),
                  kStallMs);
    TempDir dir;
    const std::string target = dir.Path("module");
    Downloads downloads(kShortTimeout);
    int hashing_mid_body = -1;
    const Downloaded result =
        downloads.Wait(downloads.Add(server.Url() + "/download/linux/stalled", target, options),
                       [&](uint64_t received, std::optional<uint64_t>) {
                         if (received < kArrived) return true;
                         hashing_mid_body = HashingThreads();
                         return false;
                       });
    EXPECT_EQ(hashing_mid_body, 1) << "not hashed on a thread of its own";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.reason(), "the download was abandoned");
    EXPECT_TRUE(NoHashingThreadLeft());
    // What arrived stays for the next download.
    EXPECT_EQ(std::filesystem::file_size(PartialFileOf(target)), kArrived);
  }
}

// A partial file is written by one download alone: one that another holds locked is left
// as it is, and a link in its place is never followed.
TEST(DownloadFileTest, APartialFileIsWrittenByOneDownloadAloneAndNeverThroughALink) {
  const std::string bytes = RandomBytes(1000, 4);
  DownloadOptions options;
  options.resume_as = "version 2";
  {
    SCOPED_TRACE("held by another download");
    TestHttpServer server;
    TempDir dir;
    const std::string target = dir.Path("module_upd");
    LeaveHalfInPartialFile(server, "/download/linux/a", bytes, target, options);
    const std::string partial = PartialFileOf(target);
    FileDescriptor holder(open(partial.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
    const Downloaded downloaded =
        DownloadFile(server.Url() + "/download/linux/a", target, kShortTimeout, options);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.reason(),
              "its partial file " + partial + " is in use by another download");
    EXPECT_TRUE(ReadFile(partial) == bytes.substr(0, 500));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(server.RequestsFor("/download/linux/a").size(), 1u);  // the first, cut one
  }
  {
    SCOPED_TRACE("a link in its place");
    TestHttpServer server;
    TempDir dir;
    const std::string target = dir.Path("module_upd");
    LeaveHalfInPartialFile(server, "/download/linux/a", bytes, target, options);
    const std::string victim = dir.Path("victim");
    WriteFile(victim, bytes.substr(0, 500));
    std::filesystem::remove(PartialFileOf(target));
    std::filesystem::create_symlink(victim, PartialFileOf(target));
    EXPECT_TRUE(DownloadFile(server.Url() + "/download/linux/a", target, kShortTimeout, options));
    EXPECT_TRUE(ReadFile(target) == bytes);
    EXPECT_TRUE(ReadFile(victim) == bytes.substr(0, 500));
    EXPECT_FALSE(std::filesystem::is_symlink(target));
  }
  {
    SCOPED_TRACE("a FIFO in its place");
    TestHttpServer server;
    TempDir dir;
    const std::string target = dir.Path("module_upd");
    LeaveHalfInPartialFile(server, "/download/linux/a", bytes, target, options);
    std::filesystem::remove(PartialFileOf(target));
    ASSERT_EQ(mkfifo(PartialFileOf(target).c_str(), 0644), 0);
    EXPECT_TRUE(DownloadFile(server.Url() + "/download/linux/a", target, kShortTimeout, options));
    ASSERT_TRUE(std::filesystem::is_regular_file(target));
    EXPECT_TRUE(ReadFile(target) == bytes);
  }
  {
    SCOPED_TRACE("marked as of other content");
    TestHttpServer server;
    TempDir dir;
    const std::string target = dir.Path("module_upd");
    LeaveHalfInPartialFile(server, "/download/linux/a", bytes, target, options);
    // A link to it, as another download of the old content would still hold it.
    const std::string held = dir.Path("held");
    std::filesystem::create_hard_link(PartialFileOf(target), held);
    DownloadOptions other = options;
    other.resume_as = "version 3";
    EXPECT_TRUE(DownloadFile(server.Url() + "/download/linux/a", target, kShortTimeout, other));
    EXPECT_TRUE(ReadFile(target) == bytes);
    EXPECT_EQ(RangeAsked(server.RequestsFor("/download/linux/a").back()), "");
    EXPECT_TRUE(ReadFile(held) == bytes.substr(0, 500));
  }
}

TEST(DownloadFileTest, ABodyEncodedWithoutBeingAskedForIsRefusedAndNotTriedAgain) {
  struct Case {
    const char* encoding;
    std::optional<std::string> reason;  // nullopt: the body is the file
  };
  const Case cases[] = {
      {"gzip", "the server sent a compressed body (Content-Encoding: gzip) that was not asked for"},
      {"br", "the server sent a compressed body (Content-Encoding: br) that was not asked for"},
      {"identity", std::nullopt},
      {"Identity", std::nullopt},
  };
  TestHttpServer server;
  HttpSettings settings = OneTry(milliseconds(5000));
  settings.retry_pauses = {milliseconds(10), milliseconds(10)};
  int number = 0;
  for (const Case& c : cases) {
    for (bool resumable : {false, true}) {
      SCOPED_TRACE(std::string(c.encoding) + (resumable ? ", resumable" : ""));
      TempDir dir;
      const std::string target = dir.Path("module");
      WriteFile(target, kPrevious);
      const std::string path = "/download/linux/encoded" + std::to_string(++number);
      server.SetRaw(path, std::string("HTTP/1.0 200 OK\r\nContent-Encoding: ") + c.encoding +
                              "\r\nETag: \"e\"\r\nContent-Length: 5\r\n\r\nhello");
      DownloadOptions options;
      if (resumable) options.resume_as = "version 2";
      const Downloaded downloaded = DownloadFile(server.Url() + path, target, settings, options);
      EXPECT_EQ(downloaded.ok(), !c.reason);
      EXPECT_EQ(ReadFile(target), c.reason ? kPrevious : "hello");
      if (c.reason && !downloaded) {
        EXPECT_EQ(downloaded.reason(), *c.reason);
      }
      EXPECT_EQ(server.RequestsFor(path).size(), 1u);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1)
          << "a partial or temporary file is left beside the target";

      // A small answer kept in memory (the manifest, its signature) is refused alike.
      const HttpAnswer got = HttpGet(server.Url() + path, settings);
      EXPECT_EQ(AnswerOf(got).complete, !c.reason);
      EXPECT_EQ(got.ok() ? "" : got.reason(), c.reason.value_or(""));
    }
  }
}

TEST(DownloadFileTest, ABodySlowerThanTheLowSpeedLimitIsGivenUpAndTriedAgain) {
  struct Case {
    const char* name;
    int pause_ms;  // between pieces of 100 bytes
    bool result;
  };
  // The limit is 1000 bytes a second over 2 s.
  const Case cases[] = {
      {"500 bytes a second", 200, false},
      {"4000 bytes a second", 25, true},
  };
  constexpr int kPieces = 120;
  TestHttpServer server;
  HttpSettings settings = OneTry(milliseconds(5000));
  settings.retry_pauses = {milliseconds(10)};
  settings.low_speed_bytes = 1000;
  settings.low_speed_time = std::chrono::seconds(2);
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/download/linux/drip" + std::to_string(++number);
    std::vector<TestHttpServer::Step> drip = {
        {0, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kPieces * 100) + "\r\n\r\n"}};
    drip.insert(drip.end(), kPieces, {c.pause_ms, std::string(100, 'd')});
    server.SetSteps(path, drip);
    TempDir dir;
    const Downloaded downloaded = DownloadFile(server.Url() + path, dir.Path("module"), settings);
    EXPECT_EQ(downloaded.ok(), c.result);
    if (!c.result && !downloaded) {
      EXPECT_EQ(downloaded.reason(), "the server sends too slowly after 2 tries");
      EXPECT_EQ(server.RequestsFor(path).size(), 2u);
    }
  }
}

// A small tmpfs mounted on a fresh folder, unmounted again by the destructor.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size) {
    error_ =
        mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0 ? 0 : errno;
  }
  ~SmallFileSystem() {
    if (!error_) umount2(dir_.Path().c_str(), MNT_DETACH);
  }
  int Error() const { return error_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

 private:
  TempDir dir_;
  int error_ = 0;
};

TEST(DownloadFileTest, AFullDiskIsToldAsSuch) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TestHttpServer server;
  server.SetFile("/download/linux/big", RandomBytes(3 << 20, 5));
  for (bool resumable : {false, true}) {
    SCOPED_TRACE(resumable ? "resumable" : "into a temporary file");
    SmallFileSystem disk("1m");
    if (disk.Error()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.Error());
    const std::string target = disk.Path("module");
    DownloadOptions options;
    if (resumable) options.resume_as = "version 2";
    std::string error;
    try {
      std::ignore = DownloadFile(server.Url() + "/download/linux/big", target, {}, options);
    } catch (const FileError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST(DownloadFileTest, ARetryAfterOfTheServerTakesThePlaceOfThePause) {
  TestHttpServer server;
  server.SetFile("/download/linux/a", "body");
  server.AddFaults("/download/linux/a", {TestHttpServer::Fault::Status(429, "2")});
  HttpSettings settings = OneTry(milliseconds(5000));
  // Far shorter than the 2 seconds the server asks for, so the time measured shows which of the
  // two was waited for.
  settings.retry_pauses = {milliseconds(10)};
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(DownloadFile(server.Url() + "/download/linux/a", dir.Path("a"), settings));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(server.RequestedPaths().size(), 2u);

  // One longer than allowed is not waited for: the pause is.
  server.AddFaults("/download/linux/a", {TestHttpServer::Fault::Status(503, "31")});
  // The server now asks for 31 seconds, one more than this allows, so the 10 ms pause applies. The
  // bound of 20 seconds below leaves room for a slow machine and still lies clearly under 31.
  settings.longest_retry_after = milliseconds(30000);
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(DownloadFile(server.Url() + "/download/linux/a", dir.Path("a"), settings));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(20));
}

// The pause before another try is spent asleep: a server that is down must not cost a
// whole processor while the run waits to ask it again.
TEST(DownloadFileTest, ThePauseBeforeAnotherTryCostsNoProcessorTime) {
  HttpSettings settings = OneTry(milliseconds(1000));
  settings.retry_pauses = {milliseconds(500), milliseconds(500)};
  TempDir dir;
  auto used = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  const test::RefusingLoopbackPort down;
  const double before = used();
  EXPECT_FALSE(DownloadFile("http://" + down.Address() + "/a", dir.Path("a"), settings));
  // A second of pauses; spinning through it costs about as much processor time.
  EXPECT_LT(used() - before, 0.3);
}

TEST(CopyFileThroughMemoryTest, CopiesAndKeepsPermissionBits) {
  TempDir dir;
  const std::string source = dir.Path("source");
  const std::string bytes("binary\0content\n", 15);
  WriteFile(source, bytes);

  mode_t old_mask = umask(022);
  Done created = CopyFileThroughMemory(source, dir.Path("new"));
  umask(old_mask);
  ASSERT_TRUE(created) << created.reason();
  EXPECT_EQ(ReadFile(dir.Path("new")), bytes);
  struct stat state;
  ASSERT_EQ(stat(dir.Path("new").c_str(), &state), 0);
  EXPECT_EQ(state.st_mode & 07777, 0644u);

  const std::string existing = dir.Path("existing");
  WriteFile(existing, std::string(100000, 'x'));
  chmod(existing.c_str(), 0750);
  ASSERT_TRUE(CopyFileThroughMemory(source, existing));
  EXPECT_EQ(ReadFile(existing), bytes);
  ASSERT_EQ(stat(existing.c_str(), &state), 0);
  EXPECT_EQ(state.st_mode & 07777, 0750u);
}

TEST(CopyFileThroughMemoryTest, FailuresGiveFalse) {
  TempDir dir;
  WriteFile(dir.Path("source"), "data");
  std::filesystem::create_directory(dir.Path("folder"));
  struct Case {
    std::string source, destination;
  };
  // Two sources that cannot be read, missing and a folder, and two destinations that cannot be
  // written, in a missing folder and a folder itself.
  const Case cases[] = {
      {dir.Path("missing"), dir.Path("dest1")},
      {dir.Path("folder"), dir.Path("dest2")},
      {dir.Path("source"), dir.Path("no/such/dest")},
      {dir.Path("source"), dir.Path("folder")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    EXPECT_FALSE(CopyFileThroughMemory(c.source, c.destination));
  }
  // A source that cannot be read must not leave an empty destination behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("dest1")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("dest2")));
}

TEST(CopyFileThroughMemoryTest, RunningExecutableIsRefused) {
  TempDir dir;
  const std::string program = dir.Path("program");
  WriteFile(dir.Path("update"), "new program");
  test::RunningProgram running(program);
  ASSERT_TRUE(running.Running());
  const std::string original = ReadFile(program);
  Done copied = CopyFileThroughMemory(dir.Path("update"), program);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.reason(), "the file is in use by a running program");
  EXPECT_TRUE(ReadFile(program) == original);
}

// Many moves at once, among them a running program, a missing source and existing files with
// permission bits of their own: each ends as a move of its own would leave it.
TEST(MoveFilesOverTest, EachMoveEndsAsItWouldAlone) {
  TempDir dir;
  const std::string program = dir.Path("program");
  std::optional<test::RunningProgram> running(std::in_place, program);
  const std::string original = ReadFile(program);

  std::vector<FileMove> moves;
  std::vector<bool> expected;
  std::vector<unsigned> modes;  // of a moved destination
  for (int i = 0; i < 20; ++i) {
    std::string name = dir.Path("m" + std::to_string(i));
    WriteFile(name + "_upd", "new " + std::to_string(i));
    if (i % 3 == 0) {
      WriteFile(name, "old");
      chmod(name.c_str(), 0600);
    }
    moves.push_back({name + "_upd", name});
    expected.push_back(true);
    modes.push_back(i % 3 == 0 ? 0711 : 0755);
  }
  WriteFile(dir.Path("program_upd"), "new program");
  moves.insert(moves.begin() + 5, {dir.Path("program_upd"), program});
  expected.insert(expected.begin() + 5, false);
  modes.insert(modes.begin() + 5, 0);
  moves.push_back({dir.Path("gone_upd"), dir.Path("gone")});
  expected.push_back(false);
  modes.push_back(0);

  mode_t old_mask = umask(022);
  std::vector<Result<void, ReplaceFailure>> results = MoveFilesOver(moves, 0111);
  umask(old_mask);
  std::vector<bool> moved;
  for (const auto& result : results) moved.push_back(result.ok());
  ASSERT_FALSE(results[5]);
  EXPECT_EQ(results[5].failure().error, ETXTBSY);  // the running program
  ASSERT_TRUE(running->Running());
  running.reset();

  EXPECT_EQ(moved, expected);
  for (size_t i = 0; i < moves.size(); ++i) {
    SCOPED_TRACE(moves[i].destination);
    if (!expected[i]) continue;
    EXPECT_FALSE(std::filesystem::exists(moves[i].source));
    EXPECT_EQ(ReadFile(moves[i].destination).substr(0, 4), "new ");
    struct stat state;
    ASSERT_EQ(stat(moves[i].destination.c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 07777, modes[i]);
  }
  EXPECT_TRUE(ReadFile(program) == original);
  EXPECT_EQ(ReadFile(dir.Path("program_upd")), "new program");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("gone")));
}

}  // namespace
}  // namespace zb
