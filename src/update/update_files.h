// The files of the download folder: the manifest, the remote version file, the installer,
// the client library and the signatures; and the installed-versions file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/settings_store.h"
#include "update/download.h"

namespace zb {

// Where the download folder lies on the server (after scheme, host and port).
inline constexpr char kDownloadPath[] = "/download/linux/";
inline constexpr char kManifestFile[] = "version_zmb.ini";
inline constexpr char kInstalledVersionsFile[] = "uupdate.ini";
inline constexpr char kRemoteVersionFile[] = "version_zmb.html";
inline constexpr char kVersionSection[] = "VERSION";
inline constexpr char kModulesKey[] = "moduls";
// The installer proper and the replacement copy it downloads, in the application folder and
// (the first) on the download server.
inline constexpr char kInstallerName[] = "Zembrant_installer";
inline constexpr char kInstallerCopyName[] = "Zembrant_installer_upd";
// Held locked by every run for its whole life, so that runs in one folder never overlap.
inline constexpr char kRunLockFile[] = "Zembrant_installer.lock";
// The MySQL client library the application uses, fetched once.
inline constexpr char kClientLibrary[] = "libmysqlclient.so";
// The minisign signature of a signed file lies beside it under its name + this suffix.
inline constexpr char kSignatureSuffix[] = ".minisig";
// Sections of a signed manifest: per file name (each module, and the client library) the
// SHA-256 of its bytes in lower-case hex, and its size in bytes.
inline constexpr char kSha256Section[] = "SHA256";
inline constexpr char kSizeSection[] = "SIZE";

// The most bytes the small files may have, whatever larger cap is configured: the remote
// version file and every signature; and the manifest. Neither can then cost a run much
// memory or time, even when something on the way makes them endless.
inline constexpr uint64_t kMostSmallFileBytes = uint64_t{64} << 10;
inline constexpr uint64_t kMostManifestBytes = uint64_t{16} << 20;

// http with the cap for a file of that name: the caps above for the small files and the
// manifest; any other file keeps the configured one.
HttpSettings SettingsFor(HttpSettings http, std::string_view file_name);

// The first line of a text (up to CR or LF), as a list of lines gives it: the remote
// version file's version. nullopt for an empty text.
std::optional<std::string> FirstLine(const std::string& text);

// Splits the "moduls" value strictly at ";" (no trimming; empty items kept; an empty value
// gives no items). An item that begins with a double quote runs to the next double quote
// that is not doubled ("" inside stands for one ") and may contain ";"; text after the
// closing quote up to the next ";" still belongs to the item.
std::vector<std::string> SplitModuleList(const std::string& moduls);

// The module names listed by the manifest that store is bound to, in installation order.
std::vector<std::string> ReadModuleList(const TIniPropStorage& manifest);

// The version text of module in store (the manifest's available version, or the installed
// version in the installed-versions file); "0" when the key is missing.
std::string ReadModuleVersion(const TIniPropStorage& store, const std::string& module);

// The same two from the [VERSION] section of a manifest already read.
std::vector<std::string> ReadModuleList(const IniFile& manifest);
std::string ReadModuleVersion(const IniFile& manifest, const std::string& module);

}  // namespace zb
