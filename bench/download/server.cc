// Serves a folder on loopback under /download/linux/ until standard input closes.
// Usage: download_bench_server FOLDER; prints the server's URL on its first line.
// Lines on standard input steer it:
//   break NAME BYTES   the next answer for NAME stops after BYTES bytes of body
//   sent FILE          writes the body and header bytes sent so far into FILE
//   silent NAME        every request for NAME is taken and never answered
#include <fstream>
#include <iostream>
#include <sstream>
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
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "break") {
      uint64_t bytes = 0;
      words >> bytes;
      server.AddFaults("/download/linux/" + argument,
                       {zb::test::TestHttpServer::Fault::CutAfter(bytes)});
    } else if (command == "sent") {
      std::ofstream(argument) << server.BytesSent() << "\n";
    } else if (command == "silent") {
      constexpr int kDay = 24 * 3600 * 1000;
      server.SetSteps("/download/linux/" + argument, {{kDay, ""}});
    }
  }
  return 0;
}
