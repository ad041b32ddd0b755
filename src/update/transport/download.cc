#include "update/transport/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <tuple>

#include "platform/errors.h"
#include "platform/files.h"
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
  if (!coding || coding->empty()) return std::nullopt;
  std::string name = *coding;  // letter case does not count
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (name == "identity") return std::nullopt;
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
      return result.detail;
    default:
      return "the connection was cut off";
  }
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
  } else if (file_name == kManifestFile) {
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

// One download: what it asks for, where its body goes, and how its tries went.
struct Downloads::Job : TransferSink {
  enum class State { kQueued, kRunning, kDone };

  // What is asked for.
  std::string url;
  std::string target;  // empty: the body stays in memory (AddGet)
  std::optional<ExpectedContent> expected;
  Durability durability = Durability::kFlushed;
  std::string resume_as;
  uint64_t max_body = 0;

  // Where the body goes: the partial file of a resumable download, else a temporary file
  // beside the target, else (when none can be made) nowhere until the target is written,
  // which then fails; an AddGet's body goes to memory.
  FileDescriptor partial;
  std::optional<FileReplacement> replacement;
  std::exception_ptr cannot_write;
  std::string memory;
  int fd = -1;

  // The body so far: size bytes, of which written are in the file (the rest in unwritten).
  uint64_t size = 0;
  uint64_t written = 0;
  uint64_t handed_to_disk = 0;  // the first bytes, whose writing to disk has been started
  std::string unwritten;
  Sha256 digest;
  int write_error = 0;
  std::string validator;  // of the server's file whose bytes these are

  // The current try.
  State state = State::kQueued;
  int tries = 0;
  Clock::time_point not_before;
  HttpTransport::Id transfer = 0;
  uint64_t range_start = 0;
  bool discarding = false;  // the answer is no success: its body is not kept
  bool too_long = false;
  bool misfit = false;  // the answer to a resumed request does not continue the file
  std::optional<uint64_t> range_total;
  std::optional<std::string> unasked_encoding;  // the answer's body is encoded so
  // Held bytes that proved wrong once earned one more try from the start.
  bool refetched = false;

  // The outcome.
  bool ok = false;
  DownloadFailure failure;
  TransferResult last;

  bool Resumable() const { return !resume_as.empty() && partial.IsOpen(); }
  // Whether the bytes held can be continued by a later answer.
  bool Continuable() const { return Resumable() && (expected || !validator.empty()); }
  uint64_t Limit() const { return expected ? std::min(max_body, expected->size) : max_body; }

  // The body is started anew: nothing held, nothing hashed.
  void Restart() {
    unwritten.clear();
    memory.clear();
    size = written = handed_to_disk = 0;
    digest.Reset();
    if (fd >= 0 && ftruncate(fd, 0) != 0) write_error = errno;
  }

  // Writes what is held: with whole_pieces, only pieces of exactly kWriteSize, so that a
  // body is written in the same calls however the network cut it up.
  bool Flush(bool whole_pieces = false) {
    while (fd >= 0 && write_error == 0 && !unwritten.empty() &&
           (!whole_pieces || unwritten.size() >= kWriteSize)) {
      const size_t piece = whole_pieces ? kWriteSize : unwritten.size();
      // A short write (a disk that fills up) is continued, so that the call that fails
      // tells why.
      size_t done = 0;
      while (done < piece) {
        ssize_t n = pwrite(fd, unwritten.data() + done, piece - done, written + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_error = n < 0 ? errno : EIO;
          break;
        }
        done += n;
      }
      if (write_error) break;
      written += piece;
      unwritten.erase(0, piece);
      if (written - handed_to_disk >= kWriteBackStep) {
        // Only a start: the final flush waits for whatever is still on its way.
        sync_file_range(fd, handed_to_disk, written - handed_to_disk, SYNC_FILE_RANGE_WRITE);
        handed_to_disk = written;
      }
    }
    return write_error == 0;
  }

  bool OnHead(const ResponseHead& head) override {
    discarding = !IsSuccessStatus(head.status);
    if (discarding) return true;
    unasked_encoding = UnaskedEncoding(head);
    if (unasked_encoding) return false;
    // Room for the pieces written at once: no more than the body needs, so that many small
    // bodies do not each take (and fault in) a large buffer.
    uint64_t length = kWriteSize;
    if (auto text = head.Field("Content-Length")) {
      std::from_chars(text->data(), text->data() + text->size(), length);
    }
    if (!target.empty() && unwritten.capacity() < kWriteSize)
      unwritten.reserve(std::min<uint64_t>(length, kWriteSize));
    if (range_start > 0 && head.status == 206) return OnRest(head);
    // The whole file (also when the server ignored the range or the file changed).
    if (size > 0) Restart();
    range_start = 0;
    range_total.reset();
    validator = ValidatorOf(head);
    if (Resumable()) {
      // Marked before any byte arrives, so the partial file never holds unmarked bytes.
      if (!Continuable() || !WritePartialNote(target, {resume_as, validator})) {
        unlink(PartialNoteOf(target).c_str());
        validator.clear();
      }
    }
    return true;
  }

  // A 206 answer to a resumed request: the rest of the same file, which must start where
  // the partial file ends and run to the end of a file of the expected size.
  bool OnRest(const ResponseHead& head) {
    auto range = ParseContentRange(head.Field("Content-Range").value_or(""));
    auto length = head.Field("Content-Length");
    misfit = !range || range->first != range_start || range->last + 1 != range->total ||
             (expected && range->total != expected->size) ||
             (length && *length != std::to_string(range->total - range->first)) ||
             NamesAnotherFile(head, validator);
    if (misfit) return false;
    range_total = range->total;
    return true;
  }

  bool OnBody(std::string_view data) override {
    too_long = size + data.size() > Limit();
    if (too_long) return false;
    // The body of an answer that is no success is kept only in memory (for a caller to
    // read).
    if (discarding && !target.empty()) return true;
    size += data.size();
    if (expected) digest.Update(data);
    if (target.empty()) {
      memory.append(data);
      return true;
    }
    if (fd < 0) return true;  // counted only: writing the target fails anyway
    unwritten.append(data);
    return unwritten.size() < kWriteSize || Flush(true);
  }

  // Gets the body's file ready for the first try, resuming a partial file when it is of the
  // same content. False when another download holds the partial file: then nothing is
  // touched and failure says why.
  bool Open() {
    if (target.empty()) return true;
    if (!resume_as.empty()) {
      if (!OpenPartialFile()) return false;
      if (partial.IsOpen()) {
        std::optional<PartialNote> note = ReadPartialNote(target);
        struct stat st;
        if (!note || note->resume_as != resume_as) {
          // Of other content: started anew in a file of its own, the old one held locked
          // until its name is gone.
          const FileDescriptor other = std::move(partial);
          RemovePartialFile(target);
          note.reset();
          if (!OpenPartialFile()) return false;
        }
        if (partial.IsOpen() && fstat(partial.Get(), &st) == 0) {
          fd = partial.Get();
          validator = note ? note->validator : "";
          written = size = handed_to_disk = static_cast<uint64_t>(st.st_size);
          if (size > 0 && (!Continuable() || size > Limit() || !HashHeldBytes())) Restart();
          return true;
        }
        partial.Reset();
      }
    }
    try {
      replacement.emplace(target);
      fd = replacement->Fd();
    } catch (const FileError&) {
      // Reported only for a complete answer: a failed one leaves the target as it was.
      cannot_write = std::current_exception();
    }
    return true;
  }

  // Opens the partial file for this download alone: an existing one only when it is a
  // regular file (never through a link), a new one exclusively, and either locked while it
  // is written. Anything else in its place is removed first. Leaves partial closed when no
  // partial file can be had (the download then goes without one); false when another
  // download holds it.
  bool OpenPartialFile() {
    const std::string name = PartialFileOf(target);
    partial.Reset(open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const bool missing = !partial.IsOpen() && errno == ENOENT;
    struct stat st;
    if (partial.IsOpen() && (fstat(partial.Get(), &st) != 0 || !S_ISREG(st.st_mode)))
      partial.Reset();
    if (!partial.IsOpen()) {
      if (!missing) unlink(name.c_str());
      partial.Reset(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!partial.IsOpen()) return true;
    }
    if (flock(partial.Get(), LOCK_EX | LOCK_NB) == 0) return true;
    partial.Reset();
    failure = {false, "its partial file " + name + " is in use by another download"};
    return false;
  }

  // Feeds the bytes already in the partial file to the digest; false when they cannot be
  // read.
  bool HashHeldBytes() {
    if (!expected) return true;
    std::string buffer(kWriteSize, '\0');
    for (uint64_t offset = 0; offset < size;) {
      ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
      if (n <= 0) return false;
      digest.Update({buffer.data(), static_cast<size_t>(n)});
      offset += n;
    }
    return true;
  }

  // The body is whole and right: the target takes it.
  void Commit() {
    if (target.empty()) return;
    if (cannot_write) std::rethrow_exception(cannot_write);
    if (replacement) {
      if (durability == Durability::kFlushed) {
        replacement->Commit();
      } else {
        replacement->CommitUnflushed();
      }
      return;
    }
    // The partial file takes the target's name as a replacement would, while it is still
    // locked, so that no other download opens it on its way to the target.
    const std::string name = PartialFileOf(target);
    struct stat old_state;
    if ((stat(target.c_str(), &old_state) == 0 && fchmod(fd, old_state.st_mode & 07777) != 0) ||
        (durability == Durability::kFlushed && fsync(fd) != 0) ||
        rename(name.c_str(), target.c_str()) != 0 || (fd = -1, !partial.Close())) {
      const int error = errno;
      RemovePartialFile(target);
      throw FileError(FileProblem("Unable to write file", target, error));
    }
    unlink(PartialNoteOf(target).c_str());
  }

  // The download has ended without a file; what it holds stays for a later try only when
  // keep says so and it can be continued.
  void Fail(DownloadFailure why, bool keep) {
    failure = std::move(why);
    // Removed while still locked, so that no other download takes it up meanwhile.
    if (Resumable() && !(keep && Continuable() && Flush())) RemovePartialFile(target);
    // What is kept is another download's to continue, in this run or the next.
    partial.Reset();
    replacement.reset();
    fd = -1;
    End();
  }

  void End() {
    state = State::kDone;
    std::string().swap(unwritten);
  }
};

Downloads::Downloads(const HttpSettings& settings)
    : settings_(settings), transport_(settings, std::max(1, settings.parallel)) {}

Downloads::~Downloads() {
  // Whatever arrived of a resumable download stays for the next try.
  for (auto& job : jobs_) {
    if (job->state == Job::State::kRunning) transport_.Stop(job->transfer);
    if (job->state != Job::State::kDone && job->Continuable()) std::ignore = job->Flush();
  }
}

Downloads::Id Downloads::Add(const std::string& url, const std::string& target,
                             const DownloadOptions& options) {
  auto job = std::make_unique<Job>();
  job->url = url;
  job->target = target;
  if (options.expected) job->expected = *options.expected;
  job->durability = options.durability;
  job->resume_as = options.resume_as;
  job->max_body = settings_.max_body;
  if (!job->Open()) {
    job->End();
    jobs_.push_back(std::move(job));
    return jobs_.size() - 1;
  }
  // A partial file that already holds the whole signed body needs no transfer.
  if (job->expected && job->Resumable() && job->size == job->expected->size) {
    if (job->digest.HexDigest() == job->expected->sha256) {
      job->Commit();
      job->ok = true;
      job->End();
    } else {
      job->Restart();
    }
  }
  jobs_.push_back(std::move(job));
  return jobs_.size() - 1;
}

Downloads::Id Downloads::AddGet(const std::string& url) {
  auto job = std::make_unique<Job>();
  job->url = url;
  job->max_body = settings_.max_body;
  jobs_.push_back(std::move(job));
  return jobs_.size() - 1;
}

void Downloads::Pump(milliseconds wait) {
  const auto now = Clock::now();
  for (auto& job : jobs_) {
    if (transport_.Running() >= static_cast<size_t>(std::max(1, settings_.parallel))) break;
    if (job->state != Job::State::kQueued) continue;
    if (job->not_before > now) {
      wait = std::min(wait, std::chrono::ceil<milliseconds>(job->not_before - now));
      continue;
    }
    TransferRequest request;
    request.url = job->url;
    job->range_start = job->Continuable() ? job->size : 0;
    if (job->range_start > 0) {
      request.range_start = job->range_start;
      request.if_range = job->validator;
    } else if (job->size > 0) {
      job->Restart();
    }
    job->discarding = job->too_long = job->misfit = false;
    job->range_total.reset();
    job->unasked_encoding.reset();
    ++job->tries;
    job->state = Job::State::kRunning;
    job->transfer = transport_.Start(request, *job);
  }
  for (auto& [id, result] : transport_.Run(wait)) {
    auto job = std::find_if(jobs_.begin(), jobs_.end(), [id = id](const auto& job) {
      return job->state == Job::State::kRunning && job->transfer == id;
    });
    if (job != jobs_.end()) Finish(**job, result);
  }
}

void Downloads::Finish(Job& job, const TransferResult& result) {
  job.last = result;
  if (!job.Flush()) {
    job.Fail({false, "the file cannot be written"}, false);
    return;
  }
  if (job.too_long) {
    if (job.expected && job.Limit() == job.expected->size)
      return job.Fail({true, "the server sent more than the signed size"}, false);
    return job.Fail({false, "the file is larger than allowed"}, false);
  }
  if (job.unasked_encoding) {
    return job.Fail({false, "the server sent a compressed body (Content-Encoding: " +
                                *job.unasked_encoding + ") that was not asked for"},
                    false);
  }
  const int status = result.head.status;
  bool whole = result.Complete() && IsSuccessStatus(status) &&
               (!job.range_total || job.size == *job.range_total);
  // A resumed request for a file the partial file already holds whole.
  if (result.Complete() && status == 416 && job.range_start > 0 &&
      UnsatisfiedRangeTotal(result.head) == job.range_start && job.size == job.range_start)
    whole = true;
  if (whole) {
    if (job.expected && !HasContent(*job.expected, job.size, job.digest.HexDigest())) {
      // The bytes held from before may be the wrong ones: once more, from the start.
      if (job.range_start > 0 && !job.refetched) {
        job.refetched = true;
        job.validator.clear();
        job.Restart();
        job.state = Job::State::kQueued;
        return;
      }
      return job.Fail({true, "its bytes are not the ones the manifest was signed for"}, false);
    }
    job.Commit();
    job.ok = true;
    job.End();
    return;
  }
  // A resumed answer that does not continue the file: the next try starts from the start.
  if (job.misfit || (result.Complete() && status == 416)) {
    job.validator.clear();
    job.Restart();
  }
  const bool network =
      !result.Complete() &&
      (result.end == TransferResult::End::kCutOff || result.end == TransferResult::End::kTimedOut ||
       result.end == TransferResult::End::kTooSlow || result.end == TransferResult::End::kRefused);
  const bool retried =
      network || job.misfit || (result.Complete() && (BusyStatus(status) || status == 416));
  std::string reason =
      job.misfit ? "the server's answer to a resumed download does not fit" : FailureReason(result);
  const size_t pauses = settings_.retry_pauses.size();
  if (retried && static_cast<size_t>(job.tries) <= pauses) {
    milliseconds pause = settings_.retry_pauses[job.tries - 1];
    if (auto after = result.head.Field("Retry-After"); after && result.Complete()) {
      if (auto delay = RetryAfterDelay(*after); delay && *delay <= settings_.longest_retry_after)
        pause = *delay;
    }
    job.not_before = Clock::now() + pause;
    job.state = Job::State::kQueued;
    return;
  }
  if (job.tries > 1) reason += " after " + std::to_string(job.tries) + " tries";
  job.Fail({false, reason}, retried);
}

bool Downloads::Wait(Id id, const TransferObserver& progress, DownloadFailure* failure) {
  Job& job = *jobs_.at(id);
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
        total = job.size;
      } else if (job.state == Job::State::kRunning) {
        if (auto announced = transport_.Progress(job.transfer).second)
          total = job.range_start + *announced;
      }
      if (!progress(job.size, total)) {
        for (auto& other : jobs_) {
          if (other->state == Job::State::kRunning) transport_.Stop(other->transfer);
          if (other->state != Job::State::kDone)
            other->Fail({false, "the download was abandoned"}, true);
        }
        break;
      }
    }
    if (job.state != Job::State::kDone) Pump(kObserverInterval);
  }
  if (job.write_error) {
    throw FileError(FileProblem("Unable to write file", job.target, job.write_error));
  }
  if (!job.ok && failure) *failure = job.failure;
  return job.ok;
}

HttpResponse Downloads::TakeResponse(Id id, std::string* failure) {
  std::ignore = Wait(id);
  Job& job = *jobs_.at(id);
  if (!job.ok && failure) *failure = job.failure.reason;
  HttpResponse response;
  response.complete = job.ok || job.last.Complete();
  response.status = job.last.head.status;
  response.body = std::move(job.memory);
  return response;
}

HttpResponse HttpGet(const std::string& url, const HttpSettings& settings, std::string* failure) {
  Downloads downloads(settings);
  return downloads.TakeResponse(downloads.AddGet(url), failure);
}

bool DownloadFile(const std::string& url, const std::string& target, const HttpSettings& settings,
                  const DownloadOptions& options) {
  Downloads downloads(settings);
  return downloads.Wait(downloads.Add(url, target, options), options.progress, options.failure);
}

}  // namespace zb
