// HTTP(S) transfers on libcurl: every request carries exactly the program's request lines
// (plus Range and If-Range when a download resumes), several transfers run at once, and a
// connection that the server keeps open carries the next request. Redirects are followed
// only where the settings ask for it. Nothing here knows files; a transfer hands its
// response to a sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/transport/proxy.h"
#include "update/transport/rate_limit.h"

namespace zb {

// A response body longer than this fails like a broken connection unless configured
// otherwise (2 GiB).
inline constexpr uint64_t kDefaultMaxDownload = uint64_t{2} << 30;
inline constexpr int kDefaultParallelTransfers = 8;
// More redirects in a row than this fail the transfer.
inline constexpr int kMostRedirects = 5;

// The HTTP version the requests speak.
enum class HttpVersion {
  k1_0,  // the program's own request lines; the TLS handshake offers no application protocol
  k1_1,
  // HTTP/2 over https where the server offers it in the TLS handshake (ALPN), every transfer
  // of the run multiplexed on one connection to the server; HTTP/1.1 otherwise.
  k2,
};

struct HttpSettings {
  HttpSettings() = default;
  explicit HttpSettings(std::chrono::milliseconds wait) : timeout(wait) {}

  // Each wait for incoming data (status line, each header line, each block of body) may
  // last this long; every arrival starts the wait anew.
  std::chrono::milliseconds timeout{90000};
  // A PEM file of CA certificates trusted for https servers (and an https proxy) beside the
  // system's ones.
  std::string ca_file;
  // The proxy: empty for none (whatever the environment says), kProxyFromEnvironment ("env")
  // for the standard variables, else a proxy URL that every transfer goes through.
  std::string proxy;
  // The longest body a response may have; a longer one fails like a broken connection.
  uint64_t max_body = kDefaultMaxDownload;
  // How many transfers run at once (1: one after the other). Over HTTP/2 they are streams
  // of one connection, and a server without it gets at most kDefaultParallelTransfers
  // connections; the other transfers wait for one.
  int parallel = kDefaultParallelTransfers;
  // The pauses before the tries that follow a try failed by the network or a busy server;
  // one try more than pauses in all.
  std::vector<std::chrono::milliseconds> retry_pauses = {std::chrono::milliseconds(500),
                                                         std::chrono::milliseconds(2000),
                                                         std::chrono::milliseconds(5000)};
  // A Retry-After up to this long takes the place of the pause.
  std::chrono::milliseconds longest_retry_after{30000};
  // A body that arrives at fewer than low_speed_bytes a second, on average over
  // low_speed_time, is given up as too slow (and tried again like a cut connection), so that
  // a dripping server does not keep a run for hours.
  uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  HttpVersion version = HttpVersion::k1_0;
  // Whether an answer 301, 302, 303, 307 or 308 is followed: at most kMostRedirects in a
  // row, only to http or https, never from https to http. Only for downloads whose bytes a
  // signed digest checks, wherever they come from.
  bool follow_redirects = false;
  // Not null: the cap that every transfer made with these settings (or a copy of them)
  // shares, headers and bodies alike.
  std::shared_ptr<RateLimit> rate_limit;
};

// The status line and header fields of a response.
struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, values trimmed
  // The value of the first field of that name (letter case ignored).
  std::optional<std::string> Field(std::string_view name) const;
};

// Receives one response. Returning false from either stops the transfer.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // The headers of the final response have arrived (interim 1xx ones are skipped); no body
  // byte has been given yet.
  virtual bool OnHead(const ResponseHead& head) = 0;
  virtual bool OnBody(std::string_view data) = 0;
};

struct TransferRequest {
  std::string url;
  // More than 0: only the bytes from here on are asked for ("Range: bytes=N-") ...
  uint64_t range_start = 0;
  // ... and, when this is not empty, only if the file is still the one this ETag or
  // Last-Modified date names ("If-Range"); else the server sends it whole.
  std::string if_range;
};

// How a transfer ended.
struct TransferResult {
  enum class End {
    kComplete,         // status line, headers and the whole body arrived
    kCutOff,           // the connection failed or closed before the response was complete
    kTimedOut,         // nothing arrived for the whole time-out
    kTooSlow,          // the body arrived slower than the low-speed limit
    kRefused,          // the server could not be reached
    kUnresolved,       // the server's name could not be resolved
    kBadAddress,       // the URL is not one this program fetches
    kInsecure,         // the TLS connection could not be made safely
    kStopped,          // the sink stopped it
    kNoLibrary,        // the system's libcurl is missing or refused an option the transfer needs
    kRedirectRefused,  // a redirect that is not followed (see HttpSettings::follow_redirects)

    // Through a proxy (named by proxy below):
    kProxyUnreachable,  // the proxy could not be reached (or its name not resolved)
    kProxyRefused,      // the proxy refused the transfer: detail says how (a status: "407")
    kProxyFailed,       // the (SOCKS) proxy could not connect to the server
  };
  End end = End::kCutOff;
  ResponseHead head;  // as far as it came
  // For kInsecure, kNoLibrary, kRedirectRefused and kProxyRefused: what went wrong, in words.
  std::string detail;
  uint64_t received = 0;  // body bytes
  ProxyUse proxy;         // the proxy the transfer went through, if any

  bool Complete() const { return end == End::kComplete; }
};

// Transfers that run together on one thread. Run does the work; nothing happens between
// its calls.
class HttpTransport {
 public:
  using Id = uint64_t;

  // At most `connections` transfers run at once, each on a connection of its own; over
  // HTTP/2 as streams of one connection, with at most kDefaultParallelTransfers connections
  // for a server without it.
  HttpTransport(const HttpSettings& settings, int connections);
  ~HttpTransport();  // abandons what still runs
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Starts a transfer; its sink must live until Run reports it finished, or Stop. Run hands
  // it to the connections once those started before it stand or share one, or shortly after
  // the last was handed over: new connections are set up one after the other.
  Id Start(const TransferRequest& request, TransferSink& sink);
  // Abandons a transfer that has not finished.
  void Stop(Id id);
  // Moves the transfers on, waiting at most `wait` for something to happen; returns those
  // that finished.
  std::vector<std::pair<Id, TransferResult>> Run(std::chrono::milliseconds wait);
  // Body bytes received so far and, when the server announced it, how many this response
  // has in all.
  std::pair<uint64_t, std::optional<uint64_t>> Progress(Id id) const;
  size_t Running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The seconds that a Retry-After value asks to wait (a number of seconds or an HTTP date);
// nullopt when it is neither.
std::optional<std::chrono::seconds> RetryAfterDelay(const std::string& value);

}  // namespace zb
