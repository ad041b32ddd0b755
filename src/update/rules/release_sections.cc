/*
 * Turns the release sections of a manifest into checked maps and a rollout schedule, and decides
 * from them which version and file one machine is offered. ReadReleaseSections builds a
 * SectionReader, which indexes the module list before Read goes through the sections; the first
 * problem is handed up through every Result unchanged. [ROLLOUT] is read before the per-module
 * rollout entries, because they are refused without a schedule. OfferedModuleOf then combines the
 * checked sections with a group, as RolloutGroup derives it, and a time given by the caller, since
 * nothing here reads the clock. The remaining functions convert intervals, times and module lists
 * between text and values.
 */
#include "update/rules/release_sections.h"

#include <openssl/sha.h>

#include <ctime>

#include "update/rules/update_files.h"

namespace zb {
namespace {

// ContentFileName, IsContentFileNameOf and the digest check in SectionReader::ContentName share
// this length, so names written with another value are refused when read.
constexpr size_t kContentHexDigits = 16;
// The last moment either form of a time may name: 9999-12-31T23:59:59Z. A group's start
// (up to six intervals later) then stays far within 64 bits.
constexpr int64_t kLatestTime = 253402300799;

// Empty text is not digits, so a missing key or a bare unit such as "d" is refused instead of
// counting as 0.
bool IsDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number of at most digits digits.
std::optional<int64_t> SmallNumber(std::string_view text, size_t digits) {
  // The length cap keeps the sum below from overflowing: callers allow at most 12 digits, and
  // 999999999999 fits easily. Leading zeros count towards the length.
  if (!IsDigits(text) || text.size() > digits) return std::nullopt;
  int64_t number = 0;
  for (char c : text) number = number * 10 + (c - '0');
  return number;
}

// The modules "moduls" lists, by the keys that name them (which compare without regard to
// letter case), each as the list spells it: the spelling of its file names.
using ListedModules = std::unordered_map<std::string, std::string, CaseBlindHash, CaseBlindEqual>;

// Serves a single Read of one manifest, which it refers to and does not own, so the manifest must
// outlive it.
class SectionReader {
 public:
  explicit SectionReader(const IniFile& manifest) : manifest_(manifest) {
    // A name listed twice, even in different letter case, keeps its first spelling, because
    // emplace leaves an existing entry alone.
    for (std::string& module : ReadModuleList(manifest)) listed_.emplace(module, module);
  }

  SectionProblem Problem(const char* section, const std::string& key, std::string reason) const {
    SectionProblem problem;
    problem.reason = std::move(reason);
    problem.section = section;
    problem.line = key.empty() ? 0 : manifest_.LineOf(section, key);
    return problem;
  }

  // The module that key names, as the list spells it.
  Result<std::string, SectionProblem> ListedModule(const char* section, const std::string& key) {
    // The lookup ignores letter case but the answer is the list's spelling, which matters because
    // IsContentFileNameOf compares the module part exactly.
    const auto found = listed_.find(key);
    if (found != listed_.end()) return found->second;
    return Problem(section, key, QuotedName(key) + " is no module of \"moduls\" in [VERSION]");
  }

  // The value of module's key in section when it is a content name of module whose bytes the
  // manifest signs.
  Result<std::string, SectionProblem> ContentName(const char* section, const std::string& module) {
    // A missing key reads as "", which is too short for any content name and so fails the next
    // check.
    const std::string name = manifest_.ReadString(section, module, "");
    if (!IsContentFileNameOf(name, module)) {
      return Problem(section, module,
                     QuotedName(name) + " is no content name of " + QuotedName(module) + " (" +
                         module + ". and 16 hex digits of its SHA-256)");
    }
    // Size and digest are looked up under the content name, not under the module's plain name.
    const std::optional<ExpectedContent> content = SignedContent(manifest_, name);
    if (!content) {
      return Problem(section, module,
                     "the manifest gives no size and SHA-256 of " + QuotedName(name) +
                         " in [SIZE] and [SHA256]");
    }
    // Skips the module name and the dot: for "abc.0123456789abcdef" the comparison starts at
    // offset 4. The form check above guarantees that exactly 16 digits follow.
    if (content->sha256.compare(0, kContentHexDigits, name, module.size() + 1, kContentHexDigits) !=
        0) {
      return Problem(section, module,
                     "the SHA-256 of " + QuotedName(name) + " in [SHA256] does not begin with " +
                         "the digits of its name");
    }
    return name;
  }

  Result<int64_t, SectionProblem> Time(const std::string& key) {
    const std::string text = manifest_.ReadString(kRolloutSection, key, "");
    // kLatestTime itself has 12 digits, so the length cap alone would still let 999999999999
    // through; the range check refuses it.
    std::optional<int64_t> time = SmallNumber(text, 12);
    if (!time || *time > kLatestTime)
      return Problem(kRolloutSection, key, key + "=" + QuotedName(text) + " is no unix time");
    return *time;
  }

  Result<Rollout, SectionProblem> ReadRollout() {
    Rollout rollout;
    // All three keys must exist before any value is parsed, so a missing one is reported by name
    // for the whole section and not as a bad empty value.
    for (const char* key : {kRolloutStartKey, kRolloutIntervalKey, kRolloutGroupsKey}) {
      if (manifest_.LineOf(kRolloutSection, key) == 0)
        return Problem(kRolloutSection, "", std::string("no key \"") + key + "\"");
    }
    Result<int64_t, SectionProblem> start = Time(kRolloutStartKey);
    if (!start) return start.failure();
    rollout.start = *start;
    const std::string interval = manifest_.ReadString(kRolloutSection, kRolloutIntervalKey, "");
    std::optional<int64_t> seconds = SmallNumber(interval, 12);
    // At least 1 keeps the group starts strictly increasing, which GroupsReached relies on. The
    // upper bound limits the last start to 253402300799 + 6 x 31622400 = 253592035199.
    if (!seconds || *seconds < 1 || *seconds > kLongestRolloutInterval) {
      return Problem(kRolloutSection, kRolloutIntervalKey,
                     "interval=" + QuotedName(interval) + " is no number of seconds from 1 to " +
                         std::to_string(kLongestRolloutInterval));
    }
    rollout.interval = *seconds;
    const std::string groups = manifest_.ReadString(kRolloutSection, kRolloutGroupsKey, "");
    // Compared as text, so "07" is refused too. The value is not stored: the schedule always uses
    // kRolloutGroups, and a manifest made for another count must not be read with it.
    if (groups != std::to_string(kRolloutGroups)) {
      return Problem(kRolloutSection, kRolloutGroupsKey,
                     "groups=" + QuotedName(groups) + ": a rollout has " +
                         std::to_string(kRolloutGroups) + " groups");
    }
    // Without the key, halted stays unset and every group is reached in time. A key with an empty
    // value is refused by Time.
    if (manifest_.LineOf(kRolloutSection, kRolloutHaltedKey) != 0) {
      Result<int64_t, SectionProblem> halted = Time(kRolloutHaltedKey);
      if (!halted) return halted.failure();
      rollout.halted = *halted;
    }
    // Read raw because the list has its own quoting, as "moduls" does. A missing or empty value
    // gives no critical modules.
    const std::string critical = manifest_.ReadRawString(kRolloutSection, kRolloutCriticalKey, "");
    for (std::string& module : SplitModuleList(critical)) {
      if (!listed_.contains(module)) {
        return Problem(kRolloutSection, kRolloutCriticalKey,
                       "the critical module " + QuotedName(module) +
                           " is no module of \"moduls\" in [VERSION]");
      }
      rollout.critical.push_back(std::move(module));
    }
    return rollout;
  }

  Result<ReleaseSections, SectionProblem> Read() {
    ReleaseSections sections;
    for (const std::string& key : manifest_.Keys(kContentSection)) {
      Result<std::string, SectionProblem> module = ListedModule(kContentSection, key);
      if (!module) return module.failure();
      Result<std::string, SectionProblem> name = ContentName(kContentSection, *module);
      if (!name) return name.failure();
      sections.content.emplace(*module, *name);
    }
    const std::vector<std::string> rolled_out = manifest_.Keys(kRolloutVersionSection);
    // A section without keys leaves the rollout unset, which is refused only when
    // [ROLLOUT_VERSION] names a module.
    if (!manifest_.Keys(kRolloutSection).empty()) {
      Result<Rollout, SectionProblem> rollout = ReadRollout();
      if (!rollout) return rollout.failure();
      sections.rollout = std::move(*rollout);
    }
    for (const std::string& key : rolled_out) {
      Result<std::string, SectionProblem> listed = ListedModule(kRolloutVersionSection, key);
      if (!listed) return listed.failure();
      const std::string& module = *listed;
      if (!sections.rollout) {
        return Problem(kRolloutVersionSection, module,
                       "no [ROLLOUT] section says when " + QuotedName(module) + " rolls out");
      }
      const std::string version = manifest_.ReadString(kRolloutVersionSection, module, "");
      if (auto problem = ListedVersionProblem(version)) {
        return Problem(kRolloutVersionSection, module,
                       "the version of " + QuotedName(module) + ": " + *problem);
      }
      // Checked before ContentName so that the problem points at the line of the version, since
      // the missing entry has no line of its own.
      if (manifest_.LineOf(kRolloutContentSection, module) == 0) {
        return Problem(kRolloutVersionSection, module,
                       QuotedName(module) + " has no content name in [ROLLOUT_CONTENT]");
      }
      Result<std::string, SectionProblem> name = ContentName(kRolloutContentSection, module);
      if (!name) return name.failure();
      sections.rolled_out.emplace(module, RolledOutModule{version, *name});
    }
    // The loop above proved that each version has a content name; this one finds the content names
    // without a version, including those of modules that are not listed.
    for (const std::string& module : manifest_.Keys(kRolloutContentSection)) {
      if (!sections.rolled_out.contains(module)) {
        return Problem(kRolloutContentSection, module,
                       QuotedName(module) + " has no version in [ROLLOUT_VERSION]");
      }
    }
    return sections;
  }

 private:
  const IniFile& manifest_;
  ListedModules listed_;
};

}  // namespace

std::string ContentFileName(const std::string& module, const std::string& sha256) {
  return module + "." + sha256.substr(0, kContentHexDigits);
}

bool IsContentFileNameOf(const std::string& name, const std::string& module) {
  // The exact length comes first: it guarantees that the tail is one character and 16 more, so
  // tail[0] exists.
  if (name.size() != module.size() + 1 + kContentHexDigits ||
      name.compare(0, module.size(), module))
    return false;
  const std::string_view tail = std::string_view(name).substr(module.size());
  return tail[0] == '.' && tail.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos;
}

std::string ModuleListValue(const std::vector<std::string>& modules) {
  std::string value;
  for (const std::string& module : modules) {
    if (!value.empty()) value += ';';
    // Quotes are added only where SplitModuleList would misread the plain name: at a ";" or an
    // opening quote. A quote further inside is ordinary text there.
    if (module.find(';') == std::string::npos && (module.empty() || module[0] != '"')) {
      value += module;
      continue;
    }
    value += '"';
    // Inner quotes are doubled, so the name a;"b is written as "a;""b".
    for (char c : module) value += c == '"' ? std::string("\"\"") : std::string(1, c);
    value += '"';
  }
  return value;
}

Result<int64_t> ParseRolloutInterval(std::string_view text) {
  static const struct {
    char unit;
    int64_t seconds;
  } kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  const auto refuse = [&] {
    return Failed(QuotedName(text) +
                  " is no interval: write a whole number and its unit, s, m, h or d (3600s, 12h, "
                  "1d)");
  };
  if (text.empty()) return refuse();
  for (const auto& unit : kUnits) {
    if (text.back() != unit.unit) continue;
    // Nine digits at most keep the product within 64 bits: 999999999 x 86400 is about 8.6 x 10^13.
    const std::optional<int64_t> number = SmallNumber(text.substr(0, text.size() - 1), 9);
    if (!number) return refuse();
    const int64_t seconds = *number * unit.seconds;
    // Well-formed text with a value out of range gets its own message: "0s" and "367d" end here,
    // while "366d" is the longest interval accepted.
    if (seconds < 1 || seconds > kLongestRolloutInterval) {
      return Failed("the interval " + QuotedName(text) + " is not from 1 second to " +
                    RolloutIntervalText(kLongestRolloutInterval));
    }
    return seconds;
  }
  // Reached when the last character is no known unit, as in "3600" or "12H".
  return refuse();
}

Result<int64_t> ParseRolloutTime(std::string_view text) {
  const auto refuse = [&] {
    return Failed(QuotedName(text) +
                  " is no time: write a unix time or UTC as YYYY-MM-DDTHH:MM:SSZ "
                  "(2027-01-06T08:00:00Z)");
  };
  if (IsDigits(text)) {
    const std::optional<int64_t> time = SmallNumber(text, 12);
    if (!time || *time > kLatestTime) return refuse();
    return *time;
  }
  // YYYY-MM-DDTHH:MM:SSZ, each field checked by the calendar (a round trip through gmtime).
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return refuse();
  // In the shape "d" stands for any digit and every other character for itself. Once this passes,
  // field can dereference SmallNumber without a check.
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return refuse();
  }
  const auto field = [&](size_t at, size_t length) {
    return static_cast<int>(*SmallNumber(text.substr(at, length), length));
  };
  std::tm parts{};
  // tm counts years from 1900 and months from 0, so 2027-01 becomes 127 and 0.
  parts.tm_year = field(0, 4) - 1900;
  parts.tm_mon = field(5, 2) - 1;
  parts.tm_mday = field(8, 2);
  parts.tm_hour = field(11, 2);
  parts.tm_min = field(14, 2);
  parts.tm_sec = field(17, 2);
  // Copied before the call because timegm normalizes parts in place: 2027-02-30 turns into March
  // 2, and the difference from the copy reveals the impossible date. A seconds field of 60 is
  // refused the same way.
  const std::tm given = parts;
  const std::time_t time = timegm(&parts);
  if (time < 0 || parts.tm_year != given.tm_year || parts.tm_mon != given.tm_mon ||
      parts.tm_mday != given.tm_mday || parts.tm_hour != given.tm_hour ||
      parts.tm_min != given.tm_min || parts.tm_sec != given.tm_sec) {
    return refuse();
  }
  // No upper check is needed, as the greatest four-digit date is kLatestTime itself. Moments
  // before 1970 were refused as negative.
  return static_cast<int64_t>(time);
}

// Takes the largest unit that divides without remainder: 86400 gives "1d", 90000 gives "25h", 5400
// gives "90m" and 61 gives "61s".
std::string RolloutIntervalText(int64_t seconds) {
  for (const auto& [unit, length] : {std::pair{'d', 86400}, {'h', 3600}, {'m', 60}}) {
    if (seconds % length == 0) return std::to_string(seconds / length) + unit;
  }
  return std::to_string(seconds) + "s";
}

std::string RolloutTimeText(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  // Seconds are dropped from the text. A time that gmtime_r cannot express is shown as the bare
  // number.
  if (!gmtime_r(&time, &parts) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts))
    return std::to_string(seconds);
  return text;
}

std::string RolloutGroupText(int group) {
  return std::to_string(group + 1) + " of " + std::to_string(kRolloutGroups);
}

int RolloutGroup(std::string_view identifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The identifier is hashed byte for byte, so a change of letter case or an added blank can put
  // the machine in another group.
  SHA256(reinterpret_cast<const unsigned char*>(identifier.data()), identifier.size(), digest);
  uint64_t number = 0;
  // Shifting makes the first byte the most significant. Another byte order, hash or group count
  // would reassign machines in the middle of a rollout.
  for (int i = 0; i < 8; ++i) number = number << 8 | digest[i];
  return static_cast<int>(number % kRolloutGroups);
}

// Group starts increase, so the first group not reached ends the count. With start 1000, interval
// 100 and a halt at 1150, groups 0 and 1 start in time and the result stays 2 however late now is.
int Rollout::GroupsReached(int64_t now) const {
  int reached = 0;
  while (reached < kRolloutGroups && Reaches(reached) && GroupStart(reached) <= now) ++reached;
  return reached;
}

// The pointer refers into the map, so it is valid only while these sections live and the entry
// stays.
const std::string* ReleaseSections::ContentName(const std::string& module) const {
  auto found = content.find(module);
  return found == content.end() ? nullptr : &found->second;
}

const RolledOutModule* ReleaseSections::RolledOut(const std::string& module) const {
  auto found = rolled_out.find(module);
  return found == rolled_out.end() ? nullptr : &found->second;
}

std::string SectionProblemText(const SectionProblem& problem) {
  return "[" + problem.section + "]" +
         (problem.line == 0 ? "" : " line " + std::to_string(problem.line)) + ": " + problem.reason;
}

Result<ReleaseSections, SectionProblem> ReadReleaseSections(const IniFile& manifest) {
  return SectionReader(manifest).Read();
}

// Starts from the [VERSION] release and replaces it only when the group's turn has come. With
// start 1000 and interval 100, group 2 has its turn at 1200: at 1150 it keeps the old version and
// waits until 1200, and at exactly 1200 it gets the new one. The group is not range-checked here.
OfferedModule OfferedModuleOf(const IniFile& manifest, const ReleaseSections& sections,
                              const std::string& module, int group, int64_t now) {
  OfferedModule offered;
  offered.version = ReadModuleVersion(manifest, module);
  const std::string* content_name = sections.ContentName(module);
  offered.file = content_name ? *content_name : module;
  const RolledOutModule* rolled_out = sections.RolledOut(module);
  // A halt before the group's turn ends here with nothing to wait for. Groups whose turn came
  // before the halt go on and still get the new version afterwards.
  if (!rolled_out || !sections.rollout || !sections.rollout->Reaches(group)) return offered;
  const int64_t turn = sections.rollout->GroupStart(group);
  if (turn <= now) {
    offered.version = rolled_out->version;
    offered.file = rolled_out->content_name;
  } else {
    offered.waiting = *rolled_out;
    offered.waits_until = turn;
  }
  return offered;
}

}  // namespace zb
