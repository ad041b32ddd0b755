// The system's nginx (Debian's package nginx) for tests: started in the foreground on a free
// loopback port with a configuration of its own in a temporary folder, over TLS (with
// HTTP/2 on, unless told otherwise), serving a folder of files. Its access log tells, for every
// request, the connection's serial number and the protocol it spoke.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {

class NginxServer {
 public:
  static constexpr char kProgram[] = "/usr/sbin/nginx";
  // Whether nginx is installed; tests that need it are skipped without it.
  static bool Installed();

  // Serves Docs() over https://localhost:Port() with the certificate of tls, HTTP/2 on
  // unless told otherwise; directives go into its server block as they are.
  explicit NginxServer(const TlsConfig& tls, const std::string& directives = "", bool http2 = true);
  ~NginxServer();  // stops it
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Waits until it takes connections; false (with its error log in log) when it ended
  // instead or took too long.
  bool Ready(std::string& log);
  std::string Docs() const { return dir_.Path("htdocs"); }
  std::string Url() const { return "https://localhost:" + std::to_string(port_); }

  // One line of the access log.
  struct Request {
    std::string connection;  // the connection's serial number
    std::string protocol;    // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"
    int status = 0;
    std::string uri;
    uint64_t body_bytes = 0;  // the body bytes sent
    std::string range;        // the request's Range field, "-" for none
  };
  // The requests logged so far, waiting up to a few seconds until there are at least
  // `at_least` (nginx logs a request once its answer is sent).
  std::vector<Request> Log(size_t at_least = 0) const;

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace zb::test
