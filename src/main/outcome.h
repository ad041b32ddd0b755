// How a run's outcome is told: lines for silent runs, the warning of interactive ones, and
// the exit status that scripts and service managers see.
#pragma once

#include <string>

#include "update/installation_run.h"

namespace zb {

// Every status the installer ends with is one of these.
inline constexpr int kExitSuccess = 0;  // --help, --version, an interactive run, and Abort
                                        // in the exception dialog
// Of a silent run, and alike of --check and --verify:
inline constexpr int kExitCurrent = 0;     // every listed file is in place and current
inline constexpr int kExitStopped = 1;     // the run stopped with an error (any command too)
inline constexpr int kExitIncomplete = 2;  // the run finished, some file is not installed or a
                                           // newer installer was not taken
inline constexpr int kExitNoManifest = 3;  // the manifest could not be fetched, or it expired
// Of --check: something would be installed or updated (as dnf check-update says it).
inline constexpr int kExitUpdatesAvailable = 100;
// Of --verify: some module is not the signed release's bytes.
inline constexpr int kExitModulesDiffer = 100;

// How a silent run ended: it went through, with its report, or an error stopped it.
enum class RunEnd { kFinished, kStoppedByError };

// The exit status of a silent run. installer_not_replaced: why a newer installer was not
// taken; empty when none was offered or it was.
int ExitStatus(RunEnd end, const RunReport& report, const std::string& installer_not_replaced);

// The line for a newer installer that was not taken.
std::string InstallerLine(const std::string& not_replaced);

// The line for a file that was installed, updated or made executable ("reports: updated to
// 201105.1") or could not be ("reports: not installed: the server answered 404", "reports:
// staged: ..."); empty for a current file.
std::string OutcomeLine(const FileOutcome& file);

// The line for a manifest that could not be fetched.
std::string ManifestLine(const RunReport& report);

// The line for a manifest that cannot be trusted (RunReport::manifest_refused).
std::string RefusedManifestLine(const RunReport& report);

// The line for a manifest that expired (its reason, "version_zmb.ini: expired on ...; the
// server may be serving an old copy"), told like one that could not be fetched.
std::string ExpiredManifestLine(const std::string& expired);

// What an interactive start shows when the download cannot be trusted (a refused manifest,
// a public key that cannot be used): the reason, and that nothing was installed.
std::string NothingTrustedText(const std::string& reason);

// The warning an interactive run shows when something could not be installed; empty when
// all went well.
std::string WarningText(const RunReport& report, const std::string& installer_not_replaced = {});

}  // namespace zb
