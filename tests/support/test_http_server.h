// A small HTTP server on 127.0.0.1 for tests and benchmarks: serves configured answers, files
// from folders, or exact bytes (also broken or slow ones) and records every request.
// One thread accepts and serves one connection at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zb::test {

class TestHttpServer {
 public:
  // One piece of a scripted answer: silence for delay_ms, then these bytes.
  struct Step {
    int delay_ms = 0;
    std::string bytes;
  };

  TestHttpServer();   // listens on 127.0.0.1, a free port, own thread
  ~TestHttpServer();  // stops and joins
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:<port>"

  // 200 with Content-Length and this body for GET <path> (path like "/download/linux/a").
  void SetFile(const std::string& path, std::string body);
  // GET <url_prefix><name> serves the file <folder>/<name> as it is on disk at that moment
  // (200), 404 when missing.
  void ServeFolder(const std::string& url_prefix, const std::string& folder);
  // Exactly these bytes are sent for GET <path>, then the connection is closed, or
  // (stall_ms > 0) kept silent that long first.
  void SetRaw(const std::string& path, std::string raw_response, int stall_ms = 0);
  // The steps are played in order for GET <path>, then the connection is closed.
  void SetSteps(const std::string& path, std::vector<Step> steps);

  std::vector<std::string> Requests() const;  // each received request, raw bytes
  std::vector<std::string> RequestedPaths() const;

 private:
  using Script = std::vector<Step>;
  void Run();
  void Serve(int client);
  bool Send(int client, const char* data, size_t size) const;
  bool SendFile(int client, const std::string& file_name) const;
  bool WaitQuietly(int client, int delay_ms) const;

  int listener_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written to on shutdown
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::shared_ptr<const Script>> scripts_;
  std::vector<std::pair<std::string, std::string>> folders_;
  std::vector<std::string> requests_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

}  // namespace zb::test
