// A manifest's [TRUST] as both programs read it: the expiry and the announced key, every
// malformed entry with its line, the rule that refuses an expired manifest around its edges,
// and the durations of --expires.
#include "update/trust/manifest_trust.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ini_file.h"

namespace zb {
namespace {

constexpr int64_t kExpiry = 1801468800;  // 2027-02-01 08:00:00 UTC
constexpr int64_t kDay = 86400;
// A public key as minisign -G prints it, and its key id as minisign prints that.
constexpr char kKeyLine[] = "RWRjDsDVH1Et0M7QofOLYnrSfCzriHnewiZ4cPMM8jyd3GwCp4czkIn0";
constexpr char kKeyId[] = "D02D511FD5C00E63";

// A manifest whose [TRUST] section (on line 4 and after) holds trust_lines.
IniFile Manifest(const std::string& trust_lines) {
  return IniFile("version_zmb.ini", "[VERSION]\nmoduls=a\na=1\n[TRUST]\n" + trust_lines, 0644);
}

TEST(ManifestTrustTest, ReadsTheExpiryAndTheAnnouncedKey) {
  const Result<ManifestTrust, SectionProblem> none =
      ReadManifestTrust(IniFile("version_zmb.ini", "[VERSION]\nmoduls=a\na=1\n", 0644));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->expires);
  EXPECT_FALSE(none->next_key);

  const IniFile manifest =
      Manifest("expires=" + std::to_string(kExpiry) + "\nnext_key=" + kKeyLine + "\n");
  const Result<ManifestTrust, SectionProblem> trust = ReadManifestTrust(manifest);
  ASSERT_TRUE(trust.ok()) << SectionProblemText(trust.failure());
  EXPECT_EQ(trust->expires, kExpiry);
  ASSERT_TRUE(trust->next_key);
  EXPECT_EQ(KeyIdText(trust->next_key->key_id), kKeyId);
  EXPECT_EQ(PublicKeyText(*trust->next_key), kKeyLine);

  // What sign writes reads back the same.
  IniFile written("version_zmb.ini", "[VERSION]\nmoduls=a\na=1\n", 0644);
  written.SetStrings(ManifestTrustEntries(*trust));
  EXPECT_EQ(written.Text(), "[VERSION]\nmoduls=a\na=1\n\n[TRUST]\nexpires=" +
                                std::to_string(kExpiry) + "\nnext_key=" + kKeyLine + "\n");
}

TEST(ManifestTrustTest, AMalformedEntryIsRefusedWithItsLine) {
  const std::string key(kKeyLine);
  const struct {
    std::string lines, problem;
  } cases[] = {
      {"expires=soon\n", "[TRUST] line 5: expires=\"soon\" is no unix time"},
      {"expires=\n", "[TRUST] line 5: expires=\"\" is no unix time"},
      {"expires=-1\n", "[TRUST] line 5: expires=\"-1\" is no unix time"},
      {"expires=1801468800.5\n", "[TRUST] line 5: expires=\"1801468800.5\" is no unix time"},
      {"expires=253402300800\n",  // past 9999-12-31
       "[TRUST] line 5: expires=\"253402300800\" is no unix time"},
      {"expires=1801468800\nnext_key=" + key.substr(0, 40) + "\n",
       "[TRUST] line 6: next_key=\"" + key.substr(0, 40) +
           "\" is no minisign public key (the public key is not base64 of 42 bytes)"},
      {"next_key=\n",
       "[TRUST] line 5: next_key=\"\" is no minisign public key (a public key is one line of "
       "base64)"},
      {"next_key=" + key + "\nmirror=https://example.com\n",
       "[TRUST] line 6: unknown key \"mirror\": [TRUST] holds only expires= and next_key="},
  };
  for (const auto& c : cases) {
    const Result<ManifestTrust, SectionProblem> trust = ReadManifestTrust(Manifest(c.lines));
    ASSERT_FALSE(trust.ok()) << c.lines;
    EXPECT_EQ(SectionProblemText(trust.failure()), c.problem) << c.lines;
  }
}

TEST(ManifestTrustTest, AManifestIsRefusedOnceItsExpiryPassedByMoreThanADay) {
  const std::string refused =
      "version_zmb.ini: expired on 2027-02-01 08:00 UTC; the server may be serving an old copy";
  const struct {
    int64_t now;
    std::optional<std::string> problem;
  } cases[] = {
      {kExpiry - 30 * kDay, std::nullopt}, {kExpiry, std::nullopt},
      {kExpiry + 1, std::nullopt},  // clocks of the field may run a day behind
      {kExpiry + kDay, std::nullopt},      {kExpiry + kDay + 1, refused},
      {kExpiry + 400 * kDay, refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpiryProblem("version_zmb.ini", kExpiry, c.now), c.problem) << c.now - kExpiry;
    EXPECT_EQ(ExpiredBeyondSlack(kExpiry, c.now), c.problem.has_value());
  }
  EXPECT_EQ(ExpiryProblem("version_zmb.beta.ini", kExpiry, kExpiry + 2 * kDay),
            "version_zmb.beta.ini: expired on 2027-02-01 08:00 UTC; the server may be serving "
            "an old copy");
}

TEST(ManifestTrustTest, ADurationIsAWholeNumberWithItsUnit) {
  const struct {
    std::string text;
    int64_t seconds;  // 0: refused
  } cases[] = {
      {"30d", 30 * kDay}, {"12h", 12 * 3600}, {"90m", 90 * 60},
      {"3600s", 3600},    {"1s", 1},          {"366d", 366 * kDay},
      {"367d", 0},        {"0s", 0},          {"30", 0},
      {"d", 0},           {"1w", 0},          {"-1d", 0},
      {" 1d", 0},         {"1.5d", 0},        {"", 0},
  };
  for (const auto& c : cases) {
    const Result<int64_t> seconds = ParseExpiryDuration(c.text);
    if (c.seconds == 0) {
      ASSERT_FALSE(seconds.ok()) << c.text;
      EXPECT_EQ(seconds.reason(),
                "\"" + c.text +
                    "\" is no duration: write a whole number and its unit, s, m, h or d (30d, "
                    "12h, 90m, 3600s), from 1 second to 366d");
    } else {
      ASSERT_TRUE(seconds.ok()) << c.text << ": " << seconds.reason();
      EXPECT_EQ(*seconds, c.seconds);
    }
  }
}

}  // namespace
}  // namespace zb
