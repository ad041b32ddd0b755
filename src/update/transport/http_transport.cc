#include "update/transport/http_transport.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/result.h"
#include "platform/text.h"
#include "update/rules/update_files.h"
#include "update/transport/curl_library.h"
#include "update/transport/curl_transfer.h"

namespace zb {
namespace {

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; Synapse)";
// curl's own connect limit, made long enough that the system's TCP connect decides.
constexpr long kConnectTimeoutSeconds = 24 * 60 * 60;
constexpr long kReceiveBufferSize = 256L * 1024;
// New connections are set up one after the other: a transfer is handed to curl once the one
// before it shares a connection kept open or has heard from the server on a new one, or
// this long after that one began. A server that is slow to accept, with a short listen
// queue (Python's http.server queues 5), thus never has connection attempts dropped, which
// the system would try again only after a second; an attempt that hangs, or a far server,
// holds up the others only this long.
constexpr std::chrono::milliseconds kConnectStagger{2};

CurlPtr<char> UrlPart(const CurlLibrary& api, CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (api.url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlPtr<char>(text);
}

// Where a request goes, as far as its request lines tell.
struct Address {
  bool https = false;
  std::string host;       // as the URL writes it
  std::string host_line;  // "Host: name", with ":port" unless it is the scheme's own port
};

// The URL as curl is given it. Names are appended to the URL as they are: blanks are let
// through and sent %-encoded, and dot segments are not resolved. A "#" would end the path
// there and the server would be asked for another file, so it is sent %-encoded too; so are
// blanks for a library that does not take them (before 7.78).
std::string EscapedUrl(const CurlLibrary& api, std::string_view url) {
  std::string escaped;
  for (char c : url) {
    if (c == '#')
      escaped += "%23";
    else if (c == ' ' && !api.has_allow_space)
      escaped += "%20";
    else
      escaped += c;
  }
  return escaped;
}

// Parses url into handle; nullopt unless it is an http or https URL with a host.
std::optional<Address> ParseAddress(const CurlLibrary& api, const std::string& url,
                                    CurlPtr<CURLU>& handle) {
  handle.reset(api.url());
  const unsigned flags = CURLU_PATH_AS_IS | (api.has_allow_space ? kCurlUrlAllowSpace : 0);
  if (!handle ||
      api.url_set(handle.get(), CURLUPART_URL, EscapedUrl(api, url).c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlPtr<char> scheme = UrlPart(api, handle.get(), CURLUPART_SCHEME);
  CurlPtr<char> host = UrlPart(api, handle.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  Address address;
  address.https = std::strcmp(scheme.get(), "https") == 0;
  if (!address.https && std::strcmp(scheme.get(), "http") != 0) return std::nullopt;
  address.host = host.get();
  address.host_line = "Host: " + address.host;
  if (CurlPtr<char> port = UrlPart(api, handle.get(), CURLUPART_PORT);
      port && std::strcmp(port.get(), address.https ? "443" : "80") != 0) {
    address.host_line += std::string(":") + port.get();
  }
  return address;
}

// Exactly the program's request lines. Our own Host and User-Agent replace curl's; "Accept:"
// removes curl's default Accept. HTTP/1.1 keeps its connections open without being asked, and
// HTTP/2 forbids the fields that ask for it.
std::vector<std::string> RequestLines(const Address& address, const TransferRequest& request,
                                      HttpVersion version) {
  std::vector<std::string> lines = {address.host_line};
  if (version == HttpVersion::k1_0) {
    lines.push_back("Keep-Alive: 300");
    lines.push_back("Connection: keep-alive");
  }
  lines.push_back(std::string("User-Agent: ") + kUserAgent);
  lines.push_back("Accept:");
  if (request.range_start > 0) {
    lines.push_back("Range: bytes=" + std::to_string(request.range_start) + "-");
    if (!request.if_range.empty()) lines.push_back("If-Range: " + request.if_range);
  }
  return lines;
}

// The lines as the list curl sends; nullptr when there is no memory for it.
CurlPtr<curl_slist> HeaderList(const CurlLibrary& api, const std::vector<std::string>& lines) {
  CurlPtr<curl_slist> list;
  for (const std::string& line : lines) {
    curl_slist* longer = api.slist_append(list.get(), line.c_str());
    if (!longer) return nullptr;
    if (!list) list.reset(longer);  // the list's head from then on
  }
  return list;
}

// Sets the options of one handle, each checked: the first one the library refuses is kept,
// and none after it is set.
class CheckedOptions {
 public:
  CheckedOptions(const CurlLibrary& api, CURL* curl) : api_(api), curl_(curl) {}

  template <typename T>
  void Set(CURLoption id, const char* name, T value) {
    if (Ok()) Take(api_.easy_setopt(curl_, id, value), name);
  }
  // The outcome of an option set otherwise.
  void Take(CURLcode code, const char* name) {
    code_ = code;
    option_ = name;
  }
  bool Ok() const { return code_ == CURLE_OK; }
  // Which option the library refused, and why, in words.
  std::string Refusal() const {
    return "the system's libcurl " + api_.version + " refused " + option_ + " (" +
           api_.easy_strerror(code_) + ")";
  }

 private:
  const CurlLibrary& api_;
  CURL* curl_;
  CURLcode code_ = CURLE_OK;
  const char* option_ = "";
};

#define ZB_SET(options, id, value) (options).Set(id, #id, value)

// The HTTP version of a transfer. The TLS handshake offers only what the request speaks:
// nothing for HTTP/1.0 (a server may refuse a handshake that offers "http/1.0", as Apache's
// mod_ssl does), "http/1.1" for HTTP/1.1, and "h2" beside it for HTTP/2, which then waits
// for the run's connection to the server to carry it rather than opening another one. A
// library without HTTP/2 speaks HTTP/1.1, as a server without it would have it.
void SetVersionOptions(const CurlLibrary& api, CheckedOptions& options, HttpVersion version) {
  if (version == HttpVersion::k2 && !api.has_http2) version = HttpVersion::k1_1;
  switch (version) {
    case HttpVersion::k1_0:
      ZB_SET(options, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
      ZB_SET(options, CURLOPT_SSL_ENABLE_ALPN, 0L);
      break;
    case HttpVersion::k1_1:
      ZB_SET(options, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      ZB_SET(options, CURLOPT_SSL_ENABLE_ALPN, 1L);
      break;
    case HttpVersion::k2:
      ZB_SET(options, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      ZB_SET(options, CURLOPT_SSL_ENABLE_ALPN, 1L);
      ZB_SET(options, CURLOPT_PIPEWAIT, 1L);
      break;
  }
  ZB_SET(options, CURLOPT_SSL_ENABLE_NPN, 0L);
}

// The options of every transfer: the URL's scheme only, no redirect by curl (the transport
// follows those it may itself), and the transfer's callbacks.
void SetTransferOptions(const CurlLibrary& api, CheckedOptions& options, CurlTransfer& transfer,
                        bool https) {
  ZB_SET(options, CURLOPT_CURLU, transfer.url.get());
  ZB_SET(options, CURLOPT_PATH_AS_IS, 1L);
  // Only the URL's own scheme: an https download never falls back to plain http.
  if (api.has_protocols_str) {
    options.Set(kCurlOptProtocolsStr, "CURLOPT_PROTOCOLS_STR", https ? "https" : "http");
  } else {
    ZB_SET(options, CURLOPT_PROTOCOLS, static_cast<long>(https ? CURLPROTO_HTTPS : CURLPROTO_HTTP));
  }
  ZB_SET(options, CURLOPT_FOLLOWLOCATION, 0L);

  ZB_SET(options, CURLOPT_HTTPHEADER, transfer.headers.get());
  ZB_SET(options, CURLOPT_NOSIGNAL, 1L);
  ZB_SET(options, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  ZB_SET(options, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  ZB_SET(options, CURLOPT_HEADERFUNCTION, CurlTransfer::OnHeaderLine);
  ZB_SET(options, CURLOPT_HEADERDATA, &transfer);
  ZB_SET(options, CURLOPT_WRITEFUNCTION, CurlTransfer::OnBodyData);
  ZB_SET(options, CURLOPT_WRITEDATA, &transfer);
  // Timing starts once the connection stands: told by curl where it can (7.80), else seen by
  // OnProgress.
  if (api.has_prereq) {
    options.Set(kCurlOptPrereqFunction, "CURLOPT_PREREQFUNCTION", CurlTransfer::OnConnected);
    options.Set(kCurlOptPrereqData, "CURLOPT_PREREQDATA", &transfer);
  }
  ZB_SET(options, CURLOPT_SOCKOPTFUNCTION, CurlTransfer::OnSocket);
  ZB_SET(options, CURLOPT_SOCKOPTDATA, &transfer);
  ZB_SET(options, CURLOPT_NOPROGRESS, 0L);
  ZB_SET(options, CURLOPT_XFERINFOFUNCTION, CurlTransfer::OnProgress);
  ZB_SET(options, CURLOPT_XFERINFODATA, &transfer);
}

// The proxy as the setting (HttpSettings::proxy) asks: none, whatever the environment says;
// the standard variables, which libcurl reads itself when no proxy is set; or that proxy for
// every transfer, whatever no_proxy says. An https download goes through an HTTP proxy with
// CONNECT, whose answer is the proxy's and not the server's response head.
void SetProxyOptions(CheckedOptions& options, const std::string& setting) {
  if (setting != kProxyFromEnvironment) {
    ZB_SET(options, CURLOPT_PROXY, setting.c_str());
    ZB_SET(options, CURLOPT_NOPROXY, "");
  }
  ZB_SET(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// Gives curl the transfer's CA bundle, if it has one: from memory where the library and its
// TLS back end take that, else from a temporary file, written once for all the transfers
// that share the bundle; to the server and to an https proxy alike. False when that file
// cannot be written.
bool HandOverAuthorities(const CurlLibrary& api, CheckedOptions& options, CurlTransfer& transfer) {
  if (!transfer.authorities || transfer.authorities->Empty()) return true;
  CaBundle& bundle = *transfer.authorities;
  if (bundle.FilePath().empty()) {
    // curl reads the text in place (CURL_BLOB_NOCOPY) and never writes it.
    const std::string_view pem = bundle.Pem();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    const CURLcode code = api.has_ca_info_blob
                              ? api.easy_setopt(transfer.curl.get(), kCurlOptCaInfoBlob, &blob)
                              : CURLE_NOT_BUILT_IN;
    if (code != CURLE_NOT_BUILT_IN && code != CURLE_UNKNOWN_OPTION) {
      options.Take(code, "CURLOPT_CAINFO_BLOB");
      if (transfer.proxy.https)
        options.Set(kCurlOptProxyCaInfoBlob, "CURLOPT_PROXY_CAINFO_BLOB", &blob);
      return true;
    }
    if (!bundle.WriteFile()) return false;
  }
  ZB_SET(options, CURLOPT_CAINFO, bundle.FilePath().c_str());
  if (transfer.proxy.https) ZB_SET(options, CURLOPT_PROXY_CAINFO, bundle.FilePath().c_str());
  return true;
}

#undef ZB_SET

// The address of url as a person is shown it: without a password.
std::string ShownAddress(const CurlLibrary& api, CURLU* url) {
  api.url_set(url, CURLUPART_PASSWORD, nullptr, 0);
  CurlPtr<char> text = UrlPart(api, url, CURLUPART_URL);
  return text ? text.get() : "";
}

bool SchemeIs(const CurlLibrary& api, CURLU* url, const char* scheme) {
  CurlPtr<char> own = UrlPart(api, url, CURLUPART_SCHEME);
  return own && std::strcmp(own.get(), scheme) == 0;
}

// Where a redirect of transfer (its answer's Location, resolved against its address) may
// lead, or why it may not, in words that name the address.
Result<std::string> RedirectTarget(const CurlLibrary& api, CurlTransfer& transfer) {
  CURLU* url = transfer.url.get();
  const bool from_https = SchemeIs(api, url, "https");
  const unsigned flags = api.has_allow_space ? kCurlUrlAllowSpace : 0;
  if (api.url_set(url, CURLUPART_URL, transfer.redirect->c_str(), flags) != CURLUE_OK)
    return Failed("the redirect to " + QuotedName(*transfer.redirect) +
                  " is refused: it is no address");
  api.url_set(url, CURLUPART_FRAGMENT, nullptr, 0);  // the part of a page, never asked for
  CurlPtr<char> text = UrlPart(api, url, CURLUPART_URL);
  if (!text) return Failed(std::string("the redirect is refused: no memory for its address"));
  const std::string target = text.get();
  auto refused = [&](const std::string& why) {
    return Failed("the redirect to " + ShownAddress(api, url) + " is refused: " + why);
  };
  const bool to_https = SchemeIs(api, url, "https");
  if (!to_https && !SchemeIs(api, url, "http"))
    return refused("only http and https addresses are followed");
  if (from_https && !to_https) return refused("an https download never goes on over plain http");
  if (std::find(transfer.chain.begin(), transfer.chain.end(), target) != transfer.chain.end())
    return refused("it leads back to an address asked for before (a loop)");
  if (transfer.chain.size() > static_cast<size_t>(kMostRedirects)) {
    return refused("it is redirect " + std::to_string(transfer.chain.size()) +
                   " in a row, and at most " + std::to_string(kMostRedirects) + " are followed");
  }
  return target;
}

// The multi handles of ended transports that spoke HTTP/2, with the connections they keep
// open: the next such transport takes one over, so that every transfer of a run goes over
// the one connection to the server. Never freed: a transport of another thread may still
// hand one back while the process ends.
class IdleMultis {
 public:
  static IdleMultis& Get() {
    static IdleMultis* const idle = new IdleMultis;
    return *idle;
  }
  CurlMultiPtr Take() {
    std::lock_guard lock(mutex_);
    if (multis_.empty()) return nullptr;
    CurlMultiPtr multi = std::move(multis_.back());
    multis_.pop_back();
    return multi;
  }
  void Keep(CurlMultiPtr multi) {
    std::lock_guard lock(mutex_);
    multis_.push_back(std::move(multi));
  }

 private:
  std::mutex mutex_;
  std::vector<CurlMultiPtr> multis_;
};

}  // namespace

std::optional<std::string> ResponseHead::Field(std::string_view name) const {
  for (const auto& [field, value] : fields)
    if (SameText(field, name)) return value;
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
  CurlMultiPtr multi;
  std::map<Id, std::unique_ptr<CurlTransfer>> transfers;
  // Transfers started but not yet handed to curl, in the order they were started.
  std::deque<Id> waiting;
  ConnectionSetUp set_up;
  // Transfers that failed before they could start, told by the next Run.
  std::vector<std::pair<Id, TransferResult>> failed_at_start;
  Id next_id = 1;
  // The CA certificates of https transfers, once one needed them.
  std::shared_ptr<CaBundle> authorities;
  // The transfer the cap let go on last: the next turn starts after it, so that transfers
  // held back share the rate rather than the first one taking it all.
  Id resumed_last = 0;

  // A transfer of request ready to be added to multi, or nullptr with failure saying why
  // there is none.
  std::unique_ptr<CurlTransfer> NewTransfer(const TransferRequest& request, TransferSink& sink,
                                            TransferResult& failure);
  // Makes the curl handle of a transfer with exactly the program's request lines: the URL
  // parsed and checked, the request lines built, the options set and the CA bundle handed
  // over.
  bool Prepare(CurlTransfer& transfer, const TransferRequest& request, TransferResult& failure);
  // The transfer that takes over the request of one whose answer is a redirect, added to
  // multi; nullptr with failure saying why there is none.
  std::unique_ptr<CurlTransfer> Follow(CurlTransfer& redirected, TransferResult& failure);
  // Hands transfer to curl; false when curl does not take it.
  bool Add(CurlTransfer& transfer);
  // Forgets a transfer that has ended or was stopped.
  void Erase(std::map<Id, std::unique_ptr<CurlTransfer>>::iterator it);
  // Whether another waiting transfer may be handed to curl now (see kConnectStagger), or
  // else how long until it may.
  std::optional<std::chrono::milliseconds> NextAddIn() const;
  // Hands the first waiting transfer to curl when it may be; false when none was. One that
  // curl does not take is told in finished.
  bool AddWaiting(std::vector<std::pair<Id, TransferResult>>& finished);
  // Lets transfers the cap held back go on, in turn, while it allows; how long until it lets
  // the others go on, nullopt when none is held back.
  std::optional<std::chrono::milliseconds> ResumePaused();
};

HttpTransport::HttpTransport(const HttpSettings& settings, int connections)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
  impl_->api = Curl();
  if (!impl_->api) return;
  const CurlLibrary& api = *impl_->api;
  if (settings.version == HttpVersion::k2) impl_->multi = IdleMultis::Get().Take();
  if (!impl_->multi) impl_->multi.reset(api.multi_init());
  if (!impl_->multi) return;
  // With HTTP/2 the transfers share one connection where the server speaks it.
  const long streams = std::max(1, connections);
  const long most = settings.version == HttpVersion::k2
                        ? std::min<long>(streams, kDefaultParallelTransfers)
                        : streams;
  // A connection failing these settings would merely open more connections than asked.
  std::ignore =
      api.multi_setopt(impl_->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, most) == CURLM_OK &&
      api.multi_setopt(impl_->multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, most) == CURLM_OK &&
      api.multi_setopt(impl_->multi.get(), CURLMOPT_MAXCONNECTS, most) == CURLM_OK &&
      (settings.version != HttpVersion::k2 ||
       (api.multi_setopt(impl_->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK &&
        api.multi_setopt(impl_->multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, streams) ==
            CURLM_OK));
}

HttpTransport::~HttpTransport() {
  for (auto& [id, transfer] : impl_->transfers)
    if (transfer->added) impl_->api->multi_remove_handle(impl_->multi.get(), transfer->curl.get());
  if (impl_->multi && impl_->settings.version == HttpVersion::k2)
    IdleMultis::Get().Keep(std::move(impl_->multi));
}

std::unique_ptr<CurlTransfer> HttpTransport::Impl::NewTransfer(const TransferRequest& request,
                                                               TransferSink& sink,
                                                               TransferResult& failure) {
  auto transfer = std::make_unique<CurlTransfer>();
  transfer->sink = &sink;
  transfer->request = request;
  transfer->follow_redirects = settings.follow_redirects;
  transfer->timeout = settings.timeout;
  transfer->low_speed_bytes = settings.low_speed_bytes;
  transfer->low_speed_time = settings.low_speed_time;
  transfer->rate_limit = settings.rate_limit.get();
  transfer->last_arrival = CurlTransfer::Clock::now();
  transfer->set_up = &set_up;
  if (!api) {
    failure.end = TransferResult::End::kNoLibrary;
    failure.detail = CurlMissingMessage();
    return nullptr;
  }
  if (!multi || !Prepare(*transfer, request, failure)) return nullptr;
  return transfer;
}

bool HttpTransport::Impl::Add(CurlTransfer& transfer) {
  transfer.added = api->multi_add_handle(multi.get(), transfer.curl.get()) == CURLM_OK;
  // Until it is known whether it opens a connection (its server's name may still be looked
  // up), it counts as setting one up; over HTTP/2 curl has it wait for the connection being
  // set up instead (CURLOPT_PIPEWAIT), so the streams are all asked for at once.
  const bool waits_for_stream = settings.version == HttpVersion::k2 && api->has_http2;
  if (transfer.added && !waits_for_stream) set_up.Begin(transfer);
  return transfer.added;
}

void HttpTransport::Impl::Erase(std::map<Id, std::unique_ptr<CurlTransfer>>::iterator it) {
  if (it->second->added) api->multi_remove_handle(multi.get(), it->second->curl.get());
  set_up.End(*it->second);
  transfers.erase(it);
}

std::optional<std::chrono::milliseconds> HttpTransport::Impl::NextAddIn() const {
  const auto since = CurlTransfer::Clock::now() - set_up.since;
  if (!set_up.transfer || since >= kConnectStagger) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(kConnectStagger - since);
}

bool HttpTransport::Impl::AddWaiting(std::vector<std::pair<Id, TransferResult>>& finished) {
  if (waiting.empty() || NextAddIn()) return false;
  const Id id = waiting.front();
  waiting.pop_front();
  auto it = transfers.find(id);
  if (!Add(*it->second)) {
    finished.emplace_back(id, TransferResult{});  // like a connection that failed
    Erase(it);
  }
  return true;
}

std::optional<std::chrono::milliseconds> HttpTransport::Impl::ResumePaused() {
  if (!settings.rate_limit || transfers.empty()) return std::nullopt;
  auto start = transfers.upper_bound(resumed_last);
  bool held = false;
  for (size_t i = 0; i < transfers.size(); ++i, ++start) {
    if (start == transfers.end()) start = transfers.begin();
    CurlTransfer& transfer = *start->second;
    if (!transfer.added || !transfer.paused) continue;
    if (transfer.ResumeWhenOpen()) resumed_last = start->first;
    held = held || transfer.paused;
  }
  if (!held) return std::nullopt;
  return std::max(std::chrono::milliseconds(1), settings.rate_limit->UntilOpen());
}

std::unique_ptr<CurlTransfer> HttpTransport::Impl::Follow(CurlTransfer& redirected,
                                                          TransferResult& failure) {
  failure.head = redirected.head;
  Result<std::string> target = RedirectTarget(*api, redirected);
  if (!target) {
    failure.end = TransferResult::End::kRedirectRefused;
    failure.detail = target.reason();
    return nullptr;
  }
  TransferRequest request = redirected.request;
  request.url = *target;
  std::unique_ptr<CurlTransfer> next = NewTransfer(request, *redirected.sink, failure);
  if (next && !Add(*next)) {  // at once: it goes on where its request left off
    failure.end = TransferResult::End::kCutOff;
    next.reset();
  }
  if (next) {
    next->chain = std::move(redirected.chain);
    next->chain.push_back(*target);
  }
  return next;
}

bool HttpTransport::Impl::Prepare(CurlTransfer& transfer, const TransferRequest& request,
                                  TransferResult& failure) {
  using End = TransferResult::End;
  const CurlLibrary& a = *api;
  transfer.api = api;
  failure.end = End::kBadAddress;
  const std::optional<Address> address = ParseAddress(a, request.url, transfer.url);
  if (!address) return false;
  transfer.proxy = ProxyUseFor(settings.proxy, address->https, address->host);
  // The system's CA certificates, and those of the configured file beside them: read once
  // for every transfer of the transport.
  if ((address->https || transfer.proxy.https) && !settings.ca_file.empty()) {
    if (!authorities) {
      auto bundle = std::make_shared<CaBundle>();
      if (!bundle->Read(a.default_ca_file, settings.ca_file)) {
        failure.end = End::kInsecure;
        failure.detail = "the CA file " + settings.ca_file + " cannot be read";
        return false;
      }
      authorities = std::move(bundle);
    }
    transfer.authorities = authorities;
  }
  transfer.headers = HeaderList(a, RequestLines(*address, request, settings.version));
  if (!transfer.headers) return false;
  transfer.curl.reset(a.easy_init());
  if (!transfer.curl) return false;
  // Every option is checked: one the loaded library refuses ends the transfer, which never
  // runs weaker than asked.
  CheckedOptions options(a, transfer.curl.get());
  SetTransferOptions(a, options, transfer, address->https);
  SetProxyOptions(options, settings.proxy);
  SetVersionOptions(a, options, settings.version);
  if (options.Ok() && !HandOverAuthorities(a, options, transfer)) {
    failure.end = End::kInsecure;
    failure.detail = "no temporary file for the CA list";
    return false;
  }
  if (!options.Ok()) {
    failure.end = End::kNoLibrary;
    failure.detail = options.Refusal();
    return false;
  }
  return true;
}

HttpTransport::Id HttpTransport::Start(const TransferRequest& request, TransferSink& sink) {
  const Id id = impl_->next_id++;
  TransferResult failure;
  std::unique_ptr<CurlTransfer> transfer = impl_->NewTransfer(request, sink, failure);
  if (!transfer) {
    impl_->failed_at_start.emplace_back(id, std::move(failure));
    return id;
  }
  if (CurlPtr<char> address = UrlPart(*impl_->api, transfer->url.get(), CURLUPART_URL))
    transfer->chain.push_back(address.get());
  impl_->transfers.emplace(id, std::move(transfer));
  impl_->waiting.push_back(id);
  return id;
}

void HttpTransport::Stop(Id id) {
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return;
  if (!it->second->added)
    impl_->waiting.erase(std::find(impl_->waiting.begin(), impl_->waiting.end(), id));
  impl_->Erase(it);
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
      CurlTransfer& transfer = *it->second;
      api.multi_remove_handle(multi, transfer.curl.get());
      transfer.added = false;
      impl_->set_up.End(transfer);
      TransferResult result;
      result.end = transfer.EndOf(message->data.result);
      if (transfer.redirect && result.Complete()) {
        if (std::unique_ptr<CurlTransfer> next = impl_->Follow(transfer, result)) {
          it->second = std::move(next);
          continue;
        }
        finished.emplace_back(it->first, std::move(result));
        impl_->transfers.erase(it);
        continue;
      }
      if (result.end == TransferResult::End::kInsecure)
        result.detail = api.easy_strerror(message->data.result);
      result.head = std::move(transfer.head);
      result.received = transfer.received;
      result.proxy = transfer.proxy;
      if (!transfer.proxy.name.empty()) transfer.TellProxyPart(message->data.result, result);
      finished.emplace_back(it->first, std::move(result));
      impl_->transfers.erase(it);
    }
  };
  // A transfer handed to curl is moved on at once, so that the next one knows whether it
  // set up a connection of its own.
  auto move_on = [&] {
    do collect();
    while (impl_->AddWaiting(finished));
  };
  impl_->ResumePaused();
  move_on();
  if (finished.empty() && !impl_->transfers.empty()) {
    const auto until_add = impl_->waiting.empty() ? std::nullopt : impl_->NextAddIn();
    // A transfer held back by the cap is not polled for: the wait ends when it may go on.
    const auto until_resume = impl_->ResumePaused();
    api.multi_poll(
        multi, nullptr, 0,
        static_cast<int>(
            std::min({wait, until_add.value_or(wait), until_resume.value_or(wait)}).count()),
        nullptr);
    impl_->ResumePaused();
    move_on();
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
