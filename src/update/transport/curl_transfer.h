// One transfer on libcurl: its handle, what the handle points to, and the state its callbacks
// keep (the response head, the body count, the time-out and the low-speed limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "update/transport/ca_bundle.h"
#include "update/transport/curl_library.h"
#include "update/transport/http_transport.h"

namespace zb {

struct CurlTransfer;

// The one connection of a transport being set up: the transfer handed to curl last, or the
// one whose new connection began last, until it turns out to share a connection or its
// server answers. The transport hands the next transfer over only then, or a while after.
struct ConnectionSetUp {
  const CurlTransfer* transfer = nullptr;  // nullptr: none is being set up
  std::chrono::steady_clock::time_point since;

  void Begin(const CurlTransfer& by);
  // Ends the setting up when by is the one.
  void End(const CurlTransfer& by);
};

struct CurlTransfer {
  using Clock = std::chrono::steady_clock;

  // The callbacks curl is given, each with the transfer as its user pointer.
  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* user);
  static size_t OnBodyData(char* data, size_t size, size_t count, void* user);
  static int OnConnected(void* user, char*, char*, int, int);
  // Told of each socket curl opens: CURLSOCKTYPE_IPCXN is a new connection.
  static int OnSocket(void* user, curl_socket_t, curlsocktype purpose);
  // curl calls this at least about once a second, also while nothing arrives.
  static int OnProgress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t);

  // The connection stands: from here on every wait for data is timed.
  void MarkConnected();
  // Resumes a transfer the cap held back, once the cap lets bytes in again; true when it was
  // resumed (its held bytes may have been taken, or held back again).
  bool ResumeWhenOpen();

  // How the transfer ended, given what curl said when it was done.
  TransferResult::End EndOf(CURLcode code) const;
  // Tells in result what the proxy had to do with that end: it refused (a status for
  // CONNECT, a 407 for a plain request, a login a SOCKS proxy rejected), could not be reached,
  // or could not connect to the server. Only for a transfer through a proxy.
  void TellProxyPart(CURLcode code, TransferResult& result) const;

  const CurlLibrary* api = nullptr;
  TransferSink* sink = nullptr;
  TransferRequest request;  // also asked of the address a redirect leads to
  bool follow_redirects = false;
  // The addresses asked for so far: the request's own, then each redirect's.
  std::vector<std::string> chain;
  std::chrono::milliseconds timeout{0};
  uint64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  RateLimit* rate_limit = nullptr;  // the transport's cap, if any
  // Held back by the cap: curl keeps the bytes it offered until the transfer is resumed.
  bool paused = false;
  // What the handle points to: declared before it, so destroyed after it.
  CurlPtr<CURLU> url;
  CurlPtr<curl_slist> headers;
  std::shared_ptr<CaBundle> authorities;  // the transport's, read once for all its transfers
  CurlPtr<CURL> curl;
  bool added = false;                 // handed to curl's multi handle
  ConnectionSetUp* set_up = nullptr;  // the transport's
  ProxyUse proxy;
  bool connected = false;         // from here on every wait for data is timed
  bool began_connection = false;  // on a connection of its own, not one kept open
  Clock::time_point last_arrival;
  bool headers_ended = false;  // the empty line after the last response's headers came
  bool head_told = false;      // the sink has the final response's head
  bool timed_out = false;
  bool too_slow = false;
  bool stopped = false;  // the sink stopped it
  // The Location of an answer that is followed: neither its head nor its body goes to the
  // sink.
  std::optional<std::string> redirect;
  uint64_t redirect_body = 0;  // how much of that answer's body came (and was dropped)
  // Body bytes received by then, from the head on: the oldest is the newest sample at least
  // low_speed_time old, once the body has arrived for that long.
  std::deque<std::pair<Clock::time_point, uint64_t>> speed_samples;
  ResponseHead head;
  uint64_t received = 0;
  std::optional<uint64_t> announced;  // Content-Length of the response, when given
};

}  // namespace zb
