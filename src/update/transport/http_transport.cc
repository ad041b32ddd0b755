#include "update/transport/http_transport.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <thread>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "update/transport/curl_library.h"

namespace zb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; Synapse)";
// curl's own connect limit, made long enough that the system's TCP connect decides.
constexpr long kConnectTimeoutSeconds = 24 * 60 * 60;
constexpr long kReceiveBufferSize = 256L * 1024;
// How far apart the samples of a body's progress lie that the low-speed limit is judged by.
constexpr std::chrono::milliseconds kSpeedSampleStep{250};

// Only made once Curl() gave the library.
struct CurlDeleter {
  void operator()(CURL* curl) const { Curl()->easy_cleanup(curl); }
  void operator()(CURLU* url) const { Curl()->url_cleanup(url); }
  void operator()(curl_slist* list) const { Curl()->slist_free_all(list); }
  void operator()(char* text) const { Curl()->free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { Curl()->multi_cleanup(multi); }
};

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

CurlPtr<char> UrlPart(const CurlLibrary& api, CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (api.url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlPtr<char>(text);
}

// The PEM text of the system's CA certificates (curl's own default file) followed by those
// of extra_file; false when extra_file cannot be read, so a configured CA is never ignored.
// A library too old to tell its own file (before 7.70) keeps its built-in CA folder, if any.
bool TrustedAuthorities(const CurlLibrary& api, const std::string& extra_file, std::string& pem) {
  try {
    if (!api.default_ca_file.empty()) std::ignore = ReadWholeFile(api.default_ca_file, pem);
    pem += '\n';
    return ReadWholeFile(extra_file, pem);
  } catch (const FileError&) {
    return false;
  }
}

// A file holding CA certificates, for a libcurl that takes them only from a file; removed
// when it goes.
class CaFile {
 public:
  CaFile() = default;
  CaFile(const CaFile&) = delete;
  CaFile& operator=(const CaFile&) = delete;
  ~CaFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  // False when the file cannot be written.
  bool Create(std::string_view pem) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/zembrant-ca-XXXXXX";
    FileDescriptor fd(mkstemp(path.data()));
    if (!fd.IsOpen()) return false;
    path_ = path;
    return WriteAll(fd.Get(), pem) && fd.Close();
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One transfer: its curl handle and what its callbacks have seen.
struct Transfer {
  const CurlLibrary* api = nullptr;
  HttpTransport::Id id = 0;
  TransferSink* sink = nullptr;
  std::chrono::milliseconds timeout{0};
  uint64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // What the handle points to: declared before it, so destroyed after it.
  CurlPtr<CURLU> url;
  CurlPtr<curl_slist> headers;
  std::string authorities;  // PEM text curl reads in place
  CaFile ca_file;           // the same, for a library that reads it from a file only
  CurlPtr<CURL> curl;
  bool connected = false;  // from here on every wait for data is timed
  Clock::time_point last_arrival;
  bool headers_ended = false;  // the empty line after the last response's headers came
  bool head_told = false;      // the sink has the final response's head
  bool timed_out = false;
  bool too_slow = false;
  bool stopped = false;  // the sink stopped it
  // Body bytes received by then, from the head on: the oldest is the newest sample at least
  // low_speed_time old, once the body has arrived for that long.
  std::deque<std::pair<Clock::time_point, uint64_t>> speed_samples;
  ResponseHead head;
  uint64_t received = 0;
  std::optional<uint64_t> announced;  // Content-Length of the response, when given
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_arrival = Clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): its status is the line's second word.
    transfer->head = {};
    transfer->headers_ended = false;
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

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_arrival = Clock::now();
  transfer->received += size * count;
  try {
    if (transfer->sink->OnBody({data, size * count})) return size * count;
  } catch (...) {  // out of memory: the download fails like a broken connection
  }
  transfer->stopped = true;
  return 0;
}

int OnConnected(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected = true;
  transfer->last_arrival = Clock::now();
  return kCurlPrereqOk;
}

// Whether the body has come slower than the low-speed limit over the last low_speed_time.
bool TooSlow(Transfer& transfer, Clock::time_point now) {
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

// curl calls this at least about once a second, also while nothing arrives.
int OnProgress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (total > 0) transfer->announced = static_cast<uint64_t>(total);
  // The TLS handshake is a wait for the server too: it is timed from the moment the TCP
  // connection stands (curl knows the server's address from then on), so a server that
  // accepts and then says nothing is given up like one silent before its status line.
  char* address = nullptr;
  if (!transfer->connected &&
      transfer->api->easy_getinfo(transfer->curl.get(), CURLINFO_PRIMARY_IP, &address) ==
          CURLE_OK &&
      address && *address) {
    transfer->connected = true;
    transfer->last_arrival = Clock::now();
  }
  const auto now = Clock::now();
  transfer->timed_out = transfer->connected && now - transfer->last_arrival > transfer->timeout;
  transfer->too_slow = TooSlow(*transfer, now);
  return transfer->timed_out || transfer->too_slow ? 1 : 0;
}

TransferResult::End EndOf(CURLcode code, const Transfer& transfer) {
  using End = TransferResult::End;
  if (transfer.stopped) return End::kStopped;
  if (transfer.timed_out) return End::kTimedOut;
  if (transfer.too_slow) return End::kTooSlow;
  switch (code) {
    case CURLE_OK:
      return transfer.headers_ended ? End::kComplete : End::kCutOff;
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

}  // namespace

std::optional<std::string> ResponseHead::Field(std::string_view name) const {
  for (const auto& [field, value] : fields)
    if (EqualIgnoringCase(field, name)) return value;
  return std::nullopt;
}

std::optional<std::chrono::seconds> RetryAfterDelay(const std::string& value) {
  std::string_view text = TrimBlanks(value);
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    if (text.size() > 9) return std::chrono::seconds::max();
    return std::chrono::seconds(std::stol(std::string(text)));
  }
  const CurlLibrary* api = Curl();
  if (!api) return std::nullopt;
  time_t when = api->getdate(std::string(text).c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::chrono::seconds(std::max<time_t>(0, when - std::time(nullptr)));
}

struct HttpTransport::Impl {
  HttpSettings settings;
  const CurlLibrary* api = nullptr;  // nullptr: no libcurl, every transfer fails at once
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::map<Id, std::unique_ptr<Transfer>> transfers;
  // Transfers that failed before they could start, told by the next Run.
  std::vector<std::pair<Id, TransferResult>> failed_at_start;
  Id next_id = 1;

  // Makes the curl handle of a transfer with exactly the program's request lines.
  bool Prepare(Transfer& transfer, const TransferRequest& request, TransferResult& failure);
};

HttpTransport::HttpTransport(const HttpSettings& settings, int connections)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
  impl_->api = Curl();
  if (!impl_->api) return;
  impl_->multi.reset(impl_->api->multi_init());
  if (!impl_->multi) return;
  const long most = std::max(1, connections);
  // A connection failing these settings would merely open more connections than asked.
  const CurlLibrary& api = *impl_->api;
  std::ignore =
      api.multi_setopt(impl_->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, most) == CURLM_OK &&
      api.multi_setopt(impl_->multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, most) == CURLM_OK &&
      api.multi_setopt(impl_->multi.get(), CURLMOPT_MAXCONNECTS, most) == CURLM_OK;
}

HttpTransport::~HttpTransport() {
  for (auto& [id, transfer] : impl_->transfers)
    impl_->api->multi_remove_handle(impl_->multi.get(), transfer->curl.get());
}

bool HttpTransport::Impl::Prepare(Transfer& transfer, const TransferRequest& request,
                                  TransferResult& failure) {
  using End = TransferResult::End;
  const CurlLibrary& a = *api;
  transfer.api = api;
  failure.end = End::kBadAddress;
  // Names are appended to the URL as they are: blanks are let through and sent %-encoded, and
  // dot segments are not resolved. A "#" would end the path there and the server would be
  // asked for another file, so it is sent %-encoded too; so are blanks for a library that
  // does not take them (before 7.78).
  std::string escaped;
  for (char c : request.url) {
    if (c == '#')
      escaped += "%23";
    else if (c == ' ' && !a.has_allow_space)
      escaped += "%20";
    else
      escaped += c;
  }
  transfer.url.reset(a.url());
  const unsigned url_flags = CURLU_PATH_AS_IS | (a.has_allow_space ? kCurlUrlAllowSpace : 0);
  if (!transfer.url ||
      a.url_set(transfer.url.get(), CURLUPART_URL, escaped.c_str(), url_flags) != CURLUE_OK) {
    return false;
  }
  CurlPtr<char> scheme = UrlPart(a, transfer.url.get(), CURLUPART_SCHEME);
  CurlPtr<char> host = UrlPart(a, transfer.url.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  const bool https = std::strcmp(scheme.get(), "https") == 0;
  if (!https && std::strcmp(scheme.get(), "http") != 0) return false;
  std::string host_line = std::string("Host: ") + host.get();
  if (CurlPtr<char> port = UrlPart(a, transfer.url.get(), CURLUPART_PORT);
      port && std::strcmp(port.get(), https ? "443" : "80") != 0) {
    host_line += std::string(":") + port.get();
  }
  // The system's CA certificates, and those of the configured file beside them.
  if (https && !settings.ca_file.empty() &&
      !TrustedAuthorities(a, settings.ca_file, transfer.authorities)) {
    failure.end = End::kInsecure;
    failure.detail = "the CA file " + settings.ca_file + " cannot be read";
    return false;
  }

  // Our own Host and User-Agent replace curl's; "Accept:" removes curl's default Accept.
  std::vector<std::string> lines = {host_line, "Keep-Alive: 300", "Connection: keep-alive",
                                    std::string("User-Agent: ") + kUserAgent, "Accept:"};
  if (request.range_start > 0) {
    lines.push_back("Range: bytes=" + std::to_string(request.range_start) + "-");
    if (!request.if_range.empty()) lines.push_back("If-Range: " + request.if_range);
  }
  for (const std::string& line : lines) {
    curl_slist* longer = a.slist_append(transfer.headers.get(), line.c_str());
    if (!longer) return false;
    if (!transfer.headers) transfer.headers.reset(longer);  // the list's head from then on
  }

  transfer.curl.reset(a.easy_init());
  CURL* c = transfer.curl.get();
  if (!c) return false;
  // Every option is checked: one the loaded library refuses ends the transfer, which never
  // runs weaker than asked.
  CURLcode code = CURLE_OK;
  const char* option = nullptr;
  auto set = [&](CURLoption id, const char* name, auto value) {
    if (code != CURLE_OK) return;
    code = a.easy_setopt(c, id, value);
    option = name;
  };
#define ZB_SET(id, value) set(id, #id, value)
  ZB_SET(CURLOPT_CURLU, transfer.url.get());
  ZB_SET(CURLOPT_PATH_AS_IS, 1L);
  // Only the URL's own scheme: an https download never falls back to plain http.
  if (a.has_protocols_str) {
    set(kCurlOptProtocolsStr, "CURLOPT_PROTOCOLS_STR", https ? "https" : "http");
  } else {
    ZB_SET(CURLOPT_PROTOCOLS, static_cast<long>(https ? CURLPROTO_HTTPS : CURLPROTO_HTTP));
  }
  ZB_SET(CURLOPT_FOLLOWLOCATION, 0L);
  ZB_SET(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  ZB_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  // The handshake offers no application protocol: the requests speak HTTP/1.0, and a server
  // may refuse a handshake that offers "http/1.0" (Apache's mod_ssl does).
  ZB_SET(CURLOPT_SSL_ENABLE_ALPN, 0L);
  ZB_SET(CURLOPT_SSL_ENABLE_NPN, 0L);
  ZB_SET(CURLOPT_HTTPHEADER, transfer.headers.get());
  ZB_SET(CURLOPT_NOSIGNAL, 1L);
  ZB_SET(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  ZB_SET(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  ZB_SET(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  ZB_SET(CURLOPT_HEADERDATA, &transfer);
  ZB_SET(CURLOPT_WRITEFUNCTION, OnBodyData);
  ZB_SET(CURLOPT_WRITEDATA, &transfer);
  // Timing starts once the connection stands: told by curl where it can (7.80), else seen by
  // OnProgress.
  if (a.has_prereq) {
    set(kCurlOptPrereqFunction, "CURLOPT_PREREQFUNCTION", OnConnected);
    set(kCurlOptPrereqData, "CURLOPT_PREREQDATA", &transfer);
  }
  ZB_SET(CURLOPT_NOPROGRESS, 0L);
  ZB_SET(CURLOPT_XFERINFOFUNCTION, OnProgress);
  ZB_SET(CURLOPT_XFERINFODATA, &transfer);
  if (code == CURLE_OK && !transfer.authorities.empty()) {
    // From memory where the library and its TLS back end take that, else from a file.
    curl_blob blob{transfer.authorities.data(), transfer.authorities.size(), CURL_BLOB_NOCOPY};
    CURLcode blob_code =
        a.has_ca_info_blob ? a.easy_setopt(c, kCurlOptCaInfoBlob, &blob) : CURLE_NOT_BUILT_IN;
    if (blob_code == CURLE_NOT_BUILT_IN || blob_code == CURLE_UNKNOWN_OPTION) {
      if (!transfer.ca_file.Create(transfer.authorities)) {
        failure.end = End::kInsecure;
        failure.detail = "no temporary file for the CA list";
        return false;
      }
      ZB_SET(CURLOPT_CAINFO, transfer.ca_file.Path().c_str());
    } else {
      code = blob_code;
      option = "CURLOPT_CAINFO_BLOB";
    }
  }
#undef ZB_SET
  if (code != CURLE_OK) {
    failure.end = End::kNoLibrary;
    failure.detail = "the system's libcurl " + a.version + " refused " + option + " (" +
                     a.easy_strerror(code) + ")";
    return false;
  }
  return true;
}

HttpTransport::Id HttpTransport::Start(const TransferRequest& request, TransferSink& sink) {
  const Id id = impl_->next_id++;
  auto transfer = std::make_unique<Transfer>();
  transfer->id = id;
  transfer->sink = &sink;
  transfer->timeout = impl_->settings.timeout;
  transfer->low_speed_bytes = impl_->settings.low_speed_bytes;
  transfer->low_speed_time = impl_->settings.low_speed_time;
  transfer->last_arrival = Clock::now();
  TransferResult failure;
  if (!impl_->api) {
    failure.end = TransferResult::End::kNoLibrary;
    failure.detail = CurlMissingMessage();
  }
  if (!impl_->multi || !impl_->Prepare(*transfer, request, failure) ||
      impl_->api->multi_add_handle(impl_->multi.get(), transfer->curl.get()) != CURLM_OK) {
    impl_->failed_at_start.emplace_back(id, std::move(failure));
    return id;
  }
  impl_->transfers.emplace(id, std::move(transfer));
  return id;
}

void HttpTransport::Stop(Id id) {
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return;
  impl_->api->multi_remove_handle(impl_->multi.get(), it->second->curl.get());
  impl_->transfers.erase(it);
}

std::vector<std::pair<HttpTransport::Id, TransferResult>> HttpTransport::Run(
    std::chrono::milliseconds wait) {
  std::vector<std::pair<Id, TransferResult>> finished = std::move(impl_->failed_at_start);
  impl_->failed_at_start.clear();
  CURLM* multi = impl_->multi.get();
  if (impl_->transfers.empty() || !multi) {
    // Nothing runs that could end sooner (a try waits for its pause): the wait is spent
    // asleep rather than spinning through the caller's loop.
    if (finished.empty()) std::this_thread::sleep_for(wait);
    return finished;
  }
  const CurlLibrary& api = *impl_->api;
  auto collect = [&] {
    int running = 0;
    if (api.multi_perform(multi, &running) != CURLM_OK) return;
    int left = 0;
    while (CURLMsg* message = api.multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(impl_->transfers.begin(), impl_->transfers.end(), [&](auto& entry) {
        return entry.second->curl.get() == message->easy_handle;
      });
      if (it == impl_->transfers.end()) continue;
      Transfer& transfer = *it->second;
      TransferResult result;
      result.end = EndOf(message->data.result, transfer);
      if (result.end == TransferResult::End::kInsecure)
        result.detail = api.easy_strerror(message->data.result);
      result.head = std::move(transfer.head);
      result.received = transfer.received;
      api.multi_remove_handle(multi, transfer.curl.get());
      finished.emplace_back(it->first, std::move(result));
      impl_->transfers.erase(it);
    }
  };
  collect();
  if (finished.empty() && !impl_->transfers.empty()) {
    api.multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    collect();
  }
  return finished;
}

std::pair<uint64_t, std::optional<uint64_t>> HttpTransport::Progress(Id id) const {
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return {0, std::nullopt};
  return {it->second->received, it->second->announced};
}

size_t HttpTransport::Running() const { return impl_->transfers.size(); }

}  // namespace zb
