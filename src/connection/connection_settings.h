// The database settings file "config.ini" that the application reads: the plain values of a
// local or custom server, or the encrypted values of the vendor's test server. No GUI.
#pragma once

#include <string>

#include "platform/settings_store.h"

namespace zb {

constexpr char kConfigFile[] = "config.ini";
constexpr char kServerSection[] = "SERVER";
// config.ini holds a password: a file this program creates is for its owner only.
constexpr mode_t kConfigFileMode = 0600;

struct ServerSettings {
  std::string ip, port, user, pass, database;
};

// The encrypted values of the vendor's test server, settings of the installer that are
// written verbatim.
struct TestServerSecrets {
  std::string eip, euser, epass;
};

// Section "SERVER" of ini; a missing key gives an empty value.
ServerSettings ReadServerSettings(const TIniPropStorage& ini);

// A local or custom server: "IP", "port", "USER", "PASS", "DATABASE". Throws Error before
// writing anything when a value spans lines (it would add keys of its own to the file).
void WriteServerSettings(TIniPropStorage& ini, const ServerSettings& settings);

// The vendor's test server: empty plain values, the encrypted ones, port, "DATABASE" =
// "zembase", then "GENERAL"/"language" = "en". ini keeps its own section afterwards.
void WriteTestServerSettings(TIniPropStorage& ini, const std::string& port,
                             const TestServerSecrets& secrets);

}  // namespace zb
