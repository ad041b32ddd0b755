// The installer's own version text, read from its executable file, and version comparison.
#include "platform/version_resource.h"
#include "update/version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/errors.h"
#include "tests/support/temp_dir.h"

namespace zb {
namespace {

using test::TempDir;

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
  long double nan = ParseVersion("NaN");
  EXPECT_FALSE(nan > ParseVersion("0"));
  EXPECT_FALSE(ParseVersion("1") < nan);
  EXPECT_THROW(ParseVersion("201031,5"), ConvertError);
}

TEST(ReadFileVersionTest, ReadsTheStampOfTheRunningExecutable) {
  EXPECT_EQ(ReadFileVersion(), ZB_FILE_VERSION);
  EXPECT_EQ(ReadFileVersion("/proc/self/exe"), ZB_FILE_VERSION);
}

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
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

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

  ASSERT_EQ(Output(restamp + " 7.8 2>&1"), "");
  EXPECT_EQ(Output(Quoted(copy)), "error: List index (2) out of bounds\n");

  // The longest stamp fills the whole section, with no room for a terminating NUL.
  const std::string longest(64 - std::string("FileVersion=").size(), '9');
  ASSERT_EQ(Output(restamp + " " + longest + " 2>&1"), "");
  EXPECT_EQ(ReadFileVersion(copy), longest);
  EXPECT_NE(Output(restamp + " " + longest + "9 2>&1"), "");  // too long: refused
}

}  // namespace
}  // namespace zb
