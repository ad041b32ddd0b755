// A small HTTP server on 127.0.0.1 for tests and benchmarks: serves configured answers, files
// from folders, or exact bytes (also broken or slow ones) and records every request; over
// plain HTTP or over TLS. Files are served as a web server does: with an ETag and a
// Last-Modified date, the rest of a file for "Range: bytes=N-" (unless If-Range names
// another version), and on a connection kept open when the request asks for that. It can
// misbehave on chosen requests (faults). Each connection is served by its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // How one request for a file is answered wrongly; faults are used one per request, in
  // order, and then the file is served as it should be.
  struct Fault {
    static constexpr uint64_t kNoCut = UINT64_MAX;
    int status = 0;                // not 0: this status, no body, in place of the file
    std::string retry_after;       // with status: a Retry-After field
    uint64_t cut_after = kNoCut;   // the body stops after this many bytes: the server closes
    bool ignore_range = false;     // a range request gets the whole file (200)
    bool ignore_if_range = false;  // a range request gets the rest (206), whatever If-Range says
    std::string content_range;     // not empty: the Content-Range of a 206 answer, as it is
    // Not empty: the answer waits until a request for this path came (one before counts);
    // when none came within kMostHeldMs, it is a 404, which a client does not try again.
    std::string held_until;
    static constexpr int kMostHeldMs = 10000;

    static Fault Status(int status, std::string retry_after = "") {
      Fault fault;
      fault.status = status;
      fault.retry_after = std::move(retry_after);
      return fault;
    }
    static Fault CutAfter(uint64_t bytes) {
      Fault fault;
      fault.cut_after = bytes;
      return fault;
    }
    static Fault IgnoringRange() {
      Fault fault;
      fault.ignore_range = true;
      return fault;
    }
    static Fault IgnoringIfRange() {
      Fault fault;
      fault.ignore_if_range = true;
      return fault;
    }
    static Fault HeldUntil(std::string path) {
      Fault fault;
      fault.held_until = std::move(path);
      return fault;
    }
    static Fault WithContentRange(std::string content_range) {
      Fault fault;
      fault.content_range = std::move(content_range);
      return fault;
    }
  };
  // What tells one version of a file from another in the answers.
  enum class Validators { kETagAndDate, kDateOnly, kNone };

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

  // 200 with Content-Length and this body for GET <path> (path like "/download/linux/a"),
  // with validators that change whenever the body does.
  void SetFile(const std::string& path, std::string body,
               Validators validators = Validators::kETagAndDate);
  // Adds faults for the next requests of path (a file or a file of a folder).
  void AddFaults(const std::string& path, const std::vector<Fault>& faults);
  // GET <url_prefix><name> serves the file <folder>/<name> as it is on disk at that moment
  // (200), 404 when missing.
  void ServeFolder(const std::string& url_prefix, const std::string& folder);
  // Exactly these bytes are sent for GET <path>, then the connection is closed, or
  // (stall_ms > 0) kept silent that long first.
  void SetRaw(const std::string& path, std::string raw_response, int stall_ms = 0);
  // The steps are played in order for GET <path>, then the connection is closed.
  void SetSteps(const std::string& path, std::vector<Step> steps);
  // GET <path> is answered with status (301, 302, 303, 307, 308 ...), a Location field of
  // this value and a short body, on a connection kept open when the request asks for that.
  void SetRedirect(const std::string& path, int status, std::string location);

  // Each connection is accepted only `delay` after the server could take it, as by a server
  // slow to take its connections: meanwhile it waits in the listen queue.
  void AcceptSlowly(std::chrono::milliseconds delay) { accept_delay_ms_ = delay.count(); }
  // The most connections that waited in the listen queue at once, as seen before each
  // accept: with a queue of N, the system would have dropped any attempt beyond N + 1.
  uint32_t MostWaitingConnections() const { return most_waiting_; }

  std::vector<std::string> Requests() const;  // each received request, raw (decrypted) bytes
  // The requests for path, in the order they came.
  std::vector<std::string> RequestsFor(const std::string& path) const;
  std::vector<std::string> RequestedPaths() const;
  // The bytes of all answers so far that the system took for sending (before encryption).
  uint64_t BytesSent() const { return bytes_sent_; }
  // How many connections clients opened so far.
  uint64_t Connections() const { return connections_opened_; }
  // Of each TLS connection so far, the application protocols its client offered in the
  // handshake (ALPN), in order and separated by ","; "" for none. The server chooses none.
  std::vector<std::string> OfferedProtocols() const;

 private:
  class Connection;
  struct Entity;
  struct ServedFile {
    std::string body;
    Validators validators;
    uint64_t generation;  // tells versions apart
  };
  struct TlsContextFree {
    void operator()(ssl_ctx_st* context) const;
  };
  using Script = std::vector<Step>;
  void Start();
  void Run();
  void Serve(Connection& client);
  // Answers one request for a file; false when the connection must close.
  bool SendEntity(Connection& client, const Entity& entity, const std::string& request,
                  std::optional<Fault> fault, bool keep_alive);

  std::unique_ptr<ssl_ctx_st, TlsContextFree> tls_;  // null for plain HTTP
  std::string host_ = "127.0.0.1";
  int listener_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written to on shutdown
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const ServedFile>> files_;
  std::map<std::string, std::deque<Fault>> faults_;
  uint64_t generation_ = 0;
  std::map<std::string, std::shared_ptr<const Script>> scripts_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::vector<std::string> offered_protocols_;
  std::vector<std::pair<std::string, std::string>> folders_;
  std::vector<std::string> requests_;
  std::vector<std::string> paths_;
  std::atomic<uint64_t> bytes_sent_ = 0;
  std::atomic<uint64_t> connections_opened_ = 0;
  std::atomic<int64_t> accept_delay_ms_ = 0;
  std::atomic<uint32_t> most_waiting_ = 0;
  std::thread thread_;
  // The threads of connections, and whether each has ended (then it is joined).
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> connections_;
};

// A loopback port on which nobody listens right now (for a server a test starts itself).
int UnusedLoopbackPort();

// A loopback port that refuses every connection for as long as this lives (a server that is
// down): it is bound but never listened on, so no other server of a parallel test can take
// it meanwhile.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  int Port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

// Whether something accepts connections on the loopback port now (a server a test started
// is up).
bool AcceptsOnLoopback(int port);

}  // namespace zb::test
