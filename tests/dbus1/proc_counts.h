// Counting this process's open descriptors and threads, for tests that check nothing is
// left behind.
#pragma once

#include <chrono>
#include <cstddef>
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

// Waits (up to 5 s) until the process holds no more than `n` descriptors: for a process
// that also runs a GDBus peer, whose own descriptors (those its worker keeps for a while)
// may come and go meanwhile.
inline bool settlesAtMost(int n) {
  for (int i = 0; i < 500 && openFDs() > n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return openFDs() <= n;
}

inline size_t tasks() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it is down to `want`, or after 200 ms. A joined thread has run its
// last instruction, but the kernel wakes the joiner on its way out, a moment before it
// takes the thread off /proc.
inline size_t tasksSettled(size_t want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  size_t n = tasks();
  while (n != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = tasks();
  }
  return n;
}

}  // namespace testbus
