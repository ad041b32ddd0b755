// Downloads one URL to one file through DownloadFile, as the installer does for a module.
// Usage: download_bench_client URL TARGET
#include <iostream>

#include "update/transport/download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " URL TARGET\n";
    return 2;
  }
  try {
    return zb::DownloadFile(argv[1], argv[2]).ok() ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
