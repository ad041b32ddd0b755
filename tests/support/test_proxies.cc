/*
 * Runs real proxy programs for tests as child processes and reads back from their logs what
 * reached them. A derived constructor builds a command line from the free port picked by the base
 * and hands it to Start, which forks, sends the child's output to the log file and returns once
 * the port accepts. Requests and Connections then parse that log anew on each call. The base is
 * complete before Start runs, so its destructor still ends the child when Start throws on its
 * deadline.
 */
#include "tests/support/test_proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
constexpr char kMicrosocks[] = "/usr/bin/microsocks";
constexpr char kSocat[] = "/usr/bin/socat";

// The rest of each line of log after marker, for the lines that hold it.
std::vector<std::string> AfterMarker(const std::vector<std::string>& lines,
                                     const std::string& marker) {
  // Each line must hold marker; the callers here pass lines that LogLines filtered by the same
  // text.
  std::vector<std::string> found;
  for (const std::string& line : lines)
    found.push_back(line.substr(line.find(marker) + marker.size()));
  return found;
}

}  // namespace

ProxyProcess::ProxyProcess() : port_(UnusedLoopbackPort()) {}

ProxyProcess::~ProxyProcess() {
  // Nothing to stop if Start was not called or has already reaped the child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waiting after the signal reaps the child, so no zombie outlives the object.
  waitpid(pid_, nullptr, 0);
}

void ProxyProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  // The pointers borrow from program and arguments, which outlive the call. The array is built
  // before fork, leaving the child little to do before execv.
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::string log = LogFile();
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; the parent's wait loop then sees the child end.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (AcceptsOnLoopback(port_)) return;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is reaped, so its number may be reused; -1 keeps the destructor from signalling
      // a stranger.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(program + " did not start:\n" + Log());
}

std::string ProxyProcess::Log() const { return ReadFile(LogFile()); }

std::vector<std::string> ProxyProcess::LogLines(const std::string& text) const {
  std::vector<std::string> lines;
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);)
    if (line.find(text) != std::string::npos) lines.push_back(line);
  return lines;
}

TinyProxy::TinyProxy(const std::optional<ProxyLogin>& login) {
  std::string config = "Port " + std::to_string(Port()) +
                       "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nMaxClients 64\n"
                       "Allow 127.0.0.1\n";
  if (login) config += "BasicAuth " + login->user + " " + login->password + "\n";
  WriteFile(Dir().Path("tinyproxy.conf"), config);
  // -d: in the foreground, logging to its standard error.
  Start(kTinyproxy, {"-d", "-c", Dir().Path("tinyproxy.conf")});
}

bool TinyProxy::Available() { return access(kTinyproxy, X_OK) == 0; }

std::string TinyProxy::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::vector<std::string> TinyProxy::Requests() const {
  const std::string marker = "]: Request (file descriptor ";
  std::vector<std::string> requests;
  // After the marker comes, for example, "7): CONNECT localhost:8443 HTTP/1.1"; skipping the 3
  // characters of "): " leaves the request line.
  for (const std::string& rest : AfterMarker(LogLines(marker), marker))
    requests.push_back(rest.substr(rest.find("): ") + 3));
  return requests;
}

SocksProxy::SocksProxy(const std::optional<ProxyLogin>& login) {
  std::vector<std::string> arguments = {"-i", "127.0.0.1", "-p", std::to_string(Port())};
  if (login) arguments.insert(arguments.end(), {"-u", login->user, "-P", login->password});
  Start(kMicrosocks, arguments);
}

bool SocksProxy::Available() { return access(kMicrosocks, X_OK) == 0; }

std::string SocksProxy::Url() const { return "socks5h://127.0.0.1:" + std::to_string(Port()); }

std::vector<std::string> SocksProxy::Connections() const {
  return AfterMarker(LogLines(": connected to "), ": connected to ");
}

TlsFront::TlsFront(const TlsConfig& tls, int behind) : host_(tls.host) {
  // With fork socat serves each connection in a child and keeps listening; otherwise it would end
  // after the first one. verify=0 asks clients for no certificate.
  Start(kSocat, {"openssl-listen:" + std::to_string(Port()) + ",bind=127.0.0.1,reuseaddr,fork," +
                     "cert=" + tls.cert_file + ",key=" + tls.key_file + ",verify=0",
                 "tcp:127.0.0.1:" + std::to_string(behind)});
}

bool TlsFront::Available() { return access(kSocat, X_OK) == 0; }

std::string TlsFront::Url() const { return "https://" + host_ + ":" + std::to_string(Port()); }

}  // namespace zb::test
