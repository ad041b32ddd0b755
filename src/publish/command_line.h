// zembrant-publish's command line: check, sign, refresh and stamp.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zb {

// The command: arguments without the program's name; results on out, problems and errors
// on err. Returns the exit status: 0 success, 1 problems or a failure, 2 wrong usage.
int RunPublish(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace zb
