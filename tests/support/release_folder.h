// Release folders as a vendor fills them, and zembrant-publish run on them, for the tests
// that publish releases. ZB_PUBLISH is the built zembrant-publish: every test target that
// includes this defines it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace zb::test {

inline ProgramResult Publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ZB_PUBLISH);
  return RunProgram(arguments);
}

// The lines of a program's output.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A moment (unix seconds) in UTC as strftime's format writes it.
inline std::string UtcText(int64_t seconds, const char* format) {
  const std::time_t time = seconds;
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// A moment as zembrant-publish and the installer show it: "2027-01-12 08:00 UTC".
inline std::string UtcMinute(int64_t seconds) { return UtcText(seconds, "%Y-%m-%d %H:%M UTC"); }

// True when text matches pattern, in which "*" stands for any text.
inline bool Matches(const std::string& pattern, const std::string& text) {
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == text;
  if (text.compare(0, star, pattern, 0, star) != 0) return false;
  const std::string rest = pattern.substr(star + 1);
  for (size_t at = star; at <= text.size(); ++at) {
    if (Matches(rest, text.substr(at))) return true;
  }
  return false;
}

// Modules of a release: name, version, bytes.
using ReleaseModules = std::vector<std::tuple<std::string, std::string, std::string>>;

// Fills folder with a release: the installer (stamped with the application's version, so
// that it never replaces itself) and the client library unless only the modules are asked
// for, then the modules and the manifest that lists them in this order.
inline void FillRelease(const std::string& folder, const ReleaseModules& modules,
                        bool whole_release = true) {
  if (whole_release) {
    std::filesystem::copy_file(BuiltInstaller(), folder + "/Zembrant_installer",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(Publish({"stamp", folder + "/Zembrant_installer", "20.10.31.0"}).status, 0);
    WriteFile(folder + "/libmysqlclient.so", "client library\n");
  }
  std::string list, versions;
  for (const auto& [name, version, bytes] : modules) {
    list += (list.empty() ? "" : ";") + name;
    versions += name + "=" + version + "\n";
    WriteFile(folder + "/" + name, bytes);
  }
  WriteFile(folder + "/version_zmb.ini", "[VERSION]\nmoduls=" + list + "\n" + versions);
}

}  // namespace zb::test
