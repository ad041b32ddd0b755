// Which proxy the standard variables name for an address, by libcurl's rules (the name told
// in messages and the hint for a run without ZEMBRANT_PROXY), and how a proxy is named.
#include "update/transport/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace zb {
namespace {

constexpr const char* kVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                      "ALL_PROXY",  "no_proxy",    "NO_PROXY",    "HTTP_PROXY"};

// Sets exactly these proxy variables for its life.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kVariables) unsetenv(name);
  }
};

TEST(EnvironmentProxyTest, TakesTheVariablesAsLibcurlDoes) {
  const std::string p = "http://p:3128";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool https;
    std::string host;
    std::optional<std::string> proxy;
  } rows[] = {
      {"none set", {}, false, "h", std::nullopt},
      {"http_proxy for http", {{"http_proxy", p}}, false, "h", p},
      {"not for https", {{"http_proxy", p}}, true, "h", std::nullopt},
      {"no upper-case HTTP_PROXY", {{"HTTP_PROXY", p}}, false, "h", std::nullopt},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", p}}, true, "h", p},
      {"https_proxy before all_proxy", {{"https_proxy", p}, {"all_proxy", "x:1"}}, true, "h", p},
      {"ALL_PROXY", {{"ALL_PROXY", p}}, false, "h", p},
      {"an empty one counts as unset", {{"http_proxy", ""}, {"all_proxy", p}}, false, "h", p},
      {"no_proxy *", {{"all_proxy", p}, {"no_proxy", "*"}}, false, "h", std::nullopt},
      {"the host", {{"all_proxy", p}, {"no_proxy", "a, H"}}, false, "h", std::nullopt},
      {"a domain",
       {{"all_proxy", p}, {"NO_PROXY", "example.com"}},
       true,
       "www.Example.com",
       std::nullopt},
      {"a dotted domain",
       {{"all_proxy", p}, {"no_proxy", ".example.com."}},
       false,
       "a.example.com",
       std::nullopt},
      {"not a longer name",
       {{"all_proxy", p}, {"no_proxy", "example.com"}},
       false,
       "notexample.com",
       p},
      {"separated by blanks", {{"all_proxy", p}, {"no_proxy", "a b\tc"}}, false, "c", std::nullopt},
      {"an address",
       {{"all_proxy", p}, {"no_proxy", "127.0.0.1"}},
       false,
       "127.0.0.1",
       std::nullopt},
      {"a CIDR block",
       {{"all_proxy", p}, {"no_proxy", "10.0.0.0/8"}},
       false,
       "10.20.30.40",
       std::nullopt},
      {"outside the block", {{"all_proxy", p}, {"no_proxy", "10.0.0.0/9"}}, false, "10.200.0.1", p},
      {"a name is no address",
       {{"all_proxy", p}, {"no_proxy", "10.0.0.0/8"}},
       false,
       "10.example",
       p},
      {"IPv6", {{"all_proxy", p}, {"no_proxy", "::1"}}, false, "[::1]", std::nullopt},
      {"an IPv6 block",
       {{"all_proxy", p}, {"no_proxy", "fd00::/8"}},
       false,
       "[fd12::1]",
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProxyEnvironment env(row.env);
    EXPECT_EQ(EnvironmentProxy(row.https, row.host), row.proxy);
  }
}

TEST(ProxyNameTest, IsHostAndPortWithoutTheLogin) {
  const struct {
    std::string url, name;
  } rows[] = {
      {"http://proxy.example:3128", "proxy.example:3128"},
      {"http://alice:s3cret@proxy.example:3128/", "proxy.example:3128"},
      {"proxy.example:8080", "proxy.example:8080"},
      {"socks5h://u:p@[::1]:1080", "[::1]:1080"},
      {"HTTPS://proxy.example", "proxy.example:443"},
      {"http://proxy.example", "proxy.example:1080"},
      {"[::1]", "[::1]:1080"},
  };
  for (const auto& row : rows) EXPECT_EQ(ProxyName(row.url), row.name) << row.url;
}

TEST(ProxyUseTest, FollowsTheSetting) {
  ProxyEnvironment env(
      std::map<std::string, std::string>{{"https_proxy", "https://u:p@env.example:443"}});
  const ProxyUse none = ProxyUseFor("", true, "h");
  EXPECT_EQ(none.name, "");
  EXPECT_TRUE(none.environment_names_one);
  EXPECT_FALSE(ProxyUseFor("", false, "h").environment_names_one);
  const ProxyUse from_environment = ProxyUseFor("env", true, "h");
  EXPECT_EQ(from_environment.name, "env.example:443");
  EXPECT_TRUE(from_environment.https);
  EXPECT_EQ(ProxyUseFor("env", false, "h").name, "");
  const ProxyUse configured = ProxyUseFor("socks5h://p.example:1080", true, "h");
  EXPECT_EQ(configured.name, "p.example:1080");
  EXPECT_FALSE(configured.https);
  EXPECT_FALSE(configured.environment_names_one);
}

}  // namespace
}  // namespace zb
