#include "main/outcome.h"

#include "platform/translator.h"
#include "update/update_files.h"

namespace zb {

int ExitStatus(const RunReport& report) {
  if (!report.manifest_fetched) return kExitNoManifest;
  return report.AllInstalled() ? kExitCurrent : kExitIncomplete;
}

std::string OutcomeLine(const FileOutcome& file) {
  using Kind = FileOutcome::Kind;
  switch (file.kind) {
    case Kind::kCurrent:
      return {};
    case Kind::kInstalled:
      return file.name + ": " + Tr("installed") + (file.version.empty() ? "" : " " + file.version);
    case Kind::kUpdated:
      return file.name + ": " + Tr("updated to") + " " + file.version;
    default:
      return file.name + ": " + Tr("not installed") + ": " + Tr(file.reason);
  }
}

std::string ManifestLine(const RunReport& report) {
  return std::string(kManifestFile) + ": " + Tr("not fetched") + ": " + Tr(report.manifest_problem);
}

std::string WarningText(const RunReport& report) {
  if (!report.manifest_fetched) {
    return Tr("The list of modules could not be fetched") + ": " + Tr(report.manifest_problem) +
           ".\n" + Tr("Nothing was installed or updated.");
  }
  std::string lines;
  for (const FileOutcome& file : report.files)
    if (!file.InPlace()) lines += "\n" + file.name + ": " + Tr(file.reason);
  if (lines.empty()) return {};
  return Tr("These files could not be installed:") + lines + "\n\n" +
         Tr("The application may be older than the one on the server. "
            "Start the installer again later to complete the update.");
}

}  // namespace zb
