// Downloads into files (and small answers into memory): bodies stream to a file beside their
// target while they arrive, a try that fails for the network or a busy server is tried
// again, a file that a server does not give is asked of the next server, several downloads
// run at once, and a resumable download that breaks keeps what arrived so that the next try
// asks only for the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "update/rules/update_files.h"
#include "update/transport/download_servers.h"
#include "update/transport/http_transport.h"

namespace zb {

struct HttpResponse {
  bool complete = false;  // status line, headers and the whole body arrived
  int status = 0;
  std::string body;
  std::string server;  // the server that gave the answer (the last one asked)
};

// Why a GET gave no complete answer with a status from 100 to 299, and the answer as it came
// (complete with another status, or cut short), for a caller that reads any complete answer.
struct HttpFailure : Failure {
  HttpResponse answer;
};
// A GET whose body is kept in memory: the answer, or why it is no success.
using HttpAnswer = Result<HttpResponse, HttpFailure>;
// The answer as it came, a success or not.
const HttpResponse& AnswerOf(const HttpAnswer& answer);

// Told how a transfer goes, about every 50 ms while it runs: the body bytes received so
// far and, when known, how many there will be. Returning false abandons the transfer, which
// then fails like a broken connection.
using TransferObserver = std::function<bool(uint64_t received, std::optional<uint64_t> total)>;

// Why a download gave no file: reason is one line a person understands ("the server
// answered 404"); when several servers were asked, "<server>: <why>" for each, separated by
// "; ".
struct DownloadFailure : Failure {
  bool unverified = false;  // the bytes arrived (from some server) but are not the ones expected
};
// A download into a file that its target holds now.
struct Fetched {
  std::string server;  // the server that gave it, as DownloadServers names it
};
// A download into a file: done when its target holds the body.
using Downloaded = Result<Fetched, DownloadFailure>;

// Whether a downloaded file is flushed to disk before it takes its name.
enum class Durability {
  kFlushed,
  // Not flushed: for a file that the caller flushes and renames again before anything relies
  // on it.
  kUnflushed,
};

struct DownloadOptions {
  // The size and digest the body must have; the file takes its name only when both match.
  const ExpectedContent* expected = nullptr;
  TransferObserver progress;
  Durability durability = Durability::kFlushed;
  // Not empty: the download may resume. What arrives is kept in the target's partial file
  // (PartialFileOf), marked with this text (what the file is: its version, its digest) and
  // the validator of the server's first answer; a transfer that breaks leaves it there, and
  // a later download of the same text, in this run or the next, asks only for the rest. A
  // partial file marked with another text is started anew.
  std::string resume_as;
};

// The partial file of a resumable download into target, and the note beside it that says
// what the partial file is.
std::string PartialFileOf(const std::string& target);
std::string PartialNoteOf(const std::string& target);
// True for the name of either (as a file name without folder).
bool IsPartialFileName(std::string_view name);
// Deletes the partial file of target and its note.
void RemovePartialFile(const std::string& target);
// Deletes the partial files (and notes) in folder whose target (a name in folder) keep does
// not want.
void RemovePartialFiles(const std::string& folder,
                        const std::function<bool(const std::string& target)>& keep);

// http with the cap for a file of that name: the caps above for the small files and the
// manifest; any other file keeps the configured one.
HttpSettings SettingsFor(HttpSettings http, std::string_view file_name);

// Downloads that run together, at most settings.parallel at once, started in the order they
// were added; each Wait moves all of them on. A try that fails for the network (refused,
// reset, cut off, timed out) or answers 408, 429, 500, 502, 503 or 504 is tried again after
// the pauses of settings.retry_pauses (or the server's Retry-After, when not longer than
// settings.longest_retry_after). A download asked of several servers goes to the first in
// their order; when its tries there fail for anything the server did (no answer, an error
// status such as 404 or 503, a body too long, compressed or not the expected one), that server
// is put last in the order and the next server not asked yet is tried, keeping the bytes held
// where they may be continued (the expected digest, or the validator of If-Range, tells
// whether the next server's file is the same). A download's Wait (or TakeResponse) is called
// once: then what it held is released. One object serves one thread.
class Downloads {
 public:
  using Id = size_t;

  explicit Downloads(const HttpSettings& settings);
  // Stops what still runs; partial files of resumable downloads stay.
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // Queues a download of url into target, as DownloadFile describes (options.progress is
  // not used: Wait takes it).
  Id Add(const std::string& url, const std::string& target, const DownloadOptions& options);
  // The same for the file name on servers, each asked in turn.
  Id Add(const DownloadServers& servers, const std::string& name, const std::string& target,
         const DownloadOptions& options);
  // Queues a GET whose body is kept in memory.
  Id AddGet(const std::string& url);
  Id AddGet(const DownloadServers& servers, const std::string& name);
  // Runs the downloads until id has ended. For a download into a file: done when its target
  // holds the body, else the failure says why; throws FileError when the target cannot be
  // written. progress is told how id goes; false from it stops every download (partial files
  // stay) and fails id. Throws IndexError for an id already waited for.
  Downloaded Wait(Id id, const TransferObserver& progress = nullptr);
  // Runs an AddGet's transfer to its end: the last try's answer. progress is told as in Wait;
  // false from it abandons the transfer, whose answer is then incomplete.
  HttpAnswer TakeResponse(Id id, const TransferObserver& progress = nullptr);

 private:
  struct Job;
  Job& JobOf(Id id);
  // Runs the downloads until id has ended; the job, whose result the caller then takes.
  Job& RunUntilEnded(Id id, const TransferObserver& progress);
  // Starts what may start, then lets the transfers run for up to `wait`.
  void Pump(std::chrono::milliseconds wait);
  void Finish(Job& job, const TransferResult& result);
  // The try on the job's server gave no file, for why, which the server did: the next server
  // is tried, or (none left) the download ends without a file; the bytes held stay for a
  // later try only when keep says so.
  void FailOnServer(Job& job, DownloadFailure why, bool keep);
  // Ends every download that has not ended: the transfers stop, partial files stay.
  void Abandon();

  HttpSettings settings_;
  HttpTransport transport_;
  // Every download by its Id; nullptr once the caller has taken its result.
  std::vector<std::unique_ptr<Job>> jobs_;
  // The downloads waiting for their first try or, after a pause, for the next, in the order
  // they were added; and those whose try runs, by their transfer.
  std::set<Id> waiting_;
  std::unordered_map<HttpTransport::Id, Id> running_;
};

// Sends one GET for url and reads the response (tried again as Downloads says). Never
// throws for network trouble. http and https URLs; a body longer than settings.max_body
// makes the response incomplete. progress is told how the transfer goes (also while it waits
// to try again); false from it abandons the transfer.
HttpAnswer HttpGet(const std::string& url, const HttpSettings& settings = {},
                   const TransferObserver& progress = nullptr);
// The same for the file name on servers, each asked in turn as Downloads says.
HttpAnswer HttpGet(const DownloadServers& servers, const std::string& name,
                   const HttpSettings& settings, const TransferObserver& progress = nullptr);

// Fetches url into target. Done when the response arrived completely with a status from 100
// to 299 and its body replaced target (created, or replaced whole keeping its permission
// bits; as options.durability says, flushed to disk before it takes the name). Otherwise the
// failure says why, with target untouched. Tried again as Downloads says.
// Throws FileError when target cannot be written.
Downloaded DownloadFile(const std::string& url, const std::string& target,
                        const HttpSettings& settings = {}, const DownloadOptions& options = {});
// The same for the file name on servers, each asked in turn as Downloads says.
Downloaded DownloadFile(const DownloadServers& servers, const std::string& name,
                        const std::string& target, const HttpSettings& settings,
                        const DownloadOptions& options = {});

}  // namespace zb
