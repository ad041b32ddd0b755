/*
 * Checks how translation catalogues are found, read and used, by building small ones in a
 * temporary folder. The tests write .po or .mo files there, let SetDefaultLang pick one, and
 * compare the path it returns and the texts Tr then gives. Two tests call ReadCatalogue directly
 * with input that must yield an empty catalogue. Tr takes no catalogue argument, so the choice is
 * state shared by the whole process, and TearDown has to reset it.
 */
#include "platform/translator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace zb {
namespace {

namespace fs = std::filesystem;

class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zb_translator_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // With no catalogue to find there, Tr falls back to the built-in texts, so the next test
    // starts without this one's translations.
    SetDefaultLang("/nonexistent/", "none", "en");
  }
  void WritePo(const fs::path& file, const std::string& msgid, const std::string& msgstr) {
    fs::create_directories(file.parent_path());
    // The entry with the empty msgid is the catalogue's header and names its charset. The
    // temporary stream closes at the end of the statement, so the file is complete when the caller
    // loads it.
    std::ofstream(file) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                        << "msgid \"" << msgid << "\"\nmsgstr \"" << msgstr << "\"\n";
  }
  std::string Dir() const { return dir_.string() + "/"; }
  fs::path dir_;
};

TEST_F(TranslatorTest, LooksInTheFixedPlacesInOrder) {
  std::vector<std::string> expected;
  for (std::string ext : {".po", ".mo"}) {
    for (std::string folder : {"en/", "languages/en/", "locale/en/", "locale/en/LC_MESSAGES/"})
      expected.push_back(Dir() + folder + "app" + ext);
    expected.push_back("/usr/share/locale/en/LC_MESSAGES/app" + ext);
    for (std::string file : {"app.en" + ext, "app" + ext})
      for (std::string folder : {"", "locale/", "languages/"})
        expected.push_back(Dir() + folder + file);
  }
  EXPECT_EQ(CatalogueCandidates(Dir(), "app", "en"), expected);
}

TEST_F(TranslatorTest, TheFirstCatalogueFoundTranslates) {
  // A later candidate than locale/en/app.po: folders named after the language are tried before
  // plain app.po names.
  WritePo(dir_ / "languages" / "app.po", "Close", "Plain");
  WritePo(dir_ / "locale" / "en" / "app.po", "Close", "Schliessen");
  EXPECT_EQ(SetDefaultLang(Dir(), "app", "en"), Dir() + "locale/en/app.po");
  EXPECT_EQ(Tr("Close"), "Schliessen");
  EXPECT_EQ(Tr("Execute"), "Execute");
}

TEST_F(TranslatorTest, PoComesBeforeMoAndMoIsRead) {
  WritePo(dir_ / "src.po", "Close", "Zu");
  // The first msgfmt fails because en/ does not exist yet; the second runs after mkdir.
  ASSERT_EQ(system(("msgfmt -o " + Dir() + "en/app.mo " + Dir() +
                    "src.po 2>/dev/null || "
                    "(mkdir -p " +
                    Dir() + "en && msgfmt -o " + Dir() + "en/app.mo " + Dir() + "src.po)")
                       .c_str()),
            0);
  EXPECT_EQ(SetDefaultLang(Dir(), "app", "en"), Dir() + "en/app.mo");
  EXPECT_EQ(Tr("Close"), "Zu");
  // en/app.mo still exists, but every .po candidate is tried before the first .mo one.
  WritePo(dir_ / "app.po", "Close", "Shut");
  EXPECT_EQ(SetDefaultLang(Dir(), "app", "en"), Dir() + "app.po");
  EXPECT_EQ(Tr("Close"), "Shut");
}

// A catalogue the library cannot read (missing, or failing while it is read, as a folder
// does) gives no translations, and nothing the library opened for it stays open here.
TEST_F(TranslatorTest, AnUnreadablePoCatalogueIsEmptyAndLeavesNothingOpen) {
  fs::create_directories(dir_ / "folder.po");
  // Listing the folder opens a descriptor itself, but both counts include it, so it cancels out.
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  auto before = open_descriptors();
  for (const char* name : {"folder.po", "missing.po"})
    EXPECT_TRUE(ReadCatalogue((dir_ / name).string()).empty()) << name;
  EXPECT_EQ(open_descriptors(), before);
}

// A .mo file whose entries all point into one long text is refused as a whole: reading it
// would cost memory and time with the square of its size.
TEST_F(TranslatorTest, AMoCatalogueWithOverlappingTextsIsRefused) {
  const uint32_t count = 64, header = 20, tables = header + 2 * 8 * count;
  const std::string text(4096, 't');
  std::string mo(tables, '\0');
  auto put = [&mo](uint32_t offset, uint32_t value) { std::memcpy(&mo[offset], &value, 4); };
  put(0, 0x950412de);
  put(8, count);
  put(12, header);
  put(16, header + 8 * count);
  for (uint32_t i = 0; i < count; ++i) {
    // Original i has 4096 - i bytes starting at tables + i, so all of them end at the file's last
    // byte: together 260128 bytes out of a file of 5140.
    put(header + 8 * i, static_cast<uint32_t>(text.size()) - i);  // original i: from byte i on
    put(header + 8 * i + 4, tables + i);
    put(header + 8 * (count + i), 1);  // translation i: one byte
    put(header + 8 * (count + i) + 4, tables);
  }
  mo += text;
  std::ofstream(dir_ / "overlap.mo", std::ios::binary) << mo;
  EXPECT_TRUE(ReadCatalogue((dir_ / "overlap.mo").string()).empty());
}

TEST_F(TranslatorTest, NoCatalogueKeepsTheBuiltInTexts) {
  EXPECT_EQ(SetDefaultLang(Dir(), "app", "en"), "");
  EXPECT_EQ(Tr("Close"), "Close");
}

}  // namespace
}  // namespace zb
