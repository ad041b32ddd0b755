// One HTTP GET per call on a fresh client.
#pragma once

#include <chrono>
#include <string>

namespace zb {

struct HttpSettings {
  // Each wait for incoming data (status line, each header line, each block of body) may
  // last this long; every arrival starts the wait anew.
  std::chrono::milliseconds timeout{90000};
};

struct HttpResponse {
  bool complete = false;  // status line, headers and the whole body arrived
  int status = 0;
  std::string body;
};

// Sends one GET for url and reads the response. Never throws for network trouble.
HttpResponse HttpGet(const std::string& url, const HttpSettings& settings = {});

// Fetches url into target. True when the response arrived completely with a status from 100
// to 299 and its body replaced target (created, or replaced whole keeping its permission
// bits; flushed to disk before it takes the name). False otherwise, with target untouched.
// Throws FileError when target cannot be written.
[[nodiscard]] bool DownloadFile(const std::string& url, const std::string& target,
                  const HttpSettings& settings = {});

}  // namespace zb
