// The installer's own version text, read from its executable file, and version comparison.
#include "update/rules/version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/version_resource.h"
#include "tests/support/temp_dir.h"

namespace zb {
namespace {

using test::TempDir;

// One case: the stamp as written in the executable, the version text made from it, and the number
// that text parses to.
struct FileVersionCase {
  std::string file_version;
  std::string version;
  long double parsed;
};

TEST(VersionStringTest, PadsTheFirstThreePartsToTwoDigits) {
  const FileVersionCase cases[] = {
      {"20.10.31.0", "201031.0", 201031},  {"1.2.3.45", "010203.45", 10203.45L},
      {"20.1.5.7", "200105.7", 200105.7L}, {"100.1.1.0", "1000101.0", 1000101},
      {"0.0.0.0", "000000.0", 0},          {"1.2.3.4.5", "010203.4", 10203.4L},
      {"20..31.0", "200031.0", 200031},
  };
  for (const FileVersionCase& c : cases) {
    SCOPED_TRACE(c.file_version);
    std::string version = VersionStringFromFileVersion(c.file_version);
    EXPECT_EQ(version, c.version);
    // The tolerance is relative and finer than a double can resolve, so the parse has to keep long
    // double precision; for 0 it demands an exact match.
    EXPECT_NEAR(ParseVersion(version), c.parsed, c.parsed * 1e-18L);
  }
}

TEST(VersionStringTest, FewerThanFourPartsIsAnIndexError) {
  for (const std::string text : {"", "20", "20.10", "20.10.31"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(VersionStringFromFileVersion(text), IndexError);
  }
}

TEST(ParseVersionTest, ComparesNumerically) {
  EXPECT_GT(ParseVersion("10.0"), ParseVersion("9.9"));
  EXPECT_EQ(ParseVersion("1.50"), ParseVersion("1.5"));
  EXPECT_GT(ParseVersion("201105.2"), ParseVersion("201105.10"));  // a number, not a build list
  // NaN parses without an error, and an ordering comparison with it is false whichever side it
  // stands on.
  long double nan = ParseVersion("NaN");
  EXPECT_FALSE(nan > ParseVersion("0"));
  EXPECT_FALSE(ParseVersion("1") < nan);
  EXPECT_THROW(ParseVersion("201031,5"), ConvertError);
}

TEST(ReadFileVersionTest, ReadsTheStampOfTheRunningExecutable) {
  EXPECT_EQ(ReadFileVersion(), ZB_FILE_VERSION);
  EXPECT_EQ(ReadFileVersion("/proc/self/exe"), ZB_FILE_VERSION);
}

// The text file holds the right characters but is not an ELF file, so finding the marker alone is
// not enough.
TEST(ReadFileVersionTest, FilesWithoutStampAreErrors) {
  TempDir dir;
  test::WriteFile(dir.Path("text"), "FileVersion=1.2.3.4\n");
  for (const std::string& file : {std::string("/bin/sh"), dir.Path("text"), dir.Path("missing")}) {
    SCOPED_TRACE(file);
    EXPECT_THROW(ReadFileVersion(file), Error);
  }
}

// Runs command and returns what it printed.
std::string Output(const std::string& command) {
  std::string output;
  // Only standard output is captured, so callers that also want standard error add 2>&1. The exit
  // status is dropped: a command is judged by its text alone.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// Makes one shell word of the text, which must not hold a single quote itself, as that would end
// the word early.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

TEST(RestampTest, ACopyCarriesTheNewVersionAndTheOriginalKeepsItsOwn) {
  TempDir dir;
  const std::string copy = dir.Path("print_version");
  std::string restamp = Quoted(ZB_RESTAMP) + " " + Quoted(ZB_PRINT_VERSION) + " " + Quoted(copy);

  ASSERT_EQ(Output(restamp + " 1.2.3.45 2>&1"), "");
  EXPECT_EQ(Output(Quoted(copy)), "010203.45\n");
  EXPECT_EQ(ReadFileVersion(copy), "1.2.3.45");
  struct stat state;
  ASSERT_EQ(stat(copy.c_str(), &state), 0);
  EXPECT_TRUE(state.st_mode & S_IXUSR);
  EXPECT_EQ(Output(Quoted(ZB_PRINT_VERSION)), VersionStringFromFileVersion(ZB_FILE_VERSION) + "\n");

  // The restamp tool accepts a stamp of two parts; the failure shows only when the copy splits it
  // and asks for part 2, counted from 0.
  ASSERT_EQ(Output(restamp + " 7.8 2>&1"), "");
  EXPECT_EQ(Output(Quoted(copy)), "error: List index (2) out of bounds\n");

  // The longest stamp fills the whole section, with no room for a terminating NUL.
  const std::string longest(64 - std::string("FileVersion=").size(), '9');
  ASSERT_EQ(Output(restamp + " " + longest + " 2>&1"), "");
  EXPECT_EQ(ReadFileVersion(copy), longest);
  EXPECT_NE(Output(restamp + " " + longest + "9 2>&1"), "");  // too long: refused
}

// A copy of the version printer, keeping its permission bits.
std::string CopyOfPrintVersion(const TempDir& dir, const std::string& name) {
  const std::string copy = dir.Path(name);
  std::filesystem::copy_file(ZB_PRINT_VERSION, copy);
  return copy;
}

// Returns 0 when the file cannot be examined, which does not equal the mode expected below.
unsigned Mode(const std::string& file) {
  struct stat state;
  return stat(file.c_str(), &state) == 0 ? state.st_mode & 07777 : 0;
}

TEST(WriteFileVersionTest, TheStampedFileReportsTheNewVersion) {
  TempDir dir;
  const std::string copy = CopyOfPrintVersion(dir, "print_version");
  chmod(copy.c_str(), 0750);
  // 52 characters in all: 64 for the section less 12 for "FileVersion=", of which "1.2.3." takes 6
  // and the nines 46.
  const std::string longest = "1.2.3." + std::string(64 - 12 - 6, '9');  // fills the section
  for (const std::string file_version : {"20.11.5.0", "1.2.3.45", "20.10.31.0", longest.c_str()}) {
    SCOPED_TRACE(file_version);
    WriteFileVersion(copy, file_version);
    EXPECT_EQ(ReadFileVersion(copy), file_version);
    EXPECT_EQ(Output(Quoted(copy)), VersionStringFromFileVersion(file_version) + "\n");
    EXPECT_EQ(Mode(copy), 0750u);
  }
  EXPECT_EQ(Output(Quoted(ZB_PRINT_VERSION)), VersionStringFromFileVersion(ZB_FILE_VERSION) + "\n");
  // Nothing but the stamped file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(WriteFileVersionTest, RefusedStampsLeaveTheFileAsItWas) {
  TempDir dir;
  const std::string copy = CopyOfPrintVersion(dir, "print_version");
  const std::string shell = dir.Path("sh");
  std::filesystem::copy_file("/bin/sh", shell);
  test::WriteFile(dir.Path("text"), "FileVersion=1.2.3.4\n");
  // 53 characters, one more than fits.
  const std::string too_long = "1.2.3." + std::string(64 - 12 - 5, '9');
  // The message may be just a part of the expected error text; it tells a refusal for the right
  // reason from any other Error.
  const struct {
    std::string file, file_version, message;
  } cases[] = {
      {copy, "1.2.3", "The FileVersion \"1.2.3\" is not four numbers separated by \".\""},
      {copy, "1.2.3.4.5", "is not four numbers"},
      {copy, "1..3.4", "is not four numbers"},
      {copy, "1.2.3.", "is not four numbers"},
      {copy, "1.2.3.4 ", "is not four numbers"},
      {copy, "a.b.c.d", "is not four numbers"},
      {copy, "-1.2.3.4", "is not four numbers"},
      {copy, "", "is not four numbers"},
      {copy, too_long, "is too long: \"" + copy + "\" has room for 52 characters"},
      {shell, "1.2.3.4", "The version resource of \"" + shell + "\" is missing"},
      {dir.Path("text"), "1.2.3.4", "is missing (not an ELF file)"},
      {dir.Path("missing"), "1.2.3.4", "Unable to open file \"" + dir.Path("missing") + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.file_version);
    const std::string before = test::ReadFile(c.file);
    try {
      WriteFileVersion(c.file, c.file_version);
      ADD_FAILURE() << "stamped";
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    // Compared inside EXPECT_TRUE, so a failure does not print whole executables.
    EXPECT_TRUE(test::ReadFile(c.file) == before);
  }
  EXPECT_EQ(ReadFileVersion(copy), ZB_FILE_VERSION);
  // The two copies and the text file: no temporary file remains, and the missing file was not
  // created.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 3);
}

}  // namespace
}  // namespace zb
