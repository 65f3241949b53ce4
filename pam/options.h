// The module's arguments in a PAM stack line: debug, max-tries=N, timeout=S, id=name|uid.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zvpam {

struct ModuleOptions {
  bool debug = false;                                   // log each step to the system log
  int maxTries = 3;                                     // no-match verifications before PAM_AUTH_ERR
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // for the whole attempt
  bool numericId = false;                               // id=uid: the service knows users by number
  std::vector<std::string> rejected;                    // arguments not understood (ignored)
};

// Parses the arguments; one not understood, or with a value out of range (max-tries below
// 1, a timeout not above 0), keeps the default and is listed in `rejected`.
ModuleOptions parseOptions(int argc, const char** argv);

}  // namespace zvpam
