/*
 * Turns configured addresses into a list of servers, each with a name to show and a base to fetch
 * from, and keeps that list behind a mutex in an object the copies share. InOrder hands out a copy
 * taken under the lock, so a caller can walk it while MarkFailed reorders the list for later
 * readers.
 */
#include "update/transport/download_servers.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "update/rules/update_files.h"

namespace zb {

std::string WithoutLogin(std::string_view address) {
  const size_t start = address.find("://");
  const size_t at = address.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start)
    return std::string(address);
  return std::string(address.substr(0, start + 3)).append(address.substr(at + 1));
}

struct DownloadServers::Order {
  mutable std::mutex mutex;
  std::vector<Server> servers;
};

DownloadServers::DownloadServers(const std::string& bases) : order_(std::make_shared<Order>()) {
  std::string_view rest = bases;
  constexpr std::string_view path = kDownloadPath;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view base = rest.substr(0, rest.find(' '));
    rest.remove_prefix(base.size());
    // A base that is nothing but the path keeps it as its name, since cutting it off would leave
    // the name empty.
    const std::string_view name = base.size() > path.size() && base.ends_with(path)
                                      ? base.substr(0, base.size() - path.size())
                                      : base;
    order_->servers.push_back({WithoutLogin(name), std::string(base)});
  }
  // An empty text is one server without an address: its transfers fail as a bad address does.
  if (order_->servers.empty()) order_->servers.push_back({bases, bases});
}

DownloadServers::DownloadServers(const std::vector<std::string>& names, std::string_view path)
    : order_(std::make_shared<Order>()) {
  for (const std::string& name : names)
    order_->servers.push_back({WithoutLogin(name), name + std::string(path)});
}

std::vector<DownloadServers::Server> DownloadServers::InOrder() const {
  std::lock_guard lock(order_->mutex);
  return order_->servers;
}

size_t DownloadServers::Count() const {
  std::lock_guard lock(order_->mutex);
  return order_->servers.size();
}

void DownloadServers::MarkFailed(const std::string& name) const {
  std::lock_guard lock(order_->mutex);
  std::vector<Server>& servers = order_->servers;
  auto it = std::find_if(servers.begin(), servers.end(),
                         [&](const Server& server) { return server.name == name; });
  // With A, B, C and A failed the order becomes B, C, A: the others keep their places relative to
  // each other, and a server already last stays there.
  if (it != servers.end()) std::rotate(it, it + 1, servers.end());
}

DownloadServers DownloadServers::Only(const std::string& name) const {
  // The result has its own order, so a MarkFailed on it leaves the run's order as it is.
  auto only = std::make_shared<Order>();
  for (const Server& server : InOrder())
    if (server.name == name) only->servers.push_back(server);
  // An unknown name serves as its own base, so the result is never without a server.
  if (only->servers.empty()) only->servers.push_back({name, name});
  return DownloadServers(std::move(only));
}

std::string DownloadServers::BasesText() const {
  std::string text;
  for (const Server& server : InOrder()) text += (text.empty() ? "" : " ") + server.base;
  return text;
}

}  // namespace zb
