/*
 * Answers HTTP requests on a loopback port, plain or over TLS, with files, raw scripts, redirects
 * and deliberate faults that a test sets up. Run accepts on one thread and gives each client a
 * thread of its own, where a Connection does the socket work and Serve handles one request after
 * the other. Tests and these threads share the tables and the request log under mutex_; Serve
 * copies what it needs while holding it and sends without it. A byte in the wake pipe ends the
 * waits of all threads when the server is destroyed.
 */
#include "tests/support/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace zb::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Checked before each read of up to 4096 bytes, so a request can end up slightly larger than this
// and still be served.
constexpr size_t kMaxRequestSize = 64 * 1024;
// Limits the TLS handshake and, counted anew, the wait for each request. The time runs from when
// Serve starts to look for the request, so a kept connection that stays idle is closed after it as
// well.
constexpr milliseconds kRequestWait(10000);
constexpr milliseconds kSendWait(30000);  // a client that stops reading does not block the server
constexpr milliseconds kCloseWait(1000);
constexpr char kNotFound[] =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
    "Connection: close\r\n\r\nNot found\n";

// Converts unix seconds to the date form of HTTP headers: 1600000000 becomes "Sun, 13 Sep 2020
// 12:26:40 GMT". The day and month names follow the process's locale, so they are English only
// while that locale's time names are.
std::string HttpDate(time_t seconds) {
  std::tm parts{};
  char text[64];
  gmtime_r(&seconds, &parts);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// The value of a request's header field (letter case of the name ignored); empty if none.
std::string FieldOf(const std::string& request, const std::string& name) {
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The line break in front ties the name to the start of a line; without it, a search for "Range"
  // would also hit the end of "If-Range".
  std::string key = "\r\n" + name + ":";
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Lowering works byte by byte, so a position in lower is the same position in request. The value
  // is cut from request and keeps its letter case, which the comparison with an ETag needs.
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  size_t start = request.find_first_not_of(' ', at + key.size());
  size_t end = request.find("\r\n", start);
  return request.substr(start, end - start);
}

// HTTP/1.1 keeps the connection unless told otherwise; HTTP/1.0 only when asked.
bool WantsKeepAlive(const std::string& request) {
  std::string connection = FieldOf(request, "Connection");
  std::transform(connection.begin(), connection.end(), connection.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const bool http11 = request.substr(0, request.find("\r\n")).ends_with("HTTP/1.1");
  return http11 ? connection != "close" : connection == "keep-alive";
}

// Reads errno, so it has to be called straight after the call that failed.
[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("test HTTP server: ") + what + ": " + std::strerror(errno));
}

// Takes every entry off this thread's OpenSSL error queue, oldest first, and leaves the queue
// empty.
std::string TlsErrors() {
  std::string text;
  while (unsigned long error = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    text += text.empty() ? buffer : std::string("; ") + buffer;
  }
  return text;
}

// The ALPN list of a client's handshake ("h2,http/1.1") is kept in the text that the
// connection gives its TLS state as app data; no protocol is chosen.
int NoteOfferedProtocols(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in,
                         unsigned int length, void*) {
  auto* offered = static_cast<std::string*>(SSL_get_app_data(ssl));
  // Each name follows a byte with its length: 2 "h2" 8 "http/1.1" is 12 bytes, so at goes from 0
  // to 3 and then to 12, the end. The std::min keeps a wrong length byte from reading past the
  // list.
  for (unsigned int at = 0; at < length; at += 1 + in[at]) {
    if (!offered->empty()) *offered += ",";
    offered->append(reinterpret_cast<const char*>(in) + at + 1,
                    std::min<unsigned int>(in[at], length - at - 1));
  }
  // The handshake goes on as if the server did not know ALPN, so the client falls back to its
  // default protocol.
  return SSL_TLSEXT_ERR_NOACK;
}

// Rounds up, because Await takes 0 as "deadline passed": with 0.4 ms left the result is 1, not 0.
// A passed deadline gives 0, and the upper limit keeps a distant one within poll's int.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

}  // namespace

// One accepted connection, plain or TLS: the one owner of its socket and TLS state. Every
// wait also ends when the server stops.
class TestHttpServer::Connection {
 public:
  // kDone: it happened; kQuiet: the deadline passed first; kEnd: the client closed, the
  // connection failed or the server stops.
  enum class Io { kDone, kQuiet, kEnd };

  Connection(int fd, int wake_fd, std::atomic<uint64_t>& bytes_sent)
      : fd_(fd), wake_fd_(wake_fd), bytes_sent_(bytes_sent) {}
  ~Connection() {
    if (ssl_) {
      if (!failed_) {
        // close_notify, as a real server sends it: a client strict about truncation then
        // takes a body that ends with the connection as complete.
        auto deadline = Clock::now() + kCloseWait;
        for (;;) {
          ERR_clear_error();
          int result = SSL_shutdown(ssl_);
          // A result of 0 means that our close_notify is out and the client's has not come; that
          // is enough, so the loop does not wait for it. Only a negative result is tried again,
          // within kCloseWait.
          if (result >= 0 || AwaitTls(result, deadline) != Io::kDone) break;
        }
      }
      SSL_free(ssl_);
    }
    shutdown(fd_, SHUT_WR);
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Plain: ready at once. TLS (tls not null): true once the handshake is done.
  bool Open(ssl_ctx_st* tls) {
    if (!tls) {
      // A plain socket stays blocking, so the system has to limit the wait: after this time send
      // and sendfile fail, and the connection is given up.
      timeval send_limit{std::chrono::duration_cast<std::chrono::seconds>(kSendWait).count(), 0};
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      return true;
    }
    // Without blocking, the TLS calls return as soon as they would have to wait, and Await can do
    // the waiting with an eye on the deadline and the wake pipe.
    if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) return false;
    ssl_ = SSL_new(tls);
    // Has to be set before SSL_accept, during which NoteOfferedProtocols writes into this string.
    if (ssl_) SSL_set_app_data(ssl_, &offered_protocols);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
      failed_ = true;
      return false;
    }
    auto deadline = Clock::now() + kRequestWait;
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left from an earlier
      // call would make a mere "try again" look like a failure. The same goes for each TLS call
      // below.
      ERR_clear_error();
      int result = SSL_accept(ssl_);
      if (result == 1) return true;
      if (AwaitTls(result, deadline) != Io::kDone) {
        failed_ = true;
        return false;
      }
    }
  }

  // Appends what the client sends next.
  Io Receive(std::string& into, Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
      if (!ssl_) {
        if (Io ready = Await(POLLIN, deadline); ready != Io::kDone) return ready;
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return Io::kEnd;
        into.append(buffer, n);
        return Io::kDone;
      }
      ERR_clear_error();
      size_t n = 0;
      // TLS is read first and waited for afterwards, since OpenSSL may already hold decrypted
      // bytes that poll on the socket would not show.
      int result = SSL_read_ex(ssl_, buffer, sizeof buffer, &n);
      if (result == 1) {
        into.append(buffer, n);
        return Io::kDone;
      }
      if (Io ready = AwaitTls(result, deadline); ready != Io::kDone) return ready;
    }
  }

  // False when the client went away or stopped reading for too long.
  bool Send(const char* data, size_t size) {
    while (size > 0) {
      size_t sent = 0;
      if (!ssl_) {
        ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent = n;
      } else {
        ERR_clear_error();
        int result = SSL_write_ex(ssl_, data, size, &sent);
        if (result != 1) {
          // Each wait gets a new deadline, so the limit is on a client's standstill and not on the
          // whole transfer. data and size are unchanged on the next try, as OpenSSL requires for a
          // repeated write.
          if (AwaitTls(result, Clock::now() + kSendWait) != Io::kDone) return false;
          continue;
        }
      }
      // Counts header and body bytes as handed over, without what TLS adds to them.
      bytes_sent_ += sent;
      data += sent;
      size -= sent;
    }
    return true;
  }

  bool Tls() const { return ssl_ != nullptr; }
  // The application protocols the client offered in its TLS handshake (ALPN).
  std::string offered_protocols;

  // True once the server is told to stop.
  bool Stopping() const {
    pollfd wake = {wake_fd_, POLLIN, 0};
    return poll(&wake, 1, 0) > 0;
  }

  // Sends count bytes of the open file fd from offset on; false when the client went away.
  bool SendFileRange(int fd, off_t offset, uint64_t count) {
    const off_t end = offset + static_cast<off_t>(count);
    // Only TLS needs the buffer, as its bytes must pass through the process to be encrypted; plain
    // connections let sendfile copy them inside the kernel.
    std::string buffer(ssl_ ? 64 * 1024 : 0, '\0');
    while (offset < end) {
      ssize_t n =
          ssl_ ? pread(fd, buffer.data(), std::min<off_t>(buffer.size(), end - offset), offset)
               : sendfile(fd_, fd, &offset, end - offset);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 means the file has become shorter than the size already announced. The
      // promised length can't be met any more, so the connection has to end.
      if (n <= 0) return false;
      if (!ssl_) {
        bytes_sent_ += n;  // sendfile moved offset on
      } else {
        if (!Send(buffer.data(), n)) return false;
        offset += n;
      }
    }
    return true;
  }

  // Stays silent for delay_ms, reading and dropping whatever comes; false when the server
  // stops or the client goes away first.
  bool WaitQuietly(int delay_ms) {
    // Fixed once, so that bytes arriving in between don't prolong the silence. Those bytes are
    // lost to Serve: a request sent ahead during the delay gets no answer.
    auto deadline = Clock::now() + milliseconds(delay_ms);
    std::string ignored;
    for (;;) {
      ignored.clear();
      Io io = Receive(ignored, deadline);
      if (io != Io::kDone) return io == Io::kQuiet;
    }
  }

 private:
  // Waits until the socket is ready for events.
  Io Await(short events, Clock::time_point deadline) const {
    for (;;) {
      int left = MillisecondsLeft(deadline);
      if (left <= 0) return Io::kQuiet;
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, events, 0}};
      int ready = poll(fds, 2, left);
      if (ready < 0 && errno == EINTR) continue;
      // The wake pipe is looked at first, so a stop wins over data that is ready at the same
      // moment.
      if (ready < 0 || fds[0].revents) return Io::kEnd;
      // Errors and hang-ups count as ready too; the socket call that follows then reports them.
      if (fds[1].revents) return Io::kDone;
    }
  }

  // After a TLS call did not succeed: waits for what it needs to go on.
  Io AwaitTls(int result, Clock::time_point deadline) {
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return Await(POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE:
        return Await(POLLOUT, deadline);
      case SSL_ERROR_ZERO_RETURN:  // the client's close_notify
        return Io::kEnd;
      default:  // no further TLS on this connection, not even a close_notify
        failed_ = true;
        return Io::kEnd;
    }
  }

  int fd_;
  int wake_fd_;
  std::atomic<uint64_t>& bytes_sent_;
  SSL* ssl_ = nullptr;
  // Set when the handshake did not succeed or TLS broke down; the destructor then frees the TLS
  // state without trying to send a close_notify.
  bool failed_ = false;
};

void TestHttpServer::TlsContextFree::operator()(ssl_ctx_st* context) const {
  SSL_CTX_free(context);
}

TestHttpServer::TestHttpServer() { Start(); }

TestHttpServer::TestHttpServer(const TlsConfig& tls) : host_(tls.host) {
  // Empties the queue first, so that TlsErrors below tells only what went wrong with this
  // certificate and key.
  ERR_clear_error();
  tls_.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_.get(), tls.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_.get(), tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(tls_.get()) != 1) {
    throw std::runtime_error("test HTTPS server: cannot use " + tls.cert_file + " and " +
                             tls.key_file + ": " + TlsErrors());
  }
  // A full handshake, and so a full certificate check by the client, on every connection.
  SSL_CTX_set_session_cache_mode(tls_.get(), SSL_SESS_CACHE_OFF);
  // This option stops the stateless tickets, but TLS 1.3 would still send tickets of its own;
  // setting their number to 0 stops those as well.
  SSL_CTX_set_options(tls_.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(tls_.get(), 0);
  // Lets a write return once a part of the data is out, so bytes_sent_ grows during a large body
  // instead of only at its end.
  SSL_CTX_set_mode(tls_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_alpn_select_cb(tls_.get(), NoteOfferedProtocols, nullptr);
  Start();
}

// The thread starts last because Run uses the listener, the wake pipe and tls_ without a lock.
// Clients can connect as soon as listen has succeeded; the system queues them until Run accepts.
void TestHttpServer::Start() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) Fail("socket");
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the system picks a free port, which getsockname then reads back, so several
  // servers can run side by side.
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
  // The byte is not read by the threads that poll for it, so the pipe stays readable and this one
  // write wakes them all.
  if (write(wake_pipe_[1], &byte, 1) != 1) {
    // The thread then ends with the next connection; nothing better to do in a destructor.
  }
  // The accepting thread has to end first, as it is the one that changes connections_. The
  // descriptors are closed after all joins, because the connection threads still poll the wake
  // pipe.
  thread_.join();
  for (auto& connection : connections_) connection.first.join();
  close(listener_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

std::string TestHttpServer::Url() const {
  return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

void TestHttpServer::SetFile(const std::string& path, std::string body, Validators validators) {
  std::lock_guard lock(mutex_);
  // Replaces the entry rather than changing it: an answer under way keeps the old body through its
  // shared_ptr. The generation counts over all paths, so setting the same bytes again still gives
  // a new ETag and date.
  files_[path] =
      std::make_shared<const ServedFile>(ServedFile{std::move(body), validators, ++generation_});
}

void TestHttpServer::AddFaults(const std::string& path, const std::vector<Fault>& faults) {
  std::lock_guard lock(mutex_);
  // Faults queue up behind those already there, and each request for the path uses up one.
  faults_[path].insert(faults_[path].end(), faults.begin(), faults.end());
}

void TestHttpServer::ServeFolder(const std::string& url_prefix, const std::string& folder) {
  std::lock_guard lock(mutex_);
  folders_.emplace_back(url_prefix, folder);
}

void TestHttpServer::SetRaw(const std::string& path, std::string raw_response, int stall_ms) {
  // The first step sends the response at once; the second sends nothing but keeps the connection
  // open for stall_ms before Serve closes it.
  SetSteps(path, {{0, std::move(raw_response)}, {stall_ms, ""}});
}

void TestHttpServer::SetSteps(const std::string& path, std::vector<Step> steps) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::make_shared<const Script>(std::move(steps));
}

void TestHttpServer::SetRedirect(const std::string& path, int status, std::string location) {
  std::lock_guard lock(mutex_);
  redirects_[path] = {status, std::move(location)};
}

std::vector<std::string> TestHttpServer::OfferedProtocols() const {
  std::lock_guard lock(mutex_);
  return offered_protocols_;
}

std::vector<std::string> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> TestHttpServer::RequestsFor(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (size_t i = 0; i < paths_.size(); ++i)
    if (paths_[i] == path) found.push_back(requests_[i]);
  return found;
}

std::vector<std::string> TestHttpServer::RequestedPaths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void TestHttpServer::Run() {
  // Writing to a client that has gone must not end the process: sendfile and OpenSSL's
  // socket writes raise SIGPIPE in this thread, which then stays pending here instead.
  sigset_t pipe_signal;
  // Connection threads inherit the signal mask of the thread that creates them, so blocking the
  // signal here covers them too.
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    // Sleeping before the accept lets further clients pile up in the listener's queue, where the
    // count below sees them.
    if (accept_delay_ms_ > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(accept_delay_ms_));
    // Of a listening socket, the system tells in tcpi_unacked how many connections wait.
    tcp_info queue{};
    socklen_t size = sizeof queue;
    if (getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &queue, &size) == 0)
      most_waiting_ = std::max<uint32_t>(most_waiting_, queue.tcpi_unacked);
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    if (fd < 0) continue;
    ++connections_opened_;
    // As web servers do on connections they keep: an answer's last small piece goes out at
    // once rather than after the client's delayed acknowledgement of the one before.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Threads of ended connections are joined as new ones come.
    std::erase_if(connections_, [](auto& connection) {
      // Only threads that have raised their flag are joined, so this does not hold up accepting
      // while other connections are still busy.
      if (!*connection.second) return false;
      connection.first.join();
      return true;
    });
    // Owned by the thread and the list entry together, so it stays valid whichever of them goes
    // first.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
      connections_.emplace_back(std::thread([this, fd, ended] {
                                  {
                                    // The inner block closes the connection before the flag is
                                    // raised. Otherwise the join in Run could wait for a TLS
                                    // goodbye that takes up to kCloseWait.
                                    Connection client(fd, wake_pipe_[0], bytes_sent_);
                                    if (client.Open(tls_.get())) {
                                      if (client.Tls()) {
                                        std::lock_guard lock(mutex_);
                                        offered_protocols_.push_back(client.offered_protocols);
                                      }
                                      Serve(client);
                                    }
                                  }
                                  *ended = true;
                                }),
                                ended);
    } catch (const std::system_error&) {
      // No thread was started, so no Connection has taken over the socket and it must be closed
      // here.
      close(fd);
    }
  }
}

// A file to send: bytes in memory or an open file, and its validators.
struct TestHttpServer::Entity {
  // Either bytes or fd is set, and both are borrowed: Serve keeps the ServedFile or the open
  // descriptor alive until SendEntity has returned.
  const std::string* bytes = nullptr;
  int fd = -1;
  uint64_t size = 0;
  std::string etag;           // empty: none sent
  std::string last_modified;  // empty: none sent
};

void TestHttpServer::Serve(Connection& client) {
  std::string received;  // what came after the previous request
  for (;;) {
    // The request: everything up to the empty line.
    size_t end = received.find("\r\n\r\n");
    auto deadline = Clock::now() + kRequestWait;
    while (end == std::string::npos && received.size() < kMaxRequestSize) {
      if (client.Receive(received, deadline) != Connection::Io::kDone) return;
      end = received.find("\r\n\r\n");
    }
    if (end == std::string::npos) return;
    std::string request = received.substr(0, end + 4);
    // What follows the empty line stays in received as the start of the next request, so requests
    // sent back to back are answered in order.
    received.erase(0, end + 4);
    // In "GET /a.zip HTTP/1.1" the spaces are at 3 and 10, which gives the 6 characters "/a.zip".
    // A query string stays part of the path, and the method plays no role.
    size_t path_start = request.find(' ');
    size_t path_end = request.find(' ', path_start + 1);
    std::string path = path_start == std::string::npos || path_end == std::string::npos
                           ? std::string()
                           : request.substr(path_start + 1, path_end - path_start - 1);

    std::shared_ptr<const Script> script;
    std::optional<std::pair<int, std::string>> redirect;
    std::shared_ptr<const ServedFile> file;
    std::string folder_file;
    std::optional<Fault> fault;
    {
      // One lock covers the log and all lookups, so a request sees a consistent state. It is
      // logged before it is answered: a test that has the response also finds the request.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      paths_.push_back(path);
      if (auto it = scripts_.find(path); it != scripts_.end()) script = it->second;
      if (auto it = redirects_.find(path); it != redirects_.end()) redirect = it->second;
      if (auto it = files_.find(path); it != files_.end()) file = it->second;
      for (const auto& [prefix, folder] : folders_) {
        if (folder_file.empty() && path.size() > prefix.size() && path.starts_with(prefix)) {
          std::string name = path.substr(prefix.size());
          if (name.find("..") == std::string::npos) folder_file = folder + "/" + name;
        }
      }
      if (auto it = faults_.find(path); it != faults_.end() && !it->second.empty()) {
        // Used up whatever answers the request in the end, even a script or a redirect, which
        // ignore it.
        fault = it->second.front();
        it->second.pop_front();
      }
    }

    if (fault && !fault->held_until.empty()) {
      const auto asked = [&] {
        std::lock_guard lock(mutex_);
        return std::find(paths_.begin(), paths_.end(), fault->held_until) != paths_.end();
      };
      // Holds the answer back until some connection has asked for the other path. The log is
      // searched from its beginning, so an earlier request counts and there is then no wait.
      for (int waited = 0; !asked() && waited < Fault::kMostHeldMs; waited += 5) {
        if (!client.WaitQuietly(5)) return;
      }
      // The awaited request never came in time: the fault is replaced as a whole, so a file is
      // answered with 404 instead of leaving the client to hang.
      if (!asked()) fault = Fault::Status(404);
    }
    if (script) {
      for (const Step& step : *script) {
        if (step.delay_ms > 0 && !client.WaitQuietly(step.delay_ms)) return;
        for (uint64_t i = 0; i < step.repeat; ++i) {
          // Asking before each repetition lets a long script end soon after the server is told to
          // stop. A script supplies the raw response itself, so the connection always ends with
          // it.
          if (client.Stopping() || !client.Send(step.bytes.data(), step.bytes.size())) return;
        }
      }
      return;
    }
    const bool keep_alive = WantsKeepAlive(request);
    if (redirect) {
      const std::string answer =
          "HTTP/1.0 " + std::to_string(redirect->first) +
          " Redirect\r\nLocation: " + redirect->second +
          "\r\nContent-Length: 6\r\nConnection: " + (keep_alive ? "keep-alive" : "close") +
          "\r\n\r\nmoved\n";
      if (!client.Send(answer.data(), answer.size()) || !keep_alive) return;
      continue;
    }
    Entity entity;
    if (file) {
      entity.bytes = &file->body;
      entity.size = file->body.size();
      // A made-up date per version, one second apart, so that every version has its own.
      const time_t modified = 1600000000 + static_cast<time_t>(file->generation);
      // The third SetFile on a server gives the ETag "v3", quotes included, and a date three
      // seconds after 1600000000.
      if (file->validators == Validators::kETagAndDate)
        entity.etag = "\"v" + std::to_string(file->generation) + "\"";
      if (file->validators != Validators::kNone) entity.last_modified = HttpDate(modified);
      if (!SendEntity(client, entity, request, fault, keep_alive)) return;
      continue;
    }
    // Opened anew for each request, so changes a test makes in the folder show at once.
    int fd = folder_file.empty() ? -1 : open(folder_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat state;
    if (fd >= 0 && fstat(fd, &state) == 0 && S_ISREG(state.st_mode)) {
      entity.fd = fd;
      entity.size = state.st_size;
      char etag[64];
      std::snprintf(etag, sizeof etag, "\"%llx-%llx\"",
                    static_cast<unsigned long long>(state.st_mtim.tv_sec * 1000000000LL +
                                                    state.st_mtim.tv_nsec),
                    static_cast<unsigned long long>(state.st_size));
      // Made of the modification time in nanoseconds and the size, so it can tell apart two
      // versions written within one second, for which Last-Modified is the same.
      entity.etag = etag;
      entity.last_modified = HttpDate(state.st_mtim.tv_sec);
      const bool go_on = SendEntity(client, entity, request, fault, keep_alive);
      close(fd);
      if (!go_on) return;
      continue;
    }
    if (fd >= 0) close(fd);
    client.Send(kNotFound, sizeof kNotFound - 1);
    return;
  }
}

// Sends one answer for entity, changed by fault if there is one, and returns whether the
// connection can take another request. False therefore also follows a complete answer that
// announced "Connection: close".
bool TestHttpServer::SendEntity(Connection& client, const Entity& entity,
                                const std::string& request, std::optional<Fault> fault,
                                bool keep_alive) {
  std::string header;
  if (fault && fault->status) {
    header = "HTTP/1.0 " + std::to_string(fault->status) + " Fault\r\nContent-Length: 0\r\n";
    if (!fault->retry_after.empty()) header += "Retry-After: " + fault->retry_after + "\r\n";
    header += "Connection: close\r\n\r\n";
    client.Send(header.data(), header.size());
    return false;
  }
  // "Range: bytes=N-": the rest from N on, unless If-Range names another version.
  uint64_t first = 0;
  bool partial = false;
  std::string range = FieldOf(request, "Range");
  // Just the open form "bytes=N-" is honoured; "bytes=0-99" or "bytes=-500" gets the whole file
  // with status 200.
  if (range.starts_with("bytes=") && range.ends_with("-") && !(fault && fault->ignore_range)) {
    std::string if_range = FieldOf(request, "If-Range");
    // A date in If-Range counts only for an entity without an ETag; otherwise it does not match
    // and the whole file is sent.
    bool same = if_range.empty() || (fault && fault->ignore_if_range) || if_range == entity.etag ||
                (entity.etag.empty() && if_range == entity.last_modified);
    if (same) {
      // For "bytes=100-", 10 characters long, this takes the 3 from position 6: "100".
      first = std::stoull(range.substr(6, range.size() - 7));
      partial = true;
    }
  }
  if (partial && first >= entity.size) {
    header = "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
             std::to_string(entity.size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    client.Send(header.data(), header.size());
    return false;
  }
  // With size 10 and first 4, count is 6 and the range reads "bytes 4-9/10".
  const uint64_t count = entity.size - first;
  header = partial ? "HTTP/1.0 206 Partial Content\r\n" : "HTTP/1.0 200 OK\r\n";
  header +=
      "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(count) + "\r\n";
  if (partial) {
    std::string content_range = "bytes " + std::to_string(first) + "-" +
                                std::to_string(entity.size - 1) + "/" + std::to_string(entity.size);
    if (fault && !fault->content_range.empty()) content_range = fault->content_range;
    header += "Content-Range: " + content_range + "\r\n";
  }
  if (!entity.etag.empty()) header += "ETag: " + entity.etag + "\r\n";
  if (!entity.last_modified.empty()) header += "Last-Modified: " + entity.last_modified + "\r\n";
  const bool cut = fault && fault->cut_after != Fault::kNoCut;
  keep_alive = keep_alive && !cut;
  header += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!client.Send(header.data(), header.size())) return false;
  // The header has announced the full count, so a cut leaves the client with fewer bytes than
  // promised when the connection closes.
  const uint64_t sent = cut ? std::min(count, fault->cut_after) : count;
  bool whole = entity.bytes ? client.Send(entity.bytes->data() + first, sent)
                            : client.SendFileRange(entity.fd, first, sent);
  return whole && keep_alive;
}

bool AcceptsOnLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The system completes connections for a listening socket by itself, so this is true even before
  // the server has accepted; a port where nobody listens refuses at once.
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The temporary object gives the port back before the caller gets the number, so another program
// may take it; a RefusingLoopbackPort that is kept holds on to it.
int UnusedLoopbackPort() { return RefusingLoopbackPort().Port(); }

// Binds without ever listening: connections to the port are refused, and while the socket is open
// the system does not hand the port to others. sin_port stays 0, so the system chooses it.
RefusingLoopbackPort::RefusingLoopbackPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() { close(fd_); }

}  // namespace zb::test
