#include "connection/connection_settings.h"

#include <cstdlib>

#include "platform/errors.h"

namespace zb {
namespace {

std::string Setting(const char* name, const char* build_default) {
  const char* value = std::getenv(name);
  return value ? value : build_default;
}

void CheckOneLine(const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    throw Error("A connection setting must be a single line.");
}

}  // namespace

TestServerSecrets TestServerSettings() {
  return {Setting("ZEMBRANT_TEST_EIP", ZEMBRANT_TEST_EIP),
          Setting("ZEMBRANT_TEST_EUSER", ZEMBRANT_TEST_EUSER),
          Setting("ZEMBRANT_TEST_EPASS", ZEMBRANT_TEST_EPASS)};
}

ServerSettings ReadServerSettings(const TIniPropStorage& ini) {
  return {ini.ReadString("IP", ""), ini.ReadString("port", ""), ini.ReadString("USER", ""),
          ini.ReadString("PASS", ""), ini.ReadString("DATABASE", "")};
}

void WriteServerSettings(TIniPropStorage& ini, const ServerSettings& settings) {
  for (const std::string* value :
       {&settings.ip, &settings.port, &settings.user, &settings.pass, &settings.database})
    CheckOneLine(*value);
  ini.WriteString("IP", settings.ip);
  ini.WriteString("port", settings.port);
  ini.WriteString("USER", settings.user);
  ini.WriteString("PASS", settings.pass);
  ini.WriteString("DATABASE", settings.database);
}

void WriteTestServerSettings(TIniPropStorage& ini, const std::string& port) {
  TestServerSecrets secrets = TestServerSettings();
  for (const std::string* value : std::initializer_list<const std::string*>{
           &port, &secrets.eip, &secrets.euser, &secrets.epass})
    CheckOneLine(*value);
  ini.WriteString("IP", "");
  ini.WriteString("USER", "");
  ini.WriteString("PASS", "");
  ini.WriteString("eIP", secrets.eip);
  ini.WriteString("eUSER", secrets.euser);
  ini.WriteString("ePASS", secrets.epass);
  ini.WriteString("port", port);
  ini.WriteString("DATABASE", "zembase");
  TIniPropStorage general(ini.IniFileName(), "GENERAL", kConfigFileMode);
  general.WriteString("language", "en");
}

}  // namespace zb
