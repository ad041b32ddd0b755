// zembrant-publish: checks, stamps and signs the installer's download folder.
#include <iostream>
#include <string>
#include <vector>

#include "publish/command_line.h"

int main(int argc, char** argv) {
  return zb::RunPublish(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
