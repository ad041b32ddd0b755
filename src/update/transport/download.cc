#include "update/transport/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "update/rules/release_sections.h"
#include "update/rules/update_files.h"
#include "update/trust/sha256.h"

namespace zb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A body is written to its file in pieces of this size (small, since every transfer that
// runs holds one), and handed to the disk in steps of the other as it arrives.
constexpr size_t kWriteSize = size_t{256} << 10;
constexpr uint64_t kWriteBackStep = uint64_t{8} << 20;
// How often a waiting caller hears of its download, also while nothing arrives.
constexpr milliseconds kObserverInterval{50};
constexpr std::string_view kPartialSuffix = ".zb-part";
constexpr std::string_view kPartialNoteSuffix = ".zb-part-of";

// The failure of a download that gave no file, for reason; Unverified when bytes arrived but
// are not the ones expected.
DownloadFailure Unfetched(std::string reason) { return DownloadFailure{{std::move(reason)}}; }
DownloadFailure Unverified(std::string reason) {
  return DownloadFailure{{std::move(reason)}, /*unverified=*/true};
}

// Answers of a server that may well give the file on a later try.
bool BusyStatus(int status) {
  for (int busy : {408, 429, 500, 502, 503, 504})
    if (status == busy) return true;
  return false;
}

// What tells the server's file apart from another: a strong ETag, else the Last-Modified
// date; empty when the answer has neither.
std::string ValidatorOf(const ResponseHead& head) {
  if (auto etag = head.Field("ETag"); etag && !etag->empty() && !etag->starts_with("W/"))
    return *etag;
  return head.Field("Last-Modified").value_or("");
}

// Whether an answer names another file than the validator sent in If-Range: its ETag (or,
// where a date was the validator, its Last-Modified) is there and differs. A server that
// ignores If-Range would else have the rest of a changed file appended to the old bytes.
bool NamesAnotherFile(const ResponseHead& head, const std::string& sent) {
  if (sent.empty()) return false;
  std::optional<std::string> own = head.Field(sent.starts_with('"') ? "ETag" : "Last-Modified");
  return own && *own != sent;
}

// The Content-Encoding of an answer when it is one the requests never ask for (they ask
// for none, so anything but "identity"): such a body is not the file's bytes.
std::optional<std::string> UnaskedEncoding(const ResponseHead& head) {
  std::optional<std::string> coding = head.Field("Content-Encoding");
  if (!coding || coding->empty() || SameText(*coding, "identity")) return std::nullopt;
  return coding;
}

// A Content-Range of a resumed answer: "bytes first-last/total".
struct ContentRange {
  uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> ParseContentRange(const std::string& value) {
  std::string_view text = value;
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  ContentRange range;
  auto number = [&text](uint64_t& into, char after) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(end - text.data());
    if (after == 0) return text.empty();
    if (text.empty() || text.front() != after) return false;
    text.remove_prefix(1);
    return true;
  };
  if (!number(range.first, '-') || !number(range.last, '/') || !number(range.total, 0))
    return std::nullopt;
  return range;
}

// "bytes */total" of a 416 answer: the total size of the server's file.
std::optional<uint64_t> UnsatisfiedRangeTotal(const ResponseHead& head) {
  std::string value = head.Field("Content-Range").value_or("");
  if (!value.starts_with("bytes */")) return std::nullopt;
  uint64_t total = 0;
  auto [end, error] = std::from_chars(value.data() + 8, value.data() + value.size(), total);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return total;
}

// Why a try gave no usable body, in words for the person who reads the outcome.
std::string FailureReason(const TransferResult& result) {
  using End = TransferResult::End;
  switch (result.end) {
    case End::kComplete:
      return "the server answered " + std::to_string(result.head.status);
    case End::kTimedOut:
      return "the server stopped sending";
    case End::kTooSlow:
      return "the server sends too slowly";
    case End::kBadAddress:
      return "the address of the download server is not valid";
    case End::kUnresolved:
      return "the name of the download server could not be resolved";
    case End::kRefused:
      return "the download server could not be reached";
    case End::kInsecure:
      return "the secure connection failed (" + result.detail + ")";
    case End::kNoLibrary:
    case End::kRedirectRefused:
      return result.detail;
    case End::kProxyUnreachable:
      return "the proxy " + result.proxy.name + " could not be reached";
    case End::kProxyRefused:
      return "the proxy refused: " + result.detail;
    case End::kProxyFailed:
      return "the proxy " + result.proxy.name + " could not connect to the download server";
    default:
      return "the connection was cut off";
  }
}

// What a failed connection adds when the environment names a proxy that no setting asked for:
// a machine whose only way out is that proxy is told how to use it.
std::string EnvironmentProxyHint(const TransferResult& result) {
  using End = TransferResult::End;
  const bool no_connection = result.end == End::kRefused || result.end == End::kUnresolved;
  if (!no_connection || !result.proxy.environment_names_one) return "";
  return " (the environment names a proxy; set ZEMBRANT_PROXY=env to use it)";
}

// The note beside a partial file: what it is of, then the validator of its server's answer.
struct PartialNote {
  std::string resume_as;
  std::string validator;
};

std::optional<PartialNote> ReadPartialNote(const std::string& target) {
  std::string text;
  try {
    if (!ReadWholeFile(PartialNoteOf(target), text)) return std::nullopt;
  } catch (const FileError&) {
    return std::nullopt;
  }
  size_t first = text.find('\n');
  size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return PartialNote{text.substr(0, first), text.substr(first + 1, second - first - 1)};
}

// Not flushed: a note lost with a power cut only costs the resume.
bool WritePartialNote(const std::string& target, const PartialNote& note) {
  if (note.resume_as.find('\n') != std::string::npos ||
      note.validator.find('\n') != std::string::npos)
    return false;
  FileDescriptor fd(open(PartialNoteOf(target).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  return fd.IsOpen() && WriteAll(fd.Get(), note.resume_as + "\n" + note.validator + "\n");
}

}  // namespace

HttpSettings SettingsFor(HttpSettings http, std::string_view file_name) {
  if (file_name == kRemoteVersionFile || file_name.ends_with(kSignatureSuffix)) {
    http.max_body = std::min(http.max_body, kMostSmallFileBytes);
  } else if (file_name == kManifestFile || file_name == kBetaManifestFile) {
    http.max_body = std::min(http.max_body, kMostManifestBytes);
  }
  return http;
}

std::string PartialFileOf(const std::string& target) {
  return target + std::string(kPartialSuffix);
}
std::string PartialNoteOf(const std::string& target) {
  return target + std::string(kPartialNoteSuffix);
}

bool IsPartialFileName(std::string_view name) {
  for (std::string_view suffix : {kPartialSuffix, kPartialNoteSuffix})
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  return false;
}

void RemovePartialFile(const std::string& target) {
  unlink(PartialFileOf(target).c_str());
  unlink(PartialNoteOf(target).c_str());
}

void RemovePartialFiles(const std::string& folder,
                        const std::function<bool(const std::string& target)>& keep) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!IsPartialFileName(name)) continue;
    std::string_view suffix = name.ends_with(kPartialSuffix) ? kPartialSuffix : kPartialNoteSuffix;
    if (keep(std::string(name.substr(0, name.size() - suffix.size())))) continue;
    // One that cannot be deleted now is tried again by the next run.
    unlinkat(dirfd(dir.get()), entry->d_name, 0);
  }
}

namespace {

// Where a download's body goes: the partial file of a resumable download, else a temporary
// file beside the target, else (when none can be made) nowhere until the target is written,
// which then fails; without a target (AddGet), memory. Bytes are gathered and written in
// pieces of kWriteSize, so that a body is written in the same calls however the network cut
// it up. A hashed body is hashed as it is written: a large one read back from its file on a
// thread of the digest's own, so that receiving never waits for hashing.
class BodyFile {
 public:
  // hashed: the bytes are fed to a digest as they arrive.
  BodyFile(std::string target, Durability durability, bool hashed)
      : target_(std::move(target)), durability_(durability), hashed_(hashed) {}

  bool InMemory() const { return target_.empty(); }
  bool HasPartialFile() const { return partial_.IsOpen(); }
  // The open partial file was made by OpenPartial: it holds nothing yet.
  bool PartialIsNew() const { return partial_is_new_; }
  // The body so far.
  uint64_t Size() const { return size_; }
  // Ends the digest's computation, once what was written is hashed: once per body. A file
  // that cannot be read back counts as one that cannot be written (WriteError).
  std::string HexDigest() {
    auto digest = digest_.HexDigest();
    if (digest) return std::move(*digest);
    if (write_error_ == 0) write_error_ = digest.failure().error;
    return "";
  }
  // The errno of the first write that failed, else 0.
  int WriteError() const { return write_error_; }
  std::string TakeMemory() { return std::move(memory_); }

  // Opens the partial file for this download alone: an existing one only when it is a
  // regular file (never through a link), a new one exclusively, and either locked while it
  // is written. Anything else in its place is removed first. Leaves it closed when no
  // partial file can be had (the download then goes without one); false when another
  // download holds it.
  bool OpenPartial() {
    const std::string name = PartialFileOf(target_);
    partial_.Reset(open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const bool missing = !partial_.IsOpen() && errno == ENOENT;
    struct stat st;
    if (partial_.IsOpen() && (fstat(partial_.Get(), &st) != 0 || !S_ISREG(st.st_mode)))
      partial_.Reset();
    partial_is_new_ = !partial_.IsOpen();
    if (partial_is_new_) {
      if (!missing) unlink(name.c_str());
      partial_.Reset(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!partial_.IsOpen()) return true;
    }
    if (flock(partial_.Get(), LOCK_EX | LOCK_NB) == 0) return true;
    partial_.Reset();
    return false;
  }

  // The partial file holds other content: started anew in a file of its own, the old one
  // held locked until its name is gone. False as OpenPartial.
  bool RenewPartial() {
    const FileDescriptor old = std::move(partial_);
    RemovePartialFile(target_);
    return OpenPartial();
  }

  // The body continues the bytes of the open partial file; false (and no partial file) when
  // its size cannot be had.
  bool TakeUpPartial() {
    struct stat st;
    if (partial_.IsOpen() && fstat(partial_.Get(), &st) == 0) {
      fd_ = partial_.Get();
      written_ = size_ = handed_to_disk_ = static_cast<uint64_t>(st.st_size);
      return true;
    }
    partial_.Reset();
    return false;
  }

  // The body goes to a temporary file beside the target.
  void OpenReplacement() {
    try {
      replacement_.emplace(target_);
      fd_ = replacement_->Fd();
    } catch (const FileError&) {
      // Reported only for a complete answer: a failed one leaves the target as it was.
      cannot_write_ = std::current_exception();
    }
  }

  // Feeds the bytes held from before to the digest; false when they cannot be read.
  bool HashHeldBytes() {
    if (!hashed_) return true;
    std::string buffer(kWriteSize, '\0');
    for (uint64_t offset = 0; offset < size_;) {
      ssize_t n = pread(fd_, buffer.data(), buffer.size(), offset);
      if (n <= 0) return false;
      digest_.Update({buffer.data(), static_cast<size_t>(n)});
      offset += n;
    }
    return true;
  }

  // Room for the pieces written at once: no more than a body of length needs, so that many
  // small bodies do not each take (and fault in) a large buffer.
  void Reserve(uint64_t length) {
    if (!InMemory() && unwritten_.capacity() < kWriteSize)
      unwritten_.reserve(std::min<uint64_t>(length, kWriteSize));
  }

  // Takes the next bytes of the body; false when writing them failed.
  bool Append(std::string_view data) {
    size_ += data.size();
    if (InMemory()) {
      if (hashed_) digest_.Update(data);
      memory_.append(data);
      return true;
    }
    // Without a file the bytes are only counted (and hashed): writing the target fails anyway.
    if (fd_ < 0 && !hashed_) return true;
    while (!data.empty()) {
      const size_t taken = std::min(data.size(), kWriteSize - unwritten_.size());
      unwritten_.append(data.substr(0, taken));
      data.remove_prefix(taken);
      if (unwritten_.size() == kWriteSize && !Flush()) return false;
    }
    return true;
  }

  // The body is started anew: nothing held, nothing hashed.
  void Restart() {
    digest_.Reset();  // before the file is emptied under the thread that reads it back
    unwritten_.clear();
    memory_.clear();
    size_ = written_ = handed_to_disk_ = 0;
    if (fd_ >= 0 && ftruncate(fd_, 0) != 0) write_error_ = errno;
  }

  // Writes what is held (at most one piece) and hashes it.
  bool Flush() {
    if (write_error_ != 0 || unwritten_.empty()) return write_error_ == 0;
    if (fd_ >= 0) {
      // A short write (a disk that fills up) is continued, so that the call that fails
      // tells why.
      for (size_t done = 0; done < unwritten_.size();) {
        ssize_t n =
            pwrite(fd_, unwritten_.data() + done, unwritten_.size() - done, written_ + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_error_ = n < 0 ? errno : EIO;
          return false;
        }
        done += n;
      }
      written_ += unwritten_.size();
      if (written_ - handed_to_disk_ >= kWriteBackStep) {
        // Only a start: the final flush waits for whatever is still on its way.
        sync_file_range(fd_, handed_to_disk_, written_ - handed_to_disk_, SYNC_FILE_RANGE_WRITE);
        handed_to_disk_ = written_;
      }
    }
    if (hashed_) digest_.Written(fd_, written_, unwritten_);
    unwritten_.clear();
    return true;
  }

  // The body is whole and right: the target takes it. Throws FileError.
  void Commit() {
    digest_.Reset();  // its thread reads the file no longer
    if (InMemory()) return;
    if (cannot_write_) std::rethrow_exception(cannot_write_);
    if (replacement_) {
      if (durability_ == Durability::kFlushed) {
        replacement_->Commit();
      } else {
        replacement_->CommitUnflushed();
      }
      return;
    }
    // The partial file takes the target's name as a replacement would, while it is still
    // locked, so that no other download opens it on its way to the target.
    const std::string name = PartialFileOf(target_);
    struct stat old_state;
    if ((stat(target_.c_str(), &old_state) == 0 && fchmod(fd_, old_state.st_mode & 07777) != 0) ||
        (durability_ == Durability::kFlushed && fsync(fd_) != 0) ||
        rename(name.c_str(), target_.c_str()) != 0 || (fd_ = -1, !partial_.Close())) {
      const int error = errno;
      RemovePartialFile(target_);
      throw FileError(FileProblem("Unable to write file", target_, error));
    }
    unlink(PartialNoteOf(target_).c_str());
  }

  // The body will not be the target's. Its partial file stays for a later download when
  // keep says so and what is held can be written, else it is removed.
  void Abandon(bool keep) {
    const bool kept = HasPartialFile() && keep && Flush();
    digest_.Reset();  // its thread reads the file no longer
    // Removed while still locked, so that no other download takes it up meanwhile.
    if (HasPartialFile() && !kept) RemovePartialFile(target_);
    // What is kept is another download's to continue, in this run or the next.
    partial_.Reset();
    replacement_.reset();
    fd_ = -1;
  }

  // Gives back the memory of the pieces not yet written.
  void ReleaseBuffer() { std::string().swap(unwritten_); }

 private:
  std::string target_;  // empty: the body stays in memory
  Durability durability_;
  bool hashed_;

  FileDescriptor partial_;
  bool partial_is_new_ = false;
  std::optional<FileReplacement> replacement_;
  std::exception_ptr cannot_write_;
  std::string memory_;
  int fd_ = -1;

  // size_ bytes so far, of which written_ are in the file (the rest in unwritten_).
  uint64_t size_ = 0;
  uint64_t written_ = 0;
  uint64_t handed_to_disk_ = 0;  // the first bytes, whose writing to disk has been started
  std::string unwritten_;
  // After the file's owners, so that it goes first: its thread has stopped reading the file
  // before the file is closed.
  FileSha256 digest_;
  int write_error_ = 0;
};

// What a resumable download knows of the bytes it holds from before, and how the current
// try continues them.
struct ResumeState {
  ResumeState(std::string resume_as, bool signed_content)
      : resume_as(std::move(resume_as)), signed_content(signed_content) {}

  std::string resume_as;        // what the bytes are of; empty: the download does not resume
  bool signed_content = false;  // the expected size and digest tell the file apart
  std::string validator;        // of the server's file whose bytes are held
  uint64_t range_start = 0;     // the current try asks for the bytes from here on
  std::optional<uint64_t> range_total;  // the file's size, as the answer with the rest gave it
  bool misfit = false;  // the answer to a resumed request does not continue the file
  // Held bytes that proved wrong once earned one more try from the start.
  bool refetched = false;

  // Whether held bytes can be told to be of the server's file by a later answer.
  bool Identifiable() const { return signed_content || !validator.empty(); }

  void StartTry(uint64_t start) {
    range_start = start;
    range_total.reset();
    misfit = false;
  }

  // The bytes held are not to be continued.
  void Forget() { validator.clear(); }

  // A 206 answer to a resumed request: the rest of the same file, which must start where
  // the held bytes end and run to the end of a file of the expected size.
  bool TakeRest(const ResponseHead& head, std::optional<uint64_t> expected_size) {
    auto range = ParseContentRange(head.Field("Content-Range").value_or(""));
    auto length = head.Field("Content-Length");
    misfit = !range || range->first != range_start || range->last + 1 != range->total ||
             (expected_size && range->total != *expected_size) ||
             (length && *length != std::to_string(range->total - range->first)) ||
             NamesAnotherFile(head, validator);
    if (misfit) return false;
    range_total = range->total;
    return true;
  }

  // The answer gives the whole file (also when the server ignored the range or the file
  // changed).
  void TakeWhole(const ResponseHead& head) {
    range_start = 0;
    range_total.reset();
    validator = ValidatorOf(head);
  }

  // Marks the partial file of target as holding this file, before any byte arrives, so that
  // it never holds unmarked bytes. A file that cannot be told apart, or a note that cannot
  // be written, leaves it without a note and the validator forgotten.
  void MarkPartialFile(const std::string& target) {
    if (!Identifiable() || !WritePartialNote(target, {resume_as, validator})) {
      unlink(PartialNoteOf(target).c_str());
      validator.clear();
    }
  }

  // Whether a try's answer, with the held bytes, makes the whole file: a success that (when
  // it gave the rest) reached the file's end, or a 416 to a resumed request for a file the
  // held bytes already are.
  bool Completes(const TransferResult& result, uint64_t held) const {
    if (!result.Complete()) return false;
    const int status = result.head.status;
    if (IsSuccessStatus(status)) return !range_total || held == *range_total;
    return status == 416 && range_start > 0 && UnsatisfiedRangeTotal(result.head) == range_start &&
           held == range_start;
  }
};

// Why a try that gave no file is tried again.
enum class RetryReason {
  kNone,                 // it is not: the download has failed
  kNetwork,              // refused, reset, cut off or timed out
  kTooSlow,              // the body dripped slower than the low-speed limit
  kBusy,                 // 408, 429, 500, 502, 503 or 504
  kRangeNotSatisfiable,  // 416 to a resumed request for bytes the server's file lacks
  kMisfit,               // the answer to a resumed request does not continue the file
  kWrongHeldBytes,       // the body came whole with the wrong digest after bytes held before
};

struct RetryDecision {
  RetryReason reason = RetryReason::kNone;
  bool again = false;  // false also once the tries for reason are used up
  milliseconds pause{0};
};

// Whether and why the try number `tries` that gave no file is repeated. wrong_bytes: the
// body arrived whole but is not the expected one.
RetryDecision DecideRetry(const TransferResult& result, const ResumeState& resume, bool wrong_bytes,
                          int tries, const HttpSettings& settings) {
  using End = TransferResult::End;
  RetryDecision decision;
  if (wrong_bytes) {
    // The bytes held from before may be the wrong ones: once more, from the start, at once.
    if (resume.range_start > 0 && !resume.refetched)
      decision = {RetryReason::kWrongHeldBytes, true, milliseconds(0)};
    return decision;
  }
  const int status = result.head.status;
  if (resume.misfit) {
    decision.reason = RetryReason::kMisfit;
  } else if (result.end == End::kTooSlow) {
    decision.reason = RetryReason::kTooSlow;
  } else if (result.end == End::kCutOff || result.end == End::kTimedOut ||
             result.end == End::kRefused || result.end == End::kProxyUnreachable ||
             result.end == End::kProxyFailed) {
    decision.reason = RetryReason::kNetwork;
  } else if (result.Complete() && status == 416) {
    decision.reason = RetryReason::kRangeNotSatisfiable;
  } else if ((result.Complete() || result.end == End::kProxyRefused) && BusyStatus(status)) {
    decision.reason = RetryReason::kBusy;
  }
  if (decision.reason == RetryReason::kNone ||
      static_cast<size_t>(tries) > settings.retry_pauses.size())
    return decision;
  decision.again = true;
  decision.pause = settings.retry_pauses[tries - 1];
  if (auto after = result.head.Field("Retry-After"); after && result.Complete()) {
    if (auto delay = RetryAfterDelay(*after); delay && *delay <= settings.longest_retry_after)
      decision.pause = *delay;
  }
  return decision;
}

}  // namespace

// One download: what it asks for, its body file, its resume state, and how its tries went.
struct Downloads::Job : TransferSink {
  enum class State { kQueued, kRunning, kDone };

  Job(DownloadServers servers, const std::string& name, const std::string& target,
      const DownloadOptions& options, uint64_t max_body)
      : servers(std::move(servers)),
        name(name),
        target(target),
        expected(options.expected ? std::optional<ExpectedContent>(*options.expected)
                                  : std::nullopt),
        max_body(max_body),
        body(target, options.durability, expected.has_value()),
        resume(options.resume_as, expected.has_value()) {}

  // What is asked for: name of the servers, each in turn.
  DownloadServers servers;
  std::string name;
  std::string target;  // empty: the body stays in memory (AddGet)
  std::optional<ExpectedContent> expected;
  uint64_t max_body = 0;

  BodyFile body;
  ResumeState resume;

  // The current try.
  State state = State::kQueued;
  int tries = 0;
  Clock::time_point not_before;
  HttpTransport::Id transfer = 0;
  bool discarding = false;  // the answer is no success: its body is not kept
  uint64_t discarded = 0;   // bytes of such a body not kept
  bool too_long = false;
  std::optional<std::string> unasked_encoding;  // the answer's body is encoded so

  // The server the tries go to (empty before the first), those asked before it, and why
  // each of those gave no file ("<server>: <why>").
  std::optional<DownloadServers::Server> server;
  std::vector<std::string> asked;
  std::vector<std::string> server_failures;
  bool unverified_somewhere = false;

  // The outcome.
  bool ok = false;
  DownloadFailure failure;
  TransferResult last;

  // Moves on to the next server not asked yet, after the current one failed for why; false
  // when every server has been asked. The failed server goes last in the run's order.
  bool TakeNextServer(const DownloadFailure& why) {
    server_failures.push_back(server->name + ": " + why.reason);
    unverified_somewhere = unverified_somewhere || why.unverified;
    if (servers.Count() > 1) servers.MarkFailed(server->name);
    for (const DownloadServers::Server& next : servers.InOrder()) {
      if (std::find(asked.begin(), asked.end(), next.name) != asked.end()) continue;
      server = next;
      asked.push_back(next.name);
      tries = 0;
      return true;
    }
    return false;
  }

  // Why the download gave no file, why being the last server's reason: as that server said
  // when it was the only one asked, else what each server asked said.
  DownloadFailure FailureOfAll(DownloadFailure why) const {
    if (server_failures.size() <= 1) return why;
    std::string reason;
    for (const std::string& failure : server_failures)
      reason += (reason.empty() ? "" : "; ") + failure;
    return DownloadFailure{{std::move(reason)}, unverified_somewhere};
  }

  // Whether the bytes held can be continued by a later answer.
  bool Continuable() const { return body.HasPartialFile() && resume.Identifiable(); }
  uint64_t Limit() const { return expected ? std::min(max_body, expected->size) : max_body; }

  // Gets the body's file ready for the first try, resuming a partial file when it is of the
  // same content. False when another download holds the partial file: then nothing is
  // touched and failure says why.
  bool Open() {
    if (body.InMemory()) return true;
    if (!resume.resume_as.empty()) {
      if (!body.OpenPartial()) return PartialFileInUse();
      if (body.HasPartialFile()) {
        std::optional<PartialNote> note;
        if (body.PartialIsNew()) {
          unlink(PartialNoteOf(target).c_str());  // a note without its partial file says nothing
        } else {
          note = ReadPartialNote(target);
          if (!note || note->resume_as != resume.resume_as) {
            note.reset();
            if (!body.RenewPartial()) return PartialFileInUse();
          }
        }
        if (body.TakeUpPartial()) {
          resume.validator = note ? note->validator : "";
          const uint64_t held = body.Size();
          if (held > 0 && (!Continuable() || held > Limit() || !body.HashHeldBytes()))
            body.Restart();
          return true;
        }
      }
    }
    body.OpenReplacement();
    return true;
  }

  bool PartialFileInUse() {
    failure =
        Unfetched("its partial file " + PartialFileOf(target) + " is in use by another download");
    return false;
  }

  // The request of the next try: the rest of the held bytes when they can be continued,
  // else the whole file.
  TransferRequest StartTry() {
    if (!server) {
      // The run's first server when the first try starts: one that failed meanwhile is last.
      server = servers.InOrder().front();
      asked.push_back(server->name);
    }
    TransferRequest request;
    request.url = server->base + name;
    resume.StartTry(Continuable() ? body.Size() : 0);
    if (resume.range_start > 0) {
      request.range_start = resume.range_start;
      request.if_range = resume.validator;
    } else if (body.Size() > 0) {
      body.Restart();
    }
    discarding = too_long = false;
    discarded = 0;
    unasked_encoding.reset();
    ++tries;
    state = State::kRunning;
    return request;
  }

  bool OnHead(const ResponseHead& head) override {
    discarding = !IsSuccessStatus(head.status);
    if (discarding) return true;
    unasked_encoding = UnaskedEncoding(head);
    if (unasked_encoding) return false;
    uint64_t length = kWriteSize;
    if (auto text = head.Field("Content-Length")) {
      std::from_chars(text->data(), text->data() + text->size(), length);
    }
    body.Reserve(length);
    if (resume.range_start > 0 && head.status == 206) {
      return resume.TakeRest(head, expected ? std::optional(expected->size) : std::nullopt);
    }
    if (body.Size() > 0) body.Restart();
    resume.TakeWhole(head);
    if (body.HasPartialFile()) resume.MarkPartialFile(target);
    return true;
  }

  bool OnBody(std::string_view data) override {
    // The body of an answer that is no success is kept only in memory (for a caller to
    // read); for a file it is only counted, so that an endless one ends at the cap too.
    if (discarding && !body.InMemory()) {
      discarded += data.size();
      too_long = discarded > max_body;
      return !too_long;
    }
    too_long = body.Size() + data.size() > Limit();
    if (too_long) return false;
    return body.Append(data);
  }

  // The target holds the body, which is whole and right. Throws FileError.
  void EndWithFile() {
    body.Commit();
    ok = true;
    End();
  }

  // The name of the server that gave the file (or the last answer), empty before any try.
  std::string ServerName() const { return server ? server->name : ""; }

  // The download has ended without a file, for why; the bytes held stay for a later try
  // only when keep says so and they can be continued.
  void EndWithoutFile(DownloadFailure why, bool keep) {
    failure = std::move(why);
    body.Abandon(keep && Continuable());
    End();
  }

  void End() {
    state = State::kDone;
    body.ReleaseBuffer();
  }
};

Downloads::Downloads(const HttpSettings& settings)
    : settings_(settings), transport_(settings, std::max(1, settings.parallel)) {}

Downloads::~Downloads() {
  // Whatever arrived of a resumable download stays for the next try.
  for (const auto& [transfer, id] : running_) {
    transport_.Stop(transfer);
    if (jobs_[id]->Continuable()) std::ignore = jobs_[id]->body.Flush();
  }
  for (Id id : waiting_)
    if (jobs_[id]->Continuable()) std::ignore = jobs_[id]->body.Flush();
}

Downloads::Id Downloads::Add(const std::string& url, const std::string& target,
                             const DownloadOptions& options) {
  return Add(DownloadServers({url}, ""), "", target, options);
}

Downloads::Id Downloads::Add(const DownloadServers& servers, const std::string& name,
                             const std::string& target, const DownloadOptions& options) {
  auto job = std::make_unique<Job>(servers, name, target, options, settings_.max_body);
  if (!job->Open()) {
    job->End();
  } else if (job->expected && job->body.HasPartialFile() &&
             job->body.Size() == job->expected->size) {
    // A partial file that already holds the whole signed body needs no transfer.
    if (job->body.HexDigest() == job->expected->sha256) {
      job->EndWithFile();
    } else {
      job->body.Restart();
    }
  }
  const Id id = jobs_.size();
  const bool queued = job->state == Job::State::kQueued;
  jobs_.push_back(std::move(job));
  if (queued) waiting_.insert(id);
  // A free slot starts the transfer at once, rather than after the caller's next downloads
  // are planned.
  if (queued && transport_.Running() < static_cast<size_t>(std::max(1, settings_.parallel)))
    Pump(milliseconds(0));
  return id;
}

Downloads::Id Downloads::AddGet(const std::string& url) {
  return AddGet(DownloadServers({url}, ""), "");
}

Downloads::Id Downloads::AddGet(const DownloadServers& servers, const std::string& name) {
  jobs_.push_back(std::make_unique<Job>(servers, name, "", DownloadOptions{}, settings_.max_body));
  waiting_.insert(jobs_.size() - 1);
  return jobs_.size() - 1;
}

void Downloads::Pump(milliseconds wait) {
  const auto now = Clock::now();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (transport_.Running() >= static_cast<size_t>(std::max(1, settings_.parallel))) break;
    Job& job = *jobs_[*it];
    if (job.not_before > now) {
      wait = std::min(wait, std::chrono::ceil<milliseconds>(job.not_before - now));
      ++it;
      continue;
    }
    job.transfer = transport_.Start(job.StartTry(), job);
    running_.emplace(job.transfer, *it);
    it = waiting_.erase(it);
  }
  for (auto& [transfer, result] : transport_.Run(wait)) {
    auto it = running_.find(transfer);
    if (it == running_.end()) continue;
    Job& job = *jobs_[it->second];
    const Id id = it->second;
    running_.erase(it);
    Finish(job, result);
    if (job.state == Job::State::kQueued) waiting_.insert(id);
  }
}

void Downloads::Finish(Job& job, const TransferResult& result) {
  job.last = result;
  if (!job.body.Flush()) return job.EndWithoutFile(Unfetched("the file cannot be written"), false);
  if (job.too_long && job.discarding) {
    return FailOnServer(job,
                        Unfetched("the server answered " + std::to_string(result.head.status) +
                                  " with a body larger than allowed"),
                        false);
  }
  if (job.too_long) {
    if (job.expected && job.Limit() == job.expected->size)
      return FailOnServer(job, Unverified("the server sent more than the signed size"), false);
    return FailOnServer(job, Unfetched("the file is larger than allowed"), false);
  }
  if (job.unasked_encoding) {
    return FailOnServer(job,
                        Unfetched("the server sent a compressed body (Content-Encoding: " +
                                  *job.unasked_encoding + ") that was not asked for"),
                        false);
  }
  const bool whole = job.resume.Completes(result, job.body.Size());
  const bool wrong_bytes =
      whole && job.expected && !HasContent(*job.expected, job.body.Size(), job.body.HexDigest());
  if (whole && !wrong_bytes) return job.EndWithFile();
  const RetryDecision retry = DecideRetry(result, job.resume, wrong_bytes, job.tries, settings_);
  switch (retry.reason) {
    case RetryReason::kWrongHeldBytes:
      job.resume.refetched = true;
      [[fallthrough]];
    case RetryReason::kMisfit:
    case RetryReason::kRangeNotSatisfiable:
      // The held bytes do not continue into the file: the next try starts from the start.
      job.resume.Forget();
      job.body.Restart();
      break;
    default:
      break;
  }
  if (retry.again) {
    job.not_before = Clock::now() + retry.pause;
    job.state = Job::State::kQueued;
    return;
  }
  if (wrong_bytes) {
    return FailOnServer(job, Unverified("its bytes are not the ones the manifest was signed for"),
                        false);
  }
  std::string reason = retry.reason == RetryReason::kMisfit
                           ? "the server's answer to a resumed download does not fit"
                           : FailureReason(result);
  if (job.tries > 1) reason += " after " + std::to_string(job.tries) + " tries";
  reason += EnvironmentProxyHint(result);
  // Without libcurl no server can give it.
  if (result.end == TransferResult::End::kNoLibrary)
    return job.EndWithoutFile(Unfetched(std::move(reason)), false);
  FailOnServer(job, Unfetched(std::move(reason)), retry.reason != RetryReason::kNone);
}

void Downloads::FailOnServer(Job& job, DownloadFailure why, bool keep) {
  if (job.TakeNextServer(why)) {
    // Bytes that proved wrong, or cannot be continued, are not offered to the next server.
    if (!keep || !job.Continuable()) {
      job.resume.Forget();
      job.body.Restart();
    }
    job.not_before = Clock::now();
    job.state = Job::State::kQueued;
    return;
  }
  job.EndWithoutFile(job.FailureOfAll(std::move(why)), keep);
}

Downloads::Job& Downloads::JobOf(Id id) {
  if (id >= jobs_.size() || !jobs_[id])
    throw IndexError("download " + std::to_string(id) + " was waited for already");
  return *jobs_[id];
}

void Downloads::Abandon() {
  for (const auto& [transfer, id] : running_) {
    transport_.Stop(transfer);
    jobs_[id]->EndWithoutFile(Unfetched("the download was abandoned"), true);
  }
  for (Id id : waiting_) jobs_[id]->EndWithoutFile(Unfetched("the download was abandoned"), true);
  running_.clear();
  waiting_.clear();
}

Downloads::Job& Downloads::RunUntilEnded(Id id, const TransferObserver& progress) {
  Job& job = JobOf(id);
  // Told at once (also of a download that ended while others were waited for), then every
  // kObserverInterval.
  Clock::time_point last_told;
  for (bool first = true; first || job.state != Job::State::kDone; first = false) {
    if (progress && Clock::now() - last_told >= kObserverInterval) {
      last_told = Clock::now();
      std::optional<uint64_t> total;
      if (job.expected) {
        total = job.expected->size;
      } else if (job.state == Job::State::kDone) {
        total = job.body.Size();
      } else if (job.state == Job::State::kRunning) {
        if (auto announced = transport_.Progress(job.transfer).second)
          total = job.resume.range_start + *announced;
      }
      if (!progress(job.body.Size(), total)) {
        Abandon();
        break;
      }
    }
    if (job.state != Job::State::kDone) Pump(kObserverInterval);
  }
  return job;
}

Downloaded Downloads::Wait(Id id, const TransferObserver& progress) {
  // The job goes once its outcome is taken; an exception on the way leaves it to the end.
  Job& job = RunUntilEnded(id, progress);
  if (job.body.WriteError()) {
    throw FileError(FileProblem("Unable to write file", job.target, job.body.WriteError()));
  }
  Downloaded outcome =
      job.ok ? Downloaded(Fetched{job.ServerName()}) : Downloaded(std::move(job.failure));
  jobs_[id].reset();
  return outcome;
}

const HttpResponse& AnswerOf(const HttpAnswer& answer) {
  return answer ? *answer : answer.failure().answer;
}

HttpAnswer Downloads::TakeResponse(Id id, const TransferObserver& progress) {
  Job& job = RunUntilEnded(id, progress);
  HttpResponse response;
  response.complete = job.ok || job.last.Complete();
  response.status = job.last.head.status;
  response.body = job.body.TakeMemory();
  response.server = job.ServerName();
  HttpAnswer answer = job.ok ? HttpAnswer(std::move(response))
                             : HttpAnswer(HttpFailure{{job.failure.reason}, std::move(response)});
  jobs_[id].reset();
  return answer;
}

HttpAnswer HttpGet(const std::string& url, const HttpSettings& settings,
                   const TransferObserver& progress) {
  Downloads downloads(settings);
  return downloads.TakeResponse(downloads.AddGet(url), progress);
}

HttpAnswer HttpGet(const DownloadServers& servers, const std::string& name,
                   const HttpSettings& settings, const TransferObserver& progress) {
  Downloads downloads(settings);
  return downloads.TakeResponse(downloads.AddGet(servers, name), progress);
}

Downloaded DownloadFile(const std::string& url, const std::string& target,
                        const HttpSettings& settings, const DownloadOptions& options) {
  Downloads downloads(settings);
  return downloads.Wait(downloads.Add(url, target, options), options.progress);
}

Downloaded DownloadFile(const DownloadServers& servers, const std::string& name,
                        const std::string& target, const HttpSettings& settings,
                        const DownloadOptions& options) {
  Downloads downloads(settings);
  return downloads.Wait(downloads.Add(servers, name, target, options), options.progress);
}

}  // namespace zb
