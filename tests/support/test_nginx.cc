/*
 * Runs a private nginx over TLS on a loopback port for tests. The constructor writes a
 * configuration into the instance's own directory and forks the server. Startup is asynchronous,
 * so Ready() has to return true before requests are sent. Log() then parses the access log that
 * nginx writes, and the destructor ends the process.
 */
#include "tests/support/test_nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace zb::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool NginxServer::Installed() { return access(kProgram, X_OK) == 0; }

NginxServer::NginxServer(const TlsConfig& tls, const std::string& directives, bool http2)
    : port_(UnusedLoopbackPort()) {
  // A root nginx serves as another user, who must be able to read the documents.
  chmod(dir_.Path().c_str(), 0755);
  std::filesystem::create_directories(Docs());
  const std::string dir = dir_.Path();
  std::string temp_paths;
  // Replaces nginx's built-in temp locations, which an ordinary user may be unable to write to.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    temp_paths += std::string("  ") + kind + "_temp_path " + dir + "/temp;\n";
  WriteFile(dir_.Path("nginx.conf"),
            "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                "/error.log info;\nevents { worker_connections 256; }\nhttp {\n"
                "  log_format zb '$connection $server_protocol $status $request_uri "
                "$body_bytes_sent $http_range';\n"
                "  access_log " +
                dir + "/access.log zb;\n" + temp_paths + "  server {\n    listen 127.0.0.1:" +
                std::to_string(port_) + (http2 ? " ssl http2;" : " ssl;") +
                "\n    server_name localhost;\n    ssl_certificate " + tls.cert_file +
                ";\n    ssl_certificate_key " + tls.key_file + ";\n    root " + Docs() + ";\n" +
                directives + "\n  }\n}\n");
  pid_ = fork();
  if (pid_ == 0) {
    const std::string error_log = dir + "/error.log", config = dir + "/nginx.conf";
    // "-e" sends messages from before the configuration is read to the file Ready() returns;
    // "daemon off;" keeps nginx in the forked process, so pid_ stays the one to signal and reap.
    execl(kProgram, kProgram, "-e", error_log.c_str(), "-p", dir.c_str(), "-c", config.c_str(),
          "-g", "daemon off;", static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
}

NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

bool NginxServer::Ready(std::string& log) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (AcceptsOnLoopback(port_)) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is already reaped, so the destructor must not signal a pid the system may reuse.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log = ReadFile(dir_.Path("error.log"));
  return false;
}

// Rereads the whole log until it holds at_least entries; after about 5 seconds it returns what is
// there, possibly fewer.
std::vector<NginxServer::Request> NginxServer::Log(size_t at_least) const {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<Request> requests;
    std::istringstream lines(ReadFile(dir_.Path("access.log")));
    for (std::string line; std::getline(lines, line);) {
      Request request;
      std::istringstream fields(line);
      // Follows the field order of log_format zb: "3 HTTP/2.0 206 /a 100 bytes=5-" gives range
      // "bytes=5-".
      fields >> request.connection >> request.protocol >> request.status >> request.uri >>
          request.body_bytes >> request.range;
      requests.push_back(request);
    }
    if (requests.size() >= at_least || Clock::now() > deadline) return requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zb::test
