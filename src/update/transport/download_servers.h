// The download servers of a run and the order in which each file is asked of them: the
// configured order, except that a server which failed for one file is asked last for every
// file after it. Any server may serve any file: what a file must be is decided elsewhere
// (the signed manifest), never by the server it came from.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zb {

// An address without a user name and password, which are never shown: a server's name for
// lines, outcomes and reports.
std::string WithoutLogin(std::string_view address);

class DownloadServers {
 public:
  struct Server {
    // As configured ("https://mirror.example") without a user name and password, for the
    // outcome and lines.
    std::string name;
    std::string base;  // what a file's name is appended to ("https://mirror.example/x/")
  };

  // The download folders (URLs ending in "/", such as `DownloadBase`) separated by blanks,
  // each server named by its base without the download path (kDownloadPath) where it ends
  // in it. A single URL is one server: a text written as one base stays one.
  DownloadServers(const std::string& bases);  // NOLINT: a base is a list of one
  DownloadServers(const char* bases) : DownloadServers(std::string(bases)) {}  // NOLINT
  // Each of names (as configured) with path appended for its base.
  DownloadServers(const std::vector<std::string>& names, std::string_view path);

  // The servers in the run's order now.
  std::vector<Server> InOrder() const;
  // How many servers there are.
  size_t Count() const;
  // The server failed a file: it is asked last from now on (by every copy of this object).
  void MarkFailed(const std::string& name) const;
  // Only the server of that name (one of these, or a base for an unknown one): for a file
  // that must come from the server which gave another (a signature with its file).
  DownloadServers Only(const std::string& name) const;
  // The bases in the run's order, separated by blanks, as the constructor reads them.
  std::string BasesText() const;

 private:
  struct Order;
  explicit DownloadServers(std::shared_ptr<Order> order) : order_(std::move(order)) {}
  // Shared by the copies, so that a run's transfers (also on another thread) keep one order.
  std::shared_ptr<Order> order_;
};

}  // namespace zb
