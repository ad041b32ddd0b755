// Serves a folder on loopback under /download/linux/ until standard input closes.
// Usage: download_bench_server FOLDER; prints the server's URL on its first line.
#include <iostream>
#include <string>

#include "tests/support/test_http_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " FOLDER\n";
    return 2;
  }
  zb::test::TestHttpServer server;
  server.ServeFolder("/download/linux/", argv[1]);
  std::cout << server.Url() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
