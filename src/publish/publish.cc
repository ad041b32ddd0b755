/*
 * Runs the publishing commands on a download folder and turns their outcome into an exit status.
 * RunPublish parses the arguments and hands them to Check, Sign or Stamp. Checking and signing
 * share one pass over the folder, CheckContents, which collects problems in a FolderCheck and what
 * it read in a Contents; CheckFolder adds the version file, the hashes and the signatures.
 * SignFolder goes on only when that pass found nothing, writes the manifest entries before the
 * signature that covers them, and ends by running CheckFolder on its own result.
 */
#include "publish/publish.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <tuple>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/ini_file.h"
#include "platform/text.h"
#include "platform/version_resource.h"
#include "update/installation_run.h"
#include "update/trust.h"
#include "update/update_files.h"
#include "update/version.h"

namespace zb {
namespace {

constexpr char kProgram[] = "zembrant-publish";
// Goes into each signature file as its untrusted comment, which a minisign signature does not
// cover, so nothing may be decided from it.
constexpr char kUntrustedComment[] = "signature from zembrant-publish secret key";

// The commands, options and exit statuses named here are those that ParseCommandLine and
// RunPublish act on, so a change there needs one here. The raw string ends at the first closing
// parenthesis followed by a double quote, so the text must not contain that pair.
constexpr char kHelp[] = R"(Usage: zembrant-publish COMMAND [OPTIONS] ARGUMENTS

Checks, stamps and signs the download folder that the Zembrant installer reads
(the folder served as <server>/download/linux/).

Commands:
  check [--public-key KEY] FOLDER
      Reads FOLDER as the installer does and reports every problem with its file
      and line: the manifest version_zmb.ini, each module it lists (a plain file
      name, uploaded, a version greater than 0), the client library
      libmysqlclient.so, and the first line of version_zmb.html against the
      version stamped in Zembrant_installer. With KEY, the folder must be signed
      and every signature, hash and size must verify; KEY is the public key line
      that minisign -G prints, as ZEMBRANT_PUBLIC_KEY takes it.
  sign --key SECRET_KEY_FILE [--password-fd N] FOLDER
      Writes version_zmb.html from the stamp of Zembrant_installer, the [SHA256]
      and [SIZE] sections of version_zmb.ini (every module and the client
      library), and the minisign signatures version_zmb.ini.minisig and
      Zembrant_installer.minisig. SECRET_KEY_FILE is a minisign secret key file;
      the password of an encrypted one is read from file descriptor N (up to the
      first line break), or else asked for on the terminal. A folder with
      problems is not signed.
  stamp FILE FILEVERSION
      Sets the FileVersion stamped into the installer FILE (four numbers, for
      example 20.11.5.0, which gives the version 201105.0), without rebuilding.

A release: build, stamp, sign, check, upload.

Options:
  -h, --help  show this text

Exit status: 0 done (check: no problem), 1 problems found or the command failed,
2 wrong usage.
)";

// A command line that cannot be followed.
class UsageError : public Error {
 public:
  using Error::Error;
};

// text in double quotes, control characters shown as \xNN so that every report stays on
// one line.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  // The bytes are taken as unsigned: with a signed char, those from 0x80 up would be negative,
  // pass for control characters and break up UTF-8 names.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      // Four characters and the terminating zero: a line feed becomes \x0A.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      quoted += hex;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// The name of a folder as given, without "/" at its end: reports add "/" and a file name.
std::string FolderName(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The problems of one download folder, reported under the folder's name as given.
class FolderCheck {
 public:
  explicit FolderCheck(const std::string& folder) : folder_(FolderName(folder)) {}
  const std::string& Folder() const { return folder_; }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // The overload with an error code does not throw: a folder that cannot be examined counts as no
  // folder.
  bool IsFolder() const {
    std::error_code error;
    return std::filesystem::is_directory(folder_, error);
  }
  // A problem of the file name in the folder.
  void Add(const std::string& name, int line, std::string text) {
    problems_.push_back({Path(name), line, std::move(text)});
  }
  void AddForFolder(std::string text) { problems_.push_back({folder_, 0, std::move(text)}); }
  std::vector<Problem>& Problems() { return problems_; }

 private:
  std::string folder_;
  std::vector<Problem> problems_;
};

// What the check of a folder's content read, for the checks and the signing after it.
struct Contents {
  // Every use must allow for null, except after a check without problems, since a missing manifest
  // is itself a problem.
  std::unique_ptr<IniFile> manifest;  // null when missing or unreadable
  std::vector<std::string> modules;   // as listed
  // The files whose hash and size the manifest carries: each listed module present (once),
  // and the client library.
  std::vector<std::string> hashed_files;
  // Set before version, which is derived from it, so whoever finds a version may read file_version
  // too.
  std::optional<std::string> file_version;  // the installer's stamp
  std::optional<std::string> version;       // its version text, when it is a number
};

// Why text is no version the installer can use: not a number by its rules, not finite, or
// (where positive) not greater than 0. nullopt when it is fine.
std::optional<std::string> VersionProblem(const std::string& text, bool positive) {
  long double value;
  try {
    value = ParseVersion(text);
  } catch (const ConvertError& error) {
    return error.what();
  }
  // Infinity and NaN are turned away here, so the comparison with 0 below deals with ordinary
  // numbers only.
  if (!std::isfinite(value)) return Quoted(text) + " is not a finite number";
  if (positive && !(value > 0)) return Quoted(text) + " is not greater than 0";
  return std::nullopt;
}

// Only the two kinds of repetition read line.earlier, the number of the line that counts. The kind
// without a key leaves the switch for the general text at the end.
std::string UnreadLineText(const IniFile::UnreadLine& line) {
  switch (line.kind) {
    case IniFile::UnreadLine::kRepeatedKey:
      return "this key repeats line " + std::to_string(line.earlier) +
             ", which is the one the installer reads";
    case IniFile::UnreadLine::kRepeatedSection:
      return "this section repeats line " + std::to_string(line.earlier) +
             "; the installer reads only the first";
    case IniFile::UnreadLine::kNoKey:
      break;
  }
  return "neither [section], key=value nor a ; comment: the installer skips this line";
}

// A name that can be a key of the manifest: the key of a line is trimmed and ends at the
// first "=", and a line starting with ";" is a comment.
bool IsUsableKey(const std::string& name) {
  return TrimBlanks(name) == name && name.find('=') == std::string::npos && name[0] != ';';
}

// Checks one listed name and stops early only when the name itself is unusable. A missing file
// does not end the check, so a module lacking both its file and its version key gets two reports
// in one run. Problems of the list are placed at list_line, those of a version at the version's
// own line.
void CheckModule(FolderCheck& check, const IniFile& manifest, const std::string& module,
                 int list_line, Contents& contents) {
  if (!IsPlainFileName(module)) {
    check.Add(kManifestFile, list_line,
              "the module name " + Quoted(module) + " is not a plain file name: the installer " +
                  "skips it");
    return;
  }
  if (!IsUsableKey(module)) {
    check.Add(kManifestFile, list_line,
              "the module name " + Quoted(module) + " cannot be a key of the manifest (blanks " +
                  "at an end, an \"=\" or a leading \";\"): its version is never found");
    return;
  }
  if (!IsRegularFile(check.Path(module))) {
    check.Add(kManifestFile, list_line,
              "the module " + Quoted(module) + " is listed, but the folder has no file of that " +
                  "name");
  } else {
    // Only files that are present get here, so the hashing later does not report a missing module
    // a second time.
    contents.hashed_files.push_back(module);
  }
  const int line = manifest.LineOf(kVersionSection, module);
  // A missing key is told apart from a version of 0 by its line number, because the version that
  // is read would be 0 in both cases.
  if (line == 0) {
    check.Add(kManifestFile, list_line,
              "the module " + Quoted(module) + " has no version key: its version counts as 0, " +
                  "so the installer never updates it");
  } else if (auto problem = VersionProblem(ReadModuleVersion(manifest, module), true)) {
    check.Add(kManifestFile, line, "the version of " + Quoted(module) + ": " + *problem);
  }
}

// Reports the lines that the parser passed over, then checks each distinct module of the list.
// Without the list key it returns early and contents.modules stays empty.
void CheckManifest(FolderCheck& check, const IniFile& manifest, Contents& contents) {
  for (const IniFile::UnreadLine& line : manifest.UnreadLines()) {
    check.Add(kManifestFile, line.number, UnreadLineText(line));
  }
  const int list_line = manifest.LineOf(kVersionSection, kModulesKey);
  if (list_line == 0) {
    check.Add(kManifestFile, 0,
              "no key \"moduls\" in a section [VERSION]: the installer sees no modules");
    return;
  }
  contents.modules = ReadModuleList(manifest);
  std::set<std::string> seen;
  // Keys compare without regard to letter case: two such names would share their entries.
  std::unordered_map<std::string, std::string> by_key;
  // For the list a.so, A.so, a.so the first name is checked, the second is reported because its
  // lower-case form is already taken, and the third is skipped as an exact repeat. The exact test
  // has to come first, or a plain repeat would be reported as a difference in letter case.
  for (const std::string& module : contents.modules) {
    if (!seen.insert(module).second) continue;  // installed twice over; harmless
    auto [first, added] = by_key.emplace(AsciiLowerCase(module), module);
    if (!added) {
      check.Add(kManifestFile, list_line,
                "the modules " + Quoted(first->second) + " and " + Quoted(module) +
                    " differ only in letter case, so they share their keys in the manifest");
      continue;
    }
    CheckModule(check, manifest, module, list_line, contents);
  }
}

// Fills file_version and version from the installer's stamp. When it adds no problem, both are
// set, and SignFolder relies on that when it reads them without a test.
void ReadInstallerVersion(FolderCheck& check, Contents& contents) {
  if (!IsRegularFile(check.Path(kInstallerName))) {
    check.Add(kInstallerName, 0, "missing: installers download it to update themselves");
    return;
  }
  try {
    contents.file_version = ReadFileVersion(check.Path(kInstallerName));
    // If this throws, file_version keeps the stamp just read, and the handler below can quote it.
    contents.version = VersionStringFromFileVersion(*contents.file_version);
  } catch (const IndexError&) {
    check.Add(kInstallerName, 0,
              "its FileVersion " + Quoted(*contents.file_version) + " has fewer than four parts");
    return;
  } catch (const Error& error) {
    check.Add(kInstallerName, 0, error.what());
    return;
  }
  if (auto problem = VersionProblem(*contents.version, false)) {
    check.Add(
        kInstallerName, 0,
        "its FileVersion " + Quoted(*contents.file_version) + " gives no version: " + *problem);
    // An unusable version is dropped, so CheckVersionFile does not compare against it and report a
    // second problem with the same cause.
    contents.version.reset();
  }
}

// Everything but the remote version file and the signatures: what signing needs.
Contents CheckContents(FolderCheck& check) {
  // The three parts are checked independently: a missing manifest does not hide a missing client
  // library or a bad stamp, and one run shows them all.
  Contents contents;
  if (!IsRegularFile(check.Path(kManifestFile))) {
    check.Add(kManifestFile, 0, "missing: the manifest lists the modules");
  } else {
    contents.manifest = std::make_unique<IniFile>(check.Path(kManifestFile));
    CheckManifest(check, *contents.manifest, contents);
  }
  if (IsRegularFile(check.Path(kClientLibrary))) {
    contents.hashed_files.push_back(kClientLibrary);
  } else {
    check.Add(kClientLibrary, 0, "missing: the installer downloads this client library");
  }
  ReadInstallerVersion(check, contents);
  return contents;
}

// Checks the first line of the remote version file by itself and then against the installer's
// stamp. Each failure returns at once, because the later tests need what the earlier ones
// established.
void CheckVersionFile(FolderCheck& check, const Contents& contents) {
  std::string text;
  if (!ReadWholeFile(check.Path(kRemoteVersionFile), text)) {
    check.Add(kRemoteVersionFile, 0,
              "missing: installers compare its first line with their own version");
    return;
  }
  const std::optional<std::string> line = FirstLine(text);
  if (!line) {
    check.Add(kRemoteVersionFile, 1, "empty: the first line must be the installer's version");
    return;
  }
  if (auto problem = VersionProblem(*line, false)) {
    check.Add(kRemoteVersionFile, 1, *problem);
    return;
  }
  // Both texts have passed VersionProblem, so neither call throws here. They are compared as
  // numbers, not as text: 201105 and 201105.0 agree.
  if (contents.version && ParseVersion(*line) != ParseVersion(*contents.version)) {
    check.Add(kRemoteVersionFile, 1,
              Quoted(*line) + " differs from the version of " + kInstallerName + ", " +
                  *contents.version + " (its FileVersion is " + *contents.file_version + ")");
  }
}

// Whether the folder holds a signature or a hash entry: then it is meant to be signed.
bool IsSigned(const FolderCheck& check, const Contents& contents) {
  // One signature file is enough. A folder with only one of the two counts as signed, and a check
  // with a key then reports the other as missing.
  for (const char* name : {kManifestFile, kInstallerName}) {
    if (FileExists(check.Path(std::string(name) + kSignatureSuffix))) return true;
  }
  if (!contents.manifest) return false;
  // Only entries of files that are present and expected count; a leftover entry for some other
  // name does not make the folder signed.
  for (const std::string& name : contents.hashed_files) {
    if (contents.manifest->LineOf(kSha256Section, name) != 0 ||
        contents.manifest->LineOf(kSizeSection, name) != 0) {
      return true;
    }
  }
  return false;
}

// Compares the manifest's [SHA256] and [SIZE] entries with the files.
void CheckHashes(FolderCheck& check, const Contents& contents) {
  // The manifest must not be null; CheckFolder tests that before the call.
  const IniFile& manifest = *contents.manifest;
  for (const std::string& name : contents.hashed_files) {
    std::string bytes;
    if (!ReadWholeFile(check.Path(name), bytes)) continue;  // gone meanwhile
    // The actual values are made in the same way as SignFolder writes them, so they can be
    // compared as text. A size written as 042 therefore differs from 42.
    const struct {
      const char* section;
      std::string actual, what;
    } entries[] = {
        {kSha256Section, Sha256Hex(bytes), "SHA-256"},
        {kSizeSection, std::to_string(bytes.size()), "size"},
    };
    for (const auto& entry : entries) {
      const int line = manifest.LineOf(entry.section, name);
      const std::string listed = manifest.ReadString(entry.section, name, "");
      // The line number decides whether an entry exists. A key with an empty value has a line, so
      // it is reported as a wrong value and not as a missing entry.
      if (line == 0) {
        check.Add(kManifestFile, 0,
                  "no entry for " + Quoted(name) + " in section [" + entry.section + "]");
      } else if (listed != entry.actual) {
        check.Add(kManifestFile, line,
                  "the " + entry.what + " of " + Quoted(name) + " is " + entry.actual + ", not " +
                      Quoted(listed) + " (changed after signing?)");
      }
    }
  }
}

// Verifies one file against the signature file beside it and adds at most one problem. The content
// is read whole and passed on as a single piece.
void CheckSignature(FolderCheck& check, const std::string& name, const PublicKey& key) {
  const std::string signature_name = name + kSignatureSuffix;
  std::string text, bytes;
  if (!ReadWholeFile(check.Path(signature_name), text)) {
    check.Add(signature_name, 0,
              "missing: an installer with a public key refuses " + Quoted(name) + " without it");
    return;
  }
  if (!ReadWholeFile(check.Path(name), bytes)) return;  // reported as missing already
  // The installer's own rule, so the two never disagree.
  std::string_view content = bytes;
  int64_t signed_at = 0;
  // Besides the verdict this yields the signing time, which is looked at only when no problem was
  // found.
  const auto problem = FindSignatureProblem(key, name, MessagePieces(&content, 1), text, &signed_at);
  if (!problem) {
    // A signing machine with a wrong date: installers refuse such a manifest.
    if (name == kManifestFile && SignedInTheFuture(signed_at, std::time(nullptr))) {
      // In a minisign signature file the third line is the trusted comment, which holds the
      // timestamp, so the report points there.
      check.Add(signature_name, 3,
                "signed in the future (timestamp " + std::to_string(signed_at) +
                    ", more than a day after this machine's clock): installers refuse it");
    }
    return;
  }
  switch (problem->kind) {
    case SignatureProblem::Kind::kMalformed:
      check.Add(signature_name, 0, "not a minisign signature: " + problem->reason);
      break;
    case SignatureProblem::Kind::kNotVerified:
      check.Add(signature_name, 0, "does not verify: " + problem->reason);
      break;
    case SignatureProblem::Kind::kTrustedComment:  // its third line
      check.Add(signature_name, 3, problem->reason + ": installers refuse it");
      break;
  }
}

// The first line read from descriptor fd (without its line break).
std::string ReadPasswordFrom(int fd) {
  std::string password;
  for (;;) {
    char c;
    // One byte at a time, so nothing beyond the first line break is taken from the descriptor.
    const ssize_t n = read(fd, &c, 1);
    // A signal that interrupts the read is no failure; the same byte is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw Error("Cannot read the password from file descriptor " + std::to_string(fd) + ": " +
                  std::strerror(errno));
    }
    // The end of the input closes the line just as a line break does, so a file without a final
    // line break works, and an empty one gives an empty password.
    if (n == 0 || c == '\n') break;
    password += c;
  }
  // Takes off one CR, so a file with CRLF line ends gives the same password as one with LF.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// Asks for the password on the controlling terminal, without echo.
std::string AskPassword(const std::string& key_file) {
  // Opens the controlling terminal itself and not standard input, so the prompt still works when
  // input or output is redirected.
  FileDescriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.IsOpen()) {
    throw SignatureError("The secret key is encrypted and there is no terminal to ask for its " +
                         std::string("password: give it with --password-fd N"));
  }
  termios saved;
  // When this fails, saved holds nothing usable. The restorer then gets a null pointer and echo is
  // left alone.
  const bool is_terminal = tcgetattr(tty.Get(), &saved) == 0;
  // Puts echo back however the reading ends.
  struct EchoRestorer {
    int fd;
    const termios* saved;
    ~EchoRestorer() {
      if (saved) tcsetattr(fd, TCSAFLUSH, saved);
    }
  } restorer{tty.Get(), is_terminal ? &saved : nullptr};
  if (is_terminal) {
    termios quiet = saved;
    // Only echo is cleared. The terminal stays in its line mode, so the user can still correct
    // typing before Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty.Get(), TCSAFLUSH, &quiet);
  }
  std::ignore = WriteAll(tty.Get(), "Password for " + key_file + ": ");
  std::string password = ReadPasswordFrom(tty.Get());
  // The Enter that ended the password was not echoed, so without this the next output would
  // continue on the prompt's line.
  std::ignore = WriteAll(tty.Get(), "\n");
  return password;
}

struct CommandLine {
  std::string command;
  std::map<std::string, std::string> options;  // by name ("--key")
  std::vector<std::string> operands;
  bool help = false;
};

// Options take a value, as "--name value" or "--name=value"; "--" ends the options.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  // Lists each command with the options it takes. A command added here also needs its own branch
  // in RunPublish, where whatever is left over goes to Stamp.
  static const std::map<std::string, std::set<std::string>> kOptions = {
      {"check", {"--public-key"}},
      {"sign", {"--key", "--password-fd"}},
      {"stamp", {}},
      {"help", {}},
  };
  CommandLine line;
  bool options_ended = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A single "-" is an operand, and so is everything after "--", which allows a folder whose
    // name starts with a dash.
    const bool is_option = !options_ended && argument.size() > 1 && argument[0] == '-';
    if (is_option && (argument == "--help" || argument == "-h")) {
      line.help = true;
    } else if (is_option && argument == "--") {
      options_ended = true;
    } else if (line.command.empty()) {
      // The command has to come before its options, since the options allowed depend on it. Only
      // the help options and "--" may stand ahead of it.
      if (is_option) throw UsageError("unknown option " + Quoted(argument));
      if (!kOptions.contains(argument)) throw UsageError("unknown command " + Quoted(argument));
      line.command = argument;
    } else if (is_option) {
      // Splits at the first "=" only: --key=a=b gives the name --key and the value a=b. Without an
      // "=" the substr takes the whole argument as the name.
      const size_t equals = argument.find('=');
      const std::string name = argument.substr(0, equals);
      if (!kOptions.at(line.command).contains(name)) {
        throw UsageError("unknown option " + Quoted(name) + " for " + line.command);
      }
      std::string value;
      if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < arguments.size()) {
        // The next argument is taken as the value whatever it looks like, even with a leading
        // dash, and the increment keeps the loop from reading it again.
        value = arguments[++i];
      } else {
        throw UsageError("the option " + name + " needs a value");
      }
      if (!line.options.emplace(name, value).second) throw UsageError(name + " is given twice");
    } else {
      line.operands.push_back(argument);
    }
  }
  return line;
}

// The names serve both as the expected count and as the text of the message, for example "stamp
// takes FILE FILEVERSION".
void ExpectOperands(const CommandLine& line, const std::vector<std::string>& names) {
  if (line.operands.size() == names.size()) return;
  std::string usage;
  for (const std::string& name : names) usage += " " + name;
  throw UsageError(line.command + " takes" + usage);
}

// Prints one line per problem and then a total, such as "2 problems in dist; nothing was signed".
// It returns the exit status for problems found, so callers can return its result directly.
int ReportProblems(const std::vector<Problem>& problems, const std::string& folder,
                   const std::string& outcome, std::ostream& err) {
  for (const Problem& problem : problems) err << ProblemText(problem) << "\n";
  err << problems.size() << (problems.size() == 1 ? " problem" : " problems") << " in " << folder
      << outcome << "\n";
  return 1;
}

// The key is parsed before the folder is read, so a malformed key ends as wrong usage with status
// 2 and not as a problem of the folder.
int Check(const CommandLine& line, std::ostream& out, std::ostream& err) {
  ExpectOperands(line, {"FOLDER"});
  std::optional<PublicKey> key;
  if (auto option = line.options.find("--public-key"); option != line.options.end()) {
    std::string reason;
    key = ParsePublicKey(option->second, &reason);
    if (!key) throw UsageError("--public-key: " + reason);
  }
  const std::string folder = FolderName(line.operands[0]);
  FolderSummary summary;
  const std::vector<Problem> problems = CheckFolder(folder, key, &summary);
  if (!problems.empty()) return ReportProblems(problems, folder, "", err);
  // Getting here means that CheckFolder went through to its end, because a missing folder would
  // have been a problem. The summary is therefore filled in.
  out << folder << ": ready to upload: " << summary.modules
      << (summary.modules == 1 ? " module" : " modules") << ", installer version "
      << summary.installer_version << ", ";
  // With a key and no problems, both signatures have been verified, since CheckFolder reports an
  // unsigned folder when a key is given.
  if (key) {
    out << "signatures verified with key " << KeyIdText(key->key_id) << "\n";
  } else if (summary.is_signed) {
    out << "signed (hashes match; give --public-key to verify the signatures)\n";
  } else {
    out << "not signed\n";
  }
  return 0;
}

// Settles all the options first and only then starts SignFolder, passing the reading of the key as
// a callback. A wrong option therefore fails before the folder or the key file is opened.
int Sign(const CommandLine& line, std::ostream& out, std::ostream& err) {
  ExpectOperands(line, {"FOLDER"});
  const auto key_option = line.options.find("--key");
  if (key_option == line.options.end()) throw UsageError("sign needs --key SECRET_KEY_FILE");
  const std::string& key_file = key_option->second;
  std::optional<int> password_fd;
  if (auto option = line.options.find("--password-fd"); option != line.options.end()) {
    // Returns the error instead of throwing it, so that text that is no number and a negative
    // number share one message.
    const auto refuse = [&] {
      return UsageError("--password-fd takes a file descriptor number, not " +
                        Quoted(option->second));
    };
    try {
      password_fd = StrToInt(option->second);
    } catch (const ConvertError&) {
      throw refuse();
    }
    if (*password_fd < 0) throw refuse();
  }
  const std::string folder = FolderName(line.operands[0]);
  bool key_read = false;
  const auto load_key = [&] {
    std::string text;
    if (!ReadWholeFile(key_file, text)) {
      throw FileError(FileProblem("Unable to open the secret key file", key_file, ENOENT));
    }
    // The password is a callback as well, so nobody is prompted unless ReadSecretKey asks for it.
    // A given descriptor takes precedence over the terminal.
    SecretKey key = ReadSecretKey(
        text, [&] { return password_fd ? ReadPasswordFrom(*password_fd) : AskPassword(key_file); });
    // Set only after the key has been read in full, so a wrong password still counts as not read.
    key_read = true;
    return key;
  };
  try {
    const std::vector<Problem> problems =
        SignFolder(folder, load_key, static_cast<int64_t>(std::time(nullptr)), out);
    if (!problems.empty()) return ReportProblems(problems, folder, "; nothing was signed", err);
  } catch (const Error& error) {
    err << kProgram << ": " << error.what() << "\n";
    // SignFolder loads the key before its first write, so without a key the folder is certain to
    // be unchanged. After that point an error may come between two writes, and the promise is not
    // made.
    if (!key_read) err << "Nothing in " << folder << " was changed.\n";
    return 1;
  }
  return 0;
}

// Reads the stamp back from the file after writing it, so the line printed shows what the file now
// holds and not what was typed.
int Stamp(const CommandLine& line, std::ostream& out) {
  ExpectOperands(line, {"FILE", "FILEVERSION"});
  const std::string& file = line.operands[0];
  WriteFileVersion(file, line.operands[1]);
  const std::string file_version = ReadFileVersion(file);
  out << file << ": FileVersion " << file_version << ", version "
      << VersionStringFromFileVersion(file_version) << "\n";
  return 0;
}

}  // namespace

// Writes "file:line: text", or "file: text" when the line is 0 and the problem belongs to no
// particular line.
std::string ProblemText(const Problem& problem) {
  if (problem.line == 0) return problem.file + ": " + problem.text;
  return problem.file + ":" + std::to_string(problem.line) + ": " + problem.text;
}

// Does the complete check. Hashes are compared only in a folder that IsSigned takes for signed, so
// an unsigned one can pass when no key is given. The summary is optional, is filled in even when
// there are problems, and stays untouched when the folder does not exist.
std::vector<Problem> CheckFolder(const std::string& folder, const std::optional<PublicKey>& key,
                                 FolderSummary* summary) {
  FolderCheck check(folder);
  if (!check.IsFolder()) {
    check.AddForFolder("no such folder");
    return check.Problems();
  }
  const Contents contents = CheckContents(check);
  CheckVersionFile(check, contents);
  const bool is_signed = IsSigned(check, contents);
  if (is_signed && contents.manifest) CheckHashes(check, contents);
  if (key && !is_signed) {
    check.AddForFolder(
        "not signed, so an installer with a public key refuses it (zembrant-publish sign "
        "signs it)");
  } else if (key) {
    for (const char* name : {kManifestFile, kInstallerName}) CheckSignature(check, name, *key);
  }
  if (summary) {
    summary->modules = contents.modules.size();
    summary->installer_version = contents.version.value_or("");
    summary->is_signed = is_signed;
  }
  return check.Problems();
}

// Checks, loads the key, then writes the manifest, the version file and the signatures in that
// order. An empty result means that the folder was signed and passed the check at the end;
// problems found before the key is loaded mean that nothing was written.
std::vector<Problem> SignFolder(const std::string& folder,
                                const std::function<SecretKey()>& load_key, int64_t timestamp,
                                std::ostream& progress) {
  FolderCheck check(folder);
  if (!check.IsFolder()) {
    check.AddForFolder("no such folder");
    return check.Problems();
  }
  Contents contents = CheckContents(check);
  if (!check.Problems().empty()) return check.Problems();
  // Comes after the check, so the user is not asked for a password for a folder that cannot be
  // signed. From here on the manifest, version and file_version are known to be set.
  const SecretKey key = load_key();

  std::vector<IniFile::Value> entries;
  // Every file is read and hashed before the manifest is touched, so one that cannot be read
  // throws while the folder is still unchanged.
  for (const std::string& name : contents.hashed_files) {
    std::string bytes;
    if (!ReadWholeFile(check.Path(name), bytes)) {
      throw FileError(FileProblem("Unable to open file", check.Path(name), ENOENT));
    }
    entries.push_back({kSha256Section, name, Sha256Hex(bytes)});
    entries.push_back({kSizeSection, name, std::to_string(bytes.size())});
  }
  contents.manifest->WriteStrings(entries);
  progress << check.Path(kManifestFile) << ": SHA-256 and size of " << contents.hashed_files.size()
           << " files\n";

  ReplaceFileContent(check.Path(kRemoteVersionFile), *contents.version + "\n");
  progress << check.Path(kRemoteVersionFile) << ": " << *contents.version << " (FileVersion "
           << *contents.file_version << " of " << kInstallerName << ")\n";

  for (const std::string name : {kManifestFile, kInstallerName}) {
    // The manifest has to be read again here: its signature must cover the bytes with the new
    // entries, so this loop cannot move above the call that writes them.
    std::string bytes;
    if (!ReadWholeFile(check.Path(name), bytes)) {
      throw FileError(FileProblem("Unable to open file", check.Path(name), ENOENT));
    }
    // minisign's own trusted comment: installers read the time and the file's name from it.
    ReplaceFileContent(check.Path(name + kSignatureSuffix),
                       SignToMinisig(key, bytes, DefaultTrustedComment(name, timestamp),
                                     kUntrustedComment));
    progress << check.Path(name + kSignatureSuffix) << "\n";
  }

  // What an installer with the key will see; a problem here is a fault of this program.
  std::string public_line = PublicKeyLine(key);
  // The public key is taken from the very line that is shown to the user, so the check also proves
  // that this line can be parsed and fits the signatures.
  std::vector<Problem> problems = CheckFolder(folder, ParsePublicKey(public_line));
  if (problems.empty()) {
    progress << "Signed " << check.Folder() << " with key " << KeyIdText(key.key_id)
             << ". Installers verify it with ZEMBRANT_PUBLIC_KEY=" << public_line << "\n";
  }
  return problems;
}

// Help is answered before a missing command is refused, so --help works alone. Errors become exit
// statuses here: 2 for wrong usage, 1 for any other Error.
int RunPublish(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  try {
    const CommandLine line = ParseCommandLine(arguments);
    if (line.help || line.command == "help") {
      out << kHelp;
      return 0;
    }
    if (line.command.empty()) throw UsageError("no command given");
    if (line.command == "check") return Check(line, out, err);
    if (line.command == "sign") return Sign(line, out, err);
    // The parser admits only four commands and the other three are handled above, so this one is
    // stamp.
    return Stamp(line, out);
  } catch (const UsageError& error) {
    // UsageError derives from Error, so its handler has to stand first; in the other order wrong
    // usage would end with status 1.
    err << kProgram << ": " << error.what() << "\nTry '" << kProgram << " --help'.\n";
    return 2;
  } catch (const Error& error) {
    err << kProgram << ": " << error.what() << "\n";
    return 1;
  }
}

}  // namespace zb
