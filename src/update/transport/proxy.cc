#include "update/transport/proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/text.h"

namespace zb {
namespace {

// The value of the first of the variables that is set and not empty; nullptr when none is.
const char* FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* value = std::getenv(name); value && *value) return value;
  return nullptr;
}

std::string_view WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// The address family of an IP address written as text; 0 for a host name.
int AddressFamily(const std::string& text) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return AF_INET6;
  return 0;
}

// Whether the IP address lies in block: an address of the same family, or one with "/bits".
bool InBlock(const std::string& address, int family, std::string_view block) {
  const size_t full = family == AF_INET ? 32 : 128;
  size_t bits = full;
  const size_t slash = block.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view digits = block.substr(slash + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (error != std::errc() || end != digits.data() + digits.size() || bits > full) return false;
  }
  unsigned char ours[16], theirs[16];
  if (inet_pton(family, address.c_str(), ours) != 1 ||
      inet_pton(family, std::string(WithoutBrackets(block.substr(0, slash))).c_str(), theirs) != 1)
    return false;
  if (std::memcmp(ours, theirs, bits / 8) != 0) return false;
  const unsigned rest = bits % 8;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return rest == 0 || (ours[bits / 8] & mask) == (theirs[bits / 8] & mask);
}

// Whether a no_proxy list exempts host: "*", or an entry (separated by commas or blanks)
// that is the host name or a domain above it (a leading or final "." aside, letter case
// ignored), or, for an IP address, that address or a CIDR block holding it.
bool Exempted(std::string_view list, std::string_view host) {
  if (list == "*") return true;
  const std::string bare(WithoutBrackets(host));
  const int family = AddressFamily(bare);
  std::string_view name = bare;
  if (family == 0 && name.ends_with('.')) name.remove_suffix(1);
  size_t start = 0;
  while (start < list.size()) {
    const size_t end = std::min(list.find_first_of(", \t", start), list.size());
    std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (family != 0) {
      if (InBlock(bare, family, entry)) return true;
      continue;
    }
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty() || entry.size() > name.size()) continue;
    const std::string_view tail = name.substr(name.size() - entry.size());
    if (SameText(tail, entry) &&
        (tail.size() == name.size() || name[name.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

bool IsHttpsUrl(std::string_view url) { return SameText(url.substr(0, 8), "https://"); }

}  // namespace

std::optional<std::string> EnvironmentProxy(bool https, std::string_view host) {
  // Not HTTP_PROXY: a CGI program gets the client's "Proxy:" header under that name.
  const char* proxy = https ? FirstSet({"https_proxy", "HTTPS_PROXY"}) : FirstSet({"http_proxy"});
  if (!proxy) proxy = FirstSet({"all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  if (const char* list = FirstSet({"no_proxy", "NO_PROXY"}); list && Exempted(list, host))
    return std::nullopt;
  return std::string(proxy);
}

std::string ProxyName(std::string_view proxy_url) {
  std::string_view rest = proxy_url;
  if (const size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
    rest.remove_prefix(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  const size_t colon = rest.rfind(':');
  const size_t bracket = rest.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    return std::string(rest);
  return std::string(rest) + (IsHttpsUrl(proxy_url) ? ":443" : ":1080");
}

ProxyUse ProxyUseFor(const std::string& setting, bool https, std::string_view host) {
  ProxyUse use;
  if (setting.empty()) {
    use.environment_names_one = EnvironmentProxy(https, host).has_value();
    return use;
  }
  const std::optional<std::string> url =
      setting == kProxyFromEnvironment ? EnvironmentProxy(https, host) : setting;
  if (!url) return use;
  use.name = ProxyName(*url);
  use.https = IsHttpsUrl(*url);
  return use;
}

}  // namespace zb
