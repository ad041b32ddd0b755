/*
 * Records how a run or a check ended, as a JSON report and as a metrics text, and reads an earlier
 * report back. A RunRecorder takes the start time when it is made; NoteRecordedVersions has to be
 * called before the installed versions change, because RunEnded takes each module's "from" out of
 * what it noted. RunEnded, Stopped and Checked each fill a RunRecord and give it to
 * WriteRunRecords, which writes the files that the settings name. In the other direction
 * ReadLastRun parses a report with JsonMembers, and TellOwnersFolder puts the result into words.
 */
#include "main/run_report.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>
#include <variant>

#include "main/outcome.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_settings.h"
#include "platform/ini_file.h"
#include "platform/text.h"
#include "update/rules/release_sections.h"
#include "update/rules/update_files.h"
#include "update/rules/version.h"
#include "update/transport/download_servers.h"

namespace zb {
namespace {

using Kind = FileOutcome::Kind;

// These words go into the report and are compared again in MetricsState and ReportedOutcome, so a
// word changed here must change there too. A repaired file counts as updated, and one that was
// only made executable as current.
std::string OutcomeName(Kind kind) {
  switch (kind) {
    case Kind::kInstalled:
      return "installed";
    case Kind::kUpdated:
    case Kind::kRepaired:
      return "updated";
    case Kind::kCurrent:
    case Kind::kMadeExecutable:
      return "current";
    case Kind::kStaged:
      return "staged";
    case Kind::kHeld:
      return "held";
    case Kind::kWaiting:
      return "waiting";
    default:
      return "failed";
  }
}

std::string JsonOrNull(const std::optional<std::string>& s) { return s ? JsonString(*s) : "null"; }

// The whole content of file_name, nullopt when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& file_name) {
  std::string content;
  // A file that is not there and one that fails while being read come out alike, so callers have a
  // single case to handle.
  try {
    if (!ReadWholeFile(file_name, content)) return std::nullopt;
  } catch (const FileError&) {
    return std::nullopt;
  }
  return content;
}

// The members of a JSON object whose values are strings, numbers or null (their text as it
// stands for a number); nested values are read and left out. Enough for reading back a
// report, which may have been changed by anyone who can write it: anything that is no JSON
// object gives nullopt.
class JsonMembers {
 public:
  using Value = std::variant<std::monostate, std::string, double>;  // null, string, number
  using Members = std::map<std::string, Value>;

  // The object must be the whole text: after it only blanks may follow, such as the newline that
  // ReportJson ends with. Any failure below ends the reading for good, which is why the helpers
  // need not put at_ back when they fail half-way.
  static std::optional<Members> Read(std::string_view text) {
    JsonMembers reader(text);
    Members members;
    if (!reader.Object(&members, 0)) return std::nullopt;
    reader.Blanks();
    if (reader.at_ != text.size()) return std::nullopt;
    return members;
  }

 private:
  // Object and AnyValue call each other for nested values, so the depth bounds the recursion: a
  // report of endless opening brackets is refused instead of using up the stack.
  static constexpr int kMostDepth = 64;
  explicit JsonMembers(std::string_view text) : text_(text) {}

  void Blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
      ++at_;
  }
  // Skips blanks even when the character then does not match. That does no harm, as blanks between
  // tokens mean nothing, and String reads the inside of a string without it.
  bool Take(char c) {
    Blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // Leaves at_ alone when the word does not match, so the caller can try the next possibility. at_
  // never passes the end of the text, which substr relies on.
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // Writes one code point as one to four bytes: 0xe9 is below 0x800 and becomes c3 a9, 0x20ac is
  // below 0x10000 and becomes e2 82 ac. Surrogate halves must not get here; String joins or
  // refuses them first.
  static void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  // Four hexadecimal digits, the highest first: "20ac" grows from 0x2 over 0x20 and 0x20a to
  // 0x20ac.
  bool Hex4(uint32_t& code) {
    if (at_ + 4 > text_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9')
        code |= c - '0';
      else if (c >= 'a' && c <= 'f')
        code |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        code |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }
  bool String(std::string& out) {
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // JSON allows control characters in a string only in escaped form. The cast matters where
      // char is signed: without it every byte from 0x80 on would be negative and refused as well.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escaped = text_[at_++];
      // The two strings run in parallel: the character at a place in kFrom stands for the one at
      // the same place in kTo. An escape added to one needs its partner in the other.
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      if (const size_t i = kFrom.find(escaped); i != std::string_view::npos) {
        out += kTo[i];
        continue;
      }
      uint32_t code;
      if (escaped != 'u' || !Hex4(code)) return false;
      if (code >= 0xd800 && code < 0xdc00) {  // the first half of a pair
        uint32_t low;
        if (!Word("\\u") || !Hex4(low) || low < 0xdc00 || low >= 0xe000) return false;
        // Each half carries ten bits. For d83d and de00 this is 0x10000 + (0x3d << 10) + 0x200 =
        // 0x1f600. A second half without a first one is refused in the branch below.
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
      } else if (code >= 0xdc00 && code < 0xe000) {
        return false;
      }
      AppendUtf8(out, code);
    }
    return false;
  }
  // Gathers every character a number may contain and leaves it to the conversion to judge whether
  // they form one. Finiteness is checked twice because a long double can hold values, such as
  // 1e400 where it is the wider type, that become infinite as a double.
  bool Number(double& out) {
    const size_t start = at_;
    while (at_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[at_]) != std::string_view::npos)
      ++at_;
    // As JSON writes numbers, whatever the locale says.
    long double number = 0;
    if (start == at_ || !TryStrToFloat(std::string(text_.substr(start, at_ - start)), number) ||
        !std::isfinite(number))
      return false;
    out = static_cast<double>(number);
    return std::isfinite(out);
  }
  // One value; into value when it is a string, a number or null.
  bool AnyValue(Value* value, int depth) {
    if (depth > kMostDepth) return false;
    Blanks();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return Object(nullptr, depth + 1);
    if (c == '[') {
      ++at_;
      // Only an empty array may close here. After a comma another value has to follow, so "[1,]"
      // is refused.
      if (Take(']')) return true;
      do {
        if (!AnyValue(nullptr, depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      std::string s;
      if (!String(s)) return false;
      if (value) *value = std::move(s);
      return true;
    }
    if (Word("null")) {
      if (value) *value = std::monostate();
      return true;
    }
    // Accepted but not stored: value keeps its default, so a member that is true or false reads
    // like null.
    if (Word("true") || Word("false")) return true;
    double number;
    if (!Number(number)) return false;
    if (value) *value = number;
    return true;
  }
  // With members null the object is still checked in full but its content is dropped, which is how
  // nested objects are passed over. The name of a nested value is entered all the same, with null
  // as its value. When a name occurs twice, the last one counts.
  bool Object(Members* members, int depth) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string name;
      Value value;
      if (!String(name) || !Take(':') || !AnyValue(&value, depth)) return false;
      if (members) (*members)[name] = std::move(value);
    } while (Take(','));
    return Take('}');
  }

  std::string_view text_;
  size_t at_ = 0;
};

// A number with two decimals after a ".", whatever the locale says (the toolkit sets the
// user's), as both formats want it.
std::string Decimal(double value) {
  // Below 1e15 the hundredths stay below 1e17, which a long long holds; larger values, and those
  // that are not finite, are written as 0.
  if (!std::isfinite(value) || std::fabs(value) >= 1e15) return "0";
  const long long hundredths = std::llround(value * 100);
  const long long whole = std::llabs(hundredths) / 100, cents = std::llabs(hundredths) % 100;
  // The sign is taken from the hundredths because the whole part can lose it: -0.5 gives -50,
  // whole 0 and cents 50, so "-0.50". A single digit of cents needs its zero: 3.046 rounds to 305
  // and becomes "3.05", not "3.5".
  return (hundredths < 0 ? "-" : "") + std::to_string(whole) + (cents < 10 ? ".0" : ".") +
         std::to_string(cents);
}

// One family of the textfile: its HELP and TYPE lines, then its samples.
void Family(std::string& text, const char* name, const char* help,
            const std::vector<std::pair<std::string, std::string>>& samples) {
  text += std::string("# HELP ") + name + " " + help + "\n";
  text += std::string("# TYPE ") + name + " gauge\n";
  for (const auto& [labels, value] : samples) text += name + labels + " " + value + "\n";
}

// The metrics' state of a module: held and waiting modules are kept as they are on purpose,
// so they are neither current nor outdated but counted apart.
std::string MetricsState(const std::string& outcome) {
  // Compares the words of OutcomeName. Whatever is not named here, "staged" and "failed" among
  // them, counts as outdated.
  if (outcome == "current" || outcome == "installed" || outcome == "updated") return "current";
  if (outcome == "held" || outcome == "waiting") return outcome;
  return "outdated";
}

// A file of a run or check as the report tells it: the installer itself (held, or waiting in a
// check) is told from installer, the version of the one that runs, as no record names it.
ReportedModule ReportedFile(const FileOutcome& file, const RecordedVersions& recorded,
                            const std::string& installer) {
  ReportedModule module = ReportedOutcome(file, recorded);
  if (module.name == kInstallerName) module.from = installer;
  return module;
}

// The length of the well-formed UTF-8 character that s starts with (overlong forms,
// surrogates and code points past U+10FFFF are not); 0 when it starts with none.
size_t Utf8CharLength(std::string_view s) {
  // s must not be empty, as its first byte is read at once.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // The narrower bounds keep out what the general pattern would let through: e0 80 would start an
  // overlong form, ed a0 a surrogate, f0 80 another overlong form and f4 90 a code point past
  // U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The size is compared first, so a character cut off at the end of s gives 0 and nothing is read
  // past it.
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return length;
}

}  // namespace

uint64_t RunRecord::FetchedBytes() const {
  uint64_t bytes = 0;
  // For a patched module bytes is the size of the patch, as ReportedOutcome sets it, so the sum is
  // what was fetched and not what was installed.
  for (const ReportedModule& module : modules) bytes += module.bytes;
  return bytes;
}

RecordedVersions ReadRecordedVersions() {
  RecordedVersions versions;
  if (!FileExists(kInstalledVersionsFile)) return versions;
  try {
    // The names are entered one by one, so those read before a failure stay in the result.
    const IniFile installed(kInstalledVersionsFile);
    for (const std::string& name : installed.Keys(kVersionSection))
      versions[name] = ReadModuleVersion(installed, name);
  } catch (const Error&) {
    // Records that cannot be read are told as none.
  }
  return versions;
}

ReportedModule ReportedOutcome(const FileOutcome& file, const RecordedVersions& recorded) {
  ReportedModule module;
  module.name = file.name;
  // A record with an empty version is treated like no record: from stays unset and the report says
  // null.
  if (auto found = recorded.find(file.name); found != recorded.end() && !found->second.empty())
    module.from = found->second;
  module.outcome = OutcomeName(file.kind);
  // A current file that names no version has kept the recorded one, so from and to are the same.
  // For other outcomes without a version, to stays unset and is reported as null.
  if (!file.version.empty()) {
    module.to = file.version;
  } else if (module.outcome == "current") {
    module.to = module.from;
  }
  module.patch = file.patch_bytes.has_value();
  module.bytes = file.patch_bytes ? *file.patch_bytes : file.fetched_bytes;
  module.reason = file.reason;
  module.server = WithoutLogin(file.server);
  return module;
}

// Gives "1970-01-01T00:00:00Z" for 0. ReadLastRun takes this very layout apart again, so the two
// must change together.
std::string UtcIsoTime(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t at = 0; at < s.size(); ++at) {
    const char c = s[at];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // JSON is UTF-8: a byte of another encoding becomes U+FFFD, so the report still parses.
      const size_t length = Utf8CharLength(s.substr(at));
      if (length == 0) {
        out += "\\ufffd";
      } else {
        out += s.substr(at, length);
        // The loop's own step adds the last byte, so a three-byte character moves at by two here.
        at += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// ReadLastRun needs "started" as a string and "status" as a number, and takes "error" when it is a
// string. Unknown versions and a missing error are written as null, while an empty server or
// reason is left out altogether. Text goes through JsonString, so a quote in a reason cannot end
// its string early.
std::string ReportJson(const RunRecord& record) {
  const std::string seconds = Decimal(record.seconds);
  std::string json = "{\"installer\":" + JsonString(record.installer) +
                     ",\"started\":" + JsonString(UtcIsoTime(record.started)) +
                     ",\"seconds\":" + seconds + ",\"status\":" + std::to_string(record.status) +
                     ",\"manifest_signed\":" +
                     (record.manifest_signed ? JsonString(UtcIsoTime(*record.manifest_signed))
                                             : std::string("null"));
  if (!record.server.empty()) json += ",\"server\":" + JsonString(WithoutLogin(record.server));
  json += ",\"modules\":[";
  for (size_t i = 0; i < record.modules.size(); ++i) {
    const ReportedModule& module = record.modules[i];
    json += std::string(i ? "," : "") + "{\"name\":" + JsonString(module.name) +
            ",\"from\":" + JsonOrNull(module.from) + ",\"to\":" + JsonOrNull(module.to) +
            ",\"outcome\":" + JsonString(module.outcome) +
            ",\"bytes\":" + std::to_string(module.bytes) +
            ",\"patch\":" + (module.patch ? "true" : "false");
    if (!module.reason.empty()) json += ",\"reason\":" + JsonString(module.reason);
    if (!module.server.empty()) json += ",\"server\":" + JsonString(module.server);
    json += "}";
  }
  json += "],\"error\":" + JsonOrNull(record.error) + "}\n";
  return json;
}

std::string MetricsText(const RunRecord& record, std::optional<int64_t> last_success) {
  // The four states are entered with zero beforehand, so each has a sample in every file, even
  // when no module is in it. The words must be those that MetricsState returns.
  std::map<std::string, uint64_t> states = {
      {"current", 0}, {"outdated", 0}, {"held", 0}, {"waiting", 0}};
  for (const ReportedModule& module : record.modules) ++states[MetricsState(module.outcome)];
  std::vector<std::pair<std::string, std::string>> modules;
  for (const auto& [state, count] : states)
    modules.emplace_back("{state=\"" + state + "\"}", std::to_string(count));
  const std::string seconds = Decimal(record.seconds);
  std::string text;
  Family(text, "zembrant_installer_last_run_timestamp_seconds",
         "When the last run of the installer started, in seconds since the epoch.",
         {{"", std::to_string(record.started)}});
  // Without a known success the family keeps its HELP and TYPE lines but has no sample, rather
  // than a 0 that would read as a success in 1970.
  Family(text, "zembrant_installer_last_success_timestamp_seconds",
         "When the last run that ended with status 0 started, in seconds since the epoch.",
         last_success
             ? std::vector<std::pair<std::string, std::string>>{{"", std::to_string(*last_success)}}
             : std::vector<std::pair<std::string, std::string>>{});
  Family(text, "zembrant_installer_last_run_duration_seconds", "How long the last run took.",
         {{"", seconds}});
  Family(text, "zembrant_installer_last_run_status",
         "Exit status of the last run: 0 all current, 1 stopped by an error, 2 some file not "
         "installed, 3 no manifest.",
         {{"", std::to_string(record.status)}});
  Family(text, "zembrant_installer_modules",
         "Files of the last run by state: current, outdated (not installed or staged), held by "
         "policy.ini, waiting for the rollout group.",
         modules);
  Family(text, "zembrant_installer_last_run_fetched_bytes",
         "Bytes the last run fetched for its files.",
         {{"", std::to_string(record.FetchedBytes())}});
  return text;
}

std::optional<int64_t> LastSuccessIn(std::string_view metrics_text) {
  // The space at the end belongs to the match: it rules out a longer metric name that starts the
  // same and leaves just the number after it. The HELP and TYPE lines start with "#" and do not
  // match.
  static constexpr std::string_view kSample = "zembrant_installer_last_success_timestamp_seconds ";
  size_t at = 0;
  while (at < metrics_text.size()) {
    size_t end = metrics_text.find('\n', at);
    if (end == std::string_view::npos) end = metrics_text.size();
    const std::string_view line = metrics_text.substr(at, end - at);
    if (line.starts_with(kSample)) {
      const std::string value(line.substr(kSample.size()));
      char* rest = nullptr;
      const long long seconds = std::strtoll(value.c_str(), &rest, 10);
      // The number must fill the rest of the line. If it does not, the search goes on with the
      // next line.
      if (!value.empty() && *rest == '\0') return seconds;
    }
    at = end + 1;
  }
  return std::nullopt;
}

void WriteRunRecords(const RunRecordSettings& settings, const RunRecord& record,
                     bool with_metrics) {
  // An Error from writing is told on stderr and goes no further: it changes neither how the run
  // ends nor whether the other file is written. Flushing stdout first keeps the lines in order
  // when both streams lead to the same place.
  const auto write = [](const char* setting, const std::string& file, const std::string& text) {
    try {
      ReplaceFileContent(file, text);
    } catch (const Error& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", setting, e.what());
    }
  };
  if (!settings.report_file.empty())
    write("ZEMBRANT_REPORT", settings.report_file, ReportJson(record));
  if (!with_metrics || settings.metrics_dir.empty()) return;
  const std::string file = settings.metrics_dir + "/" + kMetricsFile;
  std::optional<int64_t> last_success;
  // A run with status 0 is itself the last success. After any other the time is carried over from
  // the metrics file, which has to be read before the write below replaces it.
  if (record.status == 0) {
    last_success = record.started;
  } else if (std::optional<std::string> before = ReadWhole(file)) {
    last_success = LastSuccessIn(*before);
  }
  write("ZEMBRANT_METRICS_DIR", file, MetricsText(record, last_success));
}

std::optional<LastRun> ReadLastRun(const std::string& report_file) {
  if (report_file.empty()) return std::nullopt;
  const std::optional<std::string> text = ReadWhole(report_file);
  if (!text) return std::nullopt;
  const std::optional<JsonMembers::Members> members = JsonMembers::Read(*text);
  if (!members) return std::nullopt;
  const auto started = members->find("started");
  const auto status = members->find("status");
  // A report without a usable start or status is treated as no report at all, while a missing
  // "error" only leaves that field unset.
  if (started == members->end() || status == members->end() ||
      !std::holds_alternative<std::string>(started->second) ||
      !std::holds_alternative<double>(status->second))
    return std::nullopt;
  // Back from the ISO time the report writes.
  tm utc{};
  const std::string& iso = std::get<std::string>(started->second);
  if (sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
             &utc.tm_hour, &utc.tm_min, &utc.tm_sec) != 6)
    return std::nullopt;
  // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm takes the
  // fields as UTC, where mktime would shift them by the local zone.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  LastRun last;
  last.started = timegm(&utc);
  last.status = static_cast<int>(std::get<double>(status->second));
  if (const auto error = members->find("error");
      error != members->end() && std::holds_alternative<std::string>(error->second))
    last.error = std::get<std::string>(error->second);
  return last;
}

// Two clocks are read: the system's time is what the report gives as the start, and the steady one
// measures the duration, which a clock set anew during the run then cannot distort.
RunRecorder::RunRecorder(RunRecordSettings settings)
    : settings_(std::move(settings)),
      started_(std::time(nullptr)),
      start_(std::chrono::steady_clock::now()) {}

// Reads the file only when a report or metrics will be written. Called after the run has recorded
// its new versions, it would make "from" equal to "to".
void RunRecorder::NoteRecordedVersions() {
  if (!settings_.report_file.empty() || !settings_.metrics_dir.empty())
    recorded_ = ReadRecordedVersions();
}

// What every record has in common. The duration ends at this call, so it belongs at the end of the
// run; modules, server and signing time are left for the caller to fill in.
RunRecord RunRecorder::Record(int status, std::optional<std::string> error) const {
  RunRecord record;
  try {
    record.installer = GetVersionString();
  } catch (const Error&) {
    // An installer without a version of its own is reported with an empty one.
  }
  record.started = started_;
  record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  record.status = status;
  record.error = std::move(error);
  return record;
}

void RunRecorder::RunEnded(const RunReport& report, int status, std::optional<std::string> error,
                           const std::optional<std::string>& replaced_installer,
                           const std::string& installer_not_replaced) const {
  RunRecord record = Record(status, std::move(error));
  record.manifest_signed = report.manifest_signed_at;
  record.server = report.manifest_server;
  // The installer comes first among the modules. If this process took an older one's place, its
  // own version is the "to", and an empty old version leaves "from" as null. Otherwise a newer
  // installer that was not taken is told as failed, with the running version as "from".
  if (replaced_installer) {
    ReportedModule installer{.name = kInstallerName, .to = record.installer, .outcome = "updated"};
    if (!replaced_installer->empty()) installer.from = *replaced_installer;
    record.modules.push_back(std::move(installer));
  } else if (!installer_not_replaced.empty()) {
    record.modules.push_back({.name = kInstallerName,
                              .from = record.installer,
                              .outcome = "failed",
                              .reason = installer_not_replaced});
  }
  for (const FileOutcome& file : report.files)
    record.modules.push_back(ReportedFile(file, recorded_, record.installer));
  WriteRunRecords(settings_, record);
}

// The record has no modules, so the report lists none and the metrics show 0 in each state; the
// status and the error tell what happened.
void RunRecorder::Stopped(int status, const std::string& error) const {
  WriteRunRecords(settings_, Record(status, error));
}

void RunRecorder::Checked(const UpdateCheck& check, int status,
                          std::optional<std::string> error) const {
  RunRecord record = Record(status, std::move(error));
  record.manifest_signed = check.manifest.signed_at;
  record.server = check.manifest.server;
  // Read here and not taken from recorded_, so a check needs no earlier call of
  // NoteRecordedVersions.
  const RecordedVersions recorded = ReadRecordedVersions();
  for (const FileOutcome& file : check.files)
    record.modules.push_back(ReportedFile(file, recorded, record.installer));
  // The metrics speak of runs: a check that ended with 0 would otherwise pass for the last
  // success.
  WriteRunRecords(settings_, record, /*with_metrics=*/false);
}

OwnersFolderText TellOwnersFolder(const std::string& folder, const std::string& owner,
                                  const std::optional<LastRun>& last) {
  // Both texts name the owner, but only line is extended below with how the last run or check
  // ended.
  OwnersFolderText told{
      "This folder is updated by its owner, " + owner + ", not by this user: " + folder,
      "This folder is updated by its owner, " + owner + "."};
  if (!last) return told;
  if (last->status == kExitUpdatesAvailable && !last->error) {
    // Only --check ends so: the report is of a check, which installs nothing itself.
    told.line += "; the last check (" + RolloutTimeText(last->started) +
                 ") found updates that the owner's next run installs.";
    return told;
  }
  told.line += "; the last run (" + RolloutTimeText(last->started) + ") ended with status " +
               std::to_string(last->status);
  // An error explains the end better than the number does, so it takes the place of the sentences
  // below.
  if (last->error) {
    told.line = WithFullStop(told.line + ": " + *last->error);
    return told;
  }
  // These are kExitCurrent, kExitIncomplete and kExitNoManifest of outcome.h. Any other status is
  // given as the bare number, closed with a full stop.
  switch (last->status) {
    case 0:
      told.line += ": all files current.";
      break;
    case 2:
      told.line += ": some files were not installed.";
      break;
    case 3:
      told.line += ": the list of modules could not be fetched.";
      break;
    default:
      told.line += ".";
  }
  return told;
}

}  // namespace zb
