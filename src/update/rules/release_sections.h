// The sections of a signed manifest that say which bytes each module has and who gets them
// when: content names, a phased rollout, critical modules, the beta channel's manifest.
// zembrant-publish writes and checks them; installers read them with the same code.
//
// [CONTENT] gives each module's content name (module=<module>.<16 hex digits>), the file
// that holds the bytes of the version [VERSION] gives. Content-named files never change, so
// a cache may keep them for ever and a lagging mirror cannot mix two releases. A rollout
// keeps the previous release in [VERSION] (and the plain names) for every machine whose turn
// has not come, and names the new one per module in [ROLLOUT_VERSION] and
// [ROLLOUT_CONTENT]; [ROLLOUT] says from when and how fast it reaches the groups:
//
//   [ROLLOUT]
//   start=1799740800
//   interval=86400
//   groups=7
//   halted=1799913600      (only once halted)
//   critical=Zembrant      (modules that skipped the rollout, for reports)
//
// Group g (0 to 6) takes the rolled-out versions from start + g x interval, unless the
// rollout was halted before that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ini_file.h"
#include "platform/result.h"
#include "platform/text.h"

namespace zb {

inline constexpr char kContentSection[] = "CONTENT";
inline constexpr char kRolloutSection[] = "ROLLOUT";
inline constexpr char kRolloutVersionSection[] = "ROLLOUT_VERSION";
inline constexpr char kRolloutContentSection[] = "ROLLOUT_CONTENT";
inline constexpr char kRolloutStartKey[] = "start";
inline constexpr char kRolloutIntervalKey[] = "interval";
inline constexpr char kRolloutGroupsKey[] = "groups";
inline constexpr char kRolloutHaltedKey[] = "halted";
inline constexpr char kRolloutCriticalKey[] = "critical";
// The beta channel's manifest, beside the default one on the server: signed, read and capped
// (kMostManifestBytes) like it.
inline constexpr char kBetaManifestFile[] = "version_zmb.beta.ini";

inline constexpr int kRolloutGroups = 7;
// The longest interval between two groups: a year, so the last group starts within six.
inline constexpr int64_t kLongestRolloutInterval = int64_t{366} * 24 * 3600;

// "<module>.<first 16 hex digits of sha256>": the file that holds these bytes of module.
std::string ContentFileName(const std::string& module, const std::string& sha256);
// Whether name is a content name of module (<module>.<16 lower-case hex digits>).
[[nodiscard]] bool IsContentFileNameOf(const std::string& name, const std::string& module);

// The "moduls" way of writing a list of module names: ";" between them, a name holding ";"
// or starting with a double quote in double quotes (SplitModuleList reads it back).
std::string ModuleListValue(const std::vector<std::string>& modules);

// An interval between two groups: a whole number with its unit, "3600s", "90m", "12h" or
// "1d"; the number of seconds, at least 1 and at most kLongestRolloutInterval.
Result<int64_t> ParseRolloutInterval(std::string_view text);
// A moment: unix time ("1799740800") or UTC as "2027-01-06T08:00:00Z"; unix seconds.
Result<int64_t> ParseRolloutTime(std::string_view text);
// The interval as the vendor would write it: "1d", "12h", "90m" or "3600s".
std::string RolloutIntervalText(int64_t seconds);
// A group's start as reports show it: "2027-01-12 08:00 UTC".
std::string RolloutTimeText(int64_t seconds);
// A group as reports name it, counting from 1: group 2 is "3 of 7".
std::string RolloutGroupText(int group);

// The group (0 to kRolloutGroups - 1) of a machine with this identifier: the first 8 bytes
// of its SHA-256 as a big-endian number, modulo the number of groups, so random identifiers
// fall into the groups evenly.
int RolloutGroup(std::string_view identifier);

struct Rollout {
  int64_t start = 0;
  int64_t interval = 0;
  std::optional<int64_t> halted;
  std::vector<std::string> critical;  // the modules that skipped it

  int64_t GroupStart(int group) const { return start + group * interval; }
  // Whether group ever takes the rolled-out versions: its start is not after a halt.
  bool Reaches(int group) const { return !halted || GroupStart(group) <= *halted; }
  // How many groups take them at now (0 to kRolloutGroups).
  int GroupsReached(int64_t now) const;
};

// A module's new version while its rollout runs.
struct RolledOutModule {
  std::string version;
  std::string content_name;
};

// What the release sections of one manifest say, read and checked.
struct ReleaseSections {
  using ByModule = std::unordered_map<std::string, std::string, CaseBlindHash, CaseBlindEqual>;
  ByModule content;  // module -> the content name of its [VERSION] bytes
  std::optional<Rollout> rollout;
  std::unordered_map<std::string, RolledOutModule, CaseBlindHash, CaseBlindEqual> rolled_out;

  const std::string* ContentName(const std::string& module) const;
  const RolledOutModule* RolledOut(const std::string& module) const;
};

// A release section that cannot be used: which one, the line (0 for the whole section) and
// why.
struct SectionProblem : Failure {
  std::string section;
  int line = 0;
};
// "[SECTION] line N: reason" (without "line N" when it has none).
std::string SectionProblemText(const SectionProblem& problem);

// Reads the release sections of manifest. Every entry names a listed module; each content
// name is one of its module, and [SHA256] and [SIZE] give its bytes (with a digest that
// begins with the name's 16 hex digits); [ROLLOUT] has a start, an interval within bounds
// and 7 groups; each rolled-out module has both its version (one that updates) and its
// content name, and there is a [ROLLOUT] for them. The first entry that breaks a rule is
// the failure. A manifest without these sections reads as empty ones.
Result<ReleaseSections, SectionProblem> ReadReleaseSections(const IniFile& manifest);

// What a manifest offers one module to a machine of group at now.
struct OfferedModule {
  std::string version;
  std::string file;  // the name to fetch: the content name where the manifest gives one
  // While the module's rollout has not reached the group: the version it waits for and when
  // the group's turn comes. Not set once a halt keeps it from the group for good.
  std::optional<RolledOutModule> waiting;
  std::optional<int64_t> waits_until;
};
OfferedModule OfferedModuleOf(const IniFile& manifest, const ReleaseSections& sections,
                              const std::string& module, int group, int64_t now);

}  // namespace zb
