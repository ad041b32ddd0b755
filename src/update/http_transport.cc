#include "update/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; Synapse)";
// curl's own connect limit, made long enough that the system's TCP connect decides.
constexpr long kConnectTimeoutSeconds = 24 * 60 * 60;
constexpr long kReceiveBufferSize = 256L * 1024;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(char* text) const { curl_free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

CurlPtr<char> UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlPtr<char>(text);
}

// The PEM text of the system's CA certificates (curl's own default file) followed by those
// of extra_file; false when extra_file cannot be read, so a configured CA is never ignored.
bool TrustedAuthorities(const std::string& extra_file, std::string& pem) {
  try {
    curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->cainfo) std::ignore = ReadWholeFile(info->cainfo, pem);
    pem += '\n';
    return ReadWholeFile(extra_file, pem);
  } catch (const FileError&) {
    return false;
  }
}

// One transfer: its curl handle and what its callbacks have seen.
struct Transfer {
  HttpTransport::Id id = 0;
  TransferSink* sink = nullptr;
  std::chrono::milliseconds timeout{0};
  // What the handle points to: declared before it, so destroyed after it.
  CurlPtr<CURLU> url;
  CurlPtr<curl_slist> headers;
  std::string authorities;  // PEM text curl reads in place
  CurlPtr<CURL> curl;
  bool connected = false;   // from here on every wait for data is timed
  Clock::time_point last_arrival;
  bool headers_ended = false;  // the empty line after the last response's headers came
  bool head_told = false;      // the sink has the final response's head
  bool timed_out = false;
  bool stopped = false;  // the sink stopped it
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
  return CURL_PREREQFUNC_OK;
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
      curl_easy_getinfo(transfer->curl.get(), CURLINFO_PRIMARY_IP, &address) == CURLE_OK &&
      address && *address) {
    transfer->connected = true;
    transfer->last_arrival = Clock::now();
  }
  transfer->timed_out =
      transfer->connected && Clock::now() - transfer->last_arrival > transfer->timeout;
  return transfer->timed_out ? 1 : 0;
}

// Sets the options of one request; false when the URL is not one we fetch or an option is
// refused (then the transfer fails at once).
template <typename T>
bool Set(CURL* curl, CURLoption option, T value) {
  return curl_easy_setopt(curl, option, value) == CURLE_OK;
}

TransferResult::End EndOf(CURLcode code, const Transfer& transfer) {
  using End = TransferResult::End;
  if (transfer.stopped) return End::kStopped;
  if (transfer.timed_out) return End::kTimedOut;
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
  time_t when = curl_getdate(std::string(text).c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::chrono::seconds(std::max<time_t>(0, when - std::time(nullptr)));
}

struct HttpTransport::Impl {
  HttpSettings settings;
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
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  impl_->settings = settings;
  if (!initialized) return;
  impl_->multi.reset(curl_multi_init());
  if (!impl_->multi) return;
  const long most = std::max(1, connections);
  // A connection failing these settings would merely open more connections than asked.
  std::ignore = curl_multi_setopt(impl_->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, most) ==
                    CURLM_OK &&
                curl_multi_setopt(impl_->multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, most) ==
                    CURLM_OK &&
                curl_multi_setopt(impl_->multi.get(), CURLMOPT_MAXCONNECTS, most) == CURLM_OK;
}

HttpTransport::~HttpTransport() {
  for (auto& [id, transfer] : impl_->transfers)
    curl_multi_remove_handle(impl_->multi.get(), transfer->curl.get());
}

bool HttpTransport::Impl::Prepare(Transfer& transfer, const TransferRequest& request,
                                  TransferResult& failure) {
  using End = TransferResult::End;
  failure.end = End::kBadAddress;
  // Names are appended to the URL as they are: blanks are let through (curl sends them
  // %-encoded) and dot segments are not resolved. A "#" would end the path there and the
  // server would be asked for another file, so it is sent %-encoded too.
  std::string escaped;
  for (char c : request.url) escaped += c == '#' ? std::string("%23") : std::string(1, c);
  transfer.url.reset(curl_url());
  if (!transfer.url || curl_url_set(transfer.url.get(), CURLUPART_URL, escaped.c_str(),
                                    CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return false;
  }
  CurlPtr<char> scheme = UrlPart(transfer.url.get(), CURLUPART_SCHEME);
  CurlPtr<char> host = UrlPart(transfer.url.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  const bool https = std::strcmp(scheme.get(), "https") == 0;
  if (!https && std::strcmp(scheme.get(), "http") != 0) return false;
  std::string host_line = std::string("Host: ") + host.get();
  if (CurlPtr<char> port = UrlPart(transfer.url.get(), CURLUPART_PORT);
      port && std::strcmp(port.get(), https ? "443" : "80") != 0) {
    host_line += std::string(":") + port.get();
  }
  // The system's CA certificates, and those of the configured file beside them.
  if (https && !settings.ca_file.empty() &&
      !TrustedAuthorities(settings.ca_file, transfer.authorities)) {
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
    curl_slist* longer = curl_slist_append(transfer.headers.get(), line.c_str());
    if (!longer) return false;
    if (!transfer.headers) transfer.headers.reset(longer);  // the list's head from then on
  }

  transfer.curl.reset(curl_easy_init());
  CURL* c = transfer.curl.get();
  if (!c) return false;
  bool set =
      Set(c, CURLOPT_CURLU, transfer.url.get()) && Set(c, CURLOPT_PATH_AS_IS, 1L) &&
      // Only the URL's own scheme: an https download never falls back to plain http.
      Set(c, CURLOPT_PROTOCOLS_STR, https ? "https" : "http") &&
      Set(c, CURLOPT_FOLLOWLOCATION, 0L) &&
      Set(c, CURLOPT_PROXY, "") &&  // no proxy, whatever the environment says
      Set(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0) &&
      Set(c, CURLOPT_HTTPHEADER, transfer.headers.get()) && Set(c, CURLOPT_NOSIGNAL, 1L) &&
      Set(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) &&
      Set(c, CURLOPT_BUFFERSIZE, kReceiveBufferSize) &&
      Set(c, CURLOPT_HEADERFUNCTION, OnHeaderLine) && Set(c, CURLOPT_HEADERDATA, &transfer) &&
      Set(c, CURLOPT_WRITEFUNCTION, OnBodyData) && Set(c, CURLOPT_WRITEDATA, &transfer) &&
      Set(c, CURLOPT_PREREQFUNCTION, OnConnected) && Set(c, CURLOPT_PREREQDATA, &transfer) &&
      Set(c, CURLOPT_NOPROGRESS, 0L) && Set(c, CURLOPT_XFERINFOFUNCTION, OnProgress) &&
      Set(c, CURLOPT_XFERINFODATA, &transfer);
  if (set && !transfer.authorities.empty()) {
    curl_blob blob{transfer.authorities.data(), transfer.authorities.size(), CURL_BLOB_NOCOPY};
    set = Set(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!set) {
    failure.end = End::kUnsupported;
    failure.detail = curl_version();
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
  transfer->last_arrival = Clock::now();
  TransferResult failure;
  if (!impl_->multi || !impl_->Prepare(*transfer, request, failure) ||
      curl_multi_add_handle(impl_->multi.get(), transfer->curl.get()) != CURLM_OK) {
    impl_->failed_at_start.emplace_back(id, std::move(failure));
    return id;
  }
  impl_->transfers.emplace(id, std::move(transfer));
  return id;
}

void HttpTransport::Stop(Id id) {
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return;
  curl_multi_remove_handle(impl_->multi.get(), it->second->curl.get());
  impl_->transfers.erase(it);
}

std::vector<std::pair<HttpTransport::Id, TransferResult>> HttpTransport::Run(
    std::chrono::milliseconds wait) {
  std::vector<std::pair<Id, TransferResult>> finished = std::move(impl_->failed_at_start);
  impl_->failed_at_start.clear();
  CURLM* multi = impl_->multi.get();
  if (impl_->transfers.empty() || !multi) return finished;
  auto collect = [&] {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(impl_->transfers.begin(), impl_->transfers.end(), [&](auto& entry) {
        return entry.second->curl.get() == message->easy_handle;
      });
      if (it == impl_->transfers.end()) continue;
      Transfer& transfer = *it->second;
      TransferResult result;
      result.end = EndOf(message->data.result, transfer);
      if (result.end == TransferResult::End::kInsecure)
        result.detail = curl_easy_strerror(message->data.result);
      result.head = std::move(transfer.head);
      result.received = transfer.received;
      curl_multi_remove_handle(multi, transfer.curl.get());
      finished.emplace_back(it->first, std::move(result));
      impl_->transfers.erase(it);
    }
  };
  collect();
  if (finished.empty() && !impl_->transfers.empty()) {
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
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
