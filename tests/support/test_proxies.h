// Real proxy servers of the system for tests, each started on a free loopback port with a
// configuration of its own in a temporary folder and stopped with its object: tinyproxy (an
// HTTP proxy: absolute URLs for http, CONNECT for https, Basic authentication) and microsocks
// (SOCKS5, with a user name and password if asked); socat in front of one makes it an https
// proxy. Their logs tell what reached them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {

struct ProxyLogin {
  std::string user;
  std::string password;
};

// A proxy program run in the foreground, its output in its folder's log.
class ProxyProcess {
 public:
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  int Port() const { return port_; }
  // What it wrote to its log so far.
  std::string Log() const;
  // The log's lines that hold text, in order.
  std::vector<std::string> LogLines(const std::string& text) const;

 protected:
  ProxyProcess();
  ~ProxyProcess();  // stops it
  // Starts program with arguments and waits until it takes connections on Port(); throws
  // std::runtime_error, with its log, when it ends instead or takes too long.
  void Start(const std::string& program, const std::vector<std::string>& arguments);
  const TempDir& Dir() const { return dir_; }
  std::string LogFile() const { return dir_.Path("proxy.log"); }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// Debian's tinyproxy; with a login it answers 407 to requests without it.
class TinyProxy : public ProxyProcess {
 public:
  explicit TinyProxy(const std::optional<ProxyLogin>& login = std::nullopt);
  static bool Available();  // installed (package tinyproxy)
  std::string Url() const;  // "http://127.0.0.1:<port>"
  // The request lines it took: "GET http://127.0.0.1:8080/a HTTP/1.0", "CONNECT localhost:8443
  // HTTP/1.1".
  std::vector<std::string> Requests() const;
};

// Debian's microsocks; with a login it takes no client without it.
class SocksProxy : public ProxyProcess {
 public:
  explicit SocksProxy(const std::optional<ProxyLogin>& login = std::nullopt);
  static bool Available();  // installed (package microsocks)
  std::string Url() const;  // "socks5h://127.0.0.1:<port>"
  // The connections it made for clients, as "host:port" in the names they asked for.
  std::vector<std::string> Connections() const;
};

// Debian's socat taking TLS connections with tls's certificate and passing them on to a
// proxy on port behind: that proxy as an https proxy.
class TlsFront : public ProxyProcess {
 public:
  TlsFront(const TlsConfig& tls, int behind);
  static bool Available();  // installed (package socat)
  std::string Url() const;  // "https://<tls.host>:<port>"

 private:
  std::string host_;
};

}  // namespace zb::test
