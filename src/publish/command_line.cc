/*
 * Turns zembrant-publish's arguments into one command, runs it and gives the exit status.
 * RunPublish has ParseCommandLine sort the words into a CommandLine, still as text, and passes
 * that to Check, Sign, Refresh or Stamp, which count the operands first and convert the option
 * values before they touch the folder. Wrong usage travels as UsageError and ends as status 2, any
 * other Error as status 1. Sign and Refresh pass on a function that loads the secret key instead
 * of the key itself, so neither the key file nor the password is read while options are still
 * being judged. Problems reach err through a buffering ProblemWriter, which has to be flushed
 * before anything else is written there.
 */
#include "publish/command_line.h"

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/version_resource.h"
#include "publish/folder_check.h"
#include "publish/folder_signing.h"
#include "publish/password.h"
#include "publish/signing.h"
#include "update/rules/release_sections.h"
#include "update/rules/update_files.h"
#include "update/rules/version.h"
#include "update/trust/manifest_trust.h"

namespace zb {
namespace {

constexpr char kProgram[] = "zembrant-publish";

// A raw string, printed with every blank and line break as it stands; it would end at the first
// closing parenthesis directly followed by a double quote. Nothing ties it to the option table in
// ParseCommandLine, so a new option has to be entered in both.
constexpr char kHelp[] = R"(Usage: zembrant-publish COMMAND [OPTIONS] ARGUMENTS

Checks, stamps and signs the download folder that the Zembrant installer reads
(the folder served as <server>/download/linux/).

Commands:
  check [--public-key KEY] FOLDER
      Reads FOLDER as the installer does and reports every problem with its file
      and line: the manifest version_zmb.ini (and version_zmb.beta.ini, the beta
      channel's, when there is one), the content-named files they list, each
      module (a plain file name that a web server serves as it is, a file and
      not a symbolic link, a version greater than 0), the client library
      libmysqlclient.so, the installer, the first line of version_zmb.html
      against the version stamped in Zembrant_installer, and temporary files
      (NAME.zb-tmp.XXXXXX) that an interrupted sign left, which an upload would
      copy. With KEY, the folder must be signed, every signature, hash and size
      must verify, and the manifest must not be signed more than a day ahead of
      this machine's clock; KEY is the public key line that minisign -G prints,
      as ZEMBRANT_PUBLIC_KEY takes it. A rollout's state is printed: the groups
      reached, a halt, when each group starts, the critical modules. So is a
      manifest's expiry, with a warning when less than a quarter of its
      duration is left (a manifest expired more than a day ago is a problem:
      installers refuse it), and the key that signed it with the key it
      announces.
  sign --key SECRET_KEY_FILE [--password-fd N] [--previous DIR]... FOLDER
  sign --key ... --previous OLD --rollout INTERVAL [--rollout-start TIME]
       [--critical MODULE]... FOLDER
  sign --key ... --rollout-halt FOLDER
  sign --key ... --channel beta FOLDER
  sign --key ... [--expires DURATION] [--next-key NEXT_PUBLIC_KEY_FILE] ...
      Writes version_zmb.html from the stamp of Zembrant_installer, the [SHA256]
      and [SIZE] sections of version_zmb.ini (every module and the client
      library), and the minisign signatures version_zmb.ini.minisig and
      Zembrant_installer.minisig. SECRET_KEY_FILE is a minisign secret key file;
      the password of an encrypted one (one line of at most 1024 bytes) is read
      from file descriptor N, or else asked for on the terminal. A folder with
      problems is not signed. The files change all together or not at all,
      also when sign is ended by Ctrl-C or kill; temporary files that an
      interrupted sign left are deleted first.
      Each --previous DIR names the folder of an earlier release: for every
      module whose bytes differ from DIR's file of the same name, a patch
      MODULE.<16 hex digits of the old SHA-256>.zpatch is written into FOLDER
      when it is less than half the module, and listed in the [PATCH] section;
      installers with the public key then fetch the patch instead of the module.
      Every module is also written as MODULE.<16 hex digits of its SHA-256>
      and listed in [CONTENT]; the content-named files that a --previous
      folder's manifest lists are kept in FOLDER.
      --rollout INTERVAL (3600s, 90m, 12h, 1d) rolls the modules that differ
      from the first --previous folder out to 7 groups of machines, one more
      group every INTERVAL from TIME (a unix time or YYYY-MM-DDTHH:MM:SSZ;
      default now); until its turn a group, and every older installer, keeps
      the previous release. --critical MODULE skips the rollout: every group
      takes it at once. --rollout-halt signs the folder's rollout again so
      that no further group takes it; signing without either releases a
      rollout to everyone, and signing with --rollout again starts it anew. --channel beta signs FOLDER as the beta channel:
      version_zmb.beta.ini and its modules under their content names only,
      to be copied beside the default release.
      --expires DURATION (30d, 12h, 90m, 3600s; at most 366d) writes into the
      manifest's [TRUST] section the moment DURATION after the signing, when
      the manifest expires: installers refuse it a day after that, so a server
      frozen on an old release cannot hide later ones. --next-key names a
      minisign public key file (as minisign -G writes it) of the key that is
      to sign later releases: installers that take this manifest trust that
      key too. Both go with every other way of signing.
  refresh --key SECRET_KEY_FILE [--password-fd N] --expires DURATION FOLDER
      Signs version_zmb.ini (and version_zmb.beta.ini, when there is one)
      again with a new expiry, DURATION from now, and changes nothing else:
      a release that stays current stays fresh, from a timer of your own.
      The manifests must verify with the key; all or nothing, like sign.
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

// What ParseCommandLine understood, with values not yet converted or compared with each other. The
// command is empty when none was given, which is legal only together with help, so RunPublish
// looks at help first.
struct CommandLine {
  std::string command;
  // A flag is kept with an empty value, and "--key=" gives an empty value too, so whether an
  // option was given is asked of the map and not of the value.
  std::map<std::string, std::string> options;                // by name ("--key")
  // Values stay in the order of the command line, which matters for --previous: a rollout starts
  // from the first one.
  std::map<std::string, std::vector<std::string>> repeated;  // options that may repeat
  std::vector<std::string> operands;
  bool help = false;
};

// Options take a value, as "--name value" or "--name=value"; "--" ends the options.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  // The outer keys are also the list of known commands. A command added here needs its own branch
  // in RunPublish, or it would run as stamp, the one left for last there.
  static const std::map<std::string, std::set<std::string>> kOptions = {
      {"check", {"--public-key"}},
      {"sign",
       {"--key", "--password-fd", "--previous", "--rollout", "--rollout-start", "--rollout-halt",
        "--critical", "--channel", "--expires", "--next-key"}},
      {"refresh", {"--key", "--password-fd", "--expires"}},
      {"stamp", {}},
      {"help", {}},
  };
  static const std::set<std::string> kRepeatable = {"--previous", "--critical"};
  static const std::set<std::string> kFlags = {"--rollout-halt"};  // options without a value
  CommandLine line;
  bool options_ended = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" is an ordinary word. Any longer word with a leading "-" counts as an option, so
    // an operand of that form has to come after "--".
    const bool is_option = !options_ended && argument.size() > 1 && argument[0] == '-';
    // Tested before the command, so help works with or without one. Parsing goes on afterwards:
    // "--help --bogus" is still wrong usage. After an option that takes a value, as in "--key
    // --help", the word is that option's value and never gets here.
    if (is_option && (argument == "--help" || argument == "-h")) {
      line.help = true;
    } else if (is_option && argument == "--") {
      // Only the first "--" has this meaning; a second one is no longer an option and is taken as
      // a command or operand.
      options_ended = true;
    } else if (line.command.empty()) {
      // Options belong to a command, so apart from help and "--" none can come before it.
      if (is_option) throw UsageError("unknown option " + QuotedName(argument));
      if (!kOptions.contains(argument)) throw UsageError("unknown command " + QuotedName(argument));
      line.command = argument;
    } else if (is_option) {
      // Splits at the first "=", so a value may hold more of them. For "--expires=30d" equals is
      // 9, the name "--expires" and the value "30d". Without "=" equals is npos and substr returns
      // the whole word as the name.
      const size_t equals = argument.find('=');
      const std::string name = argument.substr(0, equals);
      if (!kOptions.at(line.command).contains(name)) {
        throw UsageError("unknown option " + QuotedName(name) + " for " + line.command);
      }
      std::string value;
      if (kFlags.contains(name)) {
        // Refused even for an empty value, as in "--rollout-halt=".
        if (equals != std::string::npos) throw UsageError("the option " + name + " takes no value");
      } else if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < arguments.size()) {
        // The next word is the value whatever it looks like, a leading "-" included; advancing i
        // keeps it from being read again as an option or operand.
        value = arguments[++i];
      } else {
        throw UsageError("the option " + name + " needs a value");
      }
      if (kRepeatable.contains(name)) {
        line.repeated[name].push_back(value);
      } else if (!line.options.emplace(name, value).second) {
        throw UsageError(name + " is given twice");
      }
    } else {
      line.operands.push_back(argument);
    }
  }
  return line;
}

// Compares only the number of operands; names serves for the count and for the message, as in
// "stamp takes FILE FILEVERSION".
void ExpectOperands(const CommandLine& line, const std::vector<std::string>& names) {
  if (line.operands.size() == names.size()) return;
  std::string usage;
  for (const std::string& name : names) usage += " " + name;
  throw UsageError(line.command + " takes" + usage);
}

// Writes problems to err as they come, in large pieces: a folder can have millions.
class ProblemWriter {
 public:
  explicit ProblemWriter(std::ostream& err) : err_(err) {}
  // Also runs when an exception leaves the scope, and before the handler does, so the problems
  // found up to then appear ahead of the error message.
  ~ProblemWriter() { Flush(); }
  void operator()(const Problem& problem) {
    (pending_ += ProblemText(problem)) += '\n';
    if (pending_.size() >= kPieceSize) Flush();
  }
  // Emptying the buffer makes a repeated call harmless: after an explicit Flush the destructor
  // writes nothing twice.
  void Flush() {
    err_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    pending_.clear();
  }

 private:
  // 65536 bytes. The size is tested after a problem is appended, so a piece may be longer by the
  // rest of that problem's text but never cuts it in two.
  static constexpr size_t kPieceSize = 1 << 16;
  std::ostream& err_;
  std::string pending_;
};

// outcome follows the folder's name directly and brings its own punctuation: "2 problems in dl;
// nothing was signed".
void ReportCount(size_t problems, const std::string& folder, const std::string& outcome,
                 std::ostream& err) {
  err << problems << (problems == 1 ? " problem" : " problems") << " in " << folder << outcome
      << "\n";
}

// The key is parsed before the folder is looked at, so a mistyped key is wrong usage (2) and not a
// problem of the folder (1).
int Check(const CommandLine& line, std::ostream& out, std::ostream& err) {
  ExpectOperands(line, {"FOLDER"});
  std::optional<PublicKey> key;
  if (auto option = line.options.find("--public-key"); option != line.options.end()) {
    Result<PublicKey> parsed = ParsePublicKey(option->second);
    if (!parsed) throw UsageError("--public-key: " + parsed.reason());
    key = *parsed;
  }
  const std::string folder = FolderName(line.operands[0]);
  ProblemWriter writer(err);
  // The clock is read once and handed down, so rollout, expiry and signing time are all judged at
  // the same moment.
  const FolderSummary summary = CheckFolder(folder, key, static_cast<int64_t>(std::time(nullptr)),
                                            [&writer](const Problem& problem) { writer(problem); });
  // Without this the count below would overtake the problems still waiting in the buffer, as both
  // go to err.
  writer.Flush();
  // Printed with or without problems; the text brings its own line ends and is empty when there is
  // nothing to tell. Warnings are not in summary.problems and so leave the status at 0.
  out << summary.release_state;
  if (summary.problems > 0) {
    ReportCount(summary.problems, folder, "", err);
    return 1;
  }
  const auto modules = [](size_t count) {
    return std::to_string(count) + (count == 1 ? " module" : " modules");
  };
  out << folder << ": ready to upload: " << modules(summary.modules);
  if (summary.beta_modules) out << " (beta channel: " << modules(*summary.beta_modules) << ")";
  out << ", installer version " << summary.installer_version << ", ";
  // No second look at the signatures is needed: with a key given, an unsigned folder or a
  // signature that fails has been counted as a problem, and the function returned above.
  if (key) {
    out << "signatures verified with key " << KeyIdText(key->key_id) << "\n";
  } else if (summary.is_signed) {
    out << "signed (hashes match; give --public-key to verify the signatures)\n";
  } else {
    out << "not signed\n";
  }
  return 0;
}

std::vector<std::string> Repeated(const CommandLine& line, const std::string& name) {
  const auto found = line.repeated.find(name);
  return found == line.repeated.end() ? std::vector<std::string>{} : found->second;
}

// The seconds of an --expires DURATION.
int64_t Expiry(const std::string& duration) {
  // A duration that does not parse is wrong usage. Sign and Refresh both get here before their try
  // block, so the UsageError reaches RunPublish and gives status 2.
  Result<int64_t> seconds = ParseExpiryDuration(duration);
  if (!seconds) throw UsageError("--expires: " + seconds.reason());
  return *seconds;
}

// The rollout, halt and channel options, which go together only in some ways.
SignRequest ReadSignRequest(const CommandLine& line) {
  // The order of the tests below counts: --rollout is read first because --rollout-start,
  // --critical, --rollout-halt and --channel are judged by whether it was given.
  SignRequest request;
  request.previous = Repeated(line, "--previous");
  request.critical = Repeated(line, "--critical");
  request.rollout_halt = line.options.contains("--rollout-halt");
  // The pointer leads into line.options, so it holds as long as line does; nullptr means not
  // given, which differs from an empty value.
  const auto option = [&line](const std::string& name) -> const std::string* {
    const auto found = line.options.find(name);
    return found == line.options.end() ? nullptr : &found->second;
  };
  if (const std::string* interval = option("--rollout")) {
    Result<int64_t> seconds = ParseRolloutInterval(*interval);
    if (!seconds) throw UsageError("--rollout: " + seconds.reason());
    request.rollout_interval = *seconds;
    if (request.previous.empty())
      throw UsageError("--rollout needs --previous OLD, the signed release it starts from");
  }
  if (const std::string* start = option("--rollout-start")) {
    if (!request.rollout_interval) throw UsageError("--rollout-start needs --rollout");
    Result<int64_t> time = ParseRolloutTime(*start);
    if (!time) throw UsageError("--rollout-start: " + time.reason());
    request.rollout_start = *time;
  }
  if (!request.critical.empty() && !request.rollout_interval)
    throw UsageError("--critical marks modules that skip a rollout: give --rollout too");
  // --critical and --rollout-start need no mention: without --rollout they were refused above, and
  // with it this test refuses them. --expires and --next-key still go with a halt.
  if (request.rollout_halt &&
      (request.rollout_interval || !request.previous.empty() || option("--channel"))) {
    throw UsageError(
        "--rollout-halt signs the folder's rollout as it is: it takes no --rollout, --previous "
        "or --channel");
  }
  if (const std::string* channel = option("--channel")) {
    if (*channel != "beta") throw UsageError("--channel takes beta, not " + QuotedName(*channel));
    if (request.rollout_interval || !request.previous.empty()) {
      throw UsageError(
          "--channel beta signs the channel's folder alone: it takes no --rollout "
          "or --previous");
    }
    request.beta = true;
  }
  if (const std::string* duration = option("--expires")) request.expires_after = Expiry(*duration);
  if (const std::string* file = option("--next-key")) {
    std::string text;
    // An unreadable file is not wrong usage, so this is no UsageError. It is thrown outside Sign's
    // try block and therefore reported by RunPublish with status 1.
    if (!ReadWholeFile(*file, text))
      throw FileError(FileProblem("Unable to open the public key file", *file, ENOENT));
    Result<PublicKey> key = ParsePublicKey(text);
    if (!key) throw SignatureError(*file + " holds no minisign public key: " + key.reason());
    request.next_key = *key;
  }
  return request;
}

// The secret key that --key names, its password from --password-fd or the terminal; the
// loader is called only once the folder is known to be one to sign.
std::function<SecretKey()> KeyLoader(const CommandLine& line) {
  // Checks the options at once and reads no file. A missing --key or a bad descriptor is thus
  // reported before any work on the folder.
  const auto key_option = line.options.find("--key");
  if (key_option == line.options.end())
    throw UsageError(line.command + " needs --key SECRET_KEY_FILE");
  const std::string key_file = key_option->second;
  // Stays empty without --password-fd, which later selects the terminal.
  std::optional<int> password_fd;
  if (auto option = line.options.find("--password-fd"); option != line.options.end()) {
    const auto refuse = [&] {
      return UsageError("--password-fd takes a file descriptor number, not " +
                        QuotedName(option->second));
    };
    try {
      password_fd = StrToInt(option->second);
    } catch (const ConvertError&) {
      throw refuse();
    }
    // A negative number converts well but is no descriptor, so it gets the same message as a word.
    if (*password_fd < 0) throw refuse();
  }
  // Captured by value, so the loader does not depend on line or on this function's locals.
  return [key_file, password_fd] {
    std::string text;
    if (!ReadWholeFile(key_file, text)) {
      throw FileError(FileProblem("Unable to open the secret key file", key_file, ENOENT));
    }
    // The password is handed over as a function too: the terminal prompt appears only if
    // ReadSecretKey asks for a password.
    return ReadSecretKey(
        text, [&] { return password_fd ? ReadPasswordFrom(*password_fd) : AskPassword(key_file); });
  };
}

int Sign(const CommandLine& line, std::ostream& out, std::ostream& err) {
  ExpectOperands(line, {"FOLDER"});
  const std::function<SecretKey()> load_key = KeyLoader(line);
  const std::string folder = FolderName(line.operands[0]);
  const SignRequest request = ReadSignRequest(line);
  // Only SignFolder's work belongs in here. A UsageError thrown inside would be caught as a plain
  // Error and end with status 1 instead of 2.
  try {
    ProblemWriter writer(err);
    const size_t problems =
        SignFolder(folder, request, load_key, static_cast<int64_t>(std::time(nullptr)), out,
                   [&writer](const Problem& problem) { writer(problem); });
    writer.Flush();
    if (problems > 0) {
      ReportCount(problems, folder, "; nothing was signed", err);
      return 1;
    }
  } catch (const Error& error) {
    // This sentence holds only as long as SignFolder changes the files all together or not at all.
    err << kProgram << ": " << error.what() << "\nNothing in " << folder << " was changed.\n";
    return 1;
  }
  return 0;
}

// Unlike sign it needs --expires, since a new expiry is all it brings. It has no problem list:
// whatever stops it comes as an Error.
int Refresh(const CommandLine& line, std::ostream& out, std::ostream& err) {
  ExpectOperands(line, {"FOLDER"});
  const std::function<SecretKey()> load_key = KeyLoader(line);
  const auto duration = line.options.find("--expires");
  if (duration == line.options.end()) throw UsageError("refresh needs --expires DURATION");
  const int64_t expires_after = Expiry(duration->second);
  const std::string folder = FolderName(line.operands[0]);
  try {
    RefreshFolder(folder, expires_after, load_key, static_cast<int64_t>(std::time(nullptr)), out);
  } catch (const Error& error) {
    err << kProgram << ": " << error.what() << "\nNothing in " << folder << " was changed.\n";
    return 1;
  }
  return 0;
}

int Stamp(const CommandLine& line, std::ostream& out) {
  ExpectOperands(line, {"FILE", "FILEVERSION"});
  const std::string& file = line.operands[0];
  WriteFileVersion(file, line.operands[1]);
  // Read back from the file, so the line printed shows what the file now holds and not what was
  // asked for. A malformed FILEVERSION is found by WriteFileVersion, so it gives status 1, not 2.
  const std::string file_version = ReadFileVersion(file);
  out << file << ": FileVersion " << file_version << ", version "
      << VersionStringFromFileVersion(file_version) << "\n";
  return 0;
}

}  // namespace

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
    if (line.command == "refresh") return Refresh(line, out, err);
    return Stamp(line, out);
  } catch (const UsageError& error) {
    // This handler has to stand before the one for Error, its base class, which would otherwise
    // take wrong usage as well.
    err << kProgram << ": " << error.what() << "\nTry '" << kProgram << " --help'.\n";
    return 2;
  } catch (const Error& error) {
    err << kProgram << ": " << error.what() << "\n";
    return 1;
  }
}

}  // namespace zb
