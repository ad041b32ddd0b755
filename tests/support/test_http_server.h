// A small HTTP server on 127.0.0.1 for tests and benchmarks: serves configured answers, files
// from folders, or exact bytes (also broken or slow ones) and records every request; over
// plain HTTP or over TLS. One thread accepts and serves one connection at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX; only the server's own source sees OpenSSL

namespace zb::test {

// What an HTTPS server presents, and the host name its URL uses (so a client checks the
// certificate against that name; the server still listens on 127.0.0.1 only).
struct TlsConfig {
  std::string cert_file;  // PEM: the server's certificate, then any intermediate ones
  std::string key_file;   // PEM: its private key
  std::string host = "localhost";
};

class TestHttpServer {
 public:
  // One piece of a scripted answer: silence for delay_ms, then these bytes, repeat times
  // over (kEndless: until the client goes away or the server stops).
  struct Step {
    int delay_ms = 0;
    std::string bytes;
    uint64_t repeat = 1;
  };
  static constexpr uint64_t kEndless = UINT64_MAX;

  // Listens on 127.0.0.1, a free port, own thread; Url() is "http://127.0.0.1:<port>".
  TestHttpServer();
  // The same over TLS with this certificate; Url() is "https://<tls.host>:<port>". Every
  // connection makes a full handshake (no session resumption), ends with a TLS close_notify,
  // and a client that rejects the certificate is not recorded as a request. Throws
  // std::runtime_error when the certificate or key cannot be used.
  explicit TestHttpServer(const TlsConfig& tls);
  ~TestHttpServer();  // stops and joins
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const;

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

  std::vector<std::string> Requests() const;  // each received request, raw (decrypted) bytes
  std::vector<std::string> RequestedPaths() const;
  // The bytes of all answers so far that the system took for sending (before encryption).
  uint64_t BytesSent() const { return bytes_sent_; }

 private:
  class Connection;
  struct TlsContextFree {
    void operator()(ssl_ctx_st* context) const;
  };
  using Script = std::vector<Step>;
  void Start();
  void Run();
  void Serve(Connection& client);

  std::unique_ptr<ssl_ctx_st, TlsContextFree> tls_;  // null for plain HTTP
  std::string host_ = "127.0.0.1";
  int listener_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written to on shutdown
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::shared_ptr<const Script>> scripts_;
  std::vector<std::pair<std::string, std::string>> folders_;
  std::vector<std::string> requests_;
  std::vector<std::string> paths_;
  std::atomic<uint64_t> bytes_sent_ = 0;
  std::thread thread_;
};

}  // namespace zb::test
