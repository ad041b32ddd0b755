// The manifest's module list and the version look-ups in manifest and installed-versions file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "update/rules/update_files.h"

namespace zb {
namespace {

using test::TempDir;

// An empty names list and a list holding one empty name are different expectations: "" gives no
// names, while ";" gives two empty ones.
struct SplitCase {
  std::string moduls;
  std::vector<std::string> names;
};

// Blanks next to a name stay part of it. A quote mark is special only where a name begins, and a
// doubled one inside quotes stands for a single mark.
TEST(SplitModuleListTest, SplitsStrictlyAtSemicolons) {
  const SplitCase cases[] = {
      {"", {}},
      {"Zembrant", {"Zembrant"}},
      {"Zembrant;reports", {"Zembrant", "reports"}},
      {"a;;b", {"a", "", "b"}},
      {"a;", {"a", ""}},
      {";", {"", ""}},
      {" a ; b", {" a ", " b"}},
      {"\"a;b\";c", {"a;b", "c"}},
      {"\"say \"\"hi\"\"\";x", {"say \"hi\"", "x"}},
      {"a\"b;c\"", {"a\"b", "c\""}},  // a quote inside a name is an ordinary character
      {"\"a;b", {"a;b"}},             // an unclosed quote runs to the end
      {"\"a\"b;c", {"ab", "c"}},
      {"\"\";x", {"", "x"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE("moduls=" + c.moduls);
    EXPECT_EQ(SplitModuleList(c.moduls), c.names);
  }
}

TEST(ManifestTest, ReadsModulesAndVersionsWithDefaults) {
  TempDir dir;
  const std::string manifest_file = dir.Path(kManifestFile);
  // The lines vary in letter case, line ends and blanks. Asking for "Zembrant" must find
  // "zembrant", and " 201020.0 " must come back without its blanks.
  test::WriteFile(manifest_file,
                  "[version]\r\n"
                  "MODULS=Zembrant;reports;extra\r\n"
                  "zembrant=201105.2\r\n"
                  "Reports = 201020.0 \r\n");
  TIniPropStorage manifest(manifest_file, kVersionSection);
  EXPECT_EQ(ReadModuleList(manifest), (std::vector<std::string>{"Zembrant", "reports", "extra"}));
  EXPECT_EQ(ReadModuleVersion(manifest, "Zembrant"), "201105.2");
  EXPECT_EQ(ReadModuleVersion(manifest, "reports"), "201020.0");
  EXPECT_EQ(ReadModuleVersion(manifest, "extra"), "0");

  // No such file was written. It must read like an empty manifest, with the same "0" that extra
  // gets for lacking a version line.
  TIniPropStorage missing(dir.Path("missing.ini"), kVersionSection);
  EXPECT_TRUE(ReadModuleList(missing).empty());
  EXPECT_EQ(ReadModuleVersion(missing, "Zembrant"), "0");
}

TEST(InstalledVersionsTest, RecordsVersionsKeyByKeyKeepingTheRest) {
  TempDir dir;
  const std::string file = dir.Path(kInstalledVersionsFile);
  test::WriteFile(file, "[VERSION]\nreports=1.0\n\n[Other]\nkeep=me\n");
  TIniPropStorage installed(file, kVersionSection);
  EXPECT_EQ(ReadModuleVersion(installed, "Zembrant"), "0");
  // Zembrant has no line yet, so one is added at the end of its section, before the blank line.
  // The existing reports line is changed where it stands.
  installed.WriteString("Zembrant", "201105.2");
  installed.WriteString("reports", "201020.0");
  EXPECT_EQ(ReadModuleVersion(installed, "Zembrant"), "201105.2");
  EXPECT_EQ(test::ReadFile(file),
            "[VERSION]\nreports=201020.0\nZembrant=201105.2\n\n[Other]\nkeep=me\n");
}

}  // namespace
}  // namespace zb
