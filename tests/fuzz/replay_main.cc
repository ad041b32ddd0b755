// Runs a fuzz target once on every input file of the folders (or files) given, without
// libFuzzer, so that seeds and reproducers run as plain tests. Files whose names begin with
// "." (.gitkeep) are no inputs; a folder without inputs is an error, so that a wrong path
// cannot pass unnoticed. Each input is named before it runs: a crash names its cause.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool IsInput(const fs::path& path) {
  return fs::is_regular_file(path) && !path.filename().string().starts_with(".");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " FOLDER_OR_FILE...\n";
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    fs::path arg = argv[i];
    if (!fs::is_directory(arg)) {
      if (!IsInput(arg)) {
        std::cerr << arg.string() << ": no such input file\n";
        return 2;
      }
      inputs.push_back(arg);
      continue;
    }
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(arg)) {
      if (IsInput(entry.path())) found.push_back(entry.path());
    }
    if (found.empty()) {
      std::cerr << arg.string() << ": no inputs in this folder\n";
      return 2;
    }
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
  }
  for (const fs::path& input : inputs) {
    std::cout << input.string() << std::endl;
    std::string content = zb::test::ReadFile(input.string());
    // A copy of exactly the input's size, so that the sanitizers see any read past its end.
    std::vector<uint8_t> data(content.begin(), content.end());
    auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(data.data(), data.size());
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << "  passed in " << elapsed.count() << " ms" << std::endl;
  }
  std::cout << inputs.size() << " inputs ran" << std::endl;
  return 0;
}
