// A tool's main body with a guard: bad input ends in a message on standard error and
// status 1, never in an uncaught exception.
#pragma once

#include <exception>
#include <iostream>

namespace zvtool {

template <class Run>
int guardedMain(const char* tool, Run&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << tool << ": " << e.what() << "\n";
  }
  return 1;
}

}  // namespace zvtool
