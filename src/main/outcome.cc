/*
 * Tells how a run ended: as an exit status for a silent run, as single lines for its files and its
 * manifest, and as one warning text for an interactive run. The texts come from the RunReport and
 * from installer_not_replaced, where an empty string means there is nothing to tell about the
 * installer. ExitStatus and WarningText both judge the manifest before the files, since without a
 * usable manifest the list of files says nothing about what is current.
 */
#include "main/outcome.h"

#include "platform/text.h"
#include "platform/translator.h"
#include "update/folder_policy.h"
#include "update/rules/update_files.h"

namespace zb {

int ExitStatus(RunEnd end, const RunReport& report, const std::string& installer_not_replaced) {
  if (end == RunEnd::kStoppedByError) return kExitStopped;
  // An expired manifest has its reason in manifest_refused too, so this test must come before the
  // next one: the other way round it would end with 1 instead of 3.
  if (!report.manifest_fetched || report.manifest_expired) return kExitNoManifest;
  if (!report.manifest_refused.empty()) return kExitStopped;
  // Having every file in place is not enough for 0: a newer installer that was not taken turns the
  // same run into a 2.
  return report.AllInstalled() && installer_not_replaced.empty() ? kExitCurrent : kExitIncomplete;
}

std::string InstallerLine(const std::string& not_replaced) {
  return std::string(kInstallerName) + ": " + Tr("not replaced") + ": " + Tr(not_replaced);
}

std::string OutcomeLine(const FileOutcome& file) {
  using Kind = FileOutcome::Kind;
  switch (file.kind) {
    case Kind::kCurrent:
    case Kind::kWaiting:
      return {};
    case Kind::kHeld:
      return HeldLine(file.name, file.version);
    case Kind::kInstalled:
      return file.name + ": " + Tr("installed") + (file.version.empty() ? "" : " " + file.version);
    case Kind::kUpdated:
      return file.name + ": " + Tr("updated to") + " " + file.version +
             (file.patch_bytes ? " (patch, " + std::to_string(*file.patch_bytes) + " bytes)" : "");
    case Kind::kRepaired:
      return file.name + ": " + Tr("repaired") + " " + file.version + " (" +
             Tr("it differed from the signed release") + ")";
    case Kind::kMadeExecutable:
      return file.name + ": " + Tr("made executable");
    case Kind::kStaged:
      return file.name + ": " + Tr("staged") + ": " + Tr(file.reason) + "; " +
             Tr("it is installed by the next run");
    // Takes the kinds not named above, so a kind added to FileOutcome is told as not installed
    // until it gets a case of its own.
    default:
      return file.name + ": " + Tr("not installed") + ": " + Tr(file.reason);
  }
}

std::string ManifestLine(const RunReport& report) {
  return std::string(kManifestFile) + ": " + Tr("not fetched") + ": " + Tr(report.manifest_problem);
}

std::string RefusedManifestLine(const RunReport& report) {
  return report.manifest_expired ? ExpiredManifestLine(report.manifest_refused)
                                 : WithFullStop(Tr(report.manifest_refused));
}

std::string ExpiredManifestLine(const std::string& expired) { return Tr(expired); }

namespace {
// The last line of a run that stopped before the modules.
std::string NothingInstalledLine() { return Tr("Nothing was installed or updated."); }
}  // namespace

std::string NothingTrustedText(const std::string& reason) {
  return WithFullStop(Tr(reason)) + "\n" + NothingInstalledLine();
}

std::string WarningText(const RunReport& report, const std::string& installer_not_replaced) {
  const std::string installer =
      installer_not_replaced.empty()
          ? std::string()
          : Tr("The newer installer was not taken") + ": " + Tr(installer_not_replaced) + ".\n";
  if (!report.manifest_refused.empty())
    return installer + NothingTrustedText(report.manifest_refused);
  if (!report.manifest_fetched) {
    return installer + Tr("The list of modules could not be fetched") + ": " +
           Tr(report.manifest_problem) + ".\n" + NothingInstalledLine();
  }
  std::string lines;
  if (!installer_not_replaced.empty()) lines += "\n" + InstallerLine(installer_not_replaced);
  for (const FileOutcome& file : report.files) {
    // Files in place are left out, so lines stays empty after a run without trouble, and the empty
    // text returned below means that no warning is due.
    if (file.InPlace()) continue;
    lines += "\n" + file.name + ": " + Tr(file.reason);
    // Its bytes wait beside it: the next run that finds it free puts them in place.
    if (file.kind == FileOutcome::Kind::kStaged)
      lines += "; " + Tr("close Zembrant, then run the installer again");
  }
  if (lines.empty()) return {};
  return Tr("These files could not be installed:") + lines + "\n\n" +
         Tr("The application may be older than the one on the server. "
            "Start the installer again later to complete the update.");
}

}  // namespace zb
