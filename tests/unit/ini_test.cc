// The INI text rules, as the installer's files are read and rewritten.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/settings_store.h"
#include "tests/support/temp_dir.h"

namespace zb {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr char kFixture[] =
    "\xEF\xBB\xBF"
    "; leading comment\n"
    "stray=before any section\n"
    "  [VERSION]  \r\n"
    "Zembrant = 201105.2\r\n"
    "\r\n"
    "; comment=not a key\n"
    "# hash=is a key\n"
    "reports=\n"
    "Quoted=\"a b\"\n"
    "Single=' x '\n"
    "Half=\"open\n"
    "Mixed=\"x'\n"
    "eq=a=b\n"
    "ZEMBRANT=second, ignored\n"
    "[ Spaced ]\n"
    "key=spaced section\n"
    "[version]\n"
    "late=second section of the same name\n";

struct ReadCase {
  std::string section, key;
  std::string expected;  // "<default>" when the default comes back
};

TEST(IniFileTest, ReadsByTheTextRules) {
  TempDir dir;
  WriteFile(dir.Path("a.ini"), kFixture);
  IniFile ini(dir.Path("a.ini"));
  // A semicolon starts a comment even when an equals sign follows, while a hash is part of the
  // key. The first equals sign splits the line, so eq reads as "a=b". Quotes go only as a matching
  // pair, and the blanks between them stay. Blanks around a section's brackets are ignored, but
  // those inside belong to its name.
  const ReadCase cases[] = {
      {"VERSION", "Zembrant", "201105.2"},
      {"version", "zembrant", "201105.2"},  // names without regard to case, first one counts
      {"VERSION", "reports", ""},           // present but empty: not the default
      {"VERSION", "missing", "<default>"},
      {"VERSION", "; comment", "<default>"},
      {"VERSION", "# hash", "is a key"},
      {"VERSION", "Quoted", "a b"},
      {"VERSION", "Single", " x "},
      {"VERSION", "Half", "\"open"},
      {"VERSION", "Mixed", "\"x'"},
      {"VERSION", "eq", "a=b"},
      {"VERSION", "stray", "<default>"},
      {"VERSION", "late", "<default>"},  // only the first section of a name counts
      {" Spaced ", "key", "spaced section"},
      {"Spaced", "key", "<default>"},
      {"nowhere", "key", "<default>"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE("[" + c.section + "] " + c.key);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected);
  }
}

TEST(IniFileTest, TellsTheLineEachKeyIsReadFrom) {
  TempDir dir;
  WriteFile(dir.Path("a.ini"), kFixture);
  IniFile ini(dir.Path("a.ini"));
  const struct {
    std::string section, key;
    int line;
  } cases[] = {
      {"VERSION", "Zembrant", 4}, {"version", "ZEMBRANT", 4},  // the first of equal keys
      {"VERSION", "reports", 8},  {"VERSION", "# hash", 7},
      {"VERSION", "eq", 13},      {" Spaced ", "key", 16},
      {"VERSION", "stray", 0},    {"VERSION", "late", 0},  // before any / in a later section
      {"VERSION", "missing", 0},  {"VERSION", "; comment", 0},
      {"nowhere", "key", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.section + "] " + c.key);
    EXPECT_EQ(ini.LineOf(c.section, c.key), c.line);
  }
  // One key that was read and one that is new: writing must neither move the first one's number
  // nor invent one for the second.
  ini.WriteString("VERSION", "reports", "2.0");
  ini.WriteString("VERSION", "added", "1.0");
  EXPECT_EQ(ini.LineOf("VERSION", "reports"), 8);  // still the line it was read from
  EXPECT_EQ(ini.LineOf("VERSION", "added"), 0);
}

TEST(IniFileTest, FindsTheLinesNoReaderSees) {
  using Kind = IniFile::UnreadLine::Kind;
  const struct {
    std::string name, text;
    std::vector<std::tuple<int, Kind, int>> unread;  // number, kind, earlier
  } cases[] = {
      {"the fixture",
       kFixture,
       {{2, Kind::kNoKey, 0}, {14, Kind::kRepeatedKey, 4}, {17, Kind::kRepeatedSection, 3}}},
      {"text without a key, but not comments or blank lines",
       "[A]\nno equals sign\n; comment\n\n  \n# hash\nx=1\n",
       {{2, Kind::kNoKey, 0}, {6, Kind::kNoKey, 0}}},
      {"keys repeated in other letter case, with other blanks",
       "[A]\nx=1\n X = 2\n[B]\nx=3\n[a]\nx=4\n",
       {{3, Kind::kRepeatedKey, 2}, {6, Kind::kRepeatedSection, 1}}},
      {"empty keys count too", "[A]\n=1\n= 2\n", {{3, Kind::kRepeatedKey, 2}}},
      {"everything read", "\xEF\xBB\xBF; head\r\n[A]\r\nx=1\r\n", {}},
      {"no file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty text stands for no file at all, which must give an empty list.
    if (!c.text.empty()) WriteFile(dir.Path("a.ini"), c.text);
    // Tuples can be compared with the expected list in one step, order included.
    std::vector<std::tuple<int, Kind, int>> unread;
    for (const IniFile::UnreadLine& line : IniFile(dir.Path("a.ini")).UnreadLines()) {
      unread.emplace_back(line.number, line.kind, line.earlier);
    }
    EXPECT_EQ(unread, c.unread);
  }
}

TEST(IniFileTest, ListsAndRemovesSectionsAsReadersFindThem) {
  IniFile ini("x.ini",
              "[VERSION]\nmoduls=a\n[CONTENT]\na=1\n; note\nB=2\nA=3\nc=4\n[other]\nk=v\n"
              "[content]\nd=5\n",
              0644);
  // The keys come from the first section of that name, in file order and in the file's spelling.
  // A=3 repeats a and is left out.
  EXPECT_EQ(ini.Keys("content"), (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(ini.Keys("missing"), std::vector<std::string>{});
  // Both sections called content must go. If only the first went, d=5 from the second would come
  // into view and Keys would return it. The comment inside the section goes too.
  ini.RemoveSection("Content");
  EXPECT_EQ(ini.Keys("CONTENT"), std::vector<std::string>{});
  EXPECT_EQ(ini.ReadString("other", "k", ""), "v");
  EXPECT_EQ(ini.Text(), "[VERSION]\nmoduls=a\n\n[other]\nk=v\n");
  // The section no longer exists, so it is made again at the end, spelled as given here and parted
  // from [other] by one empty line.
  ini.SetStrings({{"CONTENT", "e", "6"}});
  EXPECT_EQ(ini.Text(), "[VERSION]\nmoduls=a\n\n[other]\nk=v\n\n[CONTENT]\ne=6\n");
}

TEST(IniFileTest, MissingFileReadsAsEmpty) {
  TempDir dir;
  IniFile ini(dir.Path("none.ini"));
  EXPECT_EQ(ini.ReadString("VERSION", "moduls", ""), "");
  // Reading must not create the file.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("none.ini")));
}

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::string section, key, value;
  std::string after;
};

TEST(IniFileTest, WritesTheWholeFileByTheTextRules) {
  // One write normalizes the whole file, not just the changed line: in the second case reports =
  // 2.0 loses its blanks and CR although only Zembrant was set. Existing section and key names
  // keep their spelling, and a new key goes behind the last line of its section, comments
  // included.
  const WriteCase cases[] = {
      {"new file", std::nullopt, "VERSION", "Zembrant", "201105.2",
       "[VERSION]\nZembrant=201105.2\n"},
      {"in place, spelling of the file kept, blanks and CR dropped",
       "[version]\r\nZEMBRANT = 1.0\r\nreports = 2.0\r\n", "VERSION", "Zembrant", "3.0",
       "[version]\nZEMBRANT=3.0\nreports=2.0\n"},
      {"appended at the end of its section, comments kept in place",
       "[A]\nx=1\n; about A\n[B]\n;about B\ny=2\n", "a", "z", "3",
       "[A]\nx=1\n; about A\nz=3\n\n[B]\n;about B\ny=2\n"},
      {"new section at the end", "[A]\nx=1\n", "B", "y", "2", "[A]\nx=1\n\n[B]\ny=2\n"},
      {"lines before the first section: comments kept, the rest dropped",
       "; head\nstray=1\n\n[A]\nx=1\n", "A", "x", "2", "; head\n\n[A]\nx=2\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[A]\nx=1\n", "A", "x", "2", "\xEF\xBB\xBF[A]\nx=2\n"},
      {"values raw, without quoting", "[A]\nx=\"old\"\n", "A", "x", " \"new\" ; v ",
       "[A]\nx= \"new\" ; v \n"},
      {"only the first of equal keys changes", "[A]\nx=1\nX=2\n", "A", "x", "9", "[A]\nx=9\nX=2\n"},
      {"empty lines collapse to one between sections", "\n\n[A]\n\n\nx=1\n\n\n[B]\n\ny=2\n\n", "B",
       "y", "3", "[A]\nx=1\n\n[B]\ny=3\n"},
      {"other lines inside a section stay", "[A]\nno equals sign\nx=1\n", "A", "x", "2",
       "[A]\nno equals sign\nx=2\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.Path("a.ini");
    if (c.before) WriteFile(file, *c.before);
    // The object is a temporary, so what the check below reads can only come from the disk.
    IniFile(file).WriteString(c.section, c.key, c.value);
    EXPECT_EQ(ReadFile(file), c.after);
  }
}

TEST(IniFileTest, SeveralValuesAtOnceGiveWhatOneAfterAnotherGive) {
  const std::string before = "; head\n[A]\nx=1\ny=2\n[B]\nz=3\n";
  // The order matters: X and x are the same key, so "twice" must win over "changed". b finds the
  // existing [B], and C needs a new section.
  const std::vector<IniFile::Value> values = {
      {"A", "X", "changed"}, {"C", "new", "section"}, {"b", "w", "added"}, {"A", "x", "twice"}};
  TempDir dir;
  WriteFile(dir.Path("at_once.ini"), before);
  WriteFile(dir.Path("one_by_one.ini"), before);
  IniFile(dir.Path("at_once.ini")).WriteStrings(values);
  for (const IniFile::Value& value : values) {
    // Each round reads the file again, so every write builds on the text that the one before it
    // left.
    IniFile(dir.Path("one_by_one.ini")).WriteString(value.section, value.key, value.value);
  }
  EXPECT_EQ(ReadFile(dir.Path("at_once.ini")),
            "; head\n\n[A]\nx=twice\ny=2\n\n[B]\nz=3\nw=added\n\n[C]\nnew=section\n");
  // The fixed text above pins the result itself; this comparison pins that the two ways agree.
  EXPECT_EQ(ReadFile(dir.Path("at_once.ini")), ReadFile(dir.Path("one_by_one.ini")));
}

TEST(IniFileTest, RewriteKeepsPermissionsAndNewFilesFollowTheMask) {
  TempDir dir;
  // With mask 022 a new file comes out as 0666 without the write bits of group and others, which
  // is 0644. The mask belongs to the process, so it is put back before the checks.
  mode_t old_mask = umask(022);
  const std::string kept = dir.Path("kept.ini");
  WriteFile(kept, "[A]\nx=1\n");
  chmod(kept.c_str(), 0640);
  IniFile(kept).WriteString("A", "x", "2");
  IniFile(dir.Path("new.ini")).WriteString("A", "x", "1");
  IniFile(dir.Path("private.ini"), 0600).WriteString("A", "x", "1");
  umask(old_mask);

  struct stat state;
  ASSERT_EQ(stat(kept.c_str(), &state), 0);
  // The mask 07777 drops the file type bits that st_mode also carries.
  EXPECT_EQ(state.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(dir.Path("new.ini").c_str(), &state), 0);
  EXPECT_EQ(state.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(dir.Path("private.ini").c_str(), &state), 0);
  EXPECT_EQ(state.st_mode & 07777, 0600u);
  // Nothing but the three files is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 3);
}

// A rewritten file keeps the owner and group of the one it replaces, as far as the writing
// process may give them; where it may not, the file is still written (as root: the tests
// play a user in a child).
TEST(IniFileTest, RewriteKeepsOwnerAndGroupAsFarAsTheProcessMay) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other users needs the tests to run as root";
  constexpr uid_t kUser = 12345;
  // The played user belongs to kGroup and kOtherGroup but not to kForeignGroup.
  constexpr gid_t kGroup = 12346, kOtherGroup = 12347, kForeignGroup = 12348;
  struct Row {
    const char* name;
    bool as_user;  // else as root
    uid_t owner;   // of the file before
    gid_t group;
    uid_t owner_after;
    gid_t group_after;
  };
  // An ordinary user cannot give a file to root, so in both user rows the owner turns from 0 into
  // kUser. The group survives when the user is a member (12347 stays 12347); otherwise the file
  // gets the user's own group (12348 becomes 12346).
  const Row rows[] = {
      {"root gives both", false, kUser, kGroup, kUser, kGroup},
      {"a user gives a group it belongs to", true, 0, kOtherGroup, kUser, kOtherGroup},
      {"a user keeps its own group for another", true, 0, kForeignGroup, kUser, kGroup},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // The child runs as kUser and needs the execute bit for others to pass through this folder to
    // app.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);
    const std::string folder = dir.Path("app");
    std::filesystem::create_directory(folder);
    // Owning the folder lets the user put a new file in place of one that belongs to root and that
    // it may not write to.
    ASSERT_EQ(chown(folder.c_str(), kUser, kGroup), 0);
    const std::string file = folder + "/uupdate.ini";
    WriteFile(file, "[A]\nx=1\n");
    ASSERT_EQ(chown(file.c_str(), row.owner, row.group), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // A child plays the user because a process that has given up root with setuid cannot take it
    // back for the next row.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const gid_t groups[] = {kGroup, kOtherGroup};
      // The user id changes last: without root the process could no longer set its groups.
      if (row.as_user && (setgroups(2, groups) != 0 || setgid(kGroup) != 0 || setuid(kUser) != 0))
        _exit(2);
      try {
        IniFile(file).WriteString("A", "x", "2");
      } catch (const FileError&) {
        _exit(1);
      }
      // _exit ends the child on the spot. It must not run on into the parent's checks or destroy
      // dir, whose folder the parent still needs.
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status to read, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not written; 2: the user could not be played";
    EXPECT_EQ(ReadFile(file), "[A]\nx=2\n");
    struct stat state;
    ASSERT_EQ(stat(file.c_str(), &state), 0);
    EXPECT_EQ(state.st_uid, row.owner_after);
    EXPECT_EQ(state.st_gid, row.group_after);
    EXPECT_EQ(state.st_mode & 07777, 0644u);
  }
}

TEST(IniFileTest, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string file = dir.Path("a.ini");
  const std::string before = "[A]\nx=1\n";
  WriteFile(file, before);
  // A child whose file size limit is too small for the new text, like a full disk.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over the limit raises SIGXFSZ, which kills the process by default. Ignored, it lets
    // the write fail with an error that the code can report.
    signal(SIGXFSZ, SIG_IGN);
    // The old text of 8 bytes fits into 64, the new one of 1007 does not. The limit holds in the
    // child alone.
    rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      IniFile(file).WriteString("A", "x", std::string(1000, 'v'));
    } catch (const FileError& error) {
      // The message must name the file; status 2 tells a wrong message apart from a missing
      // exception.
      _exit(std::string(error.what()).find(file) != std::string::npos ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no FileError; 2: message without the file name";
  EXPECT_EQ(ReadFile(file), before);
  // The one entry is the old file, so the failed attempt left no partial file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(IniFileTest, FileInAMissingFolderCannotBeWritten) {
  TempDir dir;
  // The folder "no" is missing, and writing must report that rather than create it.
  EXPECT_THROW(IniFile(dir.Path("no/such.ini")).WriteString("A", "x", "1"), FileError);
}

TEST(TIniPropStorageTest, EveryReadAndWriteGoesToTheFile) {
  TempDir dir;
  const std::string file = dir.Path("uupdate.ini");
  TIniPropStorage store(file, "VERSION");
  EXPECT_EQ(store.ReadString("Zembrant", "0"), "0");
  store.WriteString("Zembrant", "1.0");
  EXPECT_EQ(ReadFile(file), "[VERSION]\nZembrant=1.0\n");
  WriteFile(file, "[VERSION]\nZembrant=2.0\n");  // changed behind the store's back
  EXPECT_EQ(store.ReadString("Zembrant", "0"), "2.0");
  // Writing another key must start from the file as it is now. From the text known earlier,
  // Zembrant would fall back to 1.0.
  store.WriteString("reports", "3.0");
  EXPECT_EQ(ReadFile(file), "[VERSION]\nZembrant=2.0\nreports=3.0\n");
}

// What another program may do to the file between two reads of the store, and what the second
// read must then give. Each change happens right after the first read, within the same tick
// of the file system's clock, or after the file's times have settled.
struct ChangeCase {
  const char* name;
  std::function<void(const std::string& file)> change;
  std::string expected;
};

TEST(TIniPropStorageTest, EveryReadSeesWhatAnotherProgramWrote) {
  const std::string before = "[VERSION]\nZembrant=1.0\nreports=7\n";
  // Most changes here are hard to notice. The same number of bytes leaves the size as it was, and
  // setting the times back hides the change from a look at the modification time.
  const ChangeCase cases[] = {
      {"nothing", [](const std::string&) {}, "1.0"},
      {"rewritten in place, same size",
       [](const std::string& file) { WriteFile(file, "[VERSION]\nZembrant=2.0\nreports=7\n"); },
       "2.0"},
      {"rewritten in place, same size, times set back",
       [](const std::string& file) {
         struct stat old_state;
         ASSERT_EQ(stat(file.c_str(), &old_state), 0);
         WriteFile(file, "[VERSION]\nZembrant=3.0\nreports=7\n");
         // Access and modification time can be set at will, but the inode's change time cannot:
         // this call itself moves it to the present.
         const timespec times[] = {old_state.st_atim, old_state.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       "3.0"},
      {"replaced by another file",
       [](const std::string& file) {
         // The rename puts another inode under the old name, so the store must look at the path
         // again and not at a file it opened before.
         WriteFile(file + ".new", "[VERSION]\nZembrant=4.0\nreports=7\n");
         std::filesystem::rename(file + ".new", file);
       },
       "4.0"},
      {"grown", [](const std::string& file) { WriteFile(file, "[VERSION]\nZembrant=5.0.1\n"); },
       "5.0.1"},
      {"deleted", [](const std::string& file) { std::filesystem::remove(file); }, "<default>"},
  };
  // Without the pause, a change may fall into the same clock tick as the first write and leave
  // equal times, so matching times alone do not prove the file unchanged.
  for (bool settled : {false, true}) {
    for (const ChangeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (settled ? ", after the times settled" : ", at once"));
      TempDir dir;
      const std::string file = dir.Path("uupdate.ini");
      WriteFile(file, before);
      // Times older than any file system's tick (but FAT's two seconds) before the first read.
      if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      TIniPropStorage store(file, "VERSION");
      // This read gives the store a chance to remember the content; the checks after the change
      // would otherwise not test for a stale copy.
      ASSERT_EQ(store.ReadString("Zembrant", "<default>"), "1.0");
      ASSERT_EQ(store.ReadString("reports", "<default>"), "7");  // read again, unchanged
      c.change(file);
      EXPECT_EQ(store.ReadString("Zembrant", "<default>"), c.expected);
      // Whatever the first look at the changed file concluded, the next one agrees.
      EXPECT_EQ(store.ReadString("Zembrant", "<default>"), c.expected);
    }
  }
}

TEST(TIniPropStorageTest, ReadsAfterItsOwnWritesSeeThem) {
  TempDir dir;
  const std::string file = dir.Path("uupdate.ini");
  WriteFile(file, "[VERSION]\nZembrant=1.0\n");
  TIniPropStorage store(file, "VERSION");
  TIniPropStorage other(file, "VERSION");
  EXPECT_EQ(store.ReadString("Zembrant", "0"), "1.0");
  // Both stores have read 1.0 before the write, so a copy kept by either would show up below.
  EXPECT_EQ(other.ReadString("Zembrant", "0"), "1.0");
  store.WriteString("Zembrant", "2.0");
  EXPECT_EQ(store.ReadString("Zembrant", "0"), "2.0");
  EXPECT_EQ(other.ReadString("Zembrant", "0"), "2.0");
  // Pointed at another file, the store reads that one.
  WriteFile(dir.Path("version_zmb.ini"), "[VERSION]\nZembrant=3.0\n");
  // The section stays VERSION; only the file changes.
  store.SetIniFileName(dir.Path("version_zmb.ini"));
  EXPECT_EQ(store.ReadString("Zembrant", "0"), "3.0");
}

TEST(FileStampTest, SettledOnlyWhenNoLaterWriteCanKeepTheStamp) {
  struct Case {
    const char* name;
    timespec modified, changed, checked_at;
    bool settled;
  };
  // Times are seconds and nanoseconds. The second case is checked 1,000,000 ns after the write,
  // too soon to rule out another write with the same stamp. The third was modified 100 seconds
  // earlier but changed only 2 ms before, and the later time decides. Times without nanoseconds
  // may come from a coarse clock, so one second is not enough for them but three are. A stamp from
  // the future is never settled.
  const Case cases[] = {
      {"an hour before", {1000, 5}, {1000, 5}, {4600, 0}, true},
      {"within the tick", {1000, 5}, {1000, 5}, {1000, 1'000'005}, false},
      {"changed later than modified", {900, 5}, {1000, 5}, {1000, 2'000'005}, false},
      {"a second before", {999, 5}, {999, 5}, {1000, 5}, true},
      {"whole seconds, a second before", {999, 0}, {999, 0}, {1000, 0}, false},
      {"whole seconds, three seconds before", {997, 0}, {997, 0}, {1000, 0}, true},
      {"in the future", {2000, 5}, {2000, 5}, {1000, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed first, so the fields the case does not set have a defined value when the stamp is
    // taken.
    struct stat st {};
    st.st_mtim = c.modified;
    st.st_ctim = c.changed;
    EXPECT_EQ(IsSettledStamp(FileStamp(st), c.checked_at), c.settled);
  }
}

}  // namespace
}  // namespace zb
