#include "tests/support/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace zb::test {
namespace {

constexpr size_t kMaxRequestSize = 64 * 1024;
constexpr int kRequestWaitMs = 10000;
constexpr char kNotFound[] =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
    "Connection: close\r\n\r\nNot found\n";

std::string OkHeader(size_t content_length) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
}

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("test HTTP server: ") + what + ": " + std::strerror(errno));
}

}  // namespace

TestHttpServer::TestHttpServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) Fail("socket");
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
  if (listen(listener_, 128) != 0) Fail("listen");
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) Fail("pipe");
  thread_ = std::thread([this] { Run(); });
}

TestHttpServer::~TestHttpServer() {
  char byte = 0;
  if (write(wake_pipe_[1], &byte, 1) != 1) {
    // The thread then ends with the next connection; nothing better to do in a destructor.
  }
  thread_.join();
  close(listener_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

std::string TestHttpServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestHttpServer::SetFile(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  files_[path] = std::make_shared<const std::string>(std::move(body));
}

void TestHttpServer::ServeFolder(const std::string& url_prefix, const std::string& folder) {
  std::lock_guard lock(mutex_);
  folders_.emplace_back(url_prefix, folder);
}

void TestHttpServer::SetRaw(const std::string& path, std::string raw_response, int stall_ms) {
  SetSteps(path, {{0, std::move(raw_response)}, {stall_ms, ""}});
}

void TestHttpServer::SetSteps(const std::string& path, std::vector<Step> steps) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::make_shared<const Script>(std::move(steps));
}

std::vector<std::string> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> TestHttpServer::RequestedPaths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void TestHttpServer::Run() {
  for (;;) {
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    timeval send_limit{30, 0};  // a client that stops reading does not block the server
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    Serve(client);
    shutdown(client, SHUT_WR);
    close(client);
  }
}

void TestHttpServer::Serve(int client) {
  // The request: everything up to the empty line.
  std::string request;
  size_t end = std::string::npos;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
  while (end == std::string::npos && request.size() < kMaxRequestSize) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {client, POLLIN, 0}};
    if (left <= 0 || poll(fds, 2, left) <= 0 || fds[0].revents) return;
    char buffer[4096];
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, n);
    end = request.find("\r\n\r\n");
  }
  if (end == std::string::npos) return;
  request.resize(end + 4);
  size_t path_start = request.find(' ');
  size_t path_end = request.find(' ', path_start + 1);
  std::string path = path_start == std::string::npos || path_end == std::string::npos
                         ? std::string()
                         : request.substr(path_start + 1, path_end - path_start - 1);

  std::shared_ptr<const Script> script;
  std::shared_ptr<const std::string> file;
  std::string folder_file;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    paths_.push_back(path);
    if (auto it = scripts_.find(path); it != scripts_.end()) script = it->second;
    if (auto it = files_.find(path); it != files_.end()) file = it->second;
    for (const auto& [prefix, folder] : folders_) {
      if (folder_file.empty() && path.size() > prefix.size() && path.starts_with(prefix)) {
        std::string name = path.substr(prefix.size());
        if (name.find("..") == std::string::npos) folder_file = folder + "/" + name;
      }
    }
  }

  if (script) {
    for (const Step& step : *script) {
      if (step.delay_ms > 0 && !WaitQuietly(client, step.delay_ms)) return;
      if (!Send(client, step.bytes.data(), step.bytes.size())) return;
    }
  } else if (file) {
    std::string header = OkHeader(file->size());
    if (Send(client, header.data(), header.size())) Send(client, file->data(), file->size());
  } else if (folder_file.empty() || !SendFile(client, folder_file)) {
    Send(client, kNotFound, sizeof kNotFound - 1);
  }
}

bool TestHttpServer::Send(int client, const char* data, size_t size) const {
  while (size > 0) {
    ssize_t n = send(client, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

// False only when the file cannot be opened (then the caller answers 404).
bool TestHttpServer::SendFile(int client, const std::string& file_name) const {
  int fd = open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat state;
  if (fstat(fd, &state) != 0 || !S_ISREG(state.st_mode)) {
    close(fd);
    return false;
  }
  std::string header = OkHeader(state.st_size);
  if (Send(client, header.data(), header.size())) {
    off_t offset = 0;
    while (offset < state.st_size) {
      ssize_t n = sendfile(client, fd, &offset, state.st_size - offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  close(fd);
  return true;
}

// Stays silent for delay_ms; false when the server stops or the client goes away first.
bool TestHttpServer::WaitQuietly(int client, int delay_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return true;
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {client, POLLIN, 0}};
    int ready = poll(fds, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents) return false;
    if (fds[1].revents) {
      char buffer[4096];
      if (recv(client, buffer, sizeof buffer, 0) <= 0) return false;
    }
  }
}

}  // namespace zb::test
