// The CA bundle of https transfers: the system's certificates with the configured ones after
// them, a configured file that cannot be read never ignored, and the temporary copy for a
// library that reads only files gone with the bundle.
#include "update/transport/ca_bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace zb::test {
namespace {

TEST(CaBundleTest, JoinsTheSystemFileAndTheConfiguredOne) {
  TempDir dir;
  WriteFile(dir.Path("system.pem"), "system certificates");
  WriteFile(dir.Path("extra.pem"), "configured certificates");
  struct Case {
    const char* name;
    std::string system_file;
    std::string extra_file;
    std::optional<std::string> pem;  // nullopt: Read fails
  } cases[] = {
      {"both", dir.Path("system.pem"), dir.Path("extra.pem"),
       "system certificates\nconfigured certificates"},
      {"no system file", "", dir.Path("extra.pem"), "\nconfigured certificates"},
      {"system file missing", dir.Path("none.pem"), dir.Path("extra.pem"),
       "\nconfigured certificates"},
      {"configured file missing", dir.Path("system.pem"), dir.Path("none.pem"), std::nullopt},
      {"configured file a folder", dir.Path("system.pem"), dir.Path(""), std::nullopt},
  };
  for (const Case& c : cases) {
    CaBundle bundle;
    const bool read = bundle.Read(c.system_file, c.extra_file);
    EXPECT_EQ(read, c.pem.has_value()) << c.name;
    if (read) EXPECT_EQ(bundle.Pem(), *c.pem) << c.name;
  }
}

// TMPDIR set to a folder for as long as it lives.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& folder) {
    if (const char* old = getenv("TMPDIR")) saved_ = old;
    setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolder() {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CaBundleTest, TheTemporaryFileHoldsTheBundleAndGoesWithIt) {
  TempDir dir;
  TemporaryFolder tmpdir(dir.Path());
  WriteFile(dir.Path("extra.pem"), "configured certificates");
  std::string path;
  {
    CaBundle bundle;
    ASSERT_TRUE(bundle.Read("", dir.Path("extra.pem")));
    ASSERT_TRUE(bundle.WriteFile());
    path = bundle.FilePath();
    EXPECT_TRUE(path.starts_with(dir.Path())) << path;
    EXPECT_EQ(ReadFile(path), "\nconfigured certificates");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zb::test
