#include "update/download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "update/curl_library.h"
#include "update/sha256.h"
#include "update/update_files.h"

namespace zb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; Synapse)";
// Bodies are kept in blocks of this size: no reallocation copies, so a body costs about
// its own size in memory. Blocks are aligned for huge pages, which makes filling and
// writing them several times faster than with small pages.
constexpr size_t kHugePageSize = size_t{2} << 20;
constexpr size_t kBlockSize = 2 * kHugePageSize;
// A body is written to its file in pieces of this size, and handed to the disk in steps of
// the other as it arrives.
constexpr size_t kWriteSize = size_t{1} << 20;
constexpr uint64_t kWriteBackStep = uint64_t{8} << 20;
// curl's own connect limit, made long enough that the system's TCP connect decides.
constexpr long kConnectTimeoutSeconds = 24 * 60 * 60;

// Receives body bytes; returns false to stop the transfer.
using BodySink = std::function<bool(const char* data, size_t size)>;

struct Transfer {
  const CurlLibrary* api = nullptr;
  std::chrono::milliseconds timeout{0};
  const BodySink* sink = nullptr;
  CURL* curl = nullptr;
  bool connected = false;  // from here on every wait for data is timed
  Clock::time_point last_arrival;
  bool headers_ended = false;  // the empty line after the last response's headers came
  bool timed_out = false;
  uint64_t received = 0;
  std::optional<uint64_t> announced;  // Content-Length of the response, when given
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_arrival = Clock::now();
  std::string_view line(data, size * count);
  // curl takes a close inside the headers for the end of the response; we do not.
  if (line.starts_with("HTTP/")) transfer->headers_ended = false;
  if (line == "\r\n" || line == "\n") transfer->headers_ended = true;
  return size * count;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_arrival = Clock::now();
  transfer->received += size * count;
  try {
    if ((*transfer->sink)(data, size * count)) return size * count;
  } catch (...) {  // out of memory: the download fails like a broken connection
  }
  return 0;
}

int OnConnected(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected = true;
  transfer->last_arrival = Clock::now();
  return kCurlPrereqOk;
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
      transfer->api->easy_getinfo(transfer->curl, CURLINFO_PRIMARY_IP, &address) == CURLE_OK &&
      address && *address) {
    transfer->connected = true;
    transfer->last_arrival = Clock::now();
  }
  transfer->timed_out =
      transfer->connected && Clock::now() - transfer->last_arrival > transfer->timeout;
  return transfer->timed_out ? 1 : 0;
}

// Only made once Curl() gave the library.
struct CurlDeleter {
  void operator()(CURL* curl) const { Curl()->easy_cleanup(curl); }
  void operator()(CURLU* url) const { Curl()->url_cleanup(url); }
  void operator()(curl_slist* list) const { Curl()->slist_free_all(list); }
  void operator()(char* text) const { Curl()->free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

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

struct Outcome {
  bool complete = false;
  int status = 0;
  CURLcode code = CURLE_OK;
  bool timed_out = false;   // nothing arrived for the whole timeout
  bool abandoned = false;   // the observer stopped it
  std::string problem;      // why the transfer could not even be set up, when it says more
};

// A transfer that never started, for that reason.
Outcome NotStarted(CURLcode code, std::string problem = {}) {
  Outcome outcome;
  outcome.code = code;
  outcome.problem = std::move(problem);
  return outcome;
}

// How often an observer hears of a transfer, also while nothing arrives.
constexpr std::chrono::milliseconds kObserverInterval{50};

// Runs the transfer on a multi handle, so that the observer is called about every
// kObserverInterval; false from it abandons the transfer.
CURLcode PerformObserved(const CurlLibrary& api, CURL* curl, const Transfer& transfer,
                         const TransferObserver& observer, bool& abandoned) {
  struct MultiCleanup {
    void operator()(CURLM* multi) const { Curl()->multi_cleanup(multi); }
  };
  std::unique_ptr<CURLM, MultiCleanup> multi(api.multi_init());
  if (!multi || api.multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  Clock::time_point last_told;
  for (int running = 1; running;) {
    if (api.multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running && Clock::now() - last_told >= kObserverInterval) {
      last_told = Clock::now();
      if (!observer(transfer.received, transfer.announced)) {
        abandoned = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
    }
    if (running) api.multi_poll(multi.get(), nullptr, 0, kObserverInterval.count(), nullptr);
  }
  int left;
  while (CURLMsg* message = api.multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  api.multi_remove_handle(multi.get(), curl);
  return result;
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

// Sends one GET with exactly the program's request lines and streams the body into sink.
Outcome Fetch(const std::string& url_text, const HttpSettings& settings, const BodySink& sink,
              const TransferObserver& observer = nullptr) {
  const CurlLibrary* loaded = Curl();
  if (!loaded) return NotStarted(CURLE_FAILED_INIT, CurlMissingMessage());
  const CurlLibrary& api = *loaded;
  // An option the loaded library refuses ends the transfer: it never runs weaker than asked.
  auto refused = [&api](const char* what, CURLcode code) {
    return NotStarted(code, "the system's libcurl " + api.version + " refused " + what + " (" +
                                api.easy_strerror(code) + ")");
  };

  // Names are appended to the URL as they are: blanks are let through and sent %-encoded, and
  // dot segments are not resolved. A "#" would end the path there and the server would be
  // asked for another file, so it is sent %-encoded too; so are blanks for a library that
  // does not take them (before 7.78).
  std::string escaped;
  for (char c : url_text) {
    if (c == '#') escaped += "%23";
    else if (c == ' ' && !api.has_allow_space) escaped += "%20";
    else escaped += c;
  }
  CurlPtr<CURLU> url(api.url());
  if (!url) return {};
  unsigned url_flags = CURLU_PATH_AS_IS | (api.has_allow_space ? kCurlUrlAllowSpace : 0);
  if (api.url_set(url.get(), CURLUPART_URL, escaped.c_str(), url_flags) != CURLUE_OK)
    return NotStarted(CURLE_URL_MALFORMAT);
  CurlPtr<char> scheme = UrlPart(api, url.get(), CURLUPART_SCHEME);
  CurlPtr<char> host = UrlPart(api, url.get(), CURLUPART_HOST);
  if (!scheme || !host) return NotStarted(CURLE_URL_MALFORMAT);
  const bool https = std::strcmp(scheme.get(), "https") == 0;
  if (!https && std::strcmp(scheme.get(), "http") != 0)
    return NotStarted(CURLE_UNSUPPORTED_PROTOCOL);
  std::string host_line = std::string("Host: ") + host.get();
  if (CurlPtr<char> port = UrlPart(api, url.get(), CURLUPART_PORT);
      port && std::strcmp(port.get(), https ? "443" : "80") != 0) {
    host_line += std::string(":") + port.get();
  }
  // The system's CA certificates, and those of the configured file beside them.
  std::string authorities;
  if (https && !settings.ca_file.empty() &&
      !TrustedAuthorities(api, settings.ca_file, authorities)) {
    return NotStarted(CURLE_FAILED_INIT, "the CA file " + settings.ca_file + " cannot be read");
  }

  // Our own Host and User-Agent replace curl's; "Accept:" removes curl's default Accept.
  curl_slist* list = nullptr;
  for (const std::string& line :
       {host_line, std::string("Keep-Alive: 300"), std::string("Connection: keep-alive"),
        std::string("User-Agent: ") + kUserAgent, std::string("Accept:")}) {
    curl_slist* longer = api.slist_append(list, line.c_str());
    if (!longer) {
      api.slist_free_all(list);
      return {};
    }
    list = longer;
  }
  CurlPtr<curl_slist> headers(list);

  CurlPtr<CURL> curl(api.easy_init());
  if (!curl) return {};
  CURL* c = curl.get();
  Transfer transfer;
  transfer.api = &api;
  transfer.timeout = settings.timeout;
  transfer.sink = &sink;
  transfer.curl = c;
  transfer.last_arrival = Clock::now();
  CaFile ca_file;
  CURLcode code = CURLE_OK;
  const char* option = nullptr;
  // Sets one option; the first one refused stops the rest.
  auto set = [&](CURLoption id, const char* name, auto value) {
    if (code == CURLE_OK) {
      code = api.easy_setopt(c, id, value);
      option = name;
    }
  };
#define ZB_SET(id, value) set(id, #id, value)
  ZB_SET(CURLOPT_CURLU, url.get());
  ZB_SET(CURLOPT_PATH_AS_IS, 1L);
  // Only the URL's own scheme: an https download never falls back to plain http.
  if (api.has_protocols_str) {
    set(kCurlOptProtocolsStr, "CURLOPT_PROTOCOLS_STR", https ? "https" : "http");
  } else {
    ZB_SET(CURLOPT_PROTOCOLS, static_cast<long>(https ? CURLPROTO_HTTPS : CURLPROTO_HTTP));
  }
  if (!authorities.empty() && code == CURLE_OK) {
    // From memory where the library and its TLS back end take that, else from a file.
    curl_blob blob{authorities.data(), authorities.size(), CURL_BLOB_NOCOPY};
    CURLcode blob_code = api.has_ca_info_blob ? api.easy_setopt(c, kCurlOptCaInfoBlob, &blob)
                                              : CURLE_NOT_BUILT_IN;
    if (blob_code == CURLE_NOT_BUILT_IN || blob_code == CURLE_UNKNOWN_OPTION) {
      if (!ca_file.Create(authorities))
        return NotStarted(CURLE_FAILED_INIT, "no temporary file for the CA list");
      ZB_SET(CURLOPT_CAINFO, ca_file.Path().c_str());
    } else if (blob_code != CURLE_OK) {
      return refused("CURLOPT_CAINFO_BLOB", blob_code);
    }
  }
  ZB_SET(CURLOPT_FOLLOWLOCATION, 0L);
  ZB_SET(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  ZB_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  ZB_SET(CURLOPT_HTTPHEADER, headers.get());
  ZB_SET(CURLOPT_FORBID_REUSE, 1L);
  ZB_SET(CURLOPT_NOSIGNAL, 1L);
  ZB_SET(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  ZB_SET(CURLOPT_BUFFERSIZE, 256L * 1024);
  ZB_SET(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  ZB_SET(CURLOPT_HEADERDATA, &transfer);
  ZB_SET(CURLOPT_WRITEFUNCTION, OnBodyData);
  ZB_SET(CURLOPT_WRITEDATA, &transfer);
  // Timing starts once the connection stands: told by curl where it can (7.80), else seen by
  // OnProgress.
  if (api.has_prereq) {
    set(kCurlOptPrereqFunction, "CURLOPT_PREREQFUNCTION", OnConnected);
    set(kCurlOptPrereqData, "CURLOPT_PREREQDATA", &transfer);
  }
  ZB_SET(CURLOPT_NOPROGRESS, 0L);
  ZB_SET(CURLOPT_XFERINFOFUNCTION, OnProgress);
  ZB_SET(CURLOPT_XFERINFODATA, &transfer);
#undef ZB_SET
  if (code != CURLE_OK) return refused(option, code);

  Outcome outcome;
  outcome.code = observer ? PerformObserved(api, c, transfer, observer, outcome.abandoned)
                          : api.easy_perform(c);
  outcome.complete = outcome.code == CURLE_OK && transfer.headers_ended;
  outcome.timed_out = transfer.timed_out;
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  outcome.status = static_cast<int>(status);
  return outcome;
}

// A response body in fixed-size blocks, for a target whose temporary file cannot be made
// while the body arrives.
class BlockBuffer {
 public:
  void Append(const char* data, size_t size) {
    while (size > 0) {
      if (blocks_.empty() || last_used_ == kBlockSize) {
        Block block(static_cast<char*>(std::aligned_alloc(kHugePageSize, kBlockSize)));
        if (!block) throw std::bad_alloc();
        madvise(block.get(), kBlockSize, MADV_HUGEPAGE);  // only a hint; may be refused
        blocks_.push_back(std::move(block));
        last_used_ = 0;
      }
      size_t part = std::min(size, kBlockSize - last_used_);
      std::memcpy(blocks_.back().get() + last_used_, data, part);
      last_used_ += part;
      data += part;
      size -= part;
    }
  }

  uint64_t Size() const {
    return blocks_.empty() ? 0 : (blocks_.size() - 1) * uint64_t{kBlockSize} + last_used_;
  }

  // False with errno set when a write fails.
  bool WriteTo(int fd) const {
    for (size_t i = 0; i < blocks_.size(); ++i) {
      size_t size = i + 1 == blocks_.size() ? last_used_ : kBlockSize;
      if (!WriteAll(fd, {blocks_[i].get(), size})) return false;
    }
    return true;
  }

 private:
  struct FreeBlock {
    void operator()(char* block) const { std::free(block); }
  };
  using Block = std::unique_ptr<char, FreeBlock>;
  std::vector<Block> blocks_;
  size_t last_used_ = 0;
};

// Why a transfer gave no usable body, in words for the person who reads the outcome.
std::string FailureReason(const Outcome& outcome) {
  if (outcome.abandoned) return "the download was abandoned";
  if (!outcome.problem.empty()) return outcome.problem;
  if (outcome.complete) return "the server answered " + std::to_string(outcome.status);
  if (outcome.timed_out) return "the server stopped sending";
  switch (outcome.code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the address of the download server is not valid";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the name of the download server could not be resolved";
    case CURLE_COULDNT_CONNECT:
      return "the download server could not be reached";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return std::string("the secure connection failed (") + Curl()->easy_strerror(outcome.code) +
             ")";
    default:
      return "the connection was cut off";
  }
}


}  // namespace

HttpResponse HttpGet(const std::string& url, const HttpSettings& settings, std::string* failure) {
  HttpResponse response;
  bool too_long = false;
  BodySink sink = [&](const char* data, size_t size) {
    too_long = response.body.size() + size > settings.max_body;
    if (too_long) return false;
    response.body.append(data, size);
    return true;
  };
  Outcome outcome = Fetch(url, settings, sink);
  response.complete = outcome.complete;
  response.status = outcome.status;
  if (failure && (!outcome.complete || !IsSuccessStatus(outcome.status)))
    *failure = too_long ? "the file is larger than allowed" : FailureReason(outcome);
  return response;
}

bool DownloadFile(const std::string& url, const std::string& target, const HttpSettings& settings,
                  const DownloadOptions& options) {
  const ExpectedContent* expected = options.expected;
  auto fail = [&options](bool unverified, std::string reason) {
    if (options.failure) *options.failure = {unverified, std::move(reason)};
    return false;
  };
  // An unsigned body goes straight into a temporary file beside the target, which takes the
  // target's name only once the response is complete: memory stays small and the disk
  // writes while the network delivers. A signed body is checked in memory before anything
  // is written; it is never longer than its signed size.
  std::optional<FileReplacement> file;
  if (!expected) {
    try {
      file.emplace(target);
    } catch (const FileError&) {
      // Kept in memory instead; writing the target fails again, and is reported, only for a
      // complete response.
    }
  }
  BlockBuffer kept;
  // A body longer than allowed (or than the signed size) is cut off as soon as it passes.
  const uint64_t limit = expected ? std::min(settings.max_body, expected->size) : settings.max_body;
  uint64_t size = 0;
  bool too_long = false;
  Sha256 digest;
  // Bytes go to the file in large pieces, since each arrives in small ones.
  std::string unwritten;
  uint64_t written = 0;
  uint64_t handed_to_disk = 0;  // the first bytes, whose writing to disk has been started
  int write_error = 0;
  auto write_out = [&] {
    if (!WriteAll(file->Fd(), unwritten)) {
      write_error = errno ? errno : EIO;
      return false;
    }
    written += unwritten.size();
    unwritten.clear();
    if (written - handed_to_disk >= kWriteBackStep) {
      // Only a start: the final flush waits for whatever is still on its way.
      sync_file_range(file->Fd(), handed_to_disk, written - handed_to_disk, SYNC_FILE_RANGE_WRITE);
      handed_to_disk = written;
    }
    return true;
  };
  BodySink sink = [&](const char* data, size_t count) {
    too_long = size + count > limit;
    if (too_long) return false;
    if (expected) digest.Update({data, count});
    size += count;
    if (!file) {
      kept.Append(data, count);
      return true;
    }
    unwritten.append(data, count);
    return unwritten.size() < kWriteSize || write_out();
  };
  TransferObserver observer;
  if (options.progress) {
    observer = [&](uint64_t received, std::optional<uint64_t> total) {
      return options.progress(received, expected ? std::optional(expected->size) : total);
    };
  }
  Outcome outcome = Fetch(url, settings, sink, observer);
  if (write_error) file->Fail(write_error);
  if (too_long && expected && limit == expected->size)
    return fail(true, "the server sent more than the signed size");
  if (too_long) return fail(false, "the file is larger than allowed");
  if (!outcome.complete || !IsSuccessStatus(outcome.status)) return fail(false, FailureReason(outcome));
  if (expected && !HasContent(*expected, size, digest.HexDigest()))
    return fail(true, "its bytes are not the ones the manifest was signed for");
  if (file && !unwritten.empty() && !write_out()) file->Fail(write_error);
  if (!file) {
    ReplaceFile(target, [&kept](int fd) { return kept.WriteTo(fd); });
  } else if (options.durability == Durability::kFlushed) {
    file->Commit();
  } else {
    file->CommitUnflushed();
  }
  return true;
}

}  // namespace zb
