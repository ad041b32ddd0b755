// What a run leaves for monitoring: one JSON object per run (ZEMBRANT_REPORT) and a
// Prometheus textfile (ZEMBRANT_METRICS_DIR) for node_exporter's textfile collector, both
// replaced whole, so a reader never sees half of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/settings.h"
#include "update/installation_run.h"
#include "update/update_check.h"

namespace zb {

// The name of the textfile in the metrics folder.
inline constexpr char kMetricsFile[] = "zembrant_installer.prom";

// One file of a run as the report tells it.
struct ReportedModule {
  std::string name = {};
  std::optional<std::string> from = {};  // the version recorded before the run; none: no record
  std::optional<std::string> to = {};    // the version it has, or was offered, after the run
  std::string outcome = {};  // current, installed, updated, staged, held, waiting or failed
  uint64_t bytes = 0;        // fetched for it (the patch's when patched)
  bool patch = false;
  std::string reason = {};  // failed or staged: why
  std::string server = {};  // fetched: where from
};

// One run, or one --check, as the report tells it.
struct RunRecord {
  std::string installer;  // the installer's own version
  int64_t started = 0;    // unix seconds
  double seconds = 0;
  int status = 0;  // the exit status (an interactive run's: the one a silent run would have)
  std::optional<int64_t> manifest_signed;  // with a key: the manifest's signing time
  std::string server;                      // where the manifest came from, when known
  std::vector<ReportedModule> modules;
  std::optional<std::string> error;  // the line a run that stopped with an error told

  // Counted by how they stand after the run.
  uint64_t FetchedBytes() const;
};

// The versions recorded in the folder's installed versions before a run, by module.
using RecordedVersions = std::map<std::string, std::string>;
RecordedVersions ReadRecordedVersions();

// A file's outcome in a run as the report tells it; recorded: the versions before the run.
ReportedModule ReportedOutcome(const FileOutcome& file, const RecordedVersions& recorded);

// "2027-01-02T23:16:00Z".
std::string UtcIsoTime(int64_t unix_seconds);

// The text of s as a JSON string, quotes included: quotes, backslashes and control
// characters escaped, UTF-8 characters kept as they are, any other byte as U+FFFD.
std::string JsonString(std::string_view s);

// The report as one JSON object on one line (with a final newline).
std::string ReportJson(const RunRecord& record);

// The textfile for record; last_success: the time of the last run that ended with status 0,
// this one's when it did.
std::string MetricsText(const RunRecord& record, std::optional<int64_t> last_success);

// The time of the last successful run that the textfile text tells; nullopt when it tells
// none.
std::optional<int64_t> LastSuccessIn(std::string_view metrics_text);

// Writes the report and the textfile where settings say (each replaced whole); a file that
// cannot be written is told in one line on standard error, and changes nothing else.
void WriteRunRecords(const RunRecordSettings& settings, const RunRecord& record,
                     bool with_metrics = true);

// The last run as the report at report_file tells it; nullopt when there is none that can be
// read.
struct LastRun {
  int64_t started = 0;
  int status = 0;
  std::optional<std::string> error;
};
std::optional<LastRun> ReadLastRun(const std::string& report_file);

// The records of one process's run (or --check), from its start to its end.
class RunRecorder {
 public:
  // The run starts now.
  explicit RunRecorder(RunRecordSettings settings);
  const RunRecordSettings& Settings() const { return settings_; }

  // Before the run changes anything: the versions the folder records, the report's "from".
  void NoteRecordedVersions();
  // A run that went through or stopped with an error (error: the line it told) ended with
  // status. replaced_installer: set when this process is a newer installer that took the old
  // one's place, to the old one's version ("" when unknown); installer_not_replaced: why a
  // newer one offered was not taken.
  void RunEnded(const RunReport& report, int status, std::optional<std::string> error,
                const std::optional<std::string>& replaced_installer,
                const std::string& installer_not_replaced) const;
  // A start that stopped before any run with the line error.
  void Stopped(int status, const std::string& error) const;
  // --check's answer (a report only: a check is no run of the metrics).
  void Checked(const UpdateCheck& check, int status, std::optional<std::string> error) const;

 private:
  RunRecord Record(int status, std::optional<std::string> error) const;

  RunRecordSettings settings_;
  int64_t started_;
  std::chrono::steady_clock::time_point start_;
  RecordedVersions recorded_;
};

// What a user who cannot write a folder is told: line, that its owner updates it and, when
// the last run is known, how that ended; short_line, its first words (for a progress bar).
struct OwnersFolderText {
  std::string line;
  std::string short_line;
};
OwnersFolderText TellOwnersFolder(const std::string& folder, const std::string& owner,
                                  const std::optional<LastRun>& last);

}  // namespace zb
