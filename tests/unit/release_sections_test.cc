// The release sections of a manifest as both programs read them: content names, the rollout's
// intervals, times and groups, the checks of every section, and what a manifest offers a
// machine of a group at a moment.
#include "update/rules/release_sections.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "update/rules/update_files.h"

namespace zb {
namespace {

constexpr int64_t kStart = 1799740800;  // 2027-01-12 08:00:00 UTC
constexpr int64_t kDay = 86400;

const std::string kOldHash(64, 'a');
const std::string kNewHash = "b1" + std::string(62, 'c');
const std::string kAppHash(64, 'd');

IniFile Manifest(const std::string& text) { return IniFile("version_zmb.ini", text, 0644); }

// A signed manifest of a rollout of reports from 201020.0 to 201106.0; Zembrant critical.
std::string RolloutManifest(const std::string& rollout_extra = "") {
  return "[VERSION]\nmoduls=Zembrant;reports\nZembrant=201105.3\nreports=201020.0\n"
         "[SHA256]\nZembrant=" +
         kAppHash + "\nreports=" + kOldHash + "\nZembrant.dddddddddddddddd=" + kAppHash +
         "\nreports.aaaaaaaaaaaaaaaa=" + kOldHash + "\nreports.b1cccccccccccccc=" + kNewHash +
         "\n[SIZE]\nZembrant=10\nreports=20\nZembrant.dddddddddddddddd=10\n"
         "reports.aaaaaaaaaaaaaaaa=20\nreports.b1cccccccccccccc=21\n"
         "[CONTENT]\nZembrant=Zembrant.dddddddddddddddd\nreports=reports.aaaaaaaaaaaaaaaa\n"
         "[ROLLOUT]\nstart=" +
         std::to_string(kStart) + "\ninterval=86400\ngroups=7\ncritical=Zembrant\n" +
         rollout_extra +
         "[ROLLOUT_VERSION]\nreports=201106.0\n"
         "[ROLLOUT_CONTENT]\nreports=reports.b1cccccccccccccc\n";
}

ReleaseSections Read(const IniFile& manifest) {
  Result<ReleaseSections, SectionProblem> sections = ReadReleaseSections(manifest);
  EXPECT_TRUE(sections.ok()) << SectionProblemText(sections.failure());
  return sections ? std::move(*sections) : ReleaseSections{};
}

TEST(ContentNameTest, IsTheModuleAndSixteenHexDigitsOfItsDigest) {
  EXPECT_EQ(ContentFileName("reports", kNewHash), "reports.b1cccccccccccccc");
  const struct {
    std::string name, module;
    bool is_content_name;
  } cases[] = {
      {"reports.b1cccccccccccccc", "reports", true},
      {"a.b.0123456789abcdef", "a.b", true},
      {"reports.b1ccccccccccccc", "reports", false},    // 15 digits
      {"reports.b1cccccccccccccc0", "reports", false},  // 17
      {"reports.B1CCCCCCCCCCCCCC", "reports", false},   // capitals
      {"reports-b1cccccccccccccc", "reports", false},
      {"report.b1cccccccccccccc", "reports", false},
      {"Reports.b1cccccccccccccc", "reports", false},
      {"reports.b1cccccccccccccg", "reports", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsContentFileNameOf(c.name, c.module), c.is_content_name) << c.name;
  }
}

TEST(RolloutTextTest, IntervalsAndTimesParseAsWrittenOrAreRefused) {
  const struct {
    std::string text;
    std::optional<int64_t> seconds;
  } intervals[] = {
      {"1d", kDay},  {"12h", 43200}, {"3600s", 3600},
      {"90m", 5400}, {"1s", 1},      {"366d", 366 * kDay},
      {"367d", {}},  {"0s", {}},     {"", {}},
      {"1", {}},     {"d", {}},      {"1w", {}},
      {"-1d", {}},   {"1.5h", {}},   {" 1d", {}},
      {"1d ", {}},   {"1D", {}},     {"9999999999s", {}},
      {"+1d", {}},
  };
  for (const auto& c : intervals) {
    Result<int64_t> parsed = ParseRolloutInterval(c.text);
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, c.seconds) << c.text;
    if (!parsed) EXPECT_NE(parsed.reason().find(QuotedName(c.text)), std::string::npos);
  }
  const struct {
    std::string text;
    std::optional<int64_t> time;
  } times[] = {
      {"1799740800", kStart},
      {"2027-01-12T08:00:00Z", kStart},
      {"1970-01-01T00:00:00Z", 0},
      {"2028-02-29T23:59:59Z", 1835481599},
      {"0", 0},
      {"2027-02-29T08:00:00Z", {}},  // no such day
      {"2027-13-01T08:00:00Z", {}},
      {"2027-01-12T24:00:00Z", {}},
      {"2027-01-12T08:00:60Z", {}},
      {"2027-01-12 08:00:00", {}},
      {"2027-01-12T08:00:00", {}},
      {"2027-01-12T08:00:00+01:00", {}},
      {"2027-1-12T08:00:00Z", {}},
      {"1969-12-31T23:59:59Z", {}},
      {"-1", {}},
      {"", {}},
      {"999999999999999", {}},
      {"tomorrow", {}},
  };
  for (const auto& c : times) {
    Result<int64_t> parsed = ParseRolloutTime(c.text);
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, c.time) << c.text;
  }
  EXPECT_EQ(RolloutTimeText(kStart + 2 * kDay), "2027-01-14 08:00 UTC");
  EXPECT_EQ(RolloutGroupText(2), "3 of 7");
  for (int64_t seconds : {int64_t{1}, int64_t{59}, int64_t{60}, int64_t{5400}, int64_t{3600},
                          int64_t{43200}, kDay, 3 * kDay, int64_t{90061}}) {
    EXPECT_EQ(*ParseRolloutInterval(RolloutIntervalText(seconds)), seconds) << seconds;
  }
  EXPECT_EQ(RolloutIntervalText(kDay), "1d");
  EXPECT_EQ(RolloutIntervalText(43200), "12h");
}

TEST(ModuleListValueTest, WritesWhatTheModuleListReadsBack) {
  for (const std::vector<std::string>& modules : std::vector<std::vector<std::string>>{
           {"Zembrant"}, {"Zembrant", "reports"}, {"a;x", "b"}, {"\"quoted\"", "plain"}, {}}) {
    EXPECT_EQ(SplitModuleList(ModuleListValue(modules)), modules) << ModuleListValue(modules);
  }
}

TEST(ReleaseSectionsTest, ReadsASignedRollout) {
  const IniFile manifest = Manifest(RolloutManifest("halted=" + std::to_string(kStart + 3) + "\n"));
  const ReleaseSections sections = Read(manifest);
  ASSERT_NE(sections.ContentName("REPORTS"), nullptr);  // keys compare as the INI file's
  EXPECT_EQ(*sections.ContentName("reports"), "reports.aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(sections.rollout);
  EXPECT_EQ(sections.rollout->start, kStart);
  EXPECT_EQ(sections.rollout->interval, kDay);
  EXPECT_EQ(sections.rollout->halted, kStart + 3);
  EXPECT_EQ(sections.rollout->critical, std::vector<std::string>{"Zembrant"});
  ASSERT_NE(sections.RolledOut("reports"), nullptr);
  EXPECT_EQ(sections.RolledOut("reports")->version, "201106.0");
  EXPECT_EQ(sections.RolledOut("reports")->content_name, "reports.b1cccccccccccccc");
  EXPECT_EQ(sections.RolledOut("Zembrant"), nullptr);

  const ReleaseSections none = Read(Manifest("[VERSION]\nmoduls=a\na=1\n"));
  EXPECT_TRUE(none.content.empty());
  EXPECT_FALSE(none.rollout);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ReleaseSectionsTest, RefusesAMalformedSectionNamingItAndItsLine) {
  const std::string good = RolloutManifest();
  const struct {
    std::string name, manifest, problem;
  } cases[] = {
      {"a content name of another module",
       Replaced(good, "reports=reports.aaaaaaaaaaaaaaaa", "reports=Zembrant.dddddddddddddddd"),
       "[CONTENT] line 19: \"Zembrant.dddddddddddddddd\" is no content name of \"reports\" "
       "(reports. and 16 hex digits of its SHA-256)"},
      {"a content name spelled after its key, not after the module",
       Replaced(good, "moduls=Zembrant;reports", "moduls=Zembrant;Reports"),
       "[CONTENT] line 19: \"reports.aaaaaaaaaaaaaaaa\" is no content name of \"Reports\" "
       "(Reports. and 16 hex digits of its SHA-256)"},
      {"a content name without its digest",
       Replaced(good, "reports.aaaaaaaaaaaaaaaa=" + kOldHash + "\n", ""),
       "[CONTENT] line 18: the manifest gives no size and SHA-256 of "
       "\"reports.aaaaaaaaaaaaaaaa\" in [SIZE] and [SHA256]"},
      {"a content name whose digest is another",
       Replaced(good, "reports.aaaaaaaaaaaaaaaa=" + kOldHash,
                "reports.aaaaaaaaaaaaaaaa=" + kNewHash),
       "[CONTENT] line 19: the SHA-256 of \"reports.aaaaaaaaaaaaaaaa\" in [SHA256] does not "
       "begin with the digits of its name"},
      {"a content name of a module not listed",
       Replaced(good, "[CONTENT]\n", "[CONTENT]\nextra=extra.dddddddddddddddd\n"),
       "[CONTENT] line 18: \"extra\" is no module of \"moduls\" in [VERSION]"},
      {"a rollout without its start", Replaced(good, "start=" + std::to_string(kStart) + "\n", ""),
       "[ROLLOUT]: no key \"start\""},
      {"a start that is no time", Replaced(good, "start=" + std::to_string(kStart), "start=soon"),
       "[ROLLOUT] line 21: start=\"soon\" is no unix time"},
      {"an interval of 0", Replaced(good, "interval=86400", "interval=0"),
       "[ROLLOUT] line 22: interval=\"0\" is no number of seconds from 1 to 31622400"},
      {"an interval with its unit", Replaced(good, "interval=86400", "interval=1d"),
       "[ROLLOUT] line 22: interval=\"1d\" is no number of seconds from 1 to 31622400"},
      {"another number of groups", Replaced(good, "groups=7", "groups=10"),
       "[ROLLOUT] line 23: groups=\"10\": a rollout has 7 groups"},
      {"a halt that is no time",
       Replaced(good, "[ROLLOUT_VERSION]", "halted=-5\n[ROLLOUT_VERSION]"),
       "[ROLLOUT] line 25: halted=\"-5\" is no unix time"},
      {"a critical module not listed", Replaced(good, "critical=Zembrant", "critical=Zembrant;x"),
       "[ROLLOUT] line 24: the critical module \"x\" is no module of \"moduls\" in [VERSION]"},
      {"a rolled-out version that never updates",
       Replaced(good, "reports=201106.0", "reports=201106,0"),
       "[ROLLOUT_VERSION] line 26: the version of \"reports\": \"201106,0\" is an invalid float"},
      {"a rolled-out version without its content name",
       Replaced(good, "[ROLLOUT_CONTENT]\nreports=reports.b1cccccccccccccc\n", ""),
       "[ROLLOUT_VERSION] line 26: \"reports\" has no content name in [ROLLOUT_CONTENT]"},
      {"a rolled-out content name without its version",
       Replaced(good, "[ROLLOUT_VERSION]\nreports=201106.0\n", "[ROLLOUT_VERSION]\n"),
       "[ROLLOUT_CONTENT] line 27: \"reports\" has no version in [ROLLOUT_VERSION]"},
      {"a rolled-out module without a rollout",
       Replaced(good,
                "[ROLLOUT]\nstart=" + std::to_string(kStart) +
                    "\ninterval=86400\ngroups=7\ncritical=Zembrant\n",
                ""),
       "[ROLLOUT_VERSION] line 21: no [ROLLOUT] section says when \"reports\" rolls out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ReleaseSections, SectionProblem> sections = ReadReleaseSections(Manifest(c.manifest));
    ASSERT_FALSE(sections.ok()) << c.manifest;
    EXPECT_EQ(SectionProblemText(sections.failure()), c.problem) << c.manifest;
  }
}

TEST(OfferedModuleTest, EachGroupTakesTheRolloutFromItsTurnUntilAHalt) {
  const IniFile running = Manifest(RolloutManifest());
  const IniFile halted =
      Manifest(RolloutManifest("halted=" + std::to_string(kStart + kDay + 60) + "\n"));
  const ReleaseSections running_sections = Read(running), halted_sections = Read(halted);
  const struct {
    std::string name;
    bool is_halted;
    std::string module;
    int group;
    int64_t now;
    std::string version, file;
    std::optional<int64_t> waits_until;
  } cases[] = {
      {"group 0 at the start",
       false,
       "reports",
       0,
       kStart,
       "201106.0",
       "reports.b1cccccccccccccc",
       {}},
      {"group 0 before the start", false, "reports", 0, kStart - 1, "201020.0",
       "reports.aaaaaaaaaaaaaaaa", kStart},
      {"group 3 after two intervals", false, "reports", 3, kStart + 2 * kDay, "201020.0",
       "reports.aaaaaaaaaaaaaaaa", kStart + 3 * kDay},
      {"group 3 at its turn",
       false,
       "reports",
       3,
       kStart + 3 * kDay,
       "201106.0",
       "reports.b1cccccccccccccc",
       {}},
      {"group 6 at the end",
       false,
       "reports",
       6,
       kStart + 6 * kDay,
       "201106.0",
       "reports.b1cccccccccccccc",
       {}},
      {"a critical module",
       false,
       "Zembrant",
       6,
       kStart - kDay,
       "201105.3",
       "Zembrant.dddddddddddddddd",
       {}},
      {"halted: a group reached before it keeps it",
       true,
       "reports",
       1,
       kStart + 9 * kDay,
       "201106.0",
       "reports.b1cccccccccccccc",
       {}},
      {"halted: a later group never takes it",
       true,
       "reports",
       2,
       kStart + 9 * kDay,
       "201020.0",
       "reports.aaaaaaaaaaaaaaaa",
       {}},
      {"halted: nor waits for it",
       true,
       "reports",
       2,
       kStart,
       "201020.0",
       "reports.aaaaaaaaaaaaaaaa",
       {}},
      {"halted: a reached group before its turn", true, "reports", 1, kStart, "201020.0",
       "reports.aaaaaaaaaaaaaaaa", kStart + kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OfferedModule offered =
        c.is_halted ? OfferedModuleOf(halted, halted_sections, c.module, c.group, c.now)
                    : OfferedModuleOf(running, running_sections, c.module, c.group, c.now);
    EXPECT_EQ(offered.version, c.version);
    EXPECT_EQ(offered.file, c.file);
    EXPECT_EQ(offered.waits_until, c.waits_until);
    EXPECT_EQ(offered.waiting.has_value(), c.waits_until.has_value());
    if (offered.waiting) EXPECT_EQ(offered.waiting->version, "201106.0");
  }
  // Without release sections: the plain name, as installers always fetched it.
  const IniFile plain = Manifest("[VERSION]\nmoduls=reports\nreports=201020.0\n");
  const OfferedModule offered = OfferedModuleOf(plain, Read(plain), "reports", 4, kStart);
  EXPECT_EQ(offered.version, "201020.0");
  EXPECT_EQ(offered.file, "reports");
  EXPECT_FALSE(offered.waits_until);
}

// Many folders with random identifiers against one rollout: after k intervals the share that
// took it is close to (k + 1) / 7, and after a halt no further folder takes it.
TEST(OfferedModuleTest, RandomFoldersTakeARolloutInEvenSteps) {
  std::mt19937_64 random(20270112);
  std::vector<int> groups;
  for (int i = 0; i < 10000; ++i) {
    const std::string identifier = std::to_string(random()) + "-" + std::to_string(random());
    const int group = RolloutGroup(identifier);
    ASSERT_GE(group, 0);
    ASSERT_LT(group, kRolloutGroups);
    EXPECT_EQ(RolloutGroup(identifier), group);  // the same folder, the same group
    groups.push_back(group);
  }
  const int64_t halt = kStart + 3 * kDay + kDay / 2;
  const IniFile running = Manifest(RolloutManifest());
  const IniFile halted = Manifest(RolloutManifest("halted=" + std::to_string(halt) + "\n"));
  const ReleaseSections running_sections = Read(running), halted_sections = Read(halted);
  const auto share = [&](const IniFile& manifest, const ReleaseSections& sections, int64_t now) {
    int took = 0;
    for (int group : groups) {
      took += OfferedModuleOf(manifest, sections, "reports", group, now).version == "201106.0";
    }
    return static_cast<double>(took) / static_cast<double>(groups.size());
  };
  EXPECT_EQ(share(running, running_sections, kStart - 1), 0.0);
  for (int k = 0; k < kRolloutGroups; ++k) {
    SCOPED_TRACE("after " + std::to_string(k) + " intervals");
    const int64_t now = kStart + k * kDay + kDay / 3;
    EXPECT_NEAR(share(running, running_sections, now), (k + 1) / 7.0, 0.02);
  }
  const double at_halt = share(halted, halted_sections, halt);
  EXPECT_NEAR(at_halt, 4 / 7.0, 0.02);
  for (int k = 4; k < 10; ++k) {
    EXPECT_EQ(share(halted, halted_sections, kStart + k * kDay), at_halt) << k;
  }
}

}  // namespace
}  // namespace zb
