// Counting this process's open descriptors, for tests that check nothing is left open.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace testbus {

inline int openFDs() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Waits (up to 5 s) until the process holds `n` descriptors: a thread that answered a call
// lets go of its message just after the reply went out.
inline bool settlesAt(int n) {
  for (int i = 0; i < 500 && openFDs() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return openFDs() == n;
}

}  // namespace testbus
