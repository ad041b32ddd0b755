/*
 * Reads and writes the connection keys through a TIniPropStorage. Both writers check every value
 * that comes from the caller before the first WriteString, so a rejected value leaves the file as
 * it was.
 */
#include "connection/connection_settings.h"

#include "platform/errors.h"

namespace zb {
namespace {

// One carriage return or line feed is enough to reject a value; an empty one passes.
void CheckOneLine(const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    throw Error("A connection setting must be a single line.");
}

}  // namespace

ServerSettings ReadServerSettings(const TIniPropStorage& ini) {
  // The order must match the fields of ServerSettings; all are strings, so a swap would still
  // compile.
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

void WriteTestServerSettings(TIniPropStorage& ini, const std::string& port,
                             const TestServerSecrets& secrets) {
  for (const std::string* value : std::initializer_list<const std::string*>{
           &port, &secrets.eip, &secrets.euser, &secrets.epass})
    CheckOneLine(*value);
  // Blanking the plain keys removes what an earlier local or custom choice stored, password
  // included.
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
