// The download folder's rules, in one place for the installer and zembrant-publish, so the
// vendor's check reads a folder exactly as installers will: the names of its files, the
// module list, which module names can be used, the version rule that decides whether a
// module is installed, the signed size and digest of a file, and what counts as a
// successful answer of the server. Also the installed-versions file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_file.h"
#include "platform/settings_store.h"

namespace zb {

// The size and SHA-256 (64 lower-case hex digits) that a body must have.
struct ExpectedContent {
  uint64_t size = 0;
  std::string sha256;
};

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

// text in double quotes for a message, control characters shown as \xNN so that every
// message stays on one line.
std::string QuotedName(std::string_view text);

// The most bytes the small files may have, whatever larger cap is configured: the remote
// version file and every signature; and the manifest. Neither can then cost a run much
// memory or time, even when something on the way makes them endless.
inline constexpr uint64_t kMostSmallFileBytes = uint64_t{64} << 10;
inline constexpr uint64_t kMostManifestBytes = uint64_t{16} << 20;

// The first line of a text (up to CR or LF), as a list of lines gives it: the remote
// version file's version. nullopt for an empty text.
std::optional<std::string> FirstLine(const std::string& text);

// The installer version that the remote version file offers: its first line, when that is
// a number; nullopt when it is not (a page that is no number offers no installer).
std::optional<std::string> OfferedInstallerVersion(const std::string& version_file);
// Whether the installer version offered is newer than local (this installer's own, as
// GetVersionString gives it): both are numbers and local is the smaller.
[[nodiscard]] bool IsNewerInstallerVersion(const std::string& offered, const std::string& local);

// Splits the "moduls" value strictly at ";" (no trimming; empty items kept; an empty value
// gives no items). An item that begins with a double quote runs to the next double quote
// that is not doubled ("" inside stands for one ") and may contain ";"; text after the
// closing quote up to the next ";" still belongs to the item.
std::vector<std::string> SplitModuleList(const std::string& moduls);

// The module names listed by the manifest, in installation order. The value is read raw:
// the list has quoting rules of its own, so quotes around the whole value are the first
// and last name's, not the INI file's ("a;x";"b;y" lists a;x and b;y).
std::vector<std::string> ReadModuleList(const TIniPropStorage& manifest);
std::vector<std::string> ReadModuleList(const IniFile& manifest);

// The version text of module (the manifest's available version, or the installed version in
// the installed-versions file); "0" when the key is missing.
std::string ReadModuleVersion(const TIniPropStorage& store, const std::string& module);
std::string ReadModuleVersion(const IniFile& manifest, const std::string& module);

// True for a name that stays a plain file in the application folder: not empty, not "." or
// "..", no "/" and no control character. Module names come from the server and become local
// file names, so the installer uses no other name as a path.
[[nodiscard]] bool IsPlainFileName(const std::string& name);

// Why a run refuses to install module, whatever the server says of it: its name is no plain
// file name, or it is the run lock's. nullopt when it is not refused.
std::optional<std::string> RefusedModuleReason(const std::string& module);

// Why a static server would not serve the file under name as the installer asks for it (it
// appends the name to the URL as it is): a "?", "#", "%" or "\", or a blank at either end.
// nullopt when there is no such reason.
std::optional<std::string> ServedNameProblem(const std::string& name);

// A name that can be a key of the manifest: the key of a line is trimmed and ends at the
// first "=", and a line starting with ";" is a comment.
[[nodiscard]] bool IsUsableKey(const std::string& name);

// The number a recorded (installed) version text stands for: one that cannot be read, or
// is not finite, counts as 0, so a damaged record makes the module install again instead of
// stopping every run.
long double InstalledVersion(const std::string& recorded);

// Whether a module is installed: when its file is missing, or when its listed version is
// greater than the installed one and than 0 (the versions are parsed only when the file is
// there). Throws ConvertError for a listed version that is not a number.
bool NeedsInstalling(bool present, const std::string& listed, const std::string& installed);

// Why text is no version number the installer can compare: not a number by its rules, or
// not finite. nullopt when it is one.
std::optional<std::string> VersionNumberProblem(const std::string& text);

// Why a listed version never updates an installed module: not a number, not finite, or not
// greater than 0. nullopt when it does.
std::optional<std::string> ListedVersionProblem(const std::string& text);

// The size and digest that the signed manifest gives for name; nullopt when it gives none,
// or none of the right form.
std::optional<ExpectedContent> SignedContent(const IniFile& manifest, const std::string& name);
// The manifest's entries that give name the size and digest of content.
std::vector<IniFile::Value> SignedContentEntries(const std::string& name,
                                                 const ExpectedContent& content);
// Whether text is a SHA-256 as the manifest writes it: 64 lowercase hex digits.
[[nodiscard]] bool IsSha256Hex(std::string_view text);
// Whether bytes of this size and SHA-256 are the ones expected.
[[nodiscard]] bool HasContent(const ExpectedContent& expected, uint64_t size,
                              const std::string& sha256);

// An answer of the server with this status gives the file, once it is complete. Downloads
// count an answer as fetched by this rule alone.
[[nodiscard]] bool IsSuccessStatus(int status);

}  // namespace zb
