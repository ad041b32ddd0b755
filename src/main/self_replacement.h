// Keeping the installer itself current: the installer proper fetches a newer copy and starts
// it; the copy then overwrites the installer proper once the old process has gone.
#pragma once

#include <chrono>
#include <string>

#include "update/download.h"
#include "update/update_files.h"

namespace zb {

inline constexpr char kInstallerCopyName[] = "Zembrant_installer_upd";

// How the downloaded copy takes over.
enum class Handover {
  kStartProcess,    // started as a process of its own; this one then ends
  kReplaceProcess,  // this process becomes the copy (same process id and exit status)
};

// In folder (ending in "/"): deletes a leftover copy, compares the server's installer
// version with our own and, when the server's is higher, downloads the new installer as the
// copy and hands over to it with "-x <exit_option>". True when the copy was started, so
// this process should end. Never throws: any failure means "no update".
[[nodiscard]] bool StartNewerInstaller(const std::string& folder, const std::string& download_base,
                         const std::string& exit_option, Handover handover,
                         const HttpSettings& http = {});

// Overwrites installer with the bytes of copy, trying again (with a short pause) while the
// old installer still runs its executable, for at most retry_bound. True when it worked.
[[nodiscard]] bool OverwriteInstaller(const std::string& copy, const std::string& installer,
                        std::chrono::milliseconds retry_bound);

}  // namespace zb
