// A TCP relay on loopback that makes a link slow the way distance does: every byte reaches
// the other side DELAY_MS / 2 after it was sent, in both directions, and a new connection
// can carry data only one round trip after it was opened (the TCP handshake). Bandwidth is
// not limited. This machine's kernel has no netem, hence this program.
// Usage: delay_proxy TARGET_PORT ROUND_TRIP_MS; prints "http://127.0.0.1:<port>" and relays
// to 127.0.0.1:TARGET_PORT until standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// One direction of a relayed connection.
struct Direction {
  int from = -1, to = -1;
  std::deque<Chunk> queue;
  bool ended = false;          // `from` closed its side
  bool shut = false;           // and that was passed on
  Clock::time_point earliest;  // nothing is delivered before this
};

struct Relay {
  Direction up, down;  // client to server, server to client
  bool Done() const { return up.shut && down.shut; }
};

int Listen(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 512) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what `from` has, to be delivered one way later.
void Receive(Direction& direction, std::chrono::milliseconds one_way) {
  char buffer[256 * 1024];
  ssize_t n = read(direction.from, buffer, sizeof buffer);
  if (n > 0) {
    Clock::time_point due = std::max(Clock::now() + one_way, direction.earliest);
    direction.queue.push_back({due, std::string(buffer, n)});
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    direction.ended = true;
  }
}

// Writes what is due; passes a close on once everything before it went.
void Deliver(Direction& direction) {
  while (!direction.queue.empty() && direction.queue.front().due <= Clock::now()) {
    Chunk& chunk = direction.queue.front();
    ssize_t n = write(direction.to, chunk.bytes.data(), chunk.bytes.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      direction.queue.clear();
      direction.ended = true;
      break;
    }
    chunk.bytes.erase(0, n);
    if (!chunk.bytes.empty()) return;
    direction.queue.pop_front();
  }
  if (direction.ended && direction.queue.empty() && !direction.shut) {
    shutdown(direction.to, SHUT_WR);
    direction.shut = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " TARGET_PORT ROUND_TRIP_MS\n";
    return 2;
  }
  const int target = std::atoi(argv[1]);
  const std::chrono::milliseconds round_trip(std::atoi(argv[2]));
  const auto one_way = round_trip / 2;
  int port = 0;
  int listener = Listen(port);
  std::cout << "http://127.0.0.1:" << port << std::endl;
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

  std::list<Relay> relays;
  for (;;) {
    std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
    Clock::time_point next_due = Clock::now() + std::chrono::seconds(1);
    for (Relay& relay : relays) {
      for (Direction* d : {&relay.up, &relay.down}) {
        short events = d->ended ? 0 : POLLIN;
        if (!d->queue.empty()) {
          if (d->queue.front().due <= Clock::now()) {
            fds.push_back({d->to, POLLOUT, 0});
          } else {
            next_due = std::min(next_due, d->queue.front().due);
          }
        }
        fds.push_back({d->from, events, 0});
      }
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_due - Clock::now()).count();
    poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait)));
    if (fds[0].revents) {
      char byte;
      if (read(STDIN_FILENO, &byte, 1) == 0) return 0;
    }
    if (fds[1].revents & POLLIN) {
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      int server = client < 0 ? -1 : Connect(target);
      if (server >= 0) {
        NoDelay(client);
        NoDelay(server);
        Relay& relay = relays.emplace_back();
        relay.up = {client, server, {}, false, false, Clock::now() + round_trip + one_way};
        relay.down = {server, client, {}, false, false, Clock::now()};
      } else if (client >= 0) {
        close(client);
      }
    }
    for (auto it = relays.begin(); it != relays.end();) {
      for (Direction* d : {&it->up, &it->down}) {
        if (!d->ended) Receive(*d, one_way);
        Deliver(*d);
      }
      if (it->Done()) {
        close(it->up.from);
        close(it->down.from);
        it = relays.erase(it);
      } else {
        ++it;
      }
    }
  }
}
