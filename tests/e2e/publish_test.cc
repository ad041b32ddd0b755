// zembrant-publish, the real command, as a vendor meets it: its reports and exit statuses,
// the files it writes, and the real minisign as the judge of every signature it makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/minisign_keys.h"
#include "tests/support/release_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;

// The built program's path goes in as the first word, so a test names only the command and its
// options. No shell is involved: blanks, ";" and "?" in a folder or module name reach the program
// as they stand.
ProgramResult Publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ZB_PUBLISH);
  return RunProgram(arguments);
}

// Runs a shell script (for descriptors and pipes); $0, $1 ... are the arguments.
ProgramResult Shell(const std::string& script, std::vector<std::string> arguments) {
  // sh takes the word after the script as $0, so the first of the arguments is "$0" in the script,
  // the second "$1" and so on. Paths passed this way need no escaping inside the script text, only
  // the double quotes around the parameter.
  arguments.insert(arguments.begin(), {"sh", "-c", script});
  return RunProgram(arguments);
}

// A line break ends a line and starts no new one: "a\nb\n" gives "a" and "b", "a\n\nb" gives "a",
// "" and "b", and an empty text gives no lines at all. The expected line counts in the tests rest
// on this. A "\r" before the break stays in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A last line without a line break still counts, so a report cut short is not taken for a
  // complete one with a line less.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// text with every from replaced by to.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that holds the searched text, as
  // "lib/reports" for "reports", is not replaced again. The searched text must not be empty: it
  // would be found at every position and the loop would not end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The lines of a check's report but its warnings about the installer (the development build
// that the folders here hold is warned about as not the one that ships).
std::vector<std::string> WithoutInstallerWarnings(const std::string& report) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(report)) {
    if (line.find("/Zembrant_installer: warning: ") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The SHA-256 of a file as sha256sum computes it.
std::string Sha256Sum(const std::string& file) {
  // sha256sum prints 64 hexadecimal digits and then the file name; only the digits are kept. When
  // it fails there is no output, and the empty result then differs from any digest it is compared
  // with.
  return RunProgram({"sha256sum", file}).output.substr(0, 64);
}

// A download folder as a vendor prepares it, signed and unsigned, and minisign key pairs
// made by minisign itself, once for all tests. Each test works on a copy.
class PublishTest : public testing::Test {
 protected:
  static constexpr char kManifest[] =
      "[VERSION]\n"
      "moduls=Zembrant;reports\n"
      "Zembrant=201105.2\n"
      "reports=201020.0\n";

  // The steps build on each other: the keys first, then the unsigned folder, then its copy, which
  // is signed. The tests only read these folders and change copies, since a change here would
  // reach every later test. A failed ASSERT leaves this function at once and with it the later
  // folders unmade.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // "key" signs the folders; "other" is a valid pair that signed nothing, for the wrong key
    // case. With -W minisign writes the secret key without a password, so signing with it asks for
    // none.
    for (const std::string name : {"key", "other"}) {
      const ProgramResult made = RunProgram(
          {"minisign", "-G", "-W", "-p", dir_->Path(name + ".pub"), "-s", KeyFile(name)});
      ASSERT_EQ(made.status, 0) << made.errors;
    }
    const std::string folder = Unsigned();
    fs::create_directory(folder);
    // The built installer with a FileVersion of our choosing, stamped by objcopy.
    const ProgramResult stamped =
        RunProgram({ZB_RESTAMP, ZB_INSTALLER, folder + "/Zembrant_installer", "20.10.31.0"});
    ASSERT_EQ(stamped.status, 0) << stamped.errors;
    WriteFile(folder + "/version_zmb.ini", kManifest);
    WriteFile(folder + "/version_zmb.html", "201031.0\n");
    WriteFile(folder + "/Zembrant", "the application\n");
    WriteFile(folder + "/reports", "the reports module\n");
    WriteFile(folder + "/libmysqlclient.so", "client library\n");

    // Without options fs::copy creates the target and copies the files directly in the folder, but
    // no subfolders. That is enough because the prepared folders are flat; a fixture with
    // subfolders would need the recursive option here and in each test that copies.
    fs::copy(folder, Signed());
    const ProgramResult signed_ = Publish({"sign", "--key", KeyFile("key"), Signed()});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Unsigned() { return dir_->Path("unsigned"); }
  static std::string Signed() { return dir_->Path("signed"); }
  static std::string KeyFile(const std::string& name) { return dir_->Path(name + ".key"); }
  static std::string PublicFile(const std::string& name) { return dir_->Path(name + ".pub"); }
  // A .pub file has a comment line and then the key in base64. That second line is the form that
  // both --public-key and minisign's -P take. at() throws when the file has no such line, instead
  // of handing on a wrong key.
  static std::string PublicLine(const std::string& name) {
    return Lines(ReadFile(PublicFile(name))).at(1);
  }
  // The key id, as the last word of the .pub file's comment line.
  static std::string KeyId(const std::string& name) {
    const std::string comment = Lines(ReadFile(PublicFile(name))).at(0);
    return comment.substr(comment.rfind(' ') + 1);
  }

  // A copy of a prepared folder for one test.
  std::string CopyOf(const std::string& folder) {
    // The copy has the same path each time, so a test that calls this again must remove the first
    // copy before, or fs::copy fails on the files already there. The folder's parent is work_,
    // which belongs to one test.
    const std::string copy = work_.Path("linux");
    fs::copy(folder, copy);
    return copy;
  }

  // minisign -V of file in folder against its .minisig, with the public key as a string.
  static ProgramResult MinisignVerify(const std::string& folder, const std::string& file) {
    // -H makes minisign insist on a signature over the file's hash, so one made the older way,
    // over the file itself, would fail here. The signature is looked for beside the file, under
    // its name with .minisig added.
    return RunProgram({"minisign", "-V", "-H", "-P", PublicLine("key"), "-m", folder + "/" + file});
  }

  // Shared by the whole suite, so a pointer that is filled in SetUpTestSuite and deleted in
  // TearDownTestSuite; googletest makes a new fixture object for each test, and an ordinary member
  // would be made anew with it.
  static inline TempDir* dir_ = nullptr;
  TempDir work_;
};

// Replaces every occurrence, so renaming "reports" in a manifest changes the list and the keys
// together. The ASSERT keeps a slip honest: without it, a text that is no longer in the file would
// leave the folder unchanged and the test would check something else than it says.
void Edit(const std::string& file, const std::string& from, const std::string& to) {
  const std::string text = ReadFile(file);
  ASSERT_NE(text.find(from), std::string::npos) << file << " holds no " << from;
  WriteFile(file, Replaced(text, from, to));
}

// Reads the whole file and writes it again longer, so it also serves for binary files such as the
// installer, where one more byte is enough to break the signature.
void Append(const std::string& file, const std::string& text) {
  WriteFile(file, ReadFile(file) + text);
}

// Signs the manifest again with minisign itself, with this trusted comment.
void MinisignManifest(const std::string& folder, const std::string& key_file,
                      const std::string& trusted_comment) {
  // minisign signs the trusted comment along with the file, so the signature stays valid whatever
  // the comment says. The cases that use this therefore reach the rules about the comment's own
  // content and do not stop at a signature that fails.
  const ProgramResult signed_ = RunProgram(
      {"minisign", "-S", "-s", key_file, "-m", folder + "/version_zmb.ini", "-t", trusted_comment});
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
}

// One row of the table below: a folder that is correct at the start, one slip made in it, and the
// whole report the slip must cause. The rows are independent, since each gets a folder of its own.
struct BrokenFolder {
  std::string name;
  bool is_signed;   // starts from the signed folder
  std::string key;  // checked with this key ("key", "other"), or without one ("")
  // Runs on the copy after it is made and before the check. It may also put files beside the
  // folder, under "..", because the copy sits in a temporary folder of its own.
  std::function<void(const std::string& folder)> slip;
  // The report's lines; "{}" stands for the folder, {key} and {other} for the key ids, "*"
  // for any text.
  std::vector<std::string> problems;
};

TEST_F(PublishTest, CheckReportsEverySlipWithItsFileAndLine) {
  const std::string key_file = KeyFile("key");
  const BrokenFolder cases[] = {
      {"version_zmb.html differing from the installer's stamp",
       false,
       "",
       [](const std::string& f) { WriteFile(f + "/version_zmb.html", "201105.0\n"); },
       {"{}/version_zmb.html:1: \"201105.0\" differs from the version of Zembrant_installer, "
        "201031.0 (its FileVersion is 20.10.31.0)"}},
      {"a listed module not uploaded",
       false,
       "",
       [](const std::string& f) { fs::remove(f + "/reports"); },
       {"{}/version_zmb.ini:2: the module \"reports\" is listed, but the folder has no file of "
        "that name"}},
      {"a module name with a slash",
       false,
       "",
       [](const std::string& f) {
         Edit(f + "/version_zmb.ini", "reports", "lib/reports");
         fs::create_directory(f + "/lib");
         fs::rename(f + "/reports", f + "/lib/reports");
       },
       {"{}/version_zmb.ini:2: the module name \"lib/reports\" is not a plain file name: the "
        "installer skips it"}},
      {"a version with a comma",
       false,
       "",
       [](const std::string& f) { Edit(f + "/version_zmb.ini", "201020.0", "201020,0"); },
       {"{}/version_zmb.ini:4: the version of \"reports\": \"201020,0\" is an invalid float"}},
      {"no client library",
       false,
       "",
       [](const std::string& f) { fs::remove(f + "/libmysqlclient.so"); },
       {"{}/libmysqlclient.so: missing: the installer downloads this client library"}},
      {"a version that is no finite number",
       false,
       "",
       [](const std::string& f) { Edit(f + "/version_zmb.ini", "201020.0", "INF"); },
       {"{}/version_zmb.ini:4: the version of \"reports\": \"INF\" is not a finite number"}},
      {"a version of 0",
       false,
       "",
       [](const std::string& f) { Edit(f + "/version_zmb.ini", "201020.0", "0.0"); },
       {"{}/version_zmb.ini:4: the version of \"reports\": \"0.0\" is not greater than 0"}},
      {"a module without a version",
       false,
       "",
       [](const std::string& f) { Edit(f + "/version_zmb.ini", "reports=201020.0\n", ""); },
       {"{}/version_zmb.ini:2: the module \"reports\" has no version key: its version counts as "
        "0, so the installer never updates it"}},
      {"an empty module name",
       false,
       "",
       [](const std::string& f) { Edit(f + "/version_zmb.ini", "Zembrant;", "Zembrant;;"); },
       {"{}/version_zmb.ini:2: the module name \"\" is not a plain file name: the installer "
        "skips it"}},
      {"a module name with a blank at its start",
       false,
       "",
       [](const std::string& f) {
         Edit(f + "/version_zmb.ini", ";reports", ";reports; extra");
         WriteFile(f + "/ extra", "extra");
       },
       {"{}/version_zmb.ini:2: the module name \" extra\" cannot be served as it is: a blank at "
        "its start or end is dropped by servers and tools"}},
      {"module names that servers would not serve as they are",
       false,
       "",
       [](const std::string& f) {
         Edit(f + "/version_zmb.ini", ";reports", ";reports;a?b;c#d;e%41;f\\g;end ;tab\there");
       },
       {"{}/version_zmb.ini:2: the module name \"a?b\" cannot be served as it is: a \"?\" starts "
        "the query of a URL: servers look for the name before it",
        "{}/version_zmb.ini:2: the module name \"c#d\" cannot be served as it is: a \"#\" starts "
        "the fragment of a URL: servers and tools cut the name there",
        "{}/version_zmb.ini:2: the module name \"e%41\" cannot be served as it is: a \"%\" starts "
        "an escape in a URL: servers decode the name into another one",
        "{}/version_zmb.ini:2: the module name \"f\\g\" cannot be served as it is: a \"\\\" "
        "separates folders for some servers and tools",
        "{}/version_zmb.ini:2: the module name \"end \" cannot be served as it is: a blank at its "
        "start or end is dropped by servers and tools",
        "{}/version_zmb.ini:2: the module name \"tab\\x09here\" is not a plain file name (it "
        "holds the control character \"\\x09\"): the installer skips it"}},
      {"a module that is a symbolic link to a file outside the folder",
       false,
       "",
       [](const std::string& f) {
         fs::rename(f + "/reports", f + "/../reports");
         fs::create_symlink(f + "/../reports", f + "/reports");
       },
       {"{}/reports: a symbolic link: an upload copies the link and not the file, so installers "
        "would get 404 for it; copy the file in instead"}},
      {"the client library linked from the system",
       false,
       "",
       [](const std::string& f) {
         fs::remove(f + "/libmysqlclient.so");
         fs::create_symlink("/bin/sh", f + "/libmysqlclient.so");
       },
       {"{}/libmysqlclient.so: a symbolic link: an upload copies the link and not the file, so "
        "installers would get 404 for it; copy the file in instead"}},
      {"the installer linked from the build folder",
       false,
       "",
       [](const std::string& f) {
         fs::rename(f + "/Zembrant_installer", f + "/../Zembrant_installer");
         fs::create_symlink(f + "/../Zembrant_installer", f + "/Zembrant_installer");
       },
       {"{}/Zembrant_installer: a symbolic link: an upload copies the link and not the file, so "
        "installers would get 404 for it; copy the file in instead"}},
      {"module names that differ only in letter case",
       false,
       "",
       [](const std::string& f) {
         Edit(f + "/version_zmb.ini", ";reports", ";reports;Reports");
         WriteFile(f + "/Reports", "other reports");
       },
       {"{}/version_zmb.ini:2: the modules \"reports\" and \"Reports\" differ only in letter "
        "case, so they share their keys in the manifest"}},
      {"a version given twice",
       false,
       "",
       [](const std::string& f) { Append(f + "/version_zmb.ini", "Reports = 201106.0\n"); },
       {"{}/version_zmb.ini:5: this key repeats line 4, which is the one the installer reads"}},
      {"a line without \"=\"",
       false,
       "",
       [](const std::string& f) { Append(f + "/version_zmb.ini", "reports 201106.0\n"); },
       {"{}/version_zmb.ini:5: neither [section], key=value nor a ; comment: the installer "
        "skips this line"}},
      {"a second [VERSION] section",
       false,
       "",
       [](const std::string& f) { Append(f + "/version_zmb.ini", "\n[version]\nnew=1\n"); },
       {"{}/version_zmb.ini:6: this section repeats line 1; the installer reads only the "
        "first"}},
      {"no module list",
       false,
       "",
       [](const std::string& f) { Edit(f + "/version_zmb.ini", "moduls=", "modules="); },
       {"{}/version_zmb.ini: no key \"moduls\" in a section [VERSION]: the installer sees no "
        "modules"}},
      {"no manifest",
       false,
       "",
       [](const std::string& f) { fs::remove(f + "/version_zmb.ini"); },
       {"{}/version_zmb.ini: missing: the manifest lists the modules"}},
      {"a version file with more than the number on its first line",
       false,
       "",
       [](const std::string& f) { WriteFile(f + "/version_zmb.html", "<p>201031.0</p>\n"); },
       {"{}/version_zmb.html:1: \"<p>201031.0</p>\" is an invalid float"}},
      {"an empty version file",
       false,
       "",
       [](const std::string& f) { WriteFile(f + "/version_zmb.html", ""); },
       {"{}/version_zmb.html:1: empty: the first line must be the installer's version"}},
      {"no version file",
       false,
       "",
       [](const std::string& f) { fs::remove(f + "/version_zmb.html"); },
       {"{}/version_zmb.html: missing: installers compare its first line with their own "
        "version"}},
      {"no installer",
       false,
       "",
       [](const std::string& f) { fs::remove(f + "/Zembrant_installer"); },
       {"{}/Zembrant_installer: missing: installers download it to update themselves"}},
      {"an installer without a stamp",
       false,
       "",
       [](const std::string& f) {
         fs::copy_file("/bin/sh", f + "/Zembrant_installer", fs::copy_options::overwrite_existing);
       },
       {"{}/Zembrant_installer: The version resource of \"{}/Zembrant_installer\" is missing"}},

      {"an unsigned folder checked with a key",
       false,
       "key",
       [](const std::string&) {},
       {"{}: not signed, so an installer with a public key refuses it (zembrant-publish sign "
        "signs it)"}},
      {"bad signature: the manifest changed after signing",
       true,
       "key",
       [](const std::string& f) { Edit(f + "/version_zmb.ini", "201020.0", "201020.5"); },
       {"{}/version_zmb.ini.minisig: does not verify: signature does not match the file"}},
      {"bad signature: the installer changed after signing",
       true,
       "key",
       [](const std::string& f) { Append(f + "/Zembrant_installer", "x"); },
       {"{}/Zembrant_installer.minisig: does not verify: signature does not match the file"}},
      {"bad signature: not a signature file",
       true,
       "key",
       [](const std::string& f) { WriteFile(f + "/Zembrant_installer.minisig", "signed!\n"); },
       {"{}/Zembrant_installer.minisig: not a minisign signature: a signature file has 4 lines, "
        "this one has 1"}},
      {"wrong key",
       true,
       "other",
       [](const std::string&) {},
       {"{}/version_zmb.ini.minisig: does not verify: signed by another key ({key}, expected "
        "{other})",
        "{}/Zembrant_installer.minisig: does not verify: signed by another key ({key}, expected "
        "{other})"}},
      {"hash mismatch: a module changed after signing",
       true,
       "key",
       [](const std::string& f) { Edit(f + "/reports", "reports", "REPORTS"); },
       {"{}/version_zmb.ini:8: the SHA-256 of \"reports\" is *, not \"*\" (changed after "
        "signing?)"}},
      {"hash and size mismatch: the client library grew after signing",
       true,
       "key",
       [](const std::string& f) { Append(f + "/libmysqlclient.so", "more"); },
       {"{}/version_zmb.ini:9: the SHA-256 of \"libmysqlclient.so\" is *, not \"*\" (changed "
        "after signing?)",
        "{}/version_zmb.ini:16: the size of \"libmysqlclient.so\" is 19, not \"15\" (changed "
        "after signing?)"}},
      {"hash mismatch found without a key too",
       true,
       "",
       [](const std::string& f) { Edit(f + "/Zembrant", "application", "APPLICATION"); },
       {"{}/version_zmb.ini:7: the SHA-256 of \"Zembrant\" is *, not \"*\" (changed after "
        "signing?)"}},
      {"a module added after signing",
       true,
       "key",
       [](const std::string& f) {
         Edit(f + "/version_zmb.ini", ";reports", ";reports;extra");
         Edit(f + "/version_zmb.ini", "reports=201020.0\n", "reports=201020.0\nextra=1\n");
         WriteFile(f + "/extra", "extra module");
       },
       {"{}/version_zmb.ini: no entry for \"extra\" in section [SHA256]",
        "{}/version_zmb.ini: no entry for \"extra\" in section [SIZE]",
        "{}/version_zmb.ini.minisig: does not verify: signature does not match the file"}},
      {"a signature file missing",
       true,
       "key",
       [](const std::string& f) { fs::remove(f + "/Zembrant_installer.minisig"); },
       {"{}/Zembrant_installer.minisig: missing: an installer with a public key refuses "
        "\"Zembrant_installer\" without it"}},
      {"a trusted comment without a timestamp",
       true,
       "key",
       [&](const std::string& f) { MinisignManifest(f, key_file, "file:version_zmb.ini"); },
       {"{}/version_zmb.ini.minisig:3: the trusted comment has no timestamp: installers refuse "
        "it"}},
      {"a manifest signed in the future (a signing machine with a wrong date)",
       true,
       "key",
       [&](const std::string& f) {
         MinisignManifest(f, key_file, "timestamp:4102444800\tfile:version_zmb.ini");
       },
       {"{}/version_zmb.ini.minisig:3: signed at 2100-01-01 00:00:00 UTC, more than a day ahead "
        "of this machine's clock (* UTC): installers refuse it"}},
      {"a trusted comment naming another file",
       true,
       "key",
       [&](const std::string& f) {
         MinisignManifest(f, key_file, "timestamp:1700000000\tfile:other.ini");
       },
       {"{}/version_zmb.ini.minisig:3: the trusted comment names the file \"other.ini\", not "
        "\"version_zmb.ini\": installers refuse it"}},
      {"temporary files that an interrupted signing left",
       true,
       "",
       [](const std::string& f) {
         WriteFile(f + "/version_zmb.ini.zb-tmp.aB3dE9", "[VERSION]\n");
         WriteFile(f + "/Zembrant.zb-tmp.000000", "the old application\n");
         // Not of that form: a module a vendor may have named so.
         WriteFile(f + "/reports.zb-tmp.notours", "x");
       },
       {"{}/Zembrant.zb-tmp.000000: a temporary file that an interrupted signing left: an "
        "upload would copy it; signing again deletes it",
        "{}/version_zmb.ini.zb-tmp.aB3dE9: a temporary file that an interrupted signing left: "
        "an upload would copy it; signing again deletes it"}},
      {"a manifest signed more than a day ahead of the clock",
       true,
       "key",
       [&](const std::string& f) {
         MinisignManifest(f, key_file,
                          "timestamp:" + std::to_string(std::time(nullptr) + 25 * 3600) +
                              "\tfile:version_zmb.ini");
       },
       {"{}/version_zmb.ini.minisig:3: signed at * UTC, more than a day ahead of this machine's "
        "clock (* UTC): installers refuse it"}},
  };
  for (const BrokenFolder& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string folder = work.Path("linux");
    fs::copy(c.is_signed ? Signed() : Unsigned(), folder);
    c.slip(folder);
    std::vector<std::string> arguments = {"check"};
    if (!c.key.empty()) arguments.insert(arguments.end(), {"--public-key", PublicLine(c.key)});
    arguments.push_back(folder);
    const ProgramResult checked = Publish(arguments);

    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.output, "");
    std::vector<std::string> expected;
    for (std::string line : c.problems) {
      line = Replaced(Replaced(line, "{key}", KeyId("key")), "{other}", KeyId("other"));
      expected.push_back(Replaced(line, "{}", folder));
    }
    expected.push_back(std::to_string(c.problems.size()) +
                       (c.problems.size() == 1 ? " problem in " : " problems in ") + folder);
    const std::vector<std::string> reported = WithoutInstallerWarnings(checked.errors);
    ASSERT_EQ(reported.size(), expected.size()) << checked.errors;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(Matches(expected[i], reported[i])) << reported[i] << "\nexpected\n"
                                                     << expected[i];
    }
  }
}

TEST_F(PublishTest, CheckPassesACorrectFolder) {
  const struct {
    std::string name;
    bool is_signed;
    std::string key;
    std::function<void(const std::string& folder)> change;
    std::string summary;  // after the folder's name
  } cases[] = {
      {"unsigned", false, "", [](const std::string&) {}, "not signed"},
      {"signed, with the key", true, "key", [](const std::string&) {},
       "signatures verified with key {key}"},
      {"signed, without a key", true, "", [](const std::string&) {},
       "signed (hashes match; give --public-key to verify the signatures)"},
      {"the version file's number written otherwise, and more lines", false, "",
       [](const std::string& f) {
         WriteFile(f + "/version_zmb.html", " 2.010310E5 \r\n<html>201105.0</html>\n");
       },
       "not signed"},
      {"the manifest in CRLF lines, with comments and other letter case", false, "",
       [](const std::string& f) {
         WriteFile(f + "/version_zmb.ini",
                   "; the modules\r\n[version]\r\nMODULS = Zembrant;reports\r\n"
                   "zembrant=\"201105.2\"\r\n; reports=1\r\nREPORTS=2e5\r\n");
       },
       "not signed"},
      {"module names quoted in the list, with \";\" in them", false, "",
       [](const std::string& f) {
         WriteFile(f + "/version_zmb.ini", "[VERSION]\nmoduls=\"a;x\";\"b;y\"\na;x=1\nb;y=2\n");
         WriteFile(f + "/a;x", "a;x");
         WriteFile(f + "/b;y", "b;y");
       },
       "not signed"},
      {"a manifest signed less than a day ahead of the clock", true, "key",
       [](const std::string& f) {
         MinisignManifest(f, KeyFile("key"),
                          "timestamp:" + std::to_string(std::time(nullptr) + 23 * 3600) +
                              "\tfile:version_zmb.ini");
       },
       "signatures verified with key {key}"},
      {"the manifest signed again by minisign itself", true, "key",
       [](const std::string& f) {
         const ProgramResult signed_ =
             RunProgram({"minisign", "-S", "-s", KeyFile("key"), "-m", f + "/version_zmb.ini"});
         ASSERT_EQ(signed_.status, 0) << signed_.errors;
       },
       "signatures verified with key {key}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string folder = work.Path("linux");
    fs::copy(c.is_signed ? Signed() : Unsigned(), folder);
    c.change(folder);
    std::vector<std::string> arguments = {"check", folder + "/"};
    if (!c.key.empty()) arguments.insert(arguments.end(), {"--public-key", PublicLine(c.key)});
    const ProgramResult checked = Publish(arguments);
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(WithoutInstallerWarnings(checked.errors), std::vector<std::string>{});
    EXPECT_EQ(checked.output, folder +
                                  ": ready to upload: 2 modules, installer version "
                                  "201031.0, " +
                                  Replaced(c.summary, "{key}", KeyId("key")) + "\n");
  }
}

// In place of the installer: a small program of this system's (it needs the C library only),
// stamped and marked as the portable build stamps and marks what ships.
void PortableLikeInstaller(const std::string& folder) {
  const std::string stamp = folder + "/../stamp", marker = folder + "/../marker";
  WriteFile(stamp, std::string("FileVersion=20.10.31.0").append(42, '\0'));
  WriteFile(marker, "built by scripts/build-portable");
  const ProgramResult made =
      RunProgram({"objcopy", "--add-section", ".zmb_version=" + stamp, "--add-section",
                  ".zmb_portable=" + marker, "/usr/bin/true", folder + "/Zembrant_installer"});
  ASSERT_EQ(made.status, 0) << made.errors;
}

// An installer that may not start on customers' systems is warned about; the folder passes.
TEST_F(PublishTest, CheckWarnsAboutAnInstallerThatMayNotStartOnOtherSystems) {
  const std::string installer = "{}/Zembrant_installer: warning: ";
  const struct {
    std::string name;
    std::function<void(const std::string& folder)> change;
    std::vector<std::string> warnings;  // "{}" stands for the folder, "*" for any text
  } cases[] = {
      {"the development build",
       [](const std::string&) {},
       {installer + "not the build that ships (scripts/build-portable): it may not start on "
                    "other systems than this one, and installers there keep their old version",
        installer + "it needs *libstdc++.so.6*, beyond the C library family and GTK 2: systems "
                    "without them cannot start it and keep their old installer"}},
      {"the portable build", [](const std::string& f) { PortableLikeInstaller(f); }, {}},
      {"the portable build naming another library",
       [](const std::string& f) {
         PortableLikeInstaller(f);
         const ProgramResult added = RunProgram(
             {"patchelf", "--add-needed", "libzb-extra.so.1", f + "/Zembrant_installer"});
         ASSERT_EQ(added.status, 0) << added.errors;
       },
       {installer + "it needs libzb-extra.so.1, beyond the C library family and GTK 2: systems "
                    "without it cannot start it and keep their old installer"}},
      {"a program for another processor",
       [](const std::string& f) {
         PortableLikeInstaller(f);
         std::string bytes = ReadFile(f + "/Zembrant_installer");
         bytes[18] = static_cast<char>(183);  // e_machine: AArch64
         WriteFile(f + "/Zembrant_installer", bytes);
       },
       {installer + "the libraries it needs cannot be read (it is not an x86-64 program); "
                    "installers take it only where it starts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string folder = work.Path("linux");
    fs::copy(Unsigned(), folder);
    c.change(folder);
    const ProgramResult checked = Publish({"check", folder});
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.output,
              folder + ": ready to upload: 2 modules, installer version 201031.0, not signed\n");
    const std::vector<std::string> reported = Lines(checked.errors);
    ASSERT_EQ(reported.size(), c.warnings.size()) << checked.errors;
    for (size_t i = 0; i < reported.size(); ++i) {
      const std::string expected = Replaced(c.warnings[i], "{}", folder);
      EXPECT_TRUE(Matches(expected, reported[i])) << reported[i] << "\nexpected\n" << expected;
    }
  }
}

TEST_F(PublishTest, SignWritesWhatMinisignAndTheInstallerRead) {
  const std::string folder = CopyOf(Unsigned());
  WriteFile(folder + "/version_zmb.html", "an outdated page\n");
  const std::time_t before = std::time(nullptr);
  const ProgramResult signed_ = Publish({"sign", "--key", KeyFile("key"), folder});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
  EXPECT_EQ(signed_.errors, "");
  EXPECT_EQ(signed_.output,
            folder + "/version_zmb.ini: SHA-256 and size of 3 files\n" + folder +
                "/version_zmb.html: 201031.0 (FileVersion 20.10.31.0 of Zembrant_installer)\n" +
                folder + ": 2 modules also under content names (2 written, 0 kept from earlier " +
                "releases)\n" + folder + "/version_zmb.ini.minisig\n" + folder +
                "/Zembrant_installer.minisig\n" + "Signed " + folder + " with key " + KeyId("key") +
                ". Installers verify it with ZEMBRANT_PUBLIC_KEY=" + PublicLine("key") + "\n");

  EXPECT_EQ(ReadFile(folder + "/version_zmb.html"), "201031.0\n");
  const auto size = [&](const std::string& name) {
    return std::to_string(fs::file_size(folder + "/" + name));
  };
  // Each module also under its content name, a copy of the same bytes.
  const std::string zembrant = "Zembrant." + Sha256Sum(folder + "/Zembrant").substr(0, 16);
  const std::string reports = "reports." + Sha256Sum(folder + "/reports").substr(0, 16);
  EXPECT_EQ(ReadFile(folder + "/" + zembrant), ReadFile(folder + "/Zembrant"));
  EXPECT_EQ(ReadFile(folder + "/" + reports), ReadFile(folder + "/reports"));
  EXPECT_EQ(ReadFile(folder + "/version_zmb.ini"),
            std::string(kManifest) +
                "\n[SHA256]\n"
                "Zembrant=" +
                Sha256Sum(folder + "/Zembrant") + "\n" +
                "reports=" + Sha256Sum(folder + "/reports") + "\n" +
                "libmysqlclient.so=" + Sha256Sum(folder + "/libmysqlclient.so") + "\n" + zembrant +
                "=" + Sha256Sum(folder + "/Zembrant") + "\n" + reports + "=" +
                Sha256Sum(folder + "/reports") + "\n" +
                "\n[SIZE]\n"
                "Zembrant=" +
                size("Zembrant") + "\n" + "reports=" + size("reports") + "\n" +
                "libmysqlclient.so=" + size("libmysqlclient.so") + "\n" + zembrant + "=" +
                size("Zembrant") + "\n" + reports + "=" + size("reports") + "\n" +
                "\n[CONTENT]\n"
                "Zembrant=" +
                zembrant + "\nreports=" + reports + "\n");

  for (const std::string file : {"version_zmb.ini", "Zembrant_installer"}) {
    SCOPED_TRACE(file);
    const ProgramResult verified = MinisignVerify(folder, file);
    EXPECT_EQ(verified.status, 0) << verified.errors;
    const std::string signature = ReadFile(folder + "/" + file + ".minisig");
    EXPECT_EQ(Lines(signature).at(0),
              "untrusted comment: signature from zembrant-publish secret key");
    const std::string comment = Lines(signature).at(2);
    const std::string prefix = "trusted comment: timestamp:";
    ASSERT_EQ(comment.substr(0, prefix.size()), prefix);
    const std::string suffix = "\tfile:" + file + "\thashed";
    ASSERT_GT(comment.size(), prefix.size() + suffix.size());
    EXPECT_EQ(comment.substr(comment.size() - suffix.size()), suffix);
    const long long timestamp = std::stoll(comment.substr(prefix.size()));
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, after);
    EXPECT_NE(verified.output.find("Trusted comment: " + comment.substr(17)), std::string::npos)
        << verified.output;
  }
  EXPECT_EQ(Mode(folder + "/Zembrant_installer"), Mode(Unsigned() + "/Zembrant_installer"));
  EXPECT_EQ(Publish({"check", "--public-key", PublicLine("key"), folder}).status, 0);
}

TEST_F(PublishTest, AReleaseIsStampSignCheck) {
  const std::string folder = CopyOf(Signed());
  WriteFile(folder + "/reports", "the reports module, version 2\n");
  Edit(folder + "/version_zmb.ini", "reports=201020.0", "reports=201106.0");
  const ProgramResult stamped = Publish({"stamp", folder + "/Zembrant_installer", "20.11.6.1"});
  ASSERT_EQ(stamped.status, 0) << stamped.errors;
  EXPECT_EQ(stamped.output,
            folder + "/Zembrant_installer: FileVersion 20.11.6.1, version 201106.1\n");
  // Not signed again yet: the check names every file that changed.
  const ProgramResult stale = Publish({"check", "--public-key", PublicLine("key"), folder});
  EXPECT_EQ(stale.status, 1);
  for (const std::string problem :
       {"/version_zmb.html:1: \"201031.0\" differs from the version of Zembrant_installer, "
        "201106.1 (its FileVersion is 20.11.6.1)",
        "/version_zmb.ini:8: the SHA-256 of \"reports\"", "/version_zmb.ini:15: the size of",
        "/version_zmb.ini.minisig: does not verify",
        "/Zembrant_installer.minisig: does not "
        "verify"}) {
    EXPECT_NE(stale.errors.find(folder + problem), std::string::npos) << problem << stale.errors;
  }

  const ProgramResult signed_ = Publish({"sign", "--key", KeyFile("key"), folder});
  ASSERT_EQ(signed_.status, 0) << signed_.errors;
  EXPECT_EQ(ReadFile(folder + "/version_zmb.html"), "201106.1\n");
  // The earlier entries replaced; added only the size and digest of the new reports under its
  // content name (the earlier one's stay, as its file does for caches of the earlier release).
  const std::string manifest = ReadFile(folder + "/version_zmb.ini");
  EXPECT_EQ(Lines(manifest).size(), 24u) << manifest;
  EXPECT_NE(manifest.find("\nreports=" + Sha256Sum(folder + "/reports") + "\n"), std::string::npos);
  EXPECT_NE(manifest.find("\nreports=30\n"), std::string::npos) << manifest;
  for (const std::string file : {"version_zmb.ini", "Zembrant_installer"}) {
    const ProgramResult verified = MinisignVerify(folder, file);
    EXPECT_EQ(verified.status, 0) << file << verified.errors;
  }
  EXPECT_EQ(Publish({"check", "--public-key", PublicLine("key"), folder}).status, 0);
}

TEST_F(PublishTest, AnEncryptedKeyTakesItsPasswordFromADescriptor) {
  const std::string encrypted = work_.Path("encrypted.key");
  WriteFile(encrypted, EncryptAtLowCost(ReadFile(KeyFile("key")), "pass word"));
  WriteFile(work_.Path("password"), "pass word\nnot part of it\n");
  const struct {
    std::string name, script;
  } cases[] = {
      {"descriptor 3 from a file", "exec \"$0\" sign --key \"$1\" --password-fd 3 \"$2\" 3<\"$3\""},
      {"standard input from a pipe, no line break",
       "printf 'pass word' | exec \"$0\" sign --key \"$1\" --password-fd=0 \"$2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string folder = work.Path("linux");
    fs::copy(Unsigned(), folder);
    const ProgramResult signed_ =
        Shell(c.script, {ZB_PUBLISH, encrypted, folder, work_.Path("password")});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
    for (const std::string file : {"version_zmb.ini", "Zembrant_installer"}) {
      const ProgramResult verified = MinisignVerify(folder, file);
      EXPECT_EQ(verified.status, 0) << file << verified.errors;
    }
  }
  // The longest password there may be, on a CRLF line.
  const std::string longest(1024, 'p');
  WriteFile(encrypted, EncryptAtLowCost(ReadFile(KeyFile("key")), longest));
  WriteFile(work_.Path("password"), longest + "\r\n");
  TempDir work;
  const std::string folder = work.Path("linux");
  fs::copy(Unsigned(), folder);
  const ProgramResult signed_ =
      Shell("exec \"$0\" sign --key \"$1\" --password-fd 3 \"$2\" 3<\"$3\"",
            {ZB_PUBLISH, encrypted, folder, work_.Path("password")});
  EXPECT_EQ(signed_.status, 0) << signed_.errors;
}

// An encrypted key file that asks scrypt for these operations and this memory.
std::string WithScryptSettings(const std::string& file_text, uint64_t operations, uint64_t memory) {
  const std::vector<std::string> lines = Lines(file_text);
  std::string bytes = FromBase64(lines.at(1));
  for (int i = 0; i < 8; ++i) {
    bytes[38 + i] = static_cast<char>(operations >> 8 * i);
    bytes[46 + i] = static_cast<char>(memory >> 8 * i);
  }
  return lines.at(0) + "\n" + ToBase64(bytes) + "\n";
}

TEST_F(PublishTest, AKeyThatCannotBeUsedChangesNothing) {
  const std::string encrypted = work_.Path("encrypted.key");
  WriteFile(encrypted, EncryptAtLowCost(ReadFile(KeyFile("key")), "pass word"));
  WriteFile(work_.Path("wrong"), "pass wore\n");
  // Beyond what minisign writes for a new key (33554432 operations, 1 GiB): refused before
  // the password is read, here from an endless stream.
  const std::string costly = ReadFile(encrypted);
  WriteFile(work_.Path("operations.key"), WithScryptSettings(costly, 33554433, 1 << 24));
  WriteFile(work_.Path("memory.key"), WithScryptSettings(costly, 524288, (1ull << 30) + 1));
  const std::string damaged =
      "The secret key file is damaged: it asks scrypt for more work than minisign ever sets";
  const std::string publish = std::string("\"") + ZB_PUBLISH + "\"";
  const struct {
    std::string name, script, message;
  } cases[] = {
      {"wrong password", publish + " sign --key \"$0\" --password-fd 3 \"$1\" 3<\"$2\"",
       "Wrong password for the secret key"},
      {"no password and no terminal to ask on",
       "exec setsid " + publish + " sign --key \"$0\" \"$1\"",
       "The secret key is encrypted and there is no terminal to ask for its password: give it "
       "with --password-fd N"},
      {"a descriptor that is not open", publish + " sign --key \"$0\" --password-fd 7 \"$1\"",
       "Cannot read the password from file descriptor 7: Bad file descriptor"},
      {"a public key file given as the secret key", publish + " sign --key \"$3\" \"$1\"",
       "Not a minisign secret key file"},
      {"an endless password stream",
       publish + " sign --key \"$0\" --password-fd 3 \"$1\" 3</dev/zero",
       "The password is longer than 1024 bytes (or has no line break): a password is one line"},
      {"a key asking for too many scrypt operations",
       publish + " sign --key \"" + work_.Path("operations.key") +
           "\" --password-fd 3 \"$1\" 3</dev/zero",
       damaged},
      {"a key asking for too much scrypt memory",
       publish + " sign --key \"" + work_.Path("memory.key") +
           "\" --password-fd 3 \"$1\" 3</dev/zero",
       damaged},
      {"no key file", publish + " sign --key \"$0.missing\" \"$1\"",
       "Unable to open the secret key file \"" + encrypted +
           ".missing\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = CopyOf(Signed());
    const auto before = Snapshot(folder);
    const ProgramResult refused =
        Shell(c.script, {encrypted, folder, work_.Path("wrong"), PublicFile("key")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.errors,
              "zembrant-publish: " + c.message + "\nNothing in " + folder + " was changed.\n");
    EXPECT_TRUE(Snapshot(folder) == before);
    fs::remove_all(folder);
  }
}

// What a person at a terminal sees when zembrant-publish runs with arguments on a
// pseudo-terminal and they type answer once it asks "Password for ...: ".
struct TerminalRun {
  // Stays -1 when no child could be started and is set to -1 when a signal ended it, so it cannot
  // be mistaken for a real exit status.
  int status = -1;
  std::string screen;
};
TerminalRun RunOnTerminal(const std::vector<std::string>& arguments, const std::string& prompt,
                          const std::string& answer) {
  TerminalRun run;
  int terminal = -1;
  // The child gets the new pseudo-terminal as its controlling terminal and as its three standard
  // streams. The parent holds the other end: what it reads is the screen, and what it writes is
  // typed on the keyboard.
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    std::vector<char*> argv = {const_cast<char*>(ZB_PUBLISH)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(ZB_PUBLISH, argv.data());
    // Reached only when execv fails. _exit ends the forked copy of the test program without its
    // exit handlers and without writing out buffers it shares with the parent; 127 is what a shell
    // gives for a command it cannot run.
    _exit(127);
  }
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // The wait is at most 100 ms, so the deadline is looked at even when the program prints
    // nothing. The structure is filled anew each round: after an interrupted poll revents is still
    // 0 and the loop simply goes on.
    pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, 100) < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The loop ends here, and the waitpid below still collects the killed child. The status is
      // then -1, which fails the test instead of letting it hang.
      kill(child, SIGKILL);
      break;
    }
    // A hang-up counts as ready too, since output written just before the program ended may still
    // be waiting to be read. The read that finds nothing more ends the loop.
    if (!(ready.revents & (POLLIN | POLLHUP))) continue;
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO: the program has ended
    run.screen.append(buffer, n);
    // The prompt may arrive in several pieces, so it is looked for in all that has been shown so
    // far. The answer is typed only after it: typed earlier, it could be echoed before the program
    // turns echo off. The flag keeps it from being typed again with the next output.
    if (!answered && run.screen.find(prompt) != std::string::npos) {
      answered =
          write(terminal, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    }
  }
  // Closing this end hangs up the terminal, so a program still waiting for input does not keep the
  // waitpid below waiting with it.
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(PublishTest, WithoutADescriptorThePasswordIsAskedOnTheTerminalUnseen) {
  const std::string encrypted = work_.Path("encrypted.key");
  WriteFile(encrypted, EncryptAtLowCost(ReadFile(KeyFile("key")), "pass word"));
  const std::string prompt = "Password for " + encrypted + ": ";
  const std::string folder = CopyOf(Unsigned());

  const auto before = Snapshot(folder);
  const TerminalRun wrong =
      RunOnTerminal({"sign", "--key", encrypted, folder}, prompt, "pass wore\n");
  EXPECT_EQ(wrong.status, 1);
  // Comparing the whole screen also shows that the typed password was not echoed. The terminal
  // turns each "\n" of the program into "\r\n", and the first one ends the line of the prompt.
  EXPECT_EQ(wrong.screen, prompt + "\r\nzembrant-publish: Wrong password for the secret key\r\n" +
                              "Nothing in " + folder + " was changed.\r\n");
  EXPECT_TRUE(Snapshot(folder) == before);

  // The same folder serves again, because the failed attempt left it unchanged.
  const TerminalRun right =
      RunOnTerminal({"sign", "--key", encrypted, folder}, prompt, "pass word\n");
  EXPECT_EQ(right.status, 0) << right.screen;
  // The two characters after the prompt are "\r\n": nothing of the password appears where it was
  // typed, and the next check looks for it on the rest of the screen.
  EXPECT_EQ(right.screen.substr(0, prompt.size() + 2), prompt + "\r\n");
  EXPECT_EQ(right.screen.find("pass word"), std::string::npos) << right.screen;
  for (const std::string file : {"version_zmb.ini", "Zembrant_installer"}) {
    const ProgramResult verified = MinisignVerify(folder, file);
    EXPECT_EQ(verified.status, 0) << file << verified.errors;
  }
}

TEST_F(PublishTest, AFolderWithProblemsIsNotSignedNorIsThePasswordAskedFor) {
  const std::string encrypted = work_.Path("encrypted.key");
  WriteFile(encrypted, EncryptAtLowCost(ReadFile(KeyFile("key")), "pass word"));
  const std::string link_problem =
      ": a symbolic link: an upload copies the link and not the file, so installers would get "
      "404 for it; copy the file in instead";
  const struct {
    std::string name;
    std::function<void(const std::string& folder)> slip;
    std::string problem;  // after the folder's name
  } cases[] = {
      {"a listed module missing", [](const std::string& f) { fs::remove(f + "/reports"); },
       "/version_zmb.ini:2: the module \"reports\" is listed, but the folder has no file of that "
       "name"},
      {"a module linked from outside",
       [](const std::string& f) {
         fs::rename(f + "/reports", f + "/../reports");
         fs::create_symlink(f + "/../reports", f + "/reports");
       },
       "/reports" + link_problem},
      {"the client library linked from the system",
       [](const std::string& f) {
         fs::remove(f + "/libmysqlclient.so");
         fs::create_symlink("/bin/sh", f + "/libmysqlclient.so");
       },
       "/libmysqlclient.so" + link_problem},
      {"the installer linked",
       [](const std::string& f) {
         fs::rename(f + "/Zembrant_installer", f + "/../Zembrant_installer");
         fs::create_symlink("../Zembrant_installer", f + "/Zembrant_installer");
       },
       "/Zembrant_installer" + link_problem},
      {"a name with \"?\"",
       [](const std::string& f) {
         Edit(f + "/version_zmb.ini", "reports", "report?s");
         fs::rename(f + "/reports", f + "/report?s");
       },
       "/version_zmb.ini:2: the module name \"report?s\" cannot be served as it is: a \"?\" "
       "starts the query of a URL: servers look for the name before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string folder = work.Path("linux");
    fs::copy(Signed(), folder);
    c.slip(folder);
    const auto before = Snapshot(folder);
    // setsid: were the password asked for, the missing terminal would be the error.
    const ProgramResult refused =
        RunProgram({"setsid", ZB_PUBLISH, "sign", "--key", encrypted, folder});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.errors,
              folder + c.problem + "\n1 problem in " + folder + "; nothing was signed\n");
    EXPECT_TRUE(Snapshot(folder) == before);
  }
}

// Unmounts a file system when it goes out of scope.
struct Unmount {
  explicit Unmount(std::string folder) : folder(std::move(folder)) {}
  // Runs on every way out of the scope, a failed ASSERT included. It has to be declared after the
  // temporary folder that holds the mount point: locals are destroyed in reverse order, so the
  // unmount comes first and the folder can be removed.
  ~Unmount() { RunProgram({"umount", folder}); }
  std::string folder;
};

// Whatever stops a signing half-way, the folder stays byte for byte as it was: the new
// manifest and the old signatures never meet.
TEST_F(PublishTest, ASigningThatFailsChangesNothing) {
  // One obstacle for each stage: content that cannot be written, and content that is written but
  // cannot take its place. The second is the harder one, as other files may be ready to be
  // replaced by then.
  const struct {
    std::string name;
    bool needs_root;
    std::function<void(const std::string& folder)> obstacle;
    std::string message;  // "{}" stands for the folder
  } cases[] = {
      {"a signature's place taken by a folder", false,
       [](const std::string& f) {
         // A file cannot be renamed over a folder. In the output of sign this signature is the
         // last file named, so replacing the files one by one without a way back would leave a new
         // manifest beside an old signature.
         fs::remove(f + "/Zembrant_installer.minisig");
         fs::create_directory(f + "/Zembrant_installer.minisig");
       },
       "Unable to replace \"{}/Zembrant_installer.minisig\": Operation not permitted"},
      {"a disk that is full", true,
       [](const std::string& f) {
         // Fills what the small file system has left.
         const std::string block(4096, 'x');
         // The filler lies beside the folder, on the same small disk but outside the snapshot,
         // which therefore holds only the vendor's files.
         std::FILE* filler = std::fopen((f + "/../filler").c_str(), "wb");
         ASSERT_NE(filler, nullptr);
         // The fflush after each block is needed because fwrite only fills a buffer and would
         // report success on a full disk. The loop ends with the first block that no longer fits.
         while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
                std::fflush(filler) == 0) {
         }
         std::fclose(filler);
       },
       "Unable to write the new content of \"{}/version_zmb.ini\": No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string disk = work.Path("disk");
    fs::create_directory(disk);
    std::optional<Unmount> unmount;
    // Without root, or where the mount fails, only this row is left out with a note; the other row
    // still runs. The object that unmounts is made only after a mount that succeeded.
    if (c.needs_root) {
      if (geteuid() != 0 ||
          RunProgram({"mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", disk}).status != 0) {
        std::cout << "skipped \"" << c.name << "\": mounting a small file system needs root\n";
        continue;
      }
      unmount.emplace(disk);
    }
    const std::string folder = disk + "/linux";
    // The copy comes after the mount: made before, it would be hidden beneath the mounted file
    // system and not lie on the small disk.
    fs::copy(Signed(), folder);
    // A change, so that signing must rewrite the manifest and both signatures.
    WriteFile(folder + "/reports", "the reports module, version 2\n");
    Edit(folder + "/version_zmb.ini", "reports=201020.0", "reports=201106.0");
    // The obstacle comes last, because on a full disk the two edits above could not be written.
    // The snapshot is taken after it, so the obstacle itself does not count as a change made by
    // the command.
    c.obstacle(folder);
    const auto before = Snapshot(folder);
    const ProgramResult failed = Publish({"sign", "--key", KeyFile("key"), folder});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.output, "");
    EXPECT_EQ(failed.errors, "zembrant-publish: " + Replaced(c.message, "{}", folder) +
                                 "\nNothing in " + folder + " was changed.\n");
    EXPECT_TRUE(Snapshot(folder) == before);
  }
}

// The names in folder of the temporary files that signing writes.
std::vector<std::string> Temporaries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".zb-tmp.") != std::string::npos) names.push_back(name);
  }
  return names;
}

// The numbers from 1 to last, one a line, as seq prints them.
std::string NumberLines(int last) {
  std::string lines;
  for (int i = 1; i <= last; ++i) lines += std::to_string(i) + "\n";
  return lines;
}

// A signing deletes the temporary files that an interrupted one left; one ended by
// SIGTERM, SIGINT or SIGHUP while it writes deletes its own and leaves the folder as it was,
// and its exit status tells the signal.
TEST_F(PublishTest, AnInterruptedSigningLeavesNoTemporaryFile) {
  {
    const std::string folder = CopyOf(Signed());
    const std::string module_temporary = folder + "/reports.zb-tmp.Qx7Lm2";
    WriteFile(folder + "/version_zmb.ini.zb-tmp.aB3dE9", "[VERSION]\n");
    WriteFile(module_temporary, "a half-written module");
    const ProgramResult signed_ = Publish({"sign", "--key", KeyFile("key"), folder});
    EXPECT_EQ(signed_.status, 0) << signed_.errors;
    EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});
    const ProgramResult checked = Publish({"check", "--public-key", PublicLine("key"), folder});
    EXPECT_EQ(checked.status, 0) << checked.errors;
    fs::remove_all(folder);
  }
  // A release with a large module and the release before it: sign writes the patch of the
  // small module, then spends a second on the large one's (100 MB) before it renames
  // anything.
  const std::string earlier = work_.Path("earlier");
  fs::copy(Signed(), earlier);
  const std::string application = NumberLines(20'000), reports = NumberLines(12'500'000);
  WriteFile(earlier + "/Zembrant", application);
  WriteFile(earlier + "/reports", reports);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string folder = CopyOf(Signed());
    WriteFile(folder + "/Zembrant", application + "version 2");
    WriteFile(folder + "/reports", reports + "version 2");
    const auto before = Snapshot(folder);
    const pid_t pid = fork();
    if (pid == 0) {
      // As at a terminal, whatever the test runner ignores.
      ::signal(signal, SIG_DFL);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      execl(ZB_PUBLISH, ZB_PUBLISH, "sign", "--key", KeyFile("key").c_str(), "--previous",
            earlier.c_str(), folder.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Temporaries(folder).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(Temporaries(folder).empty()) << "no temporary file appeared";
    kill(pid, signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});
    EXPECT_TRUE(Snapshot(folder) == before);
    fs::remove_all(folder);
  }
}

TEST_F(PublishTest, StampSetsTheVersionTheProgramReports) {
  // A copy, so that the program in the build folder keeps its own version for others that use it.
  const std::string copy = work_.Path("print_version");
  fs::copy_file(ZB_PRINT_VERSION, copy);
  // A mode that a newly created file would hardly get by chance, so that the comparison below
  // shows that stamping keeps the mode.
  fs::permissions(copy, fs::perms(0750));
  const ProgramResult stamped = Publish({"stamp", copy, "21.1.2.3"});
  ASSERT_EQ(stamped.status, 0) << stamped.errors;
  EXPECT_EQ(stamped.output, copy + ": FileVersion 21.1.2.3, version 210102.3\n");
  EXPECT_EQ(RunProgram({copy}).output, "210102.3\n");
  EXPECT_EQ(Mode(copy), 0750u);
  // The copy is the only entry in the folder: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.Path()), {}), 1);

  // "1.2.3." has 6 characters and 47 digits follow, so 53 in all, one more than the room there is.
  // The other two rows are a version with three numbers and a file that does not exist.
  const struct {
    std::string file, file_version, message;
  } refused[] = {
      {copy, "21.1.2",
       "The FileVersion \"21.1.2\" is not four numbers separated by \".\" (for "
       "example 20.10.31.0)"},
      {copy, "1.2.3." + std::string(47, '9'),
       "The FileVersion \"1.2.3." + std::string(47, '9') + "\" is too long: \"" + copy +
           "\" has room for 52 characters"},
      {"/no/such/file", "1.2.3.4",
       "Unable to open file \"/no/such/file\": No such file or directory"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file_version);
    const ProgramResult result = Publish({"stamp", c.file, c.file_version});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "zembrant-publish: " + c.message + "\n");
    // Runs the copy again after each refusal: it still works and has the version of the successful
    // stamp, so a refused one wrote nothing into it.
    EXPECT_EQ(RunProgram({copy}).output, "210102.3\n");
  }
}

TEST_F(PublishTest, UsageErrorsExitWithTwoAndHelpWithZero) {
  const std::string folder = Unsigned();
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string message;  // the first line of standard error
  } cases[] = {
      {{}, 2, "no command given"},
      {{"publish", folder}, 2, "unknown command \"publish\""},
      {{"--verbose", "check", folder}, 2, "unknown option \"--verbose\""},
      {{"check"}, 2, "check takes FOLDER"},
      {{"check", folder, folder}, 2, "check takes FOLDER"},
      {{"check", "--key", "k", folder}, 2, "unknown option \"--key\" for check"},
      {{"check", "--public-key", "RWQnot-a-key", folder},
       2,
       "--public-key: the public key is not base64 of 42 bytes"},
      {{"check", folder, "--public-key"}, 2, "the option --public-key needs a value"},
      {{"sign", folder}, 2, "sign needs --key SECRET_KEY_FILE"},
      {{"sign", "--key", "a", "--key=b", folder}, 2, "--key is given twice"},
      {{"sign", "--key", "k", "--password-fd", "three", folder},
       2,
       "--password-fd takes a file descriptor number, not \"three\""},
      {{"sign", "--key", "k", "--password-fd", "-1", folder},
       2,
       "--password-fd takes a file descriptor number, not \"-1\""},
      {{"stamp", "file"}, 2, "stamp takes FILE FILEVERSION"},
      {{"check", "/no/such/folder"}, 1, "/no/such/folder: no such folder"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& argument : c.arguments) line += " " + argument;
    SCOPED_TRACE(line);
    const ProgramResult result = Publish(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, "");
    const std::vector<std::string> errors = Lines(result.errors);
    ASSERT_FALSE(errors.empty());
    if (c.status == 2) {
      EXPECT_EQ(errors, (std::vector<std::string>{"zembrant-publish: " + c.message,
                                                  "Try 'zembrant-publish --help'."}));
    } else {
      EXPECT_EQ(errors.at(0), c.message);
    }
  }
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"sign", "--help"}}) {
    const ProgramResult help = Publish(arguments);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.errors, "");
    EXPECT_EQ(help.output.substr(0, 32), "Usage: zembrant-publish COMMAND ");
    for (const char* command :
         {"\n  check [--public-key KEY] FOLDER\n",
          "\n  sign --key SECRET_KEY_FILE [--password-fd N] [--previous DIR]... "
          "FOLDER\n",
          "\n  stamp FILE FILEVERSION\n"}) {
      EXPECT_NE(help.output.find(command), std::string::npos) << command;
    }
  }
}

}  // namespace
}  // namespace zb::test
