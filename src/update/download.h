// One HTTP GET per call on a fresh client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zb {

// A response body longer than this fails like a broken connection unless configured
// otherwise (2 GiB).
inline constexpr uint64_t kDefaultMaxDownload = uint64_t{2} << 30;

struct HttpSettings {
  HttpSettings() = default;
  explicit HttpSettings(std::chrono::milliseconds wait) : timeout(wait) {}

  // Each wait for incoming data (status line, each header line, each block of body) may
  // last this long; every arrival starts the wait anew.
  std::chrono::milliseconds timeout{90000};
  // A PEM file of CA certificates trusted for https servers beside the system's ones.
  std::string ca_file;
  // The longest body a response may have; a longer one fails like a broken connection.
  uint64_t max_body = kDefaultMaxDownload;
};

// The size and SHA-256 (64 lower-case hex digits) that a body must have.
struct ExpectedContent {
  uint64_t size = 0;
  std::string sha256;
};

struct HttpResponse {
  bool complete = false;  // status line, headers and the whole body arrived
  int status = 0;
  std::string body;
};

// Told how a transfer goes, about every 50 ms while it runs: the body bytes received so
// far and, when known, how many there will be. Returning false abandons the transfer, which
// then fails like a broken connection.
using TransferObserver =
    std::function<bool(uint64_t received, std::optional<uint64_t> total)>;

// Why a download gave no file.
struct DownloadFailure {
  bool unverified = false;  // the bytes arrived but are not the ones expected
  std::string reason;       // one line a person understands: "the server answered 404"
};

// Whether a downloaded file is flushed to disk before it takes its name.
enum class Durability {
  kFlushed,
  // Not flushed: for a file that the caller flushes and renames again before anything relies
  // on it.
  kUnflushed,
};

struct DownloadOptions {
  // The size and digest the body must have (checked in memory before anything is written).
  const ExpectedContent* expected = nullptr;
  TransferObserver progress;
  // Filled when the download fails.
  DownloadFailure* failure = nullptr;
  Durability durability = Durability::kFlushed;
};

// Sends one GET for url and reads the response. Never throws for network trouble. http and
// https URLs; a body longer than settings.max_body makes the response incomplete. When the
// response is incomplete or its status lies outside 100..299, *failure (when given) says why.
HttpResponse HttpGet(const std::string& url, const HttpSettings& settings = {},
                     std::string* failure = nullptr);

// Fetches url into target. True when the response arrived completely with a status from 100
// to 299 and its body replaced target (created, or replaced whole keeping its permission
// bits; as options.durability says, flushed to disk before it takes the name). False
// otherwise, with target untouched.
// Throws FileError when target cannot be written.
[[nodiscard]] bool DownloadFile(const std::string& url, const std::string& target,
                                const HttpSettings& settings = {},
                                const DownloadOptions& options = {});

}  // namespace zb
