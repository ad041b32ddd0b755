// Which proxy, if any, a transfer goes through: none unless ZEMBRANT_PROXY asks for one, the
// one the standard variables name ("env", by libcurl's rules), or a configured proxy URL.
// Only "host:port" of a proxy ever reaches a message, never its user name or password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zb {

// ZEMBRANT_PROXY's value for the standard variables http_proxy, https_proxy, all_proxy and
// no_proxy.
inline constexpr char kProxyFromEnvironment[] = "env";

// The proxy of one transfer, as far as it is told.
struct ProxyUse {
  std::string name;    // "host:port" of the proxy; empty: the transfer goes direct
  bool https = false;  // the connection to the proxy itself is TLS
  // None is set, but the standard variables name a proxy for this address.
  bool environment_names_one = false;
};

// The proxy that setting (ZEMBRANT_PROXY's value) gives a request over http or https to host.
ProxyUse ProxyUseFor(const std::string& setting, bool https, std::string_view host);

// The proxy URL that the standard variables give a request to host, as libcurl reads them:
// https_proxy (or HTTPS_PROXY) for https, only the lower-case http_proxy for http, else
// all_proxy (or ALL_PROXY); none when no_proxy (or NO_PROXY) is "*" or lists the host, its
// domain or (as an address or CIDR block) its IP address. nullopt: none.
std::optional<std::string> EnvironmentProxy(bool https, std::string_view host);

// "host:port" of a proxy URL (a scheme is optional, as in the standard variables), without
// user name and password; without a port, the one libcurl takes (443 for https, else 1080).
std::string ProxyName(std::string_view proxy_url);

}  // namespace zb
