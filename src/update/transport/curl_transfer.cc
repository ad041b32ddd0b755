#include "update/transport/curl_transfer.h"

#include <charconv>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace zb {
namespace {

using Clock = CurlTransfer::Clock;

// A redirect's body says nothing the program reads; a longer one is not waited for.
constexpr uint64_t kMostRedirectBody = 64 * 1024;

bool IsRedirectStatus(int status) {
  for (int redirect : {301, 302, 303, 307, 308})
    if (status == redirect) return true;
  return false;
}

// How far apart the samples of a body's progress lie that the low-speed limit is judged by.
constexpr std::chrono::milliseconds kSpeedSampleStep{250};

// Whether the body has come slower than the low-speed limit over the last low_speed_time.
bool TooSlow(CurlTransfer& transfer, Clock::time_point now) {
  if (!transfer.head_told || transfer.low_speed_time.count() <= 0) return false;
  auto& samples = transfer.speed_samples;
  if (samples.empty() || now - samples.back().first >= kSpeedSampleStep)
    samples.emplace_back(now, transfer.received);
  const auto since = now - transfer.low_speed_time;
  while (samples.size() > 1 && samples[1].first <= since) samples.pop_front();
  return samples.front().first <= since &&
         transfer.received - samples.front().second <
             transfer.low_speed_bytes * static_cast<uint64_t>(transfer.low_speed_time.count());
}

}  // namespace

void ConnectionSetUp::Begin(const CurlTransfer& by) {
  transfer = &by;
  since = Clock::now();
}

void ConnectionSetUp::End(const CurlTransfer& by) {
  if (transfer == &by) transfer = nullptr;
}

size_t CurlTransfer::OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<CurlTransfer*>(user);
  transfer->last_arrival = Clock::now();
  // Counted, never held back: the body that follows waits for what they cost.
  if (transfer->rate_limit) transfer->rate_limit->Spend(size * count);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->set_up->End(*transfer);  // the server has taken the connection
    // A new response (after an interim one): its status is the line's second word.
    transfer->head = {};
    transfer->headers_ended = false;
    transfer->redirect.reset();
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1);
      std::from_chars(code.data(), code.data() + code.size(), transfer->head.status);
    }
  } else if (line == "\r\n" || line == "\n") {
    // curl takes a close inside the headers for the end of the response; we do not.
    transfer->headers_ended = true;
    const int status = transfer->head.status;
    if ((status < 100 || status > 199) && !transfer->head_told) {
      if (transfer->follow_redirects && IsRedirectStatus(status)) {
        transfer->redirect = transfer->head.Field("Location");
        if (transfer->redirect) return size * count;
      }
      transfer->head_told = true;
      if (!transfer->sink->OnHead(transfer->head)) {
        transfer->stopped = true;
        return 0;
      }
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->head.fields.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                       std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return size * count;
}

size_t CurlTransfer::OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<CurlTransfer*>(user);
  transfer->last_arrival = Clock::now();
  if (RateLimit* cap = transfer->rate_limit) {
    // The run's transfers have taken in what the cap allows for now: curl keeps these bytes
    // (and stops reading the connection) until the transport resumes the transfer.
    if (!cap->Open()) {
      transfer->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    cap->Spend(size * count);
  }
  if (transfer->redirect) {
    transfer->redirect_body += size * count;
    return transfer->redirect_body <= kMostRedirectBody ? size * count : 0;
  }
  transfer->received += size * count;
  try {
    if (transfer->sink->OnBody({data, size * count})) return size * count;
  } catch (...) {  // out of memory: the download fails like a broken connection
  }
  transfer->stopped = true;
  return 0;
}

int CurlTransfer::OnConnected(void* user, char*, char*, int, int) {
  static_cast<CurlTransfer*>(user)->MarkConnected();
  return kCurlPrereqOk;
}

int CurlTransfer::OnSocket(void* user, curl_socket_t, curlsocktype purpose) {
  auto* transfer = static_cast<CurlTransfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    transfer->began_connection = true;
    transfer->set_up->Begin(*transfer);
  }
  return CURL_SOCKOPT_OK;
}

void CurlTransfer::MarkConnected() {
  connected = true;
  last_arrival = Clock::now();
  // One kept open stands at once; a new one is set up until its server answers.
  if (!began_connection) set_up->End(*this);
}

bool CurlTransfer::ResumeWhenOpen() {
  if (!paused || !rate_limit->Open()) return false;
  paused = false;
  // The time held back is no wait for the server: neither the time-out nor the low-speed
  // limit counts it.
  last_arrival = Clock::now();
  speed_samples.clear();
  // curl hands over the bytes it kept at once (OnBodyData may hold them back again).
  if (api->easy_pause(curl.get(), CURLPAUSE_CONT) != CURLE_OK) stopped = true;
  return true;
}

int CurlTransfer::OnProgress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<CurlTransfer*>(user);
  if (total > 0) transfer->announced = static_cast<uint64_t>(total);
  if (transfer->paused) {
    transfer->last_arrival = Clock::now();
    transfer->speed_samples.clear();
    return 0;
  }
  // The TLS handshake is a wait for the server too: it is timed from the moment the TCP
  // connection stands (curl knows the server's address from then on), so a server that
  // accepts and then says nothing is given up like one silent before its status line.
  char* address = nullptr;
  if (!transfer->connected &&
      transfer->api->easy_getinfo(transfer->curl.get(), CURLINFO_PRIMARY_IP, &address) ==
          CURLE_OK &&
      address && *address) {
    transfer->MarkConnected();
  }
  const auto now = Clock::now();
  transfer->timed_out = transfer->connected && now - transfer->last_arrival > transfer->timeout;
  transfer->too_slow = TooSlow(*transfer, now);
  return transfer->timed_out || transfer->too_slow ? 1 : 0;
}

TransferResult::End CurlTransfer::EndOf(CURLcode code) const {
  using End = TransferResult::End;
  if (stopped) return End::kStopped;
  if (timed_out) return End::kTimedOut;
  if (too_slow) return End::kTooSlow;
  // A redirect is taken once its head is whole: the rest of an overlong body is not needed.
  if (redirect && headers_ended &&
      (code == CURLE_OK || (code == CURLE_WRITE_ERROR && redirect_body > kMostRedirectBody)))
    return End::kComplete;
  switch (code) {
    case CURLE_OK:
      return headers_ended ? End::kComplete : End::kCutOff;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return End::kBadAddress;
    case CURLE_COULDNT_RESOLVE_HOST:
      return End::kUnresolved;
    case CURLE_COULDNT_CONNECT:
      return End::kRefused;
    case CURLE_OPERATION_TIMEDOUT:
      return End::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return End::kInsecure;
    default:
      return End::kCutOff;
  }
}

void CurlTransfer::TellProxyPart(CURLcode code, TransferResult& result) const {
  using End = TransferResult::End;
  long connect_status = 0;
  if (api->easy_getinfo(curl.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status) != CURLE_OK)
    connect_status = 0;
  long socks_error = 0;
  if (code != kCurlErrorProxy ||
      api->easy_getinfo(curl.get(), kCurlInfoProxyError, &socks_error) != CURLE_OK)
    socks_error = 0;
  if (connect_status >= 300) {
    result.head = {};
    result.head.status = static_cast<int>(connect_status);
  }
  if (connect_status >= 300 || (result.Complete() && result.head.status == 407)) {
    result.end = End::kProxyRefused;
    result.detail = std::to_string(result.head.status);
  } else if (socks_error == kCurlProxyUserRejected || socks_error == kCurlProxyNoAuth) {
    result.end = End::kProxyRefused;
    result.detail = "the user name or password";
  } else if (code == kCurlErrorProxy) {
    result.end = End::kProxyFailed;
  } else if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT) {
    result.end = End::kProxyUnreachable;
  }
}

}  // namespace zb
