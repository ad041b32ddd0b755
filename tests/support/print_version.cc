// Prints the version text of its own executable file, or the error that reading it gave.
#include <iostream>

#include "update/rules/version.h"

int main() {
  try {
    std::cout << zb::GetVersionString() << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cout << "error: " << error.what() << "\n";
    return 1;
  }
}
