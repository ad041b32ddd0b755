#include "main/settings.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "update/rules/update_files.h"

namespace zb {
namespace {

// A whole number from 1 to most; what is counted goes into the error's words.
uint64_t ReadCount(const char* name, const std::string& text, const char* counted, uint64_t most) {
  std::string_view digits = TrimBlanks(text);
  bool valid = !digits.empty() && digits.size() <= 18 &&
               digits.find_first_not_of("0123456789") == std::string_view::npos;
  uint64_t value = valid ? std::stoull(std::string(digits)) : 0;
  if (value == 0 || value > most) {
    std::string range =
        most == UINT64_MAX ? " greater than 0" : " from 1 to " + std::to_string(most);
    throw Error(std::string(name) + " must be a number of " + counted + range + ", not \"" + text +
                "\"");
  }
  return value;
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Why host[:port] cannot be used; nullopt when it can.
std::optional<std::string> HostAndPortProblem(std::string_view authority) {
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {  // an IPv6 address
    const size_t end = authority.find(']');
    if (end == std::string_view::npos)
      return "the host " + QuotedName(authority) + " is no IPv6 address";
    const std::string_view inside = authority.substr(1, end - 1);
    if (inside.empty() || inside.find_first_not_of("0123456789abcdefABCDEF:.") != inside.npos ||
        (end + 1 < authority.size() && authority[end + 1] != ':')) {
      return "the host " + QuotedName(authority.substr(0, end + 1)) + " is no IPv6 address";
    }
    host = authority.substr(0, end + 1);
    if (end + 1 < authority.size()) port = authority.substr(end + 2);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::string("it names no host");
  if (!host.starts_with('[') && !std::all_of(host.begin(), host.end(), IsHostCharacter))
    return "the host " + QuotedName(host) + " is no host name or address";
  if (host.size() == authority.size()) return std::nullopt;  // no port: the scheme's own
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string_view::npos;
  const int number = digits ? std::stoi(std::string(port)) : 0;
  if (number < 1 || number > 65535)
    return "the port must be a number from 1 to 65535, not " + QuotedName(port);
  return std::nullopt;
}

// An address (of the server or the proxy) for a message: a password in it is never shown,
// wherever its "@" (or a "/" typed into the password) puts it.
std::string ShownAddress(std::string_view address) {
  const size_t scheme_end = address.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t at = address.rfind('@');
  std::string shown(address);
  if (at != std::string_view::npos && at >= start) {
    if (const size_t colon = address.find(':', start); colon < at)
      shown.replace(colon + 1, at - colon - 1, "***");
  }
  return QuotedName(shown);
}

// Why address holds a blank or a control character; nullopt when it holds none.
std::optional<std::string> BlankProblem(std::string_view address) {
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7f) return std::string("it holds a blank or a control character");
  }
  return std::nullopt;
}

// Why server, the address of one download server (its final "/" dropped), cannot be used:
// files are fetched from server + "/download/linux/", so it must be the scheme, the host and
// an optional port, and nothing else. nullopt when it can be used.
std::optional<std::string> ServerProblem(std::string_view server) {
  if (auto problem = BlankProblem(server)) return problem;
  const size_t scheme_end = server.find("://");
  if (scheme_end == std::string_view::npos)
    return std::string("it names no scheme: write http:// or https:// before the host");
  const std::string scheme = AsciiLowerCase(server.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https")
    return "the scheme must be http or https, not " + QuotedName(scheme);
  std::string_view authority = server.substr(scheme_end + 3);
  if (authority.find_first_of("/?#") != std::string_view::npos) {
    return std::string(
        "it holds a path, query or fragment, but only the scheme, host and port belong there "
        "(files are fetched from it + \"/download/linux/\")");
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // Sent with every request: over http anyone on the way reads them.
    if (scheme != "https")
      return std::string("a user name and password are only sent over https, never in the clear");
    authority.remove_prefix(at + 1);
  }
  return HostAndPortProblem(authority);
}

// Why proxy, a proxy URL (its final "/" dropped), cannot be used: an http, https or socks5h
// proxy (socks5h: the proxy resolves the server's name, which a network whose only way out is
// the proxy needs), an optional user name and password, the host and its port, and nothing
// else. nullopt when it can be used.
std::optional<std::string> ProxyProblem(std::string_view proxy) {
  if (auto problem = BlankProblem(proxy)) return problem;
  const size_t scheme_end = proxy.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(
        "it names no scheme: write http://, https:// or socks5h:// before the host, or env for "
        "the proxy that http_proxy, https_proxy, all_proxy and no_proxy name");
  }
  const std::string scheme = AsciiLowerCase(proxy.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https" && scheme != "socks5h")
    return "the scheme must be http, https or socks5h, not " + QuotedName(scheme);
  std::string_view authority = proxy.substr(scheme_end + 3);
  if (authority.find_first_of("/?#") != std::string_view::npos) {
    return std::string(
        "it holds a path, query or fragment, but only the scheme, user name and password, host "
        "and port belong there");
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (authority.substr(0, at).find('@') != std::string_view::npos)
      return std::string("an @ in the user name or password must be written as %40");
    authority.remove_prefix(at + 1);
  }
  if (auto problem = HostAndPortProblem(authority)) return problem;
  const size_t colon = authority.rfind(':'), bracket = authority.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return std::string("it names no port: write the proxy's port after the host (host:3128)");
  return std::nullopt;
}

// More transfers than this gain nothing from one server and only cost connections; over
// HTTP/2, where they cost none, the default is also the most.
constexpr uint64_t kMostParallelTransfers = 64;
constexpr int kMostHttp2Transfers = 128;

HttpVersion ReadHttpVersion(const std::string& text) {
  if (text == "1.0") return HttpVersion::k1_0;
  if (text == "1.1") return HttpVersion::k1_1;
  if (text == "2") return HttpVersion::k2;
  throw Error("ZEMBRANT_HTTP must be 1.0, 1.1 or 2, not \"" + text + "\"");
}

RolloutPlace ReadRolloutPlace(const std::string& text) {
  if (text.empty() || text == "normal") return RolloutPlace::kNormal;
  if (text == "early") return RolloutPlace::kEarly;
  if (text == "late") return RolloutPlace::kLate;
  throw Error("ZEMBRANT_ROLLOUT must be normal, early or late, not " + QuotedName(text));
}

// Whether the beta channel is asked for; "" and "default" are the default release alone.
bool ReadBetaChannel(const std::string& text) {
  if (text.empty() || text == "default") return false;
  if (text == "beta") return true;
  throw Error("ZEMBRANT_CHANNEL must be default or beta, not " + QuotedName(text));
}

// The servers of ZEMBRANT_SERVER, separated by blanks, each checked (and named when it
// cannot be used) with its final "/" dropped.
std::vector<std::string> ReadServers(const std::string& text) {
  std::vector<std::string> servers;
  for (size_t at = text.find_first_not_of(' '); at != std::string::npos;
       at = text.find_first_not_of(' ', at)) {
    const size_t end = std::min(text.find(' ', at), text.size());
    std::string server = text.substr(at, end - at);
    at = end;
    // "http://" keeps its slashes, so that it is told as naming no host.
    while (server.ends_with('/') && !server.ends_with("://")) server.pop_back();
    if (auto problem = ServerProblem(server))
      throw Error("ZEMBRANT_SERVER " + ShownAddress(server) + " cannot be used: " + *problem);
    servers.push_back(std::move(server));
  }
  if (servers.empty()) throw Error("ZEMBRANT_SERVER names no server");
  return servers;
}

// ZEMBRANT_MAX_RATE: bytes a second, with k (1024) or M (1048576) after the number if wanted;
// nullopt (no cap) when empty.
std::optional<uint64_t> ReadRate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string_view number = TrimBlanks(text);
  uint64_t unit = 1;
  if (number.ends_with('k')) unit = uint64_t{1} << 10;
  if (number.ends_with('M')) unit = uint64_t{1} << 20;
  if (unit > 1) number.remove_suffix(1);
  const bool digits = !number.empty() && number.size() <= 12 &&
                      number.find_first_not_of("0123456789") == std::string_view::npos;
  const uint64_t value = digits ? std::stoull(std::string(number)) : 0;
  if (value == 0) {
    throw Error(
        "ZEMBRANT_MAX_RATE must be a number of bytes a second greater than 0, with k (1024) or "
        "M (1048576) after it if wanted, not " +
        QuotedName(text));
  }
  return value * unit;
}

// path (empty for none) as the folder the installer was started in names it: a run works in
// the application folder later, and a run stopped before that must write to the same place.
std::string FromStartFolder(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code error;
  const std::filesystem::path start = std::filesystem::current_path(error);
  return error ? path : (start / path).string();
}

}  // namespace

RunRecordSettings ReadRunRecordSettings() {
  RunRecordSettings settings{ReadSetting("ZEMBRANT_REPORT", ZEMBRANT_REPORT),
                             ReadSetting("ZEMBRANT_METRICS_DIR", ZEMBRANT_METRICS_DIR)};
  while (settings.metrics_dir.size() > 1 && settings.metrics_dir.ends_with('/'))
    settings.metrics_dir.pop_back();
  settings.report_file = FromStartFolder(settings.report_file);
  settings.metrics_dir = FromStartFolder(settings.metrics_dir);
  // A newer installer that takes the run over starts in the application folder: it is handed
  // the paths as they were resolved here.
  for (const auto& [name, path] : {std::pair{"ZEMBRANT_REPORT", &settings.report_file},
                                   std::pair{"ZEMBRANT_METRICS_DIR", &settings.metrics_dir}})
    if (!path->empty()) setenv(name, path->c_str(), 1);
  return settings;
}

InstallerSettings ReadInstallerSettings() {
  InstallerSettings settings;
  UpdateSource& update = settings.update;
  update.servers = ReadServers(ReadSetting("ZEMBRANT_SERVER", ZEMBRANT_SERVER));
  update.http.proxy = ReadSetting("ZEMBRANT_PROXY", ZEMBRANT_PROXY);
  if (update.http.proxy != kProxyFromEnvironment) {
    while (update.http.proxy.ends_with('/') && !update.http.proxy.ends_with("://"))
      update.http.proxy.pop_back();
    if (auto problem = update.http.proxy.empty() ? std::nullopt : ProxyProblem(update.http.proxy))
      throw Error("ZEMBRANT_PROXY " + ShownAddress(update.http.proxy) +
                  " cannot be used: " + *problem);
  }
  update.http.ca_file = ReadSetting("ZEMBRANT_CA_FILE", ZEMBRANT_CA_FILE);
  update.http.max_body =
      ReadCount("ZEMBRANT_MAX_DOWNLOAD",
                ReadSetting("ZEMBRANT_MAX_DOWNLOAD", ZEMBRANT_MAX_DOWNLOAD), "bytes", UINT64_MAX);
  update.http.version = ReadHttpVersion(ReadSetting("ZEMBRANT_HTTP", ZEMBRANT_HTTP));
  if (const std::optional<uint64_t> rate =
          ReadRate(ReadSetting("ZEMBRANT_MAX_RATE", ZEMBRANT_MAX_RATE)))
    update.http.rate_limit = std::make_shared<RateLimit>(*rate);
  update.release.rollout = ReadRolloutPlace(ReadSetting("ZEMBRANT_ROLLOUT", ZEMBRANT_ROLLOUT));
  update.release.beta = ReadBetaChannel(ReadSetting("ZEMBRANT_CHANNEL", ZEMBRANT_CHANNEL));
  // Over HTTP/2 the transfers are streams of one connection, and a server lets it carry many
  // at once (nginx 128).
  const bool streams = update.http.version == HttpVersion::k2;
  if (std::string parallel = ReadSetting("ZEMBRANT_PARALLEL", ZEMBRANT_PARALLEL);
      parallel.empty()) {
    update.http.parallel = streams ? kMostHttp2Transfers : kDefaultParallelTransfers;
  } else {
    update.http.parallel =
        static_cast<int>(ReadCount("ZEMBRANT_PARALLEL", parallel, "transfers",
                                   streams ? kMostHttp2Transfers : kMostParallelTransfers));
  }
  if (std::string key = ReadSetting("ZEMBRANT_PUBLIC_KEY", ZEMBRANT_PUBLIC_KEY); !key.empty()) {
    Result<TrustedKeys> parsed = ParsePublicKeys(key);
    if (!parsed)
      throw SignatureError("ZEMBRANT_PUBLIC_KEY is not a minisign public key: " + parsed.reason());
    update.key = *parsed;
    // The signed size and digest decide what is installed, wherever the bytes come from.
    update.http.follow_redirects = true;
  }
  settings.test_server = {ReadSetting("ZEMBRANT_TEST_EIP", ZEMBRANT_TEST_EIP),
                          ReadSetting("ZEMBRANT_TEST_EUSER", ZEMBRANT_TEST_EUSER),
                          ReadSetting("ZEMBRANT_TEST_EPASS", ZEMBRANT_TEST_EPASS)};
  return settings;
}

}  // namespace zb
